// Keeps the loader's page working without a network once it has been opened: its own files and
// the guide are stored at install, and every file of the site fetched since (a maker's manifest
// and HEX file among them) is kept as last fetched. The network is asked first, so a new version
// of the page or the firmware is taken as soon as it can be had, but only for a few seconds when a
// kept copy can stand in: a network that connects and never answers is as good as none. After one
// such wait the kept copies are used at once for a while, so that the page opens in seconds, not
// a wait per file. A file with no kept copy waits for the network as long as the browser does: a
// slow answer is still the only one there is.
'use strict';

const Store = 'mirelta-loader-v1'; // loader.js's KeptStore
const NetworkLimitMs = 3000;
const OfflineForMs = 30000;
// The guide's pages, listed by scripts/build-web.sh.
const GuideFiles = [];
const PageFiles = [
  './', 'index.html', 'loader.js', 'loader.css', 'loader-core.js', 'loader-core.wasm', 'icon.svg',
  'manifest.webmanifest', 'profiles/one-byte-units.json', 'profiles/two-byte-units.json',
  ...GuideFiles,
];

// Until then the network is taken as down: the kept copy first.
let networkDownUntil = 0;

// The files are fetched through the browser's cache, which revalidates what the page has just
// loaded (a 304, no second download of the same bytes).
self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(Store).then((store) => store.addAll(PageFiles)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(caches.keys()
    .then((names) => Promise.all(names.filter((name) => name !== Store).map((name) => caches.delete(name))))
    .then(() => self.clients.claim()));
});

// Rejects when the network has not answered within the limit.
function fetchWithin(request, limitMs) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no answer from the network within ' + limitMs + ' ms')), limitMs);
    fetch(request).then((response) => {
      clearTimeout(timer);
      resolve(response);
    }, (error) => {
      clearTimeout(timer);
      reject(error);
    });
  });
}

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET' || new URL(request.url).origin !== self.location.origin) return;
  event.respondWith((async () => {
    const store = await caches.open(Store);
    // The update page's ?manifest=... is the page itself when offline.
    const copy = await store.match(request, { ignoreSearch: true });
    if (copy && Date.now() < networkDownUntil) return copy;
    try {
      const response = copy ? await fetchWithin(request, NetworkLimitMs) : await fetch(request);
      networkDownUntil = 0;
      if (response.ok && response.type === 'basic') event.waitUntil(store.put(request, response.clone()));
      return response;
    } catch (error) {
      networkDownUntil = Date.now() + OfflineForMs;
      if (copy) return copy;
      throw error;
    }
  })());
});
