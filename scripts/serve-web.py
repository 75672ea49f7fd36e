#!/usr/bin/env python3
"""Serves the built web page (build/web) on 127.0.0.1, with the .br or .gz file written beside
each file when the browser accepts that encoding: the page travels compressed, as a maker's web
server would send it. Each answer carries its validators (ETag, Last-Modified) and asks the
browser to check them (Cache-Control: no-cache): a repeat visit gets 304 Not Modified for what
has not changed, and downloads nothing again.
    scripts/serve-web.py [FOLDER] [PORT]
"""
import email.utils
import http.server
import os
import sys

TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".json": "application/json",
    ".webmanifest": "application/manifest+json",
    ".wasm": "application/wasm",
    ".svg": "image/svg+xml",
    ".png": "image/png",
    ".hex": "text/plain; charset=us-ascii",
}
# Encodings in the order they are preferred, with the file ending that holds each.
ENCODINGS = [("br", ".br"), ("gzip", ".gz")]


class Handler(http.server.SimpleHTTPRequestHandler):
    def send_head(self):
        path = self.translate_path(self.path)
        if os.path.isdir(path):
            path = os.path.join(path, "index.html")
        if not os.path.isfile(path):
            return super().send_head()
        accepted = [part.split(";")[0].strip() for part in self.headers.get("Accept-Encoding", "").split(",")]
        for encoding, ending in ENCODINGS:
            if encoding in accepted and os.path.isfile(path + ending):
                return self.open_file(path, path + ending, encoding)
        return self.open_file(path, path, None)

    def open_file(self, path, stored, encoding):
        handle = open(stored, "rb")
        status = os.fstat(handle.fileno())
        # One tag per stored file: the gzip and the brotli copy are other bytes.
        tag = '"%x-%x%s"' % (status.st_size, status.st_mtime_ns, "" if encoding is None else "-" + encoding)
        modified = email.utils.formatdate(int(status.st_mtime), usegmt=True)
        if self.not_modified(tag, int(status.st_mtime)):
            handle.close()
            self.send_response(304)
            self.send_validators(tag, modified)
            self.end_headers()
            return None
        self.send_response(200)
        self.send_header("Content-Type", TYPES.get(os.path.splitext(path)[1], "application/octet-stream"))
        if encoding is not None:
            self.send_header("Content-Encoding", encoding)
        self.send_validators(tag, modified)
        self.send_header("Content-Length", str(status.st_size))
        self.end_headers()
        return handle

    def send_validators(self, tag, modified):
        self.send_header("ETag", tag)
        self.send_header("Last-Modified", modified)
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Vary", "Accept-Encoding")

    # If-None-Match wins over If-Modified-Since, as HTTP says.
    def not_modified(self, tag, modified_seconds):
        tags = self.headers.get("If-None-Match")
        if tags is not None:
            return tags.strip() == "*" or tag in [part.strip().removeprefix("W/") for part in tags.split(",")]
        since = self.headers.get("If-Modified-Since")
        if since is None:
            return False
        try:
            return modified_seconds <= email.utils.parsedate_to_datetime(since).timestamp()
        except (TypeError, ValueError):
            return False


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "build/web"
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 8080

    def handler(*args, **kwargs):
        return Handler(*args, directory=folder, **kwargs)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    print(f"Serving {folder} on http://localhost:{port}/", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
