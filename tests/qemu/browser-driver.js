// Drives the web page in Debian's Chromium inside the test guest (browser-scenario.sh), against
// the USB gadget through the browser's own WebHID: the chooser-free start with the device the
// policy allows, a download that verifies with the reports the command-line loader sends for
// the same file, then an unplug in the program phase, then the update through the update element
// on a maker's page beside the page (maker.html), with the device plugged in again. Talks to the scenario script a line at a
// time: writes "verified" / "programming" / "unplugged" and waits for "go"; ends with "pass" or "fail WHY".
//   node browser-driver.js IMAGE.hex CLI-TRACE WORK-DIR
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { chromium } = require('playwright-core');

const [imageHex, cliTraceFile, work] = process.argv.slice(2);
const pageUrl = 'http://127.0.0.1:8080/';
const makerUrl = 'http://127.0.0.1:8080/maker.html';
// Without KVM Chromium takes minutes to start and the page's wasm a while to compile.
const Slow = 600000;

const lines = readline.createInterface({ input: process.stdin })[Symbol.asyncIterator]();
async function tell(step) {
  process.stdout.write(step + '\n');
  const answer = await lines.next();
  if (answer.done || answer.value !== 'go') throw new Error(`the scenario script said ${answer.value}`);
}

function log(text) {
  process.stderr.write(`${new Date().toISOString().slice(11, 19)} ${text}\n`);
}

class Failure extends Error {}
function expect(condition, text) {
  if (!condition) throw new Failure(text);
}

async function main() {
  log('starting Chromium');
  const context = await chromium.launchPersistentContext(path.join(process.env.TMPDIR, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-dev-shm-usage'],
    timeout: Slow,
  });
  context.setDefaultTimeout(Slow);
  const page = context.pages()[0] || (await context.newPage());
  page.on('pageerror', (error) => log(`page error: ${error.message}`));
  // Every report through the browser's WebHID, in the command-line loader's --trace format, and
  // what the browser told of the device.
  await page.addInitScript(() => {
    const trace = [];
    const events = [];
    const hex = (reportId, bytes) => reportId.toString(16).padStart(2, '0') +
      [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
    const send = HIDDevice.prototype.sendReport;
    HIDDevice.prototype.sendReport = function (reportId, data) {
      const bytes = ArrayBuffer.isView(data) ? new Uint8Array(data.buffer, data.byteOffset, data.byteLength) : new Uint8Array(data);
      trace.push('> ' + hex(reportId, bytes));
      return send.call(this, reportId, data).catch((error) => {
        events.push('sendReport rejected: ' + error.name + ': ' + error.message);
        throw error;
      });
    };
    const open = HIDDevice.prototype.open;
    HIDDevice.prototype.open = async function () {
      await open.call(this);
      this.addEventListener('inputreport', (event) => {
        trace.push('< ' + hex(event.reportId, new Uint8Array(event.data.buffer, event.data.byteOffset, event.data.byteLength)));
      });
    };
    const request = navigator.hid.requestDevice.bind(navigator.hid);
    navigator.hid.requestDevice = (options) => {
      events.push('requestDevice');
      return request(options);
    };
    navigator.hid.addEventListener('disconnect', () => events.push('disconnect'));
    navigator.hid.addEventListener('connect', () => events.push('connect'));
    window.RealHidLog = { trace, events };
  });

  log('loading the page');
  await page.goto(pageUrl, { timeout: Slow });
  await page.evaluate(() => window.MireltaLoader.ready);
  log('page ready');

  // The device the policy allows is there at start, without the chooser.
  const startLine = await page.textContent('#DeviceLine');
  log(`device line: ${startLine}`);
  expect(/Bootloader gadget.*allowed before/.test(startLine), `the device line at start: ${startLine}`);

  // A download that verifies, with the command-line loader's reports.
  await page.setInputFiles('#FirmwareOpenDialog', imageHex);
  expect((await page.textContent('#FileLine')).startsWith('File: image.hex, '), 'the file line');
  await page.click('#DownloadFirmwareButton');
  const done = await Promise.race([
    page.waitForSelector('#VerifyEndLabel:not([hidden])', { timeout: Slow }).then(() => 'verified'),
    page.waitForSelector('#ErrorBox[open]', { timeout: Slow }).then(() => 'box'),
  ]);
  if (done === 'box') throw new Failure(`the download ended with "${await page.textContent('#ErrorText')}"`);
  log('download verified');
  const trace = await page.evaluate(() => window.RealHidLog.trace.slice());
  fs.writeFileSync(path.join(work, 'page-trace.txt'), trace.join('\n') + '\n');
  const cliTrace = fs.readFileSync(cliTraceFile, 'utf8').trimEnd().split('\n');
  expect(trace.length === cliTrace.length, `the page's trace has ${trace.length} reports, the command-line loader's ${cliTrace.length}`);
  const first = trace.findIndex((line, index) => line !== cliTrace[index]);
  expect(first < 0, `report ${first + 1} differs: page ${trace[first]} loader ${cliTrace[first]}`);
  let events = await page.evaluate(() => window.RealHidLog.events.slice());
  expect(!events.includes('requestDevice'), 'the page asked for the device through the chooser');
  await tell('verified');

  // Unplugged in the program phase: the designed box, no "Program Complete" after it.
  await page.click('#DownloadFirmwareButton');
  await tell('programming');
  await page.waitForSelector('#ErrorBox[open]', { timeout: Slow });
  const box = await page.textContent('#ErrorText');
  expect(box === 'Lost the device during the download.', `the box after the unplug: ${box}`);
  await page.click('#ErrorOk');
  await page.waitForTimeout(2000);
  for (const name of ['ProgramEndLabel', 'VerifyEndLabel']) {
    expect(!(await page.isVisible('#' + name)), `${name} on view after the unplug`);
  }
  events = await page.evaluate(() => window.RealHidLog.events.slice());
  log(`what the browser told after the unplug: ${JSON.stringify(events)}`);
  fs.writeFileSync(path.join(work, 'browser-events.txt'), events.join('\n') + '\n');
  await tell('unplugged');

  // The maker's page: the element, pressed, opens its dialog with the update page in a frame of
  // the same origin, so the policy's grant holds there; the update needs its own press in it.
  log('loading the maker\'s page');
  await page.goto(makerUrl, { timeout: Slow });
  await page.waitForFunction(() => customElements.get('mirelta-update-button') !== undefined);
  await page.evaluate(() => {
    window.outcomes = [];
    document.querySelector('mirelta-update-button').addEventListener('mirelta-update', (event) => window.outcomes.push(event.detail));
  });
  await page.locator('mirelta-update-button button[part="button"]').click();
  const dialog = page.frameLocator('mirelta-update-button iframe');
  await dialog.locator('#UpdateButton:not([disabled])').click({ timeout: Slow });
  const frame = page.frames().find((candidate) => candidate !== page.mainFrame());
  expect(frame !== undefined, 'no frame in the element\'s dialog');
  const frameOrigin = new URL(frame.url()).origin;
  expect(frameOrigin === new URL(pageUrl).origin, `the dialog's frame is of ${frameOrigin}`);
  await page.waitForFunction(() => window.outcomes.length > 0, null, { timeout: Slow });
  const outcome = await page.evaluate(() => window.outcomes[0]);
  const header = await page.evaluate(() => document.querySelector('mirelta-update-button').shadowRoot.getElementById('status').textContent);
  log(`the element's outcome: ${JSON.stringify(outcome)}, its dialog's header: ${header}`);
  expect(outcome.outcome === 'verified', `the element's update ended with ${JSON.stringify(outcome)}`);
  expect(outcome.text === 'Bootloader gadget updated to version 1.0.', `the element's text: ${outcome.text}`);
  expect(header === outcome.text, `the dialog's header: ${header}`);
  await context.close();
}

main().then(
  () => {
    process.stdout.write('pass\n');
    process.exit(0);
  },
  (error) => {
    log(error.stack || String(error));
    process.stdout.write(`fail ${error instanceof Failure ? error.message : 'the driver failed: ' + error.message}\n`);
    process.exit(1);
  });
