// Measures the web page (a timed command, not a test): the size of its files, how long after
// navigation it is usable, and how long a download to the page's simulated device takes against
// the command-line loader's for the same image and profile.
//   node tests/web/measure.js WEB-DIR LINUX-BIN-DIR [RUNS]
// The page's download is timed from the "Download Appware" click to "Verify Complete"; the click
// comes right after a tick of the form's one-second timer, as the command-line loader's download
// starts right after its form is made, so that both wait alike for the tick that starts the
// program phase.
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { serve } = require('./server.js');

const root = path.resolve(__dirname, '../..');
const webDir = path.resolve(process.argv[2] || path.join(root, 'build/web'));
const binDir = path.resolve(process.argv[3] || path.join(root, 'build/test/bin'));
const runs = Number(process.argv[4] || 5);
const sampleHex = path.join(binDir, 'sample.hex');

function mean(values) {
  return values.reduce((a, b) => a + b, 0) / values.length;
}

function describe(values) {
  return `mean ${mean(values).toFixed(0)} ms (min ${Math.min(...values).toFixed(0)}, max ${Math.max(...values).toFixed(0)}, ${values.length} runs)`;
}

function pageSize() {
  let total = 0;
  const walk = (folder) => {
    for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, entry.name);
      if (entry.isDirectory()) walk(full);
      else total += fs.statSync(full).size;
    }
  };
  walk(webDir);
  return total;
}

function cliDownloadMs(profile) {
  const start = process.hrtime.bigint();
  execFileSync(path.join(binDir, 'application-loader-cli'), [`--simulate=${profile}`, sampleHex], { stdio: 'pipe' });
  return Number(process.hrtime.bigint() - start) / 1e6;
}

async function main() {
  const { server, url } = await serve(webDir);
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  });

  console.log(`size: ${pageSize()} bytes in ${webDir} (before compression)`);

  const loads = [];
  for (let run = 0; run < runs; ++run) {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(url);
    await page.evaluate(() => window.MireltaLoader.ready);
    loads.push(await page.evaluate(() => performance.getEntriesByName('loader-ready')[0].startTime));
    await context.close();
  }
  console.log(`usable after loading: ${describe(loads)}`);

  for (const profile of ['one-byte-units', 'two-byte-units']) {
    const profileFile = path.join(root, 'profiles', profile + '.json');
    const pageTimes = [];
    const cliTimes = [];
    for (let run = 0; run < runs; ++run) {
      const context = await browser.newContext();
      const page = await context.newPage();
      await page.addInitScript(() => {
        delete Navigator.prototype.hid; // the simulated device, without a question
      });
      await page.goto(url);
      await page.evaluate(() => window.MireltaLoader.ready);
      await page.selectOption('#Profile', profile);
      const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#LoadFirmwareButton')]);
      await chooser.setFiles(sampleHex);
      await page.waitForFunction((name) => document.getElementById('DeviceLine').textContent.includes(
        name === 'one-byte-units' ? 'one byte' : 'two bytes'), profile);
      pageTimes.push(await page.evaluate(() => new Promise((resolve) => {
        const ready = performance.getEntriesByName('loader-ready')[0].startTime;
        const sinceTick = (performance.now() - ready) % 1000;
        setTimeout(() => {
          const start = performance.now();
          const label = document.getElementById('VerifyEndLabel');
          new MutationObserver((changes, observer) => {
            if (!label.hidden) {
              observer.disconnect();
              resolve(performance.now() - start);
            }
          }).observe(label, { attributes: true });
          document.getElementById('DownloadFirmwareButton').click();
        }, 1000 - sinceTick + 5);
      })));
      await context.close();
      cliTimes.push(cliDownloadMs(profileFile));
    }
    const ratio = mean(pageTimes) / mean(cliTimes);
    console.log(`download, ${profile}.json: page ${describe(pageTimes)}`);
    console.log(`download, ${profile}.json: command line ${describe(cliTimes)}`);
    console.log(`download, ${profile}.json: page / command line = ${ratio.toFixed(3)}`);
  }

  await browser.close();
  server.close();
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
