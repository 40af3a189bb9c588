// The status footer and the notices of a signed-in session in the real window:
// credit meters from the portal stand-in, live agents, zoom and version, the
// update notice (offered by the update-service stand-in, and asking before it
// installs anything), and an extra window with the front end that closes alone.
// Steps whose native command this build lacks are skipped.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { By } from 'selenium-webdriver';
import { eventually, inPage, saveScreenshot, startApp, withScreenshotOnFailure } from '../lib/harness.mjs';
import { DEMO, startStandins } from '../lib/standins.mjs';
import { reloadPage } from '../lib/conversation.mjs';
import { startUpdateService } from '../lib/updates.mjs';

async function page(d, body, ...args) {
  const r = await inPage(d, body, ...args);
  if (!r.ok) throw new Error(r.v);
  return r.v;
}

const visible = (d, css) =>
  page(d, `const el = document.querySelector(args[0]); return !!el && !el.closest('[hidden]') && el.getClientRects().length > 0;`, css);
const text = (d, css) => page(d, `const el = document.querySelector(args[0]); return el ? el.textContent.trim() : null;`, css);

// Whether the program has the command (another area may not have landed yet).
async function hasCommand(d, name) {
  const r = await inPage(d, `return await kdIpc.invoke(args[0], {});`, name);
  return !(r.ok === false && /^Command \S+ not found$/.test(r.v));
}

describe('the status footer', () => {
  let peers;
  let service;
  let app;
  let d;
  const dir = mkdtempSync(join(tmpdir(), 'kd-e2e-footer-'));
  const work = () => join(app.home, 'work', 'footer-project');

  before(async () => {
    peers = await startStandins();
    // An update service offering 9.0.0; nothing here may install it.
    service = await startUpdateService(dir, 'ok');
    const bundle = join(dir, 'ca-bundle.pem');
    writeFileSync(bundle, readFileSync(peers.env.KELVRA_DUNVIK_CA_FILE, 'utf8') + readFileSync(service.caFile, 'utf8'));
    app = await startApp({
      env: { ...peers.env, ...service.env, KELVRA_DUNVIK_CA_FILE: bundle },
      prepare: (h) => mkdirSync(join(h, 'work', 'footer-project'), { recursive: true }),
    });
    d = app.driver;
    await d.manage().window().setRect({ width: 1100, height: 720 });
    await eventually(() => visible(d, '#login-email'), 30000, 'the sign-in screen');
    await (await d.findElement(By.css('#login-email'))).sendKeys(DEMO.email);
    await (await d.findElement(By.css('#login-password'))).sendKeys(DEMO.password);
    await (await d.findElement(By.css('.login-submit'))).click();
    await eventually(() => visible(d, '.status-footer'), 120000, 'the shell');
  });

  after(async () => {
    if (app) await app.stop();
    if (peers) await peers.stop();
    if (service) service.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  const step = (name, fn) => test(name, { timeout: 180000 }, (t) => withScreenshotOnFailure(d, name, () => fn(t)));

  step('shows the version, and zoom out / level / in change the page zoom', async () => {
    assert.equal(await text(d, '.footer-version'), 'v1.3.2');
    const zoomText = () => text(d, '.footer-zoom-level');
    assert.equal(await zoomText(), '100%');
    // The web view's zoom shows in the page as a narrower viewport in CSS pixels.
    const width = () => page(d, `return window.innerWidth;`);
    const before = await width();
    await (await d.findElement(By.css('.footer-zoom .icon-btn:last-child'))).click();
    await eventually(async () => (await zoomText()) === '110%', 5000, 'zoom in');
    // Once zoomed, the driver's pointer coordinates no longer match the page: click from the page.
    const press = (css) => page(d, `document.querySelector(args[0]).click();`, css);
    await eventually(async () => (await width()) < before, 5000, 'the page zoom to grow');
    await press('.footer-zoom-level');
    await eventually(async () => (await zoomText()) === '100%', 5000, 'zoom reset');
    await press('.footer-zoom .icon-btn:first-child');
    await eventually(async () => (await zoomText()) === '90%', 5000, 'zoom out');
    await press('.footer-zoom-level');
    await eventually(async () => (await width()) === before, 5000, 'the page zoom back at 100%');
  });

  step('credit meters follow the portal: low and critical levels', async (t) => {
    if (!(await hasCommand(d, 'agent_usage'))) return t.skip('agent_usage is not in this build');
    const level = () => page(d, `return document.querySelector('.meter--usage').getAttribute('data-level');`);
    for (const [used, expected] of [[400, 'low'], [460, 'critical']]) {
      await peers.portal('/__standin/account', { email: DEMO.email, set: { kiro_credits: 500, kiro_credits_used: used } });
      await reloadPage(d, '.status-footer');
      await eventually(async () => (await level()) === expected, 30000, `the ${expected} level`);
      assert.equal(await text(d, '.meter--usage .meter-figures'), `${500 - used} / 500`);
      await saveScreenshot(d, `footer-credits-${expected}`);
    }
  });

  step('the live agents count shows a running agent, in the footer and on its tab', async (t) => {
    const started = await inPage(d, `return await kdIpc.invoke('agent_start', { cwd: args[0], mcpServers: [] });`, work());
    if (!started.ok) return t.skip(`no agent could start here: ${started.v}`);
    await eventually(async () => (await text(d, '.footer-agents')) === '1', 30000, 'the live agents count');
    assert.equal(await page(d, `return document.querySelector('.footer-agents').getAttribute('aria-label');`), 'Trợ lý đang hoạt động: 1');
    await saveScreenshot(d, 'footer-live-agent');
    const sessionId = typeof started.v === 'string' ? started.v : started.v.sessionId;
    await inPage(d, `return await kdIpc.invoke('agent_stop', { cwd: args[0], sessionId: args[1] });`, work(), sessionId);
    await eventually(async () => !(await visible(d, '.footer-agents')), 30000, 'the count to go');
  });

  step('an update offered by the service shows its button and asks before installing', async () => {
    assert.equal(await page(d, `return await kdIpc.invoke('check_for_updates', {});`), '9.0.0');
    // The first check runs 5 s after start.
    const button = `[...document.querySelectorAll('.shell-topbar .update-btn')].find((b) => !b.hidden && b.textContent.trim() === 'Cập nhật')`;
    await eventually(() => page(d, `return !!(${button});`), 20000, 'the update button');
    await saveScreenshot(d, 'update-offered');
    await page(d, `${button}.click();`);
    await eventually(() => visible(d, '.modal-actions'), 10000, 'the question');
    assert.equal(await text(d, '.modal-title'), 'Có bản cập nhật mới');
    assert.match(await text(d, '.modal-message'), /\(9\.0\.0\)/);
    assert.deepEqual(await page(d, `return [...document.querySelectorAll('.modal-actions button')].map((b) => b.textContent);`), ['Để sau', 'Cài đặt']);
    await saveScreenshot(d, 'update-asks');
    // Asked and not yet answered: nothing is fetched. "Later" keeps the notice.
    assert.equal((await service.requests()).filter((q) => q.path === '/download/kelvra-dunvik').length, 0);
    await page(d, `[...document.querySelectorAll('.modal-actions button')].find((b) => b.textContent === 'Để sau').click();`);
    await eventually(async () => !(await visible(d, '.modal-actions')), 10000, 'the question to close');
    assert.equal(await page(d, `const b = ${button}; return !!b && !b.disabled;`), true);
    assert.equal((await service.requests()).filter((q) => q.path === '/download/kelvra-dunvik').length, 0);
  });

  step('new_window opens a window with the front end; closing it leaves the first', async () => {
    const first = await d.getWindowHandle();
    assert.equal(await page(d, `return await kdIpc.invoke('new_window', {});`), null);
    const handles = await eventually(async () => {
      const h = await d.getAllWindowHandles();
      return h.length === 2 && h;
    }, 20000, 'the second window');
    const second = handles.find((h) => h !== first);
    await d.switchTo().window(second);
    assert.equal(await d.getTitle(), 'Kelvra Dunvik');
    // The same signed-in session: the new window shows the shell with its Home tab.
    await eventually(() => visible(d, '.tab-strip [data-tab-id=home]'), 30000, 'the shell in the new window');
    assert.equal(await page(d, `return await kdIpc.invoke('plugin:app|version', {});`), '1.3.2');
    inPage(d, `kdIpc.invoke('plugin:window|destroy', {});`).catch(() => {});
    await eventually(async () => (await d.getAllWindowHandles()).length === 1, 20000, 'the second window to close');
    await d.switchTo().window(first);
    assert.equal(await text(d, '.footer-version'), 'v1.3.2');
  });

  step('signing out from the Home menu returns to the sign-in screen', async () => {
    await page(d, `document.querySelector('.tab-strip [data-tab-id=home]').click();`);
    await eventually(() => visible(d, '.home-account-btn'), 20000, 'Home');
    await (await d.findElement(By.css('.home-account-btn'))).click();
    await eventually(() => visible(d, '.home-menu'), 5000, 'the account menu');
    await saveScreenshot(d, 'home-menu-vi');
    await (await d.findElement(By.css('.home-menu .menu-item--danger'))).click();
    await eventually(() => visible(d, '.login-card'), 30000, 'the sign-in screen');
    const session = await page(d, `return await kdIpc.invoke('get_session', {});`);
    assert.equal(session.authenticated, false);
  });
});
