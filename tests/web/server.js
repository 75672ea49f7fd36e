// A static server for the built page (build/web), on localhost so that WebHID's secure context
// holds. Serves .wasm as application/wasm, as WebAssembly's streaming compile needs. Like
// scripts/serve-web.py, each answer carries ETag and Last-Modified with Cache-Control: no-cache,
// and a request whose validators match gets 304 Not Modified.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const net = require('net');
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

// The page is served at the site's root and again in folders of its own, as a maker's site holds
// it: /loader/ as built, /based/ as built with --firmware-base=/firmware/.
const Mounts = [
  ['/loader/', null],
  ['/based/', '/firmware/'],
];

function withFirmwareBase(html, base) {
  return Buffer.from(html.toString('utf8').replace(
    '<meta name="mirelta-firmware-base" content="">', `<meta name="mirelta-firmware-base" content="${base}">`));
}

// Resolves with { server, url, log } once it listens; port 0 takes any free port. `extra` maps a
// path ('/firmware.json') to what is served for it, as files a maker puts on the site: bytes (a
// Buffer or a string), or { redirect: ADDRESS } for a redirect (302) there. The test may change
// it while the server runs. `log` holds { host, path, status, bytes } for each request answered.
// `delays` maps a path to the milliseconds its answer waits: a slow server.
function serve(root, port = 0, extra = new Map(), delays = new Map()) {
  const base = path.resolve(root);
  const log = [];
  const server = http.createServer((request, response) => {
    const wait = delays.get(decodeURIComponent(new URL(request.url, 'http://localhost').pathname));
    if (wait !== undefined) {
      setTimeout(() => answer(request, response), wait);
    } else {
      answer(request, response);
    }
  });
  function answer(request, response) {
    const send = (status, headers, body) => {
      log.push({ host: request.headers.host || '', path: request.url, status, bytes: body ? body.length : 0 });
      response.writeHead(status, headers);
      response.end(body);
    };
    let name = decodeURIComponent(new URL(request.url, 'http://localhost').pathname);
    if (name.endsWith('/')) name += 'index.html';
    let body = null;
    let modified = null;
    if (extra.has(name)) {
      const entry = extra.get(name);
      if (entry !== null && typeof entry === 'object' && !Buffer.isBuffer(entry)) {
        send(302, { Location: entry.redirect, 'Cache-Control': 'no-store' }, null);
        return;
      }
      body = Buffer.from(entry);
    } else {
      let pagePath = name;
      let firmwareBase = null;
      for (const [mount, setting] of Mounts) {
        if (name.startsWith(mount)) {
          pagePath = name.slice(mount.length - 1);
          firmwareBase = setting;
        }
      }
      const file = path.resolve(base, '.' + pagePath);
      if (!file.startsWith(base + path.sep)) {
        send(403, {}, null);
        return;
      }
      try {
        body = fs.readFileSync(file);
        modified = fs.statSync(file).mtime;
      } catch (error) {
        send(404, {}, Buffer.from('not found'));
        return;
      }
      if (firmwareBase !== null && pagePath === '/index.html') body = withFirmwareBase(body, firmwareBase);
    }
    const tag = '"' + crypto.createHash('sha1').update(body).digest('hex') + '"';
    const validators = { ETag: tag, 'Cache-Control': 'no-cache' };
    if (modified !== null) validators['Last-Modified'] = modified.toUTCString();
    if (request.headers['if-none-match'] === tag) {
      send(304, validators, null);
      return;
    }
    send(200, { ...validators, 'Content-Type': Types[path.extname(name)] || 'application/octet-stream' }, body);
  }
  return new Promise((resolve) => {
    server.listen(port, '127.0.0.1', () => {
      resolve({ server, url: `http://localhost:${server.address().port}/`, log });
    });
  });
}

// Stops `server` and every connection it holds: the browser's next connection is refused.
function stop(server) {
  return new Promise((resolve) => {
    server.close(() => resolve());
    server.closeAllConnections();
  });
}

// Listens on `port` and accepts every connection, never answering a byte: a network that
// connects but hangs. Resolves with a function that closes it.
function stall(port) {
  const sockets = new Set();
  const hang = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('error', () => {});
    socket.on('close', () => sockets.delete(socket));
  });
  return new Promise((resolve, reject) => {
    hang.once('error', reject);
    hang.listen(port, '127.0.0.1', () => resolve(() => new Promise((done) => {
      for (const socket of sockets) socket.destroy();
      hang.close(() => done());
    })));
  });
}

module.exports = { serve, stop, stall };

if (require.main === module) {
  const root = process.argv[2] || 'build/web';
  const port = Number(process.argv[3] || 8080);
  serve(root, port).then(({ url }) => console.log(`Serving ${root} on ${url}`));
}
