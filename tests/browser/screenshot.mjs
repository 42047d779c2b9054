// Takes a picture of the operator's page for a person to look at.
// Usage: node screenshot.mjs BUILD_DIR MODULES_DIR OUT.png [URL]
// Without URL it runs its own router against the board simulator on loopback, sets a few outputs
// in the process image and forces two signals, so that the picture shows the page at work.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Rig, launchBrowser } from './rig.mjs';

const [buildDir, modulesDir, out, givenUrl] = process.argv.slice(2);
if (!buildDir || !modulesDir || !out) {
  console.error('usage: node screenshot.mjs BUILD_DIR MODULES_DIR OUT.png [URL]');
  process.exit(2);
}

let rig = null;
let url = givenUrl;
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'router-shot-profile-'));
let browser;
let status = 0;
try {
  if (!url) {
    rig = new Rig(buildDir, { name: 'shot' });
    await rig.start();
    url = rig.url;
    const set = ['IORSH_DO_000=1', 'IORSH_DO_003=1', 'IORSH_DO_017=1', 'IORSH_DO_040=1', 'IORSH_DO_041=1',
      'IORSH_DO_100=1', 'IORSH_AO_00=4000', 'IORSH_AO_01=-250', 'IORSH_AO_02=1234', 'IORSH_AO_10=32000'];
    const r = spawnSync(path.join(rig.bin, 'vazud-ctl'), ['set', ...set], { env: rig.env, encoding: 'utf8' });
    if (r.status !== 0) throw new Error('vazud-ctl set: ' + r.stderr);
    for (const p of ['/router/override/IORSH_DO_012/1', '/router/override/IORSH_AO_05/777']) {
      const res = await fetch(new URL(p, url));
      await res.arrayBuffer();
    }
  }
  browser = await launchBrowser(modulesDir, profile);
  const page = browser.pages()[0] || (await browser.newPage());
  await page.goto(url);
  await page.waitForSelector('#link[data-state="connected"], #link[data-state="disconnected"]', { timeout: 15000 });
  // Outputs are read from the process image in rounds; wait for the first to finish.
  await page.waitForFunction(() => !document.querySelector('#do-grid .cell.unknown, #ao-grid .arow.unknown'), null, { timeout: 15000 });
  await page.screenshot({ path: out, fullPage: true });
  console.log('wrote ' + out);
} catch (e) {
  status = 1;
  console.error('screenshot failed: ' + (e.stack || e));
  if (rig && rig.router) console.error(rig.router.stderr().split('\n').slice(-20).join('\n'));
} finally {
  if (browser) await browser.close().catch(() => {});
  if (rig) {
    await rig.stop();
    rig.cleanUp();
  }
  fs.rmSync(profile, { recursive: true, force: true });
}
process.exit(status);
