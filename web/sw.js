// Keeps the loader's page working without a network once it has been opened: its own files are
// stored at install, and every file of the site fetched since (a maker's firmware manifest and
// HEX file among them) is kept as last fetched. The network is asked first, so a new version of
// the page or the firmware is taken as soon as it can be had.
'use strict';

const Store = 'mirelta-loader-v1';
const PageFiles = [
  './', 'index.html', 'loader.js', 'loader.css', 'loader-core.js', 'loader-core.wasm', 'icon.svg',
  'manifest.webmanifest', 'profiles/one-byte-units.json', 'profiles/two-byte-units.json',
];

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(Store).then((store) => store.addAll(PageFiles)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(caches.keys()
    .then((names) => Promise.all(names.filter((name) => name !== Store).map((name) => caches.delete(name))))
    .then(() => self.clients.claim()));
});

// The page names a maker's manifest and firmware as soon as it has read the manifest, so that
// they are kept from the first visit on.
self.addEventListener('message', (event) => {
  const keep = event.data && Array.isArray(event.data.keep) ? event.data.keep : [];
  const ours = keep.filter((address) => new URL(address).origin === self.location.origin);
  event.waitUntil(caches.open(Store).then((store) => store.addAll(ours)).catch(() => {}));
});

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET' || new URL(request.url).origin !== self.location.origin) return;
  event.respondWith((async () => {
    const store = await caches.open(Store);
    try {
      const response = await fetch(request);
      if (response.ok) await store.put(request, response.clone());
      return response;
    } catch (error) {
      // Offline: the copy kept, ignoring the query (the update page's ?manifest=...).
      const kept = await store.match(request, { ignoreSearch: true });
      if (kept) return kept;
      throw error;
    }
  })());
});
