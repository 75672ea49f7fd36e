// The loader's web page in Debian's Chromium, headless, served on localhost: downloads through
// the page's own controls to a stand-in navigator.hid backed by the simulated device, the error
// boxes, help, the window's layout, and a browser without WebHID.
//   LOADER_WEB_DIR=build/web LOADER_BIN_DIR=build/test/bin node --test tests/web/
// LOADER_BIN_DIR holds the command-line loader and sample.hex; its --trace is what the page's
// reports are compared with.
'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, before, describe, it } = require('node:test');
const { chromium } = require('playwright-core');
const { serve } = require('./server.js');

const root = path.resolve(__dirname, '../..');
const webDir = path.resolve(root, process.env.LOADER_WEB_DIR || 'build/web');
const binDir = path.resolve(root, process.env.LOADER_BIN_DIR || 'build/test/bin');
const cli = path.join(binDir, 'application-loader-cli');
const sampleHex = path.join(binDir, 'sample.hex');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'loader-web-'));

const Profiles = {
  oneByte: '{"eraseMs": 0, "reportMs": 0}',
  twoByte:
    '{"eraseMs": 0, "reportMs": 0, "bytesPerAddress": 2, "regions": [' +
    '{"type": 1, "start": "0x1400", "length": "0x9800"}, {"type": 3, "start": "0xf80000", "length": "0x18"}]}',
};
const PhaseIndicators = [
  'EraseLabel', 'EraseProgressBar', 'EraseEndLabel', 'ProgramLabel', 'ProgramProgressBar',
  'ProgramEndLabel', 'VerifyLabel', 'VerifyProgressBar', 'VerifyEndLabel',
];

let browser;
let server;
let siteUrl;
// Files a maker puts beside the page: the update page's manifests and firmware.
const makerFiles = new Map();

before(async () => {
  assert.ok(fs.existsSync(path.join(webDir, 'index.html')), `no page in ${webDir}: scripts/build-web.sh`);
  ({ server, url: siteUrl } = await serve(webDir, 0, makerFiles));
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
  fs.rmSync(work, { recursive: true, force: true });
});

function writeFile(name, text) {
  const file = path.join(work, name);
  fs.writeFileSync(file, text);
  return file;
}

// A page with the stand-in navigator.hid (hid: 'stand-in'), with no WebHID at all ('none'), or
// with the browser's own ('browser').
async function openPage({ hid = 'stand-in', profile = Profiles.oneByte, address = '', ...standIn } = {}) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  if (hid === 'stand-in') {
    await page.addInitScript((settings) => {
      window.HidStandInSettings = settings;
    }, { profile, ...standIn });
    await page.addInitScript({ path: path.join(__dirname, 'hid-stand-in.js') });
  } else if (hid === 'none') {
    await page.addInitScript(() => {
      delete Navigator.prototype.hid;
    });
  }
  await page.goto(siteUrl + address);
  await page.evaluate(() => window.MireltaLoader.ready);
  return { page, context, problems };
}

// "Load Appware" and its file input.
async function loadAppware(page, file) {
  const [chooser] = await Promise.all([
    page.waitForEvent('filechooser'),
    page.click('#LoadFirmwareButton'),
  ]);
  await chooser.setFiles(file);
  return chooser;
}

async function dropFile(page, name, text) {
  const transfer = await page.evaluateHandle(([fileName, content]) => {
    const data = new DataTransfer();
    data.items.add(new File([content], fileName));
    return data;
  }, [name, text]);
  await page.dispatchEvent('#MainForm', 'drop', { dataTransfer: transfer });
}

async function visibleControls(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('#MainForm > [id]')].filter((e) => !e.hidden).map((e) => e.id));
}

async function waitForVerifyComplete(page) {
  await page.waitForSelector('#VerifyEndLabel:not([hidden])', { timeout: 30000 });
}

async function nextError(page) {
  await page.waitForSelector('#ErrorBox[open]', { timeout: 30000 });
  const text = await page.textContent('#ErrorText');
  await page.click('#ErrorOk');
  return text;
}

function cliTrace(profile, hexFile) {
  const profileFile = writeFile('profile.json', profile);
  const traceFile = path.join(work, 'cli.trace');
  execFileSync(cli, [`--simulate=${profileFile}`, '--trace', traceFile, hexFile], { stdio: 'pipe' });
  return fs.readFileSync(traceFile, 'utf8').trimEnd().split('\n');
}

describe('a download through the page', () => {
  for (const [name, profile] of [['one byte per address unit', Profiles.oneByte],
    ['two bytes per address unit', Profiles.twoByte]]) {
    it(`sends and takes the command-line loader's reports, ${name}`, async () => {
      const { page, context, problems } = await openPage({ profile });
      await loadAppware(page, sampleHex);
      await page.click('#DownloadFirmwareButton');
      await waitForVerifyComplete(page);
      const trace = await page.evaluate(() => window.HidStandIn.trace.slice());
      const expected = cliTrace(profile, sampleHex);
      assert.equal(trace.length, expected.length, 'number of reports');
      assert.deepEqual(trace, expected);
      assert.deepEqual(problems, []);
      await context.close();
    });
  }

  it('ends with the three end labels on view, chosen through the file input', async () => {
    const { page, context } = await openPage();
    const chooser = await loadAppware(page, sampleHex);
    // HEX files first, as the open dialog's designed filter.
    assert.equal(await chooser.element().getAttribute('accept'), '.hex');
    await page.click('#DownloadFirmwareButton');
    await waitForVerifyComplete(page);
    assert.deepEqual((await visibleControls(page)).sort(), [
      'DownloadFirmwareButton', 'EraseEndLabel', 'ExitButton', 'HelpButton', 'LoadFirmwareButton',
      'ProgramEndLabel', 'VerifyEndLabel']);
    const requests = await page.evaluate(() => window.HidStandIn.requests);
    assert.deepEqual(requests, [{ filters: [{ vendorId: 0x04d8, productId: 0xc7a9 }] }]);
    assert.match(await page.textContent('#DeviceLine'), /connected/);
    await context.close();
  });

  it('takes a HEX file dropped on the page', async () => {
    const { page, context } = await openPage();
    await dropFile(page, 'sample.hex', fs.readFileSync(sampleHex, 'latin1'));
    assert.ok(await page.isVisible('#DownloadFirmwareButton'));
    await page.click('#DownloadFirmwareButton');
    await waitForVerifyComplete(page);
    await context.close();
  });

  it('uses a device granted before without asking again, also for a second download', async () => {
    const { page, context } = await openPage({ granted: true });
    await loadAppware(page, sampleHex);
    for (let round = 0; round < 2; ++round) {
      await page.click('#DownloadFirmwareButton');
      await waitForVerifyComplete(page);
    }
    assert.deepEqual(await page.evaluate(() => window.HidStandIn.requests), []);
    await context.close();
  });
});

describe('error boxes', () => {
  const hexFiles = {
    sample: () => sampleHex,
    lineError: () => writeFile('line-error.hex', 'not a record\r\n'),
    checksumError: () => writeFile('checksum-error.hex', ':0400000001020304F1\r\n'),
  };
  // name | stand-in settings | HEX file | the box | what stays on view after it
  const cases = [
    ['no device chosen', { chooserPicks: false }, 'sample', 'Cannot find MIRELTA', ['DownloadFirmwareButton']],
    // A HEX file error hides "Download Appware" until a file is chosen again.
    ['a line that is no record', {}, 'lineError', 'Hex file error (1).', []],
    ['a checksum error', {}, 'checksumError', 'Hex file checksum error (2).', []],
    ['a memory map the loader cannot use', { profile: '{"eraseMs": 0, "reportMs": 0, "bytesPerPacket": 0}' },
      'sample', 'Device reported an invalid memory map.', ['DownloadFirmwareButton']],
    ['a read-back that differs', { profile: '{"eraseMs": 0, "reportMs": 0, "corruptReadBackAt": "0x1234"}' },
      'sample', 'Download Verify Fail', ['DownloadFirmwareButton', 'EraseEndLabel', 'ProgramEndLabel']],
    // The device drops off in the program phase: the writes give it a task of its own every few
    // reports, so the loss is seen before "Program Complete", which it never reached, is drawn.
    ['a device that drops off the bus', { profile: '{"eraseMs": 0, "reportMs": 0, "disconnectAfterReports": 40}' },
      'sample', 'Lost the device during the download.', ['DownloadFirmwareButton', 'EraseEndLabel']],
  ];
  for (const [name, settings, hex, box, onView] of cases) {
    it(`${name}: "${box}"`, async () => {
      const { page, context, problems } = await openPage(settings);
      await loadAppware(page, hexFiles[hex]());
      await page.click('#DownloadFirmwareButton');
      assert.equal(await nextError(page), box);
      const expected = [...onView, 'ExitButton', 'HelpButton', 'LoadFirmwareButton'].sort();
      await page.waitForFunction(() => !document.getElementById('ErrorBox').open);
      assert.deepEqual((await visibleControls(page)).sort(), expected);
      assert.deepEqual(problems, []);
      await context.close();
    });
  }

  it('a file that has gone since it was chosen: "Unable to open Hex file."', async () => {
    const { page, context } = await openPage();
    const file = writeFile('gone.hex', fs.readFileSync(sampleHex));
    await loadAppware(page, file);
    fs.unlinkSync(file);
    await page.click('#DownloadFirmwareButton');
    assert.equal(await nextError(page), 'Unable to open Hex file.');
    assert.equal(await page.isVisible('#DownloadFirmwareButton'), false);
    await context.close();
  });

  it('a file that places nothing in the device: the box, and no erase report', async () => {
    const { page, context, problems } = await openPage();
    // One byte at 0x0FFF0000, far from every region of the device.
    await loadAppware(page, writeFile('nothing.hex', ':020000040FFFEC\r\n:0100000000FF\r\n:00000001FF\r\n'));
    await page.click('#DownloadFirmwareButton');
    assert.equal(await nextError(page),
      'nothing.hex places no byte in a region that a download programs: nothing to load, nothing erased.');
    const trace = await page.evaluate(() => window.HidStandIn.trace.slice());
    assert.ok(trace.length > 0, 'the device was queried');
    assert.deepEqual(trace.filter((line) => line.startsWith('> 0004')), []);
    assert.equal(await page.isVisible('#EraseProgressBar'), false);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it('the box is modal: the window takes no click while it is open', async () => {
    const { page, context } = await openPage({ chooserPicks: false });
    await loadAppware(page, sampleHex);
    await page.click('#DownloadFirmwareButton');
    await page.waitForSelector('#ErrorBox[open]');
    const topmost = await page.evaluate(() => {
      const button = document.getElementById('LoadFirmwareButton').getBoundingClientRect();
      const hit = document.elementFromPoint(button.x + 5, button.y + 5);
      return hit === null ? null : hit.id;
    });
    assert.notEqual(topmost, 'LoadFirmwareButton');
    await context.close();
  });
});

describe('the window', () => {
  // Name, left, top, width, height and tab order as designed; labels size themselves.
  const design = [
    ['LoadFirmwareButton', 40, 32, 105, 25, 0],
    ['DownloadFirmwareButton', 216, 32, 105, 25, 1],
    ['ExitButton', 216, 176, 105, 25, 2],
    ['HelpButton', 40, 176, 105, 25, 3],
    ['EraseLabel', 16, 84, null, null, null],
    ['EraseProgressBar', 72, 80, 233, 17, null],
    ['ProgramLabel', 16, 108, null, null, null],
    ['ProgramProgressBar', 72, 108, 233, 17, null],
    ['VerifyLabel', 16, 136, null, null, null],
    ['VerifyProgressBar', 73, 136, 233, 17, null],
  ];
  const endLabels = [
    ['EraseEndLabel', 'EraseProgressBar', 'Erase Complete', 84],
    ['ProgramEndLabel', 'ProgramProgressBar', 'Program Complete', 108],
    ['VerifyEndLabel', 'VerifyProgressBar', 'Verify Complete', 136],
  ];

  it('has the designed title, client area, captions and start-up state', async () => {
    const { page, context } = await openPage();
    assert.equal(await page.title(), 'MIRELTA Application Loader Version: 1.00');
    assert.equal(await page.textContent('#Title'), 'MIRELTA Application Loader Version: 1.00');
    const client = await page.locator('#MainForm').boundingBox();
    assert.deepEqual([client.width, client.height], [445, 230]);
    const captions = await page.evaluate(() => Object.fromEntries(
      [...document.querySelectorAll('#MainForm > [id]')].map((e) => [e.id, e.textContent])));
    assert.deepEqual(captions, {
      LoadFirmwareButton: 'Load Appware', DownloadFirmwareButton: 'Download Appware',
      EraseEndLabel: 'Erase Complete', ProgramEndLabel: 'Program Complete',
      VerifyEndLabel: 'Verify Complete', ExitButton: 'Exit', HelpButton: 'Help',
      VerifyLabel: 'Verify', ProgramLabel: 'Program', EraseLabel: 'Erase',
      EraseProgressBar: '', ProgramProgressBar: '', VerifyProgressBar: '',
    });
    assert.deepEqual((await visibleControls(page)).sort(), ['ExitButton', 'HelpButton', 'LoadFirmwareButton']);
    await context.close();
  });

  it('places the controls as designed and centres the end labels over their bars', async () => {
    const { page, context } = await openPage();
    await loadAppware(page, sampleHex);
    await page.click('#DownloadFirmwareButton');
    await waitForVerifyComplete(page);
    const boxes = await page.evaluate(() => {
      const origin = document.getElementById('MainForm').getBoundingClientRect();
      const result = {};
      for (const element of document.querySelectorAll('#MainForm > [id]')) {
        const hidden = element.hidden;
        element.hidden = false;
        const box = element.getBoundingClientRect();
        result[element.id] = { left: box.left - origin.left, top: box.top - origin.top, width: box.width, height: box.height };
        element.hidden = hidden;
      }
      return result;
    });
    for (const [name, left, top, width, height] of design) {
      const box = boxes[name];
      assert.deepEqual([box.left, box.top], [left, top], `${name} position`);
      if (width !== null) assert.deepEqual([box.width, box.height], [width, height], `${name} size`);
    }
    for (const [name, barName, , top] of endLabels) {
      const label = boxes[name];
      const bar = boxes[barName];
      const expected = bar.left + Math.trunc(bar.width / 2) - Math.trunc(Math.ceil(label.width) / 2);
      assert.deepEqual([label.left, label.top], [expected, top], `${name} centred over ${barName}`);
    }
    await context.close();
  });

  it('moves the focus through the buttons in the designed tab order', async () => {
    const { page, context } = await openPage();
    await loadAppware(page, sampleHex);
    await page.focus('#LoadFirmwareButton');
    const order = ['LoadFirmwareButton'];
    for (let step = 0; step < 3; ++step) {
      await page.keyboard.press('Tab');
      order.push(await page.evaluate(() => document.activeElement.id));
    }
    const designed = design.filter((row) => row[5] !== null).sort((a, b) => a[5] - b[5]).map((row) => row[0]);
    assert.deepEqual(order, designed);
    await context.close();
  });

  it('opens the guide with Help', async () => {
    const { page, context } = await openPage();
    const [guide] = await Promise.all([context.waitForEvent('page'), page.click('#HelpButton')]);
    await guide.waitForLoadState();
    assert.match(guide.url(), /\/guide\/index\.html$/);
    assert.equal(await guide.title(), 'MIRELTA Application Loader');
    await context.close();
  });

  it('closes with Exit: the device is let go and the window takes no more clicks', async () => {
    const { page, context, problems } = await openPage();
    await loadAppware(page, sampleHex);
    await page.click('#DownloadFirmwareButton');
    await waitForVerifyComplete(page);
    await page.click('#ExitButton');
    assert.match(await page.textContent('#MainForm'), /The loader has closed/);
    assert.equal(await page.locator('#MainForm button').count(), 0);
    assert.match(await page.textContent('#DeviceLine'), /closed/);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it('hides all phase indicators when a file is chosen again', async () => {
    const { page, context } = await openPage();
    await loadAppware(page, sampleHex);
    await page.click('#DownloadFirmwareButton');
    await waitForVerifyComplete(page);
    await loadAppware(page, sampleHex);
    const visible = await visibleControls(page);
    for (const name of PhaseIndicators) assert.ok(!visible.includes(name), name);
    await context.close();
  });
});

// The number of output reports ('> ' lines) of a trace before the first one of `command`.
function outputReportsBefore(trace, command) {
  const outputs = trace.filter((line) => line.startsWith('> '));
  return outputs.findIndex((line) => line.slice(4, 6) === command);
}

describe('writes the device does not take', () => {
  // A rejected sendReport ends the download as lost, in whichever phase it comes; only the end
  // labels of the phases the device finished stay, and none comes after the box.
  const first = (command) => outputReportsBefore(cliTrace(Profiles.oneByte, sampleHex), command);
  const cases = [
    ['the query', () => 0, []],
    ['the erase', () => 1, []],
    ['the program phase', () => first('05') + 3, ['EraseEndLabel']],
    ['the verify phase', () => first('07') + 1, ['EraseEndLabel', 'ProgramEndLabel']],
  ];
  for (const [phase, rejectAt, endLabels] of cases) {
    it(`one rejected in ${phase}: "Lost the device during the download."`, async () => {
      const { page, context, problems } = await openPage({ rejectReportAt: rejectAt() });
      await loadAppware(page, sampleHex);
      await page.click('#DownloadFirmwareButton');
      assert.equal(await nextError(page), 'Lost the device during the download.');
      // Nothing still on its way may draw a "Complete" after the box.
      await page.waitForTimeout(1500);
      const expected = [...endLabels, 'DownloadFirmwareButton', 'ExitButton', 'HelpButton', 'LoadFirmwareButton'].sort();
      assert.deepEqual((await visibleControls(page)).sort(), expected);
      assert.equal(await page.isVisible('#ErrorBox[open]'), false);
      assert.deepEqual(problems, []);
      // The device is still there: the next download goes through.
      await page.click('#DownloadFirmwareButton');
      await waitForVerifyComplete(page);
      await context.close();
    });
  }

  it('moves the program bar as the device takes the writes', async () => {
    const { page, context } = await openPage({ writeDelayMs: 4 });
    await loadAppware(page, sampleHex);
    await page.evaluate(() => {
      // Each bar position drawn, with the number of reports the device had taken then.
      window.programSteps = [];
      const bar = document.getElementById('ProgramProgressBar');
      new MutationObserver(() => {
        if (!bar.hidden) window.programSteps.push([Number(bar.getAttribute('aria-valuenow')), window.HidStandIn.trace.length]);
      }).observe(bar, { attributes: true });
    });
    await page.click('#DownloadFirmwareButton');
    await waitForVerifyComplete(page);
    const steps = await page.evaluate(() => window.programSteps);
    // The bar moves on in many steps, each drawn after more of the reports had gone out.
    const between = steps.filter(([position]) => position > 0 && position < 100);
    assert.ok(new Set(between.map(([, taken]) => taken)).size >= 10, `bar positions drawn: ${JSON.stringify(steps)}`);
    for (let i = 1; i < steps.length; ++i) {
      assert.ok(steps[i][0] >= steps[i - 1][0] && steps[i][1] >= steps[i - 1][1], JSON.stringify(steps));
    }
    await context.close();
  });

  it('ends the download when the device goes while a write is pending', async () => {
    // A write of the program phase never ends; the device leaves the bus a moment later.
    const hangAt = outputReportsBefore(cliTrace(Profiles.oneByte, sampleHex), '05') + 2;
    const { page, context, problems } = await openPage({ hangReportAt: hangAt });
    await loadAppware(page, sampleHex);
    await page.click('#DownloadFirmwareButton');
    assert.equal(await nextError(page), 'Lost the device during the download.');
    assert.deepEqual((await visibleControls(page)).sort(),
      ['DownloadFirmwareButton', 'EraseEndLabel', 'ExitButton', 'HelpButton', 'LoadFirmwareButton']);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('the file and the device around the window', () => {
  it('shows the chosen file, its size, and "Reading" while it is read', async () => {
    const { page, context } = await openPage();
    assert.match(await page.textContent('#FileLine'), /No file chosen/);
    await loadAppware(page, sampleHex);
    const size = fs.statSync(sampleHex).size.toLocaleString('en');
    assert.equal(await page.textContent('#FileLine'), `File: sample.hex, ${size} bytes.`);
    const lines = await page.evaluate(() => {
      const seen = [];
      const line = document.getElementById('FileLine');
      new MutationObserver(() => seen.push(line.textContent)).observe(line, { childList: true, characterData: true, subtree: true });
      window.fileLines = seen;
    });
    void lines;
    await page.click('#DownloadFirmwareButton');
    await waitForVerifyComplete(page);
    const seen = await page.evaluate(() => window.fileLines);
    assert.ok(seen.includes('Reading sample.hex\u2026'), JSON.stringify(seen));
    assert.equal(await page.textContent('#FileLine'), `File: sample.hex, ${size} bytes.`);
    await context.close();
  });

  it('lists two allowed devices and downloads to the one chosen', async () => {
    const { page, context } = await openPage({ devices: 2, granted: true });
    assert.ok(await page.isVisible('#DeviceList'));
    assert.deepEqual(await page.$$eval('#DeviceList option', (o) => o.map((e) => e.textContent)),
      ['MIRELTA bootloader (stand-in) (1 of 2)', 'MIRELTA bootloader (stand-in) (2 of 2)']);
    await page.selectOption('#DeviceList', { index: 1 });
    await loadAppware(page, sampleHex);
    await page.click('#DownloadFirmwareButton');
    await waitForVerifyComplete(page);
    const devices = await page.evaluate(() => [...new Set(window.HidStandIn.tracedDevices)]);
    assert.deepEqual(devices, [2]);
    assert.match(await page.textContent('#DeviceLine'), /2 of 2 allowed.*connected/);
    assert.deepEqual(await page.evaluate(() => window.HidStandIn.requests), []);
    await context.close();
  });

  it('says once that a device cannot be opened, and asks again instead of retrying it', async () => {
    const { page, context } = await openPage({ granted: true, openFails: [1] });
    await loadAppware(page, sampleHex);
    await page.click('#DownloadFirmwareButton');
    await page.waitForSelector('#DeviceHelp:not([hidden])');
    assert.match(await page.textContent('#DeviceLine'), /could not be opened \(Failed to open the device\.\)/);
    assert.equal(await page.getAttribute('#DeviceHelp a', 'href'), 'guide/linux-permissions.html');
    assert.equal(await page.isVisible('#ErrorBox[open]'), false);
    assert.deepEqual(await page.evaluate(() => window.HidStandIn.opens), [1]);
    assert.deepEqual(await page.evaluate(() => window.HidStandIn.requests.length), 0);
    // The next click asks the user through the chooser; nothing tries the device behind it.
    await page.click('#DownloadFirmwareButton');
    await page.waitForFunction(() => window.HidStandIn.requests.length === 1);
    assert.deepEqual(await page.evaluate(() => window.HidStandIn.opens), [1, 1]);
    await context.close();
  });

  it('opens the chooser with "Choose a device", even with a device allowed', async () => {
    const { page, context } = await openPage({ devices: 2, granted: true, chooserPicks: 2 });
    await page.click('#ChooseDevice');
    await page.waitForFunction(() => /connected/.test(document.getElementById('DeviceLine').textContent));
    assert.equal(await page.evaluate(() => window.HidStandIn.requests.length), 1);
    assert.match(await page.textContent('#DeviceLine'), /2 of 2 allowed/);
    await loadAppware(page, sampleHex);
    await page.click('#DownloadFirmwareButton');
    await waitForVerifyComplete(page);
    assert.deepEqual(await page.evaluate(() => [...new Set(window.HidStandIn.tracedDevices)]), [2]);
    await context.close();
  });

  it('forgets the device with "Forget this device"', async () => {
    const { page, context } = await openPage({ granted: true });
    assert.ok(await page.isVisible('#ForgetDevice'));
    await page.click('#ForgetDevice');
    await page.waitForFunction(() => window.HidStandIn.forgotten.length === 1);
    assert.equal(await page.isVisible('#ForgetDevice'), false);
    assert.match(await page.textContent('#DeviceLine'), /No device chosen/);
    await context.close();
  });

  it('says why when the allowed devices may not be listed, and offers the chooser', async () => {
    const { page, context, problems } = await openPage({ getDevicesRefused: true });
    assert.match(await page.textContent('#DeviceLine'), /may not list.*permissions policy.*"Choose a device"/);
    await page.click('#ChooseDevice');
    await page.waitForFunction(() => /connected/.test(document.getElementById('DeviceLine').textContent));
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('a large file', () => {
  // The longest task that began between "Reading large.hex…" and the file's line after it.
  async function longestTaskWhileReading(hexFile) {
    // A long erase: nothing after the query reply is measured.
    const profile = '{"eraseMs": 600000, "reportMs": 0, "regions": [{"type": 1, "start": "0x100000", "length": "0x700000"}]}';
    const { page, context } = await openPage({ profile });
    await loadAppware(page, hexFile);
    await page.evaluate(() => {
      window.reading = { tasks: [], from: null, to: null };
      new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) window.reading.tasks.push([entry.startTime, entry.duration]);
      }).observe({ type: 'longtask' });
      const line = document.getElementById('FileLine');
      new MutationObserver(() => {
        if (line.textContent.startsWith('Reading')) window.reading.from = performance.now();
        else if (window.reading.from !== null && window.reading.to === null) window.reading.to = performance.now();
      }).observe(line, { childList: true });
    });
    await page.click('#DownloadFirmwareButton');
    await page.waitForSelector('#EraseProgressBar:not([hidden]), #ErrorBox[open]', { timeout: 120000 });
    assert.equal(await page.isVisible('#ErrorBox[open]'), false);
    const { tasks, from, to } = await page.evaluate(() => window.reading);
    await context.close();
    assert.ok(from !== null && to !== null, 'the file line said "Reading", then the file');
    const longest = Math.max(0, ...tasks.filter(([start]) => start >= from && start < to).map(([, duration]) => duration));
    return { longest: Math.round(longest), span: Math.round(to - from) };
  }

  it('reads a 20 MB file in slices, never in one long task', async (t) => {
    const hexFile = path.join(work, 'large.hex');
    execFileSync(path.join(root, 'scripts/make-bench-hex.sh'), [hexFile, '7'], { stdio: 'pipe' });
    assert.ok(fs.statSync(hexFile).size > 20e6);
    // The clock cannot judge 100 ms on a busy machine (the browser may be held off the processor in
    // the middle of a short task), so the figure is reported, and what is asserted is the shape: a
    // page that reads the file in one go spends the whole reading in one task.
    const { longest, span } = await longestTaskWhileReading(hexFile);
    t.diagnostic(`longest task while reading: ${longest} ms of ${span} ms`);
    assert.ok(longest < span / 2, `longest task while reading: ${longest} ms of ${span} ms`);
  });
});

describe('for screen readers', () => {
  it('names each bar by its phase and tells the outcomes in a live region', async () => {
    const { page, context } = await openPage();
    for (const phase of ['Erase', 'Program', 'Verify']) {
      assert.equal(await page.getByRole('progressbar', { name: phase, exact: true, includeHidden: true }).count(), 1, phase);
    }
    await loadAppware(page, sampleHex);
    await page.click('#DownloadFirmwareButton');
    await waitForVerifyComplete(page);
    assert.equal(await page.getAttribute('#OutcomeLine', 'aria-live'), 'polite');
    assert.equal(await page.textContent('#OutcomeLine'), 'Verify Complete');
    await context.close();
  });

  it('keeps the focus on a button after a box closes', async () => {
    const { page, context } = await openPage();
    await loadAppware(page, writeFile('focus.hex', 'not a record\r\n'));
    await page.focus('#DownloadFirmwareButton');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#ErrorBox[open]');
    await page.keyboard.press('Enter');
    // The box's close event, which moves the focus, comes in a task after the box has closed.
    await page.waitForFunction(() => !document.getElementById('ErrorBox').open &&
      document.activeElement !== null && document.activeElement.closest('dialog') === null);
    // "Download Appware" has gone from view: the focus goes to the first button there is.
    assert.equal(await page.evaluate(() => document.activeElement.id), 'LoadFirmwareButton');
    await context.close();
  });
});

describe('the update page', () => {
  const sample = () => fs.readFileSync(sampleHex);
  const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
  function publish(name, digest) {
    makerFiles.set('/firmware-1.2.hex', sample());
    makerFiles.set('/' + name, JSON.stringify({
      product: 'MIRELTA XC-2 controller', version: '1.2', file: 'firmware-1.2.hex', sha256: digest,
    }));
  }

  it('checks the digest, then downloads the firmware the manifest names', async () => {
    publish('firmware.json', sha256(sample()));
    const { page, context, problems } = await openPage({ address: '?manifest=firmware.json' });
    assert.equal(await page.textContent('#UpdateTitle'), 'Update MIRELTA XC-2 controller to version 1.2');
    await page.click('#UpdateButton');
    await waitForVerifyComplete(page);
    // The line tells the outcome once the download is over.
    await page.waitForFunction(() => /updated/.test(document.getElementById('UpdateLine').textContent));
    assert.equal(await page.textContent('#UpdateLine'), 'MIRELTA XC-2 controller updated to version 1.2.');
    assert.equal(await page.textContent('#FileLine'), `File: firmware-1.2.hex, ${sample().length.toLocaleString('en')} bytes.`);
    const trace = await page.evaluate(() => window.HidStandIn.trace.slice());
    assert.deepEqual(trace, cliTrace(Profiles.oneByte, sampleHex));
    assert.deepEqual(problems, []);
    await context.close();
  });

  it('refuses a file whose digest differs before any report goes to the device', async () => {
    publish('wrong.json', sha256(Buffer.from('another file')));
    const { page, context } = await openPage({ address: '?manifest=wrong.json' });
    await page.click('#UpdateButton');
    await page.waitForFunction(() => /Nothing was loaded/.test(document.getElementById('UpdateLine').textContent));
    assert.match(await page.textContent('#UpdateLine'), new RegExp(`its SHA-256 is ${sha256(sample())}`));
    await page.waitForTimeout(1500);
    assert.deepEqual(await page.evaluate(() => window.HidStandIn.trace), []);
    assert.equal(await page.isVisible('#EraseProgressBar'), false);
    await context.close();
  });

  it('reads no manifest from another site', async () => {
    const other = siteUrl.replace('localhost', '127.0.0.1') + 'firmware.json';
    const { page, context } = await openPage({ address: '?manifest=' + encodeURIComponent(other) });
    assert.match(await page.textContent('#UpdateLine'), /not on this site/);
    assert.equal(await page.isEnabled('#UpdateButton'), false);
    await context.close();
  });

  it('is the loader window alone without a manifest', async () => {
    const { page, context } = await openPage();
    assert.equal(await page.isVisible('#UpdatePanel'), false);
    await context.close();
  });

  it('still downloads offline once opened, the firmware kept from the first update', async () => {
    publish('firmware.json', sha256(sample()));
    const { page, context, problems } = await openPage({ address: '?manifest=firmware.json' });
    const firmwareUrl = siteUrl + 'firmware-1.2.hex';
    // The firmware is fetched when Update is pressed, not before.
    await page.click('#UpdateButton');
    await waitForVerifyComplete(page);
    await page.waitForFunction(async (address) => (await caches.match(address)) !== undefined, firmwareUrl);
    await page.waitForFunction(() => navigator.serviceWorker.controller !== null);
    await context.setOffline(true);
    await page.reload();
    await page.evaluate(() => window.MireltaLoader.ready);
    assert.equal(await page.textContent('#UpdateTitle'), 'Update MIRELTA XC-2 controller to version 1.2');
    await page.click('#UpdateButton');
    await waitForVerifyComplete(page);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('the site', () => {
  it('holds every page, picture and stylesheet that its pages link to', () => {
    const broken = [];
    const pages = ['index.html', ...fs.readdirSync(path.join(webDir, 'guide'))
      .filter((name) => name.endsWith('.html')).map((name) => 'guide/' + name)];
    for (const page of pages) {
      const text = fs.readFileSync(path.join(webDir, page), 'utf8');
      for (const [, target] of text.matchAll(/(?:href|src)\s*=\s*"([^"#:]+)(?:#[^"]*)?"/gi)) {
        if (!fs.existsSync(path.join(webDir, path.dirname(page), target))) broken.push(`${page} -> ${target}`);
      }
    }
    assert.ok(pages.includes('guide/web-page.html'));
    assert.deepEqual(broken, []);
  });
});

describe('a browser without WebHID', () => {
  it('says which browsers work and downloads to the simulated device', async () => {
    const { page, context, problems } = await openPage({ hid: 'none' });
    const line = page.locator('#NoWebHidLine');
    assert.ok(await line.isVisible());
    assert.match(await line.textContent(), /Chrome/);
    assert.match(await line.textContent(), /Edge/);
    assert.match(await page.textContent('#DeviceLine'), /simulated/);
    await loadAppware(page, sampleHex);
    await page.click('#DownloadFirmwareButton');
    await waitForVerifyComplete(page);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
