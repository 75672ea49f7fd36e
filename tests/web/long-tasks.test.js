// The page never holds its thread for long: the longest main-thread task (the long-task observer)
// while a large image is read and placed, programmed and verified, with the stand-in navigator.hid
// and with the page's own simulated device. The figures are printed; what is asserted is the
// shape, which load cannot break: a page that writes the program phase's queue in runs as long
// as the device takes it spends a seventh of the phase in one task (268 ms of 1,885 here), one
// that yields every few milliseconds none that the observer counts (over 50 ms). Reading and
// placing (from the click to the program phase) is held to a fifth of its stretch: placing the
// records and counting what they take in one task, when the map arrives, was two fifths of it.
// The 20 MB file's program phase once had a task of 139 ms: the stand-in's trace kept each line
// as a rope of 66 pieces (534 MB of heap by the verify), and the collector marked it in one pause.
//   LOADER_WEB_DIR=build/web LOADER_BIN_DIR=build/test/bin node --test tests/web/
'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, before, describe, it } = require('node:test');
const { chromium } = require('playwright-core');
const { serve, stop } = require('./server.js');

const root = path.resolve(__dirname, '../..');
const webDir = path.resolve(root, process.env.LOADER_WEB_DIR || 'build/web');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'loader-tasks-'));
// A device with room for the image at 1 MiB, with no time on its link: every write ends at once,
// the case in which a page's promises would never leave the task.
const Profile = '{"eraseMs": 0, "reportMs": 0, "regions": [{"type": 1, "start": "0x100000", "length": "0x700000"}]}';

let browser;
let site;

before(async () => {
  // The page's own simulated device takes this profile for "one byte per address unit".
  site = await serve(webDir, 0, new Map([['/profiles/one-byte-units.json', Profile]]));
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (site) await stop(site.server);
  fs.rmSync(work, { recursive: true, force: true });
});

// The longest task in each stretch of a download of `hexFile`, and each stretch's length, in ms.
async function longestTasks(hexFile, hid) {
  const context = await browser.newContext();
  const page = await context.newPage();
  if (hid === 'stand-in') {
    await page.addInitScript((settings) => {
      window.HidStandInSettings = settings;
    }, { profile: Profile });
    await page.addInitScript({ path: path.join(__dirname, 'hid-stand-in.js') });
  } else {
    await page.addInitScript(() => {
      delete Navigator.prototype.hid;
    });
  }
  await page.goto(site.url);
  await page.evaluate(() => window.MireltaLoader.ready);
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#LoadFirmwareButton')]);
  await chooser.setFiles(hexFile);
  await page.evaluate(() => {
    window.measured = { tasks: [], marks: { click: performance.now() } };
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.measured.tasks.push([entry.startTime, entry.duration]);
    }).observe({ type: 'longtask' });
    for (const [id, mark] of [['ProgramProgressBar', 'program'], ['ProgramEndLabel', 'verify'], ['VerifyEndLabel', 'end']]) {
      const element = document.getElementById(id);
      new MutationObserver(() => {
        if (!element.hidden && window.measured.marks[mark] === undefined) window.measured.marks[mark] = performance.now();
      }).observe(element, { attributes: true });
    }
  });
  await page.click('#DownloadFirmwareButton');
  await page.waitForSelector('#VerifyEndLabel:not([hidden]), #ErrorBox[open]', { timeout: 300000 });
  assert.equal(await page.isVisible('#ErrorBox[open]'), false, await page.textContent('#ErrorText'));
  const { tasks, marks } = await page.evaluate(() => window.measured);
  await context.close();
  const stretch = (from, to) => ({
    longest: Math.round(Math.max(0, ...tasks.filter(([start]) => start >= marks[from] && start < marks[to]).map(([, length]) => length))),
    span: Math.round(marks[to] - marks[from]),
  });
  return { reading: stretch('click', 'program'), program: stretch('program', 'verify'), verify: stretch('verify', 'end') };
}

describe('the longest task of a download', () => {
  it('a 20 MB file: the figures of each stretch', async (t) => {
    const hexFile = path.join(work, 'large.hex');
    execFileSync(path.join(root, 'scripts/make-bench-hex.sh'), [hexFile, '7'], { stdio: 'pipe' });
    assert.ok(fs.statSync(hexFile).size > 20e6);
    const figures = await longestTasks(hexFile, 'stand-in');
    for (const [stretch, { longest, span }] of Object.entries(figures)) {
      t.diagnostic(`stand-in, ${stretch}: longest task ${longest} ms of ${span} ms`);
    }
    for (const [stretch, share] of [['reading', 5], ['program', 10], ['verify', 10]]) {
      const { longest, span } = figures[stretch];
      assert.ok(longest < span / share, `${stretch}: longest task ${longest} ms of ${span} ms`);
    }
  });

  it('a 4 MiB image: never one task for the program phase or the verify', async (t) => {
    const hexFile = path.join(work, 'four.hex');
    execFileSync(path.join(root, 'scripts/make-bench-hex.sh'), [hexFile, '4'], { stdio: 'pipe' });
    for (const hid of ['stand-in', 'simulated']) {
      const figures = await longestTasks(hexFile, hid);
      for (const [stretch, { longest, span }] of Object.entries(figures)) {
        t.diagnostic(`${hid}, ${stretch}: longest task ${longest} ms of ${span} ms`);
      }
      for (const [stretch, share] of [['reading', 5], ['program', 10], ['verify', 10]]) {
        const { longest, span } = figures[stretch];
        assert.ok(longest < span / share, `${hid}, ${stretch}: longest task ${longest} ms of ${span} ms`);
      }
    }
  });
});
