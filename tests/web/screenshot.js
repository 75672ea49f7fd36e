// The picture of the web page in the README: the page after a download to its simulated device
// ("Try without a device"), in Debian's Chromium, headless.
//   node tests/web/screenshot.js WEB-DIR LINUX-BIN-DIR docs/main-window-web.png
'use strict';

const path = require('node:path');
const { chromium } = require('playwright-core');
const { serve } = require('./server.js');

async function main() {
  const [webDir, binDir, output] = process.argv.slice(2);
  if (!output) throw new Error('usage: screenshot.js WEB-DIR LINUX-BIN-DIR OUTPUT.png');
  const { server, url } = await serve(webDir);
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
  const page = await browser.newPage({ viewport: { width: 600, height: 400 } });
  await page.goto(url);
  await page.evaluate(() => window.MireltaLoader.ready);
  await page.click('#DeviceChoice');
  await page.waitForSelector('#ProfileChoice:not([hidden])');
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#LoadFirmwareButton')]);
  await chooser.setFiles(path.join(binDir, 'sample.hex'));
  await page.click('#DownloadFirmwareButton');
  await page.waitForSelector('#VerifyEndLabel:not([hidden])', { timeout: 60000 });
  await page.mouse.move(0, 0);
  // The window and the lines around it, with a margin.
  const window = await page.locator('#Window').boundingBox();
  const around = await page.locator('.around').boundingBox();
  await page.screenshot({
    path: output,
    clip: { x: window.x - 12, y: window.y - 12, width: window.width + 24, height: around.y + around.height - window.y + 24 },
  });
  await browser.close();
  server.close();
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
