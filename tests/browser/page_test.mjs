// The operator's page in a real browser: headless Chromium against the router and the board
// simulator on loopback. Shows the link, forces and releases outputs and sees the simulator's
// wired-back inputs follow, stops the router from its button, and picks the router up again when
// it runs anew.
// Usage: node page_test.mjs BUILD_DIR MODULES_DIR     (exit 77: nothing to run the test with)
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Rig, chromiumPath, launchBrowser, waitFor } from './rig.mjs';

const [buildDir, modulesDir] = process.argv.slice(2);
if (!buildDir || !modulesDir) {
  console.error('usage: node page_test.mjs BUILD_DIR MODULES_DIR');
  process.exit(2);
}
if (!fs.existsSync(chromiumPath)) {
  console.log('skipped: no chromium at ' + chromiumPath);
  process.exit(77);
}

const cell = (grid, name) => `#${grid}-grid [data-name="${name}"]`;

async function step(name, fn) {
  const t = Date.now();
  await fn();
  console.log(`ok   ${name} (${Date.now() - t} ms)`);
}

const rig = new Rig(buildDir, { name: 'page' });
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'router-page-profile-'));
let browser;
let failed = false;
const pageErrors = [];
try {
  await rig.start();
  browser = await launchBrowser(modulesDir, profile);
  const page = browser.pages()[0] || (await browser.newPage());
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  const requests = [];
  page.on('request', (r) => requests.push(new URL(r.url()).pathname));
  await page.goto(rig.url);
  const expectSel = (sel, what) => page.waitForSelector(sel, { state: 'attached', timeout: 15000 }).catch((e) => {
    throw new Error(what + ' (' + sel + '): ' + e.message);
  });

  await step('the page shows the board link connected, its kind and address', async () => {
    await expectSel('#link[data-state="connected"]', 'link shown connected');
    assert.equal(await page.textContent('#device'), 'nif');
    assert.equal(await page.textContent('#address'), '127.0.0.1:' + rig.boardPort);
    assert.equal(await page.isVisible('#banner'), false);
    // The inputs come from the board: every cell holds a known value.
    await expectSel(cell('di', 'IORSH_DI_005') + '[data-value="0"]', 'input 5 known and off');
    await expectSel(cell('do', 'IORSH_DO_005') + '[data-value="0"]', 'output 5 read from the image');
    assert.equal(await page.locator('#ai-grid .arow').count(), 64);
    assert.equal(await page.locator('#ao-grid .arow').count(), 64);
  });

  await step('forcing an output turns the wired-back input on', async () => {
    await page.click(cell('do', 'IORSH_DO_005'));
    await page.click('#pop-digital [data-force="1"]');
    await expectSel(cell('do', 'IORSH_DO_005') + '.forced[data-value="1"]', 'output 5 shown forced on');
    await expectSel(cell('di', 'IORSH_DI_005') + '[data-value="1"]', 'input 5 on from the board');
    assert.match(await page.textContent('#forced-list'), /DO_005 = 1/);
    assert.equal(await page.locator(cell('di', 'IORSH_DI_004') + '[data-value="1"]').count(), 0);
  });

  await step('releasing the output restores it and its input', async () => {
    await page.click(cell('do', 'IORSH_DO_005'));
    await page.click('#pop-digital [data-release]');
    await expectSel(cell('do', 'IORSH_DO_005') + ':not(.forced)[data-value="0"]', 'output 5 released and off');
    await expectSel(cell('di', 'IORSH_DI_005') + '[data-value="0"]', 'input 5 off again');
    await expectSel('#forced-bar[hidden]', 'no forced signals listed');
  });

  await step('an analog output forced from its input field reaches the analog input', async () => {
    await page.click(cell('ao', 'IORSH_AO_02'));
    await page.fill('#pop-value', '1234');
    await page.press('#pop-value', 'Enter');
    await expectSel(cell('ao', 'IORSH_AO_02') + '.forced[data-value="1234"]', 'analog output 2 forced');
    await expectSel(cell('ai', 'IORSH_AI_02') + '[data-value="1234"]', 'analog input 2 follows');
    await page.click(cell('ao', 'IORSH_AO_02'));
    await page.click('#pop-analog [data-release]');
    await expectSel(cell('ai', 'IORSH_AI_02') + '[data-value="0"]', 'analog input 2 back to 0');
  });

  await step('the stop button asks first; refused, nothing is sent', async () => {
    page.once('dialog', (d) => d.dismiss());
    await page.click('#quit');
    // One more state from the router after the refusal: it still runs, and no quit went out.
    const n = requests.length;
    await waitFor('another request from the page', () => requests.length > n);
    assert.ok(!requests.includes('/router/action/quit'));
    assert.ok(rig.router.running());
  });

  await step('the stop button, confirmed, stops the router in order', async () => {
    let asked = '';
    page.once('dialog', (d) => {
      asked = d.message();
      d.accept();
    });
    await page.click('#quit');
    assert.match(asked, /Stop the router/);
    const code = await Promise.race([rig.router.exited, new Promise((r) => setTimeout(() => r('still running'), 15000))]);
    assert.equal(code, 0, 'router exit status');
    assert.match(rig.log(), /: INFO: exit$/m);
    await expectSel('#link[data-state="unreachable"]', 'link shown unreachable');
    assert.match(await page.textContent('#banner'), /router has stopped/);
    assert.equal(await page.isVisible('#banner'), true);
  });

  await step('the page follows the router again when it runs anew', async () => {
    await rig.startRouter();
    await expectSel('#link[data-state="connected"]', 'link connected after the restart');
    assert.equal(await page.isVisible('#banner'), false);
  });

  assert.deepEqual(pageErrors, [], 'errors in the page');
} catch (e) {
  failed = true;
  console.error('FAIL ' + (e.stack || e));
  if (rig.router) {
    console.error('--- router log ---\n' + rig.log().split('\n').slice(-40).join('\n'));
    console.error('--- router stderr (last lines) ---\n' + rig.router.stderr().split('\n').slice(-20).join('\n'));
  }
  if (pageErrors.length) console.error('--- page errors ---\n' + pageErrors.join('\n'));
} finally {
  if (browser) await browser.close().catch(() => {});
  await rig.stop();
  if (!failed) rig.cleanUp();
  else console.error('files kept in ' + rig.dir);
  fs.rmSync(profile, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
