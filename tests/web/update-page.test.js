// The update page (index.html?manifest=...) in Debian's Chromium, headless: which addresses it
// reads a manifest and firmware from (redirects and folders), what it says of a manifest it cannot
// use, the outcome it tells, the warning before leaving a download, the box and the tab order for
// a keyboard and a screen reader, working when the server is stopped or hangs, what it downloads,
// and its layout on a narrow screen.
//   LOADER_WEB_DIR=build/web LOADER_BIN_DIR=build/test/bin node --test tests/web/
'use strict';

const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { after, before, describe, it } = require('node:test');
const { chromium } = require('playwright-core');
const { serve, stop, stall } = require('./server.js');

const root = path.resolve(__dirname, '../..');
const webDir = path.resolve(root, process.env.LOADER_WEB_DIR || 'build/web');
const binDir = path.resolve(root, process.env.LOADER_BIN_DIR || 'build/test/bin');
const cli = path.join(binDir, 'application-loader-cli');
const sampleHex = path.join(binDir, 'sample.hex');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'loader-update-'));
const QuickProfile = '{"eraseMs": 0, "reportMs": 0}';

let browser;
let site; // { server, url, log }
let otherSite; // the same server under another origin: 127.0.0.1 instead of localhost
const makerFiles = new Map();

const sample = fs.readFileSync(sampleHex);
const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
const manifestOf = (fields) => JSON.stringify({
  product: 'MIRELTA XC-2 controller', version: '1.2', file: 'firmware-1.2.hex', sha256: sha256(sample), ...fields,
});
// Another site's firmware: placed where the page's device would take it, with its own digest.
const foreign = Buffer.from(':0400000001020304F2\r\n:00000001FF\r\n');

before(async () => {
  assert.ok(fs.existsSync(path.join(webDir, 'index.html')), `no page in ${webDir}: scripts/build-web.sh`);
  site = await serve(webDir, 0, makerFiles);
  otherSite = site.url.replace('localhost', '127.0.0.1');
  browser = await launch();
  // The maker's files: a manifest and firmware beside the page in /loader/, and files elsewhere.
  const files = {
    '/loader/firmware-1.2.hex': sample,
    '/loader/firmware.json': manifestOf({}),
    '/other/x.json': manifestOf({ file: '../loader/firmware-1.2.hex' }),
    '/other/fw.hex': foreign,
    '/loader/foreign.hex': foreign,
    '/loader/foreign.json': manifestOf({ file: 'foreign.hex', sha256: sha256(foreign) }),
    '/loader/away.json': { redirect: otherSite + 'loader/foreign.json' },
    '/loader/elsewhere.json': { redirect: '/other/x.json' },
    '/loader/moved.json': { redirect: '/loader/firmware.json' },
    '/loader/away-hex.json': manifestOf({ file: 'away.hex', sha256: sha256(foreign) }),
    '/loader/away.hex': { redirect: otherSite + 'loader/foreign.hex' },
    '/loader/elsewhere-hex.json': manifestOf({ file: 'elsewhere.hex', sha256: sha256(foreign) }),
    '/loader/elsewhere.hex': { redirect: '/other/fw.hex' },
    '/loader/up.json': manifestOf({ file: '../other/fw.hex', sha256: sha256(foreign) }),
    '/loader/other-site.json': manifestOf({ file: otherSite + 'loader/foreign.hex', sha256: sha256(foreign) }),
    '/firmware/fw.json': manifestOf({}),
    '/firmware/firmware-1.2.hex': sample,
  };
  for (const [name, body] of Object.entries(files)) makerFiles.set(name, body);
});

after(async () => {
  if (browser) await browser.close();
  if (site) await stop(site.server);
  fs.rmSync(work, { recursive: true, force: true });
});

function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
}

// The page at `address` (below the site's root), with the stand-in navigator.hid unless hid is
// 'none' (the page's own simulated device).
async function openPage(address, { hid = 'stand-in', profile = QuickProfile, url = site.url, context = null, viewport } = {}) {
  const ownContext = context === null;
  const pageContext = ownContext ? await browser.newContext(viewport ? { viewport } : {}) : context;
  const page = await pageContext.newPage();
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
  const started = Date.now();
  await page.goto(url + address);
  await page.evaluate(() => window.MireltaLoader.ready);
  return { page, context: pageContext, problems, readyMs: Date.now() - started };
}

const updateLine = (page) => page.textContent('#UpdateLine');

async function waitForLine(page, pattern, timeout = 30000) {
  await page.waitForFunction((source) => new RegExp(source).test(document.getElementById('UpdateLine').textContent),
    pattern.source, { timeout });
  return updateLine(page);
}

function cliTrace(profile, hexFile) {
  const profileFile = path.join(work, 'profile.json');
  fs.writeFileSync(profileFile, profile);
  const traceFile = path.join(work, 'cli.trace');
  execFileSync(cli, [`--simulate=${profileFile}`, '--trace', traceFile, hexFile], { stdio: 'pipe' });
  return fs.readFileSync(traceFile, 'utf8').trimEnd().split('\n');
}

const otherSiteRequests = () => site.log.filter((entry) => entry.host.startsWith('127.0.0.1'));

describe('the update page reads its own folder only', () => {
  const origin = () => site.url.replace(/\/$/, '');
  // address | the line, refused before Update can be pressed
  const refusals = [
    ['?manifest=../other/x.json', () => `the manifest ${origin()}/other/x.json is outside /loader/`],
    ['?manifest=/other/x.json', () => `the manifest ${origin()}/other/x.json is outside /loader/`],
    ['?manifest=..%252Fother%252Fx.json', () => `the manifest ${origin()}/loader/..%2Fother%2Fx.json has an escaped "/"`],
    ['?manifest=' + encodeURIComponent('http://127.0.0.1:PORT/loader/firmware.json'),
      () => `the manifest ${otherSite}loader/firmware.json is not on this site`],
    ['?manifest=away.json', () => `the manifest ${origin()}/loader/away.json redirects to another site`],
    ['?manifest=elsewhere.json',
      () => `the manifest ${origin()}/loader/elsewhere.json redirects to ${origin()}/other/x.json, which is outside /loader/`],
    // The manifest's own rule (the command-line loader's too): its file lies in its folder or below.
    ['?manifest=up.json', () => `the manifest ${origin()}/loader/up.json's "file" has a ".." part`],
    ['?manifest=other-site.json', () => `the manifest ${origin()}/loader/other-site.json's "file" holds :`],
    // The firmware folder is the build's setting: the page built without one refuses it.
    ['?manifest=/firmware/fw.json', () => `the manifest ${origin()}/firmware/fw.json is outside /loader/`],
  ];
  for (const [query, expected] of refusals) {
    it(`refuses ${query}, naming the address`, async () => {
      const address = 'loader/' + query.replace('PORT', new URL(site.url).port);
      const before = otherSiteRequests().length;
      const { page, context, problems } = await openPage(address);
      const line = await updateLine(page);
      assert.ok(line.startsWith('No update is offered: '), line);
      assert.ok(line.includes(expected()), `${line}\nlacks\n${expected()}`);
      assert.equal(await page.isEnabled('#UpdateButton'), false);
      assert.equal(otherSiteRequests().length, before, 'a request reached the other site');
      assert.deepEqual(problems, []);
      await context.close();
    });
  }

  // manifest | the line after Update: the firmware is refused with no report sent
  const firmwareRefusals = [
    ['away-hex.json', () => `the firmware ${origin()}/loader/away.hex redirects to another site`],
    ['elsewhere-hex.json', () => `the firmware ${origin()}/loader/elsewhere.hex redirects to ${origin()}/other/fw.hex, which is outside /loader/`],
  ];
  for (const [manifest, expected] of firmwareRefusals) {
    it(`sends no report for the firmware of ${manifest}`, async () => {
      const before = otherSiteRequests().length;
      const { page, context } = await openPage('loader/?manifest=' + manifest);
      await page.click('#UpdateButton');
      const line = await waitForLine(page, /Nothing was loaded/);
      assert.equal(line, `The update failed: ${expected()}. Nothing was loaded.`);
      await page.waitForTimeout(500);
      assert.deepEqual(await page.evaluate(() => window.HidStandIn.trace), []);
      assert.equal(otherSiteRequests().length, before, 'a request reached the other site');
      await context.close();
    });
  }

  // address | the page's folder: the manifest beside the page, moved within the folder, or in the
  // firmware folder the page was built with
  const accepted = [
    ['loader/?manifest=firmware.json', 'beside the page'],
    ['loader/?manifest=moved.json', 'redirected within the folder'],
    ['based/?manifest=/firmware/fw.json', 'in the build\'s firmware folder'],
  ];
  for (const [address, name] of accepted) {
    it(`updates from a manifest ${name}: the command-line loader's reports`, async () => {
      const { page, context, problems } = await openPage(address);
      assert.equal(await page.textContent('#UpdateTitle'), 'Update MIRELTA XC-2 controller to version 1.2');
      await page.click('#UpdateButton');
      assert.equal(await waitForLine(page, /updated|failed/), 'MIRELTA XC-2 controller updated to version 1.2.');
      assert.deepEqual(await page.evaluate(() => window.HidStandIn.trace.slice()), cliTrace(QuickProfile, sampleHex));
      assert.deepEqual(problems, []);
      await context.close();
    });
  }
});

describe('the update page tells the manifest\'s faults', () => {
  // the manifest's text | what the line says after "the manifest ADDRESS"
  const cases = [
    ['{"product": "XC-2",', / is not JSON \(.*\); it must be an object such as \{"product"/],
    ['null', / holds null, not an object with "product", "version", "file" and "sha256"\.$/],
    ['[1, 2]', / holds a list, not an object/],
    ['"firmware-1.2.hex"', / holds a string, not an object/],
    [JSON.stringify({ product: 'XC-2', file: 'firmware-1.2.hex', sha256: sha256(sample) }), / has no "version"\.$/],
    [JSON.stringify({ product: 'XC-2', version: '1.2', sha256: sha256(sample) }), / has no "file"\.$/],
    [manifestOf({ version: true }), /'s "version" is not a text or a number\.$/],
    [manifestOf({ memorymap: {} }), / has an unknown field "memorymap" \(the fields are "\$schema", "product", "version", "file", "sha256", "memoryMap"\)\.$/],
    [manifestOf({ sha256: 'abc' }), /'s "sha256" is not 64 hex digits\.$/],
    [manifestOf({ memoryMap: { bytesPerPacket: 56, bytesPerAddress: 1, regions: [] } }), /'s "memoryMap"'s "regions" is not a list of 1 to 4 regions\.$/],
    [manifestOf({ memoryMap: { bytesPerPacket: 59, bytesPerAddress: 1, regions: [{ type: 1, start: 0, length: 1 }] } }),
      /'s "memoryMap"'s "bytesPerPacket" is not a whole number from 1 to 58\.$/],
    [manifestOf({ memoryMap: { bytesPerPacket: 56, bytesPerAddress: 1, regions: [{ type: 1, start: '0x1000' }] } }),
      /'s "memoryMap"'s region 1's "length" is not a whole number from 0 to 4294967295 or its "0x" hex text\.$/],
  ];
  for (const [index, [text, expected]] of cases.entries()) {
    it(`says what is wrong with ${text.slice(0, 60)}`, async () => {
      const name = `/loader/fault-${index}.json`;
      makerFiles.set(name, text);
      const { page, context } = await openPage('loader/?manifest=' + path.basename(name));
      const line = await updateLine(page);
      assert.ok(line.startsWith(`No update is offered: the manifest ${site.url}loader/fault-${index}.json`), line);
      assert.match(line, expected);
      assert.equal(await page.isEnabled('#UpdateButton'), false);
      await context.close();
    });
  }

  it('takes a version written as a number, and a memory map that is well formed', async () => {
    makerFiles.set('/loader/number.json', manifestOf({
      $schema: 'firmware-manifest.schema.json',
      version: 1.2, memoryMap: { bytesPerPacket: 56, bytesPerAddress: 1, regions: [{ type: 1, start: '0x1000', length: 4096 }] },
    }));
    const { page, context } = await openPage('loader/?manifest=number.json');
    assert.equal(await page.textContent('#UpdateTitle'), 'Update MIRELTA XC-2 controller to version 1.2');
    assert.equal(await page.isEnabled('#UpdateButton'), true);
    await context.close();
  });

  // The table the core's check and the schema's test read (tests/support/manifest-cases.json):
  // the page takes and refuses each manifest as they do.
  it('takes and refuses the shared table of manifests as the command-line loader does', async () => {
    const { cases } = JSON.parse(fs.readFileSync(path.join(root, 'tests/support/manifest-cases.json'), 'utf8'));
    const { page, context } = await openPage('loader/');
    const texts = cases.map((c) => ('text' in c ? c.text : JSON.stringify(c.manifest)));
    const readings = await page.evaluate((all) => all.map((text) =>
      window.MireltaLoader.checkManifest(new TextEncoder().encode(text).buffer)), texts);
    for (const [index, c] of cases.entries()) {
      const reading = readings[index];
      assert.equal(!('error' in reading), c.accepted, `${c.name}: ${reading.error}`);
      if (!c.accepted) assert.ok(reading.error.startsWith(c.error), `${c.name}: ${reading.error}`);
    }
    // Past 64 KiB: refused unread.
    const large = await page.evaluate(() => window.MireltaLoader.checkManifest(new ArrayBuffer(200000)));
    assert.equal(large.error, ' is larger than 65536 bytes');
    await context.close();
  });

  it('serves the manifest\'s JSON Schema beside the page, requiring the fields the page requires', async () => {
    const { page, context } = await openPage('loader/');
    const schema = await page.evaluate(async () => (await fetch('firmware-manifest.schema.json')).json());
    assert.deepEqual(schema.required, ['product', 'version', 'file', 'sha256']);
    assert.deepEqual(Object.keys(schema.properties), ['$schema', 'product', 'version', 'file', 'sha256', 'memoryMap']);
    assert.equal(schema.additionalProperties, false);
    assert.deepEqual(schema.properties.version.type, ['string', 'number']);
    assert.equal(schema.properties.sha256.pattern, '^[0-9a-fA-F]{64}$');
    await context.close();
  });
});

describe('the update page refuses before the erase', () => {
  // The simulated device's map unless a profile says otherwise.
  const deviceMap = { bytesPerPacket: 56, bytesPerAddress: 1, regions: [{ type: 1, start: '0x1000', length: '0x7000' }, { type: 3, start: '0x300000', length: 14 }] };
  // One byte at 0x0FFF0000 besides the sample's data: far from every region.
  const outside = Buffer.concat([Buffer.from(':020000040FFFEC\r\n:0100000000FF\r\n:020000040000FA\r\n'), sample]);
  const eraseReports = (trace) => trace.filter((line) => line.startsWith('> 0004'));
  // name | manifest fields | the line after Update (null: the update verifies)
  const cases = [
    ['data outside the device\'s memory', { file: 'outside.hex', sha256: sha256(outside) },
      'The update failed: outside.hex places data at device address 0xfff0000 (HEX byte address 0xfff0000), ' +
      'outside this device\'s memory. Nothing was erased.'],
    ['a device whose map is not the manifest\'s', { memoryMap: { ...deviceMap, bytesPerAddress: 2 } },
      'The update failed: The device\'s memory map is not the one map.json names: the device has 56 bytes per ' +
      'packet, 1 per address, type 1 at 0x1000, 0x7000 long; type 3 at 0x300000, 0xe long; the manifest names 56 ' +
      'bytes per packet, 2 per address, type 1 at 0x1000, 0x7000 long; type 3 at 0x300000, 0xe long. Nothing was erased.'],
    ['a device whose map is the manifest\'s', { memoryMap: deviceMap }, null],
  ];
  for (const [name, fields, expected] of cases) {
    it(`${name}: ${expected === null ? 'updates' : 'no erase'}`, async () => {
      makerFiles.set('/loader/outside.hex', outside);
      makerFiles.set('/loader/map.json', manifestOf(fields));
      const { page, context, problems } = await openPage('loader/?manifest=map.json');
      await page.click('#UpdateButton');
      const line = await waitForLine(page, /updated|failed/);
      const trace = await page.evaluate(() => window.HidStandIn.trace.slice());
      if (expected === null) {
        assert.equal(line, 'MIRELTA XC-2 controller updated to version 1.2.');
        assert.equal(eraseReports(trace).length, 1);
      } else {
        assert.equal(line, expected);
        assert.deepEqual(eraseReports(trace), []);
        assert.ok(trace.length > 0, 'the device was queried');
        await page.waitForSelector('#ErrorBox[open]');
        assert.equal(`The update failed: ${await page.textContent('#ErrorText')}`, expected);
      }
      assert.deepEqual(problems, []);
      await context.close();
    });
  }

  it('the loader window still downloads such a file, as the desktop programs do', async () => {
    const file = path.join(work, 'outside.hex');
    fs.writeFileSync(file, outside);
    const { page, context } = await openPage('loader/');
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#LoadFirmwareButton')]);
    await chooser.setFiles(file);
    await page.click('#DownloadFirmwareButton');
    await page.waitForSelector('#VerifyEndLabel:not([hidden])', { timeout: 30000 });
    await context.close();
  });
});

describe('the update page tells the outcome', () => {
  // name | the simulated device's profile | the line at the end, in the live region
  const cases = [
    ['a device that verifies', QuickProfile, 'MIRELTA XC-2 controller updated to version 1.2.'],
    ['a read-back that differs', '{"eraseMs": 0, "reportMs": 0, "corruptReadBackAt": "0x1234"}',
      'The update failed: Download Verify Fail'],
    ['a device that drops off the bus', '{"eraseMs": 0, "reportMs": 0, "disconnectAfterReports": 40}',
      'The update failed: Lost the device during the download.'],
  ];
  for (const [name, profile, expected] of cases) {
    it(`${name}: "${expected}"`, async () => {
      const { page, context, problems } = await openPage('loader/?manifest=firmware.json', { profile });
      assert.equal(await page.getAttribute('#UpdateLine', 'role'), 'status');
      await page.click('#UpdateButton');
      assert.equal(await waitForLine(page, /updated|failed/), expected);
      assert.deepEqual(problems, []);
      await context.close();
    });
  }

  it('asks before the tab is closed during a download, and not after it', async () => {
    const slow = '{"eraseMs": 600000, "reportMs": 0}';
    const { page, context } = await openPage('loader/?manifest=firmware.json', { profile: slow });
    const dialogs = [];
    page.on('dialog', (dialog) => {
      dialogs.push(dialog.type());
      dialog.dismiss();
    });
    await page.click('#UpdateButton');
    await page.waitForSelector('#EraseProgressBar:not([hidden])');
    await page.close({ runBeforeUnload: true });
    await page.waitForTimeout(500);
    assert.deepEqual(dialogs, ['beforeunload']);
    assert.equal(page.isClosed(), false, 'the dismissed warning keeps the tab');

    const quiet = await openPage('loader/?manifest=firmware.json', { context });
    const after = [];
    quiet.page.on('dialog', (dialog) => {
      after.push(dialog.type());
      dialog.accept();
    });
    await quiet.page.click('#UpdateButton');
    await waitForLine(quiet.page, /updated/);
    await quiet.page.close({ runBeforeUnload: true });
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.deepEqual(after, []);
    await context.close();
  });
});

describe('the update page for a keyboard and a screen reader', () => {
  it('puts "Update the device" first in the tab order', async () => {
    const { page, context } = await openPage('loader/?manifest=firmware.json');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'UpdateButton');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'LoadFirmwareButton');
    await context.close();
  });

  it('shows the error box as an alert dialog described by its message', async () => {
    const { page, context } = await openPage('loader/');
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#LoadFirmwareButton')]);
    const bad = path.join(work, 'bad.hex');
    fs.writeFileSync(bad, 'not a record\r\n');
    await chooser.setFiles(bad);
    await page.click('#DownloadFirmwareButton');
    await page.waitForSelector('#ErrorBox[open]');
    const box = page.getByRole('alertdialog', { name: 'Error' });
    assert.equal(await box.count(), 1);
    const described = await page.evaluate(() => {
      const dialog = document.getElementById('ErrorBox');
      return document.getElementById(dialog.getAttribute('aria-describedby')).textContent;
    });
    assert.equal(described, 'Hex file error (1).');
    await context.close();
  });
});

// One site of its own per case: the test stops or stalls its server.
describe('the update page without a network, after a first visit', () => {
  for (const how of ['stopped', 'stalled']) {
    it(`opens, shows the guide and updates with the server ${how}`, async (t) => {
      const own = await serve(webDir, 0, makerFiles);
      const port = new URL(own.url).port;
      const context = await browser.newContext();
      const first = await openPage('loader/?manifest=firmware.json', { hid: 'none', url: own.url, context });
      await first.page.waitForFunction(() => navigator.serviceWorker.controller !== null, null, { timeout: 30000 });
      // The firmware is fetched, and kept, when Update is pressed.
      await first.page.click('#UpdateButton');
      await waitForLine(first.page, /updated|failed/, 60000);
      await first.page.close();

      await stop(own.server);
      let release = null;
      if (how === 'stalled') release = await stall(Number(port));
      try {
        const again = await openPage('loader/?manifest=firmware.json', { hid: 'none', url: own.url, context });
        t.diagnostic(`usable after ${again.readyMs} ms with the server ${how}`);
        assert.ok(again.readyMs < 10000, `usable after ${again.readyMs} ms`);
        assert.equal(await again.page.textContent('#UpdateTitle'), 'Update MIRELTA XC-2 controller to version 1.2');
        await again.page.click('#UpdateButton');
        assert.equal(await waitForLine(again.page, /updated|failed/, 60000), 'MIRELTA XC-2 controller updated to version 1.2.');
        assert.deepEqual(again.problems, []);

        const guide = await context.newPage();
        await guide.goto(own.url + 'loader/guide/web-page.html', { timeout: 15000 });
        assert.match(await guide.title(), /browser/i);
      } finally {
        await context.close();
        if (release !== null) await release();
      }
    });
  }
});

// The worker waits a few seconds for the network where a kept copy can stand in; a file it has
// never kept has no stand-in, so a slow server is waited for (a busy machine answered the
// maker's page after 8 s, and the page failed to load).
describe('the update page on a slow server', () => {
  it('waits for a file it has never kept, past the limit for kept ones', async () => {
    const delays = new Map([['/loader/late.html', 4500]]);
    const own = await serve(webDir, 0, new Map([...makerFiles, ['/loader/late.html', '<!DOCTYPE html><title>late</title>']]), delays);
    const context = await browser.newContext();
    try {
      const first = await openPage('loader/?manifest=firmware.json', { hid: 'none', url: own.url, context });
      await first.page.waitForFunction(() => navigator.serviceWorker.controller !== null, null, { timeout: 30000 });
      const answer = await first.page.evaluate(async (address) => {
        try {
          const response = await fetch(address);
          return `${response.status} ${await response.text()}`;
        } catch (error) {
          return `failed: ${error.message}`;
        }
      }, own.url + 'loader/late.html');
      assert.equal(answer, '200 <!DOCTYPE html><title>late</title>');
    } finally {
      await context.close();
      await stop(own.server);
    }
  });
});

describe('what the update page downloads', () => {
  it('fetches each file once on a first visit, the firmware only at Update, then nothing again', async () => {
    const own = await serve(webDir, 0, makerFiles);
    const context = await browser.newContext();
    try {
      const first = await openPage('loader/?manifest=firmware.json', { url: own.url, context });
      await first.page.waitForFunction(() => navigator.serviceWorker.controller !== null, null, { timeout: 30000 });
      // The worker's store is full once it has claimed the page.
      const bodies = (entries) => entries.filter((entry) => entry.status === 200).map((entry) => entry.path);
      const twice = (list) => list.filter((name, index) => list.indexOf(name) !== index);
      const firstVisit = bodies(own.log);
      assert.deepEqual(twice(firstVisit), [], `downloaded twice: ${JSON.stringify(own.log)}`);
      assert.equal(firstVisit.includes('/loader/firmware-1.2.hex'), false, 'the firmware before Update');
      assert.ok(firstVisit.includes('/loader/guide/index.html'), 'the guide is kept');

      const afterFirst = own.log.length;
      await first.page.click('#UpdateButton');
      await waitForLine(first.page, /updated/);
      assert.deepEqual(bodies(own.log.slice(afterFirst)), ['/loader/firmware-1.2.hex']);
      await first.page.close();

      const beforeSecond = own.log.length;
      const second = await openPage('loader/?manifest=firmware.json', { url: own.url, context });
      await second.page.click('#UpdateButton');
      await waitForLine(second.page, /updated/);
      const secondVisit = own.log.slice(beforeSecond);
      assert.deepEqual(bodies(secondVisit), [], `downloaded again: ${JSON.stringify(secondVisit)}`);
      assert.ok(secondVisit.some((entry) => entry.path === '/loader/firmware-1.2.hex' && entry.status === 304));
    } finally {
      await context.close();
      await stop(own.server);
    }
  });

  it('scripts/serve-web.py sends ETag and Last-Modified and answers 304', async () => {
    const folder = fs.mkdtempSync(path.join(work, 'served-'));
    fs.writeFileSync(path.join(folder, 'index.html'), '<p>page</p>');
    fs.writeFileSync(path.join(folder, 'index.html.gz'), 'gzipped bytes');
    // A port the system has just given out, free again.
    const port = await new Promise((resolve) => {
      const probe = net.createServer().listen(0, '127.0.0.1', () => {
        const free = probe.address().port;
        probe.close(() => resolve(free));
      });
    });
    const server = spawn('python3', [path.join(root, 'scripts/serve-web.py'), folder, String(port)], { stdio: ['ignore', 'pipe', 'pipe'] });
    try {
      await new Promise((resolve, reject) => {
        server.stdout.once('data', resolve);
        let errors = '';
        server.stderr.on('data', (part) => { errors += part; });
        server.once('exit', (code) => reject(new Error(`serve-web.py ended with ${code}: ${errors}`)));
      });
      const get = (headers) => new Promise((resolve, reject) => {
        http.get({ host: '127.0.0.1', port, path: '/index.html', headers }, (response) => {
          let body = '';
          response.on('data', (part) => { body += part; });
          response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body }));
        }).on('error', reject);
      });
      const plain = await get({});
      assert.equal(plain.status, 200);
      assert.equal(plain.body, '<p>page</p>');
      assert.match(plain.headers.etag, /^"[0-9a-f]+-[0-9a-f]+"$/);
      assert.ok(plain.headers['last-modified']);
      assert.equal(plain.headers['cache-control'], 'no-cache');
      const gzipped = await get({ 'Accept-Encoding': 'gzip' });
      assert.notEqual(gzipped.headers.etag, plain.headers.etag, 'the gzip copy has a tag of its own');
      // request headers | status
      const cases = [
        [{ 'If-None-Match': plain.headers.etag }, 304],
        [{ 'If-None-Match': `"other", ${plain.headers.etag}` }, 304],
        [{ 'If-None-Match': 'W/' + plain.headers.etag }, 304],
        [{ 'If-None-Match': '"other"' }, 200],
        [{ 'If-None-Match': plain.headers.etag, 'Accept-Encoding': 'gzip' }, 200],
        [{ 'If-Modified-Since': plain.headers['last-modified'] }, 304],
        [{ 'If-Modified-Since': 'Thu, 01 Jan 1970 00:00:00 GMT' }, 200],
        [{ 'If-Modified-Since': 'not a date' }, 200],
        // If-None-Match decides when both are given.
        [{ 'If-None-Match': '"other"', 'If-Modified-Since': plain.headers['last-modified'] }, 200],
      ];
      for (const [headers, status] of cases) {
        const answer = await get(headers);
        assert.equal(answer.status, status, JSON.stringify(headers));
        if (status === 304) {
          assert.equal(answer.body, '');
          assert.equal(answer.headers.etag, plain.headers.etag);
        }
      }
    } finally {
      server.kill();
    }
  });
});

describe('the update page on a narrow screen', () => {
  // viewport | device pixels per CSS pixel: a phone, and a 1280-pixel window at 400 % zoom
  const cases = [
    ['320 px wide', { width: 320, height: 640 }, 1],
    ['400 % zoom', { width: 320, height: 180 }, 4],
  ];
  for (const [name, viewport, scale] of cases) {
    it(`cuts nothing off at ${name}: the window scrolls into view`, async () => {
      const context = await browser.newContext({ viewport, deviceScaleFactor: scale });
      const { page } = await openPage('loader/?manifest=firmware.json', { context });
      const layout = await page.evaluate(() => {
        const box = (id) => document.getElementById(id).getBoundingClientRect();
        return {
          window: box('Window').toJSON(), panel: box('UpdatePanel').toJSON(), links: document.querySelector('.links').getBoundingClientRect().toJSON(),
          scrollWidth: document.documentElement.scrollWidth, clientWidth: document.documentElement.clientWidth,
        };
      });
      assert.ok(layout.window.left >= 0, `the window's left edge at ${layout.window.left}`);
      assert.ok(layout.scrollWidth >= Math.ceil(layout.window.right), `scrolls to ${layout.scrollWidth} of ${layout.window.right}`);
      // The text around the window wraps to the screen.
      assert.ok(layout.panel.left >= 0 && layout.panel.right <= layout.clientWidth, JSON.stringify(layout.panel));
      assert.ok(layout.links.right <= layout.clientWidth, JSON.stringify(layout.links));
      await page.evaluate(() => window.scrollTo(document.documentElement.scrollWidth, 0));
      const right = await page.evaluate(() => document.getElementById('Window').getBoundingClientRect().right);
      assert.ok(right <= layout.clientWidth + 1, `the right edge at ${right} after scrolling`);
      await context.close();
    });
  }
});
