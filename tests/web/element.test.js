// <mirelta-update-button> (update-button.js) on a maker's own page and in a frame of another
// site, in Debian's Chromium, headless, with the stand-in navigator.hid in every frame: what it
// loads before it is pressed, the update in its dialog and the outcome it tells, a retry, and
// its slots for a browser without WebHID and a frame that may not use it.
//   LOADER_WEB_DIR=build/web LOADER_BIN_DIR=build/test/bin node --test tests/web/
'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, describe, it } = require('node:test');
const { chromium } = require('playwright-core');
const { serve, stop } = require('./server.js');

const root = path.resolve(__dirname, '../..');
const webDir = path.resolve(root, process.env.LOADER_WEB_DIR || 'build/web');
const binDir = path.resolve(root, process.env.LOADER_BIN_DIR || 'build/test/bin');
const sample = fs.readFileSync(path.join(binDir, 'sample.hex'));

let browser;
let site;
let otherSite;
const makerFiles = new Map();

// The maker's page: its own text, and the element with slots of its own.
const makerPage = `<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>XC-2 support</title>
<script type="module" src="update-button.js"></script></head><body>
<h1>XC-2 controller</h1><p>Version 1.2 is out.</p>
<mirelta-update-button manifest="firmware.json">
  <span slot="unsupported" id="Unsupported">Use Chrome or Edge on a computer.</span>
  <span slot="not-allowed" id="NotAllowed">This page may not reach USB devices.</span>
</mirelta-update-button></body></html>`;

before(async () => {
  site = await serve(webDir, 0, makerFiles);
  otherSite = site.url.replace('localhost', '127.0.0.1');
  makerFiles.set('/loader/maker.html', makerPage);
  makerFiles.set('/loader/firmware-1.2.hex', sample);
  makerFiles.set('/loader/firmware.json', JSON.stringify({
    product: 'MIRELTA XC-2 controller', version: '1.2', file: 'firmware-1.2.hex',
    sha256: crypto.createHash('sha256').update(sample).digest('hex'),
  }));
  for (const allow of ['hid', '']) {
    makerFiles.set(`/outer-${allow || 'none'}.html`, `<!DOCTYPE html><title>A shop</title>
<iframe id="Maker" src="${site.url}loader/maker.html" allow="${allow}" width="800" height="700"></iframe>`);
  }
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (site) await stop(site.server);
});

async function openMakerPage(address, { hid = 'stand-in', profile = '{"eraseMs": 0, "reportMs": 0}' } = {}) {
  const context = await browser.newContext({ viewport: { width: 900, height: 800 } });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  if (hid === 'stand-in') {
    await page.addInitScript((settings) => {
      window.HidStandInSettings = settings;
    }, { profile });
    await page.addInitScript({ path: path.join(__dirname, 'hid-stand-in.js') });
  } else {
    await page.addInitScript(() => {
      delete Navigator.prototype.hid;
    });
  }
  await page.goto(address);
  return { page, context, problems };
}

// The element's status line, its retry button, and whether its dialog is open.
function elementState(frame) {
  return frame.evaluate(() => {
    const shadow = document.querySelector('mirelta-update-button').shadowRoot;
    return {
      status: shadow.getElementById('status').textContent,
      retry: !shadow.getElementById('retry').hidden,
      open: shadow.querySelector('dialog').open,
      shown: ['activate', 'unsupported', 'not-allowed'].filter((id) => !shadow.getElementById(id).hidden),
    };
  });
}

// Presses the element, then "Update the device" in its dialog; resolves with the outcome event.
async function update(frame) {
  await frame.evaluate(() => {
    window.outcomes = [];
    document.querySelector('mirelta-update-button').addEventListener('mirelta-update', (event) => window.outcomes.push(event.detail));
  });
  await frame.locator('mirelta-update-button button[part="button"]').click();
  const dialogFrame = frame.frameLocator('mirelta-update-button iframe');
  await dialogFrame.locator('#UpdateButton:not([disabled])').click({ timeout: 30000 });
  await frame.waitForFunction(() => window.outcomes.length > 0, null, { timeout: 30000 });
  return frame.evaluate(() => window.outcomes[0]);
}

describe('the update element on a maker\'s page', () => {
  it('loads its script alone, under 10 KB, until it is pressed; then updates in its dialog', async (t) => {
    const before = site.log.length;
    const { page, context, problems } = await openMakerPage(site.url + 'loader/maker.html');
    await page.waitForFunction(() => customElements.get('mirelta-update-button') !== undefined);
    await page.waitForTimeout(300);
    // The browser's own favicon request aside.
    const loaded = site.log.slice(before).map((entry) => entry.path).filter((name) => name !== '/favicon.ico');
    assert.deepEqual(loaded.sort(), ['/loader/maker.html', '/loader/update-button.js']);
    const size = fs.statSync(path.join(webDir, 'update-button.js')).size;
    t.diagnostic(`update-button.js: ${size} bytes`);
    assert.ok(size < 10240, `${size} bytes`);
    assert.deepEqual((await elementState(page)).shown, ['activate']);

    const outcome = await update(page);
    assert.deepEqual(outcome, { outcome: 'verified', text: 'MIRELTA XC-2 controller updated to version 1.2.' });
    const state = await elementState(page);
    assert.equal(state.status, 'MIRELTA XC-2 controller updated to version 1.2.');
    assert.equal(state.open, true);
    assert.equal(state.retry, false);
    assert.ok(site.log.slice(before).some((entry) => entry.path === '/loader/loader-core.wasm'), 'the core loaded at the press');
    assert.deepEqual(problems, []);
    await context.close();
  });

  it('tells a failed update and tries again', async () => {
    const { page, context } = await openMakerPage(site.url + 'loader/maker.html',
      { profile: '{"eraseMs": 0, "reportMs": 0, "corruptReadBackAt": "0x1234"}' });
    await page.waitForFunction(() => customElements.get('mirelta-update-button') !== undefined);
    const outcome = await update(page);
    assert.deepEqual(outcome, { outcome: 'verify_fail', text: 'The update failed: Download Verify Fail' });
    let state = await elementState(page);
    assert.equal(state.retry, true);
    await page.locator('mirelta-update-button #retry').click();
    state = await elementState(page);
    assert.equal(state.status, 'Firmware update');
    assert.equal(state.retry, false);
    const dialogFrame = page.frameLocator('mirelta-update-button iframe');
    await dialogFrame.locator('#UpdateButton:not([disabled])').waitFor({ timeout: 30000 });
    await context.close();
  });

  it('shows the maker\'s "unsupported" slot in a browser without WebHID', async () => {
    const { page, context } = await openMakerPage(site.url + 'loader/maker.html', { hid: 'none' });
    await page.waitForFunction(() => customElements.get('mirelta-update-button') !== undefined);
    assert.deepEqual((await elementState(page)).shown, ['unsupported']);
    assert.ok(await page.isVisible('#Unsupported'));
    assert.equal(await page.isVisible('#NotAllowed'), false);
    await context.close();
  });
});

describe('the update element in a frame of another site', () => {
  it('updates in a frame with allow="hid"', async () => {
    const { page, context, problems } = await openMakerPage(otherSite + 'outer-hid.html');
    const maker = page.frameLocator('#Maker');
    await maker.locator('mirelta-update-button button[part="button"]').waitFor();
    const frame = page.frames().find((candidate) => candidate.url().endsWith('/loader/maker.html'));
    assert.deepEqual((await elementState(frame)).shown, ['activate']);
    const outcome = await update(frame);
    assert.equal(outcome.outcome, 'verified');
    assert.deepEqual(problems, []);
    await context.close();
  });

  it('shows the maker\'s "not-allowed" slot in a frame without allow="hid"', async () => {
    const { page, context } = await openMakerPage(otherSite + 'outer-none.html');
    await page.frameLocator('#Maker').locator('mirelta-update-button').waitFor();
    const frame = page.frames().find((candidate) => candidate.url().endsWith('/loader/maker.html'));
    await frame.waitForFunction(() => customElements.get('mirelta-update-button') !== undefined);
    assert.deepEqual((await elementState(frame)).shown, ['not-allowed']);
    assert.ok(await frame.isVisible('#NotAllowed'));
    await context.close();
  });
});
