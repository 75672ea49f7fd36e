#!/usr/bin/env python3
"""Serves the built web page (build/web) on 127.0.0.1, with the .br or .gz file written beside
each file when the browser accepts that encoding: the page travels compressed, as a maker's web
server would send it.
    scripts/serve-web.py [FOLDER] [PORT]
"""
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
        self.send_response(200)
        self.send_header("Content-Type", TYPES.get(os.path.splitext(path)[1], "application/octet-stream"))
        if encoding is not None:
            self.send_header("Content-Encoding", encoding)
        self.send_header("Vary", "Accept-Encoding")
        self.send_header("Content-Length", str(os.fstat(handle.fileno()).st_size))
        self.end_headers()
        return handle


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
