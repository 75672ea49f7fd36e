// A static server for the built page (build/web), on localhost so that WebHID's secure context
// holds. Serves .wasm as application/wasm, as WebAssembly's streaming compile needs.
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');

const Types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.wasm': 'application/wasm',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.webmanifest': 'application/manifest+json',
  '.hex': 'text/plain',
};

// Resolves with { server, url } once it listens; port 0 takes any free port. `extra` maps a path
// ('/firmware.json') to the bytes served for it, as files a maker puts beside the page; the test
// may change it while the server runs.
function serve(root, port = 0, extra = new Map()) {
  const base = path.resolve(root);
  const server = http.createServer((request, response) => {
    let name = decodeURIComponent(new URL(request.url, 'http://localhost').pathname);
    if (name.endsWith('/')) name += 'index.html';
    if (extra.has(name)) {
      response.writeHead(200, {
        'Content-Type': Types[path.extname(name)] || 'application/octet-stream',
        'Cache-Control': 'no-store',
      });
      response.end(extra.get(name));
      return;
    }
    const file = path.resolve(base, '.' + name);
    if (!file.startsWith(base + path.sep)) {
      response.writeHead(403).end();
      return;
    }
    fs.readFile(file, (error, data) => {
      if (error) {
        response.writeHead(404).end('not found');
        return;
      }
      response.writeHead(200, {
        'Content-Type': Types[path.extname(file)] || 'application/octet-stream',
        'Cache-Control': 'no-store',
      });
      response.end(data);
    });
  });
  return new Promise((resolve) => {
    server.listen(port, '127.0.0.1', () => {
      resolve({ server, url: `http://localhost:${server.address().port}/` });
    });
  });
}

module.exports = { serve };

if (require.main === module) {
  const root = process.argv[2] || 'build/web';
  const port = Number(process.argv[3] || 8080);
  serve(root, port).then(({ url }) => console.log(`Serving ${root} on ${url}`));
}
