// A new user's first road in the real window: sign-up and sign-in against the
// portal stand-in, the shell with its Home tab, a local folder opened through
// the real folder dialog, an SSH host from the user's ssh config, the tabs.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { By } from 'selenium-webdriver';
import { eventually, inPage, saveScreenshot, startApp, withScreenshotOnFailure } from '../lib/harness.mjs';
import { DEMO, startStandins } from '../lib/standins.mjs';
import { chooseThroughDialog, reloadPage } from '../lib/conversation.mjs';
import { silentHost, startAppWithSsh } from '../lib/ssh.mjs';

const run = promisify(execFile);

function x11Helper() {
  const helper = process.env.KD_E2E_X11;
  if (!helper) throw new Error('KD_E2E_X11 must name the kd-e2e-x11 helper');
  return helper;
}

// Reads something from the page (a synchronous expression body).
async function page(d, body, ...args) {
  const r = await inPage(d, body, ...args);
  if (!r.ok) throw new Error(r.v);
  return r.v;
}

const text = (d, css) => page(d, `const el = document.querySelector(args[0]); return el ? el.textContent.trim() : null;`, css);
const visible = (d, css) =>
  page(d, `const el = document.querySelector(args[0]); return !!el && !el.closest('[hidden]') && el.getClientRects().length > 0;`, css);
// A screen may re-render between finding an element and clicking it: find it again.
async function click(d, css) {
  for (let attempt = 0; ; attempt++) {
    try {
      return await (await d.findElement(By.css(css))).click();
    } catch (err) {
      if (err.name !== 'StaleElementReferenceError' || attempt >= 4) throw err;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
}

async function type(d, css, value) {
  const el = await d.findElement(By.css(css));
  await el.clear();
  await el.sendKeys(value);
}

// Through the switcher on the screen, or the one in Home's account menu
// (the shown tab comes back afterwards).
async function setLanguage(d, code) {
  await page(d, `
    const pick = () => [...document.querySelectorAll('.lang-option')].find((b) => b.title === (args[0] === 'en' ? 'English' : 'Tiếng Việt'));
    if (pick()) { pick().click(); return; }
    const shown = document.querySelector('.tab-strip [aria-selected=true]');
    document.querySelector('.tab-strip [data-tab-id=home]').click();
    const until = Date.now() + 5000;
    while (!pick() && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
    pick().click();
    shown.click();
    await new Promise((r) => setTimeout(r, 300));`, code);
  await eventually(async () => (await page(d, `return document.documentElement.lang;`)) === code, 5000, `language ${code}`);
}

// Keeps the window's picture in both languages, then returns to Vietnamese.
async function shots(d, name) {
  await new Promise((r) => setTimeout(r, 300));
  await saveScreenshot(d, `${name}-vi`);
  await setLanguage(d, 'en');
  await new Promise((r) => setTimeout(r, 300));
  await saveScreenshot(d, `${name}-en`);
  await setLanguage(d, 'vi');
}

const tabIds = (d) => page(d, `return [...document.querySelectorAll('.tab-strip [role=tab]')].map((t) => t.dataset.tabId);`);
const activeTab = (d) => page(d, `const t = document.querySelector('.tab-strip [role=tab][aria-selected=true]'); return t && t.dataset.tabId;`);

describe('the first road: sign-in, shell, Home, tabs', () => {
  let peers;
  let app;
  let d;
  let silent;
  const folders = ['alpha-project', 'beta-notes', 'gamma-drafts'];

  before(async () => {
    peers = await startStandins({ sshd: true });
    silent = await silentHost();
    app = await startAppWithSsh({
      env: peers.env,
      prefix: 'kd-e2e-shell-',
      sshConfig: `${peers.ssh.config}\nHost dead-host\n  HostName 127.0.0.1\n  Port ${silent.port}\n  ConnectTimeout 60\n`,
      prepare(h) {
        for (const f of folders) mkdirSync(join(h, 'work', f), { recursive: true });
        mkdirSync(join(peers.ssh.KD_SSH_REMOTE_HOME, 'remote-project'), { recursive: true });
        mkdirSync(join(peers.ssh.KD_SSH_REMOTE_HOME, 'second-project'), { recursive: true });
        mkdirSync(join(peers.ssh.KD_SSH_REMOTE_HOME, '.hidden-folder'), { recursive: true });
      },
    });
    d = app.driver;
    await d.manage().window().setRect({ width: 1100, height: 720 });
  });

  after(async () => {
    if (app) await app.stop();
    if (app) rmSync(app.home, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
    if (silent) silent.close();
    if (peers) await peers.stop();
  });

  const step = (name, fn) => test(name, { timeout: 240000 }, (t) => withScreenshotOnFailure(d, name, () => fn(t)));

  step('a new user sees the sign-in screen', async () => {
    await eventually(() => visible(d, '.login-card'), 30000, 'the sign-in card');
    assert.equal(await text(d, '.login-title'), 'Đăng nhập');
    await shots(d, 'signin');
    await setLanguage(d, 'en');
    assert.equal(await text(d, '.login-title'), 'Sign in');
    await setLanguage(d, 'vi');
  });

  step('a wrong password shows its text', async () => {
    await type(d, '#login-email', DEMO.email);
    await type(d, '#login-password', 'not-the-password');
    await click(d, '.login-submit');
    await eventually(async () => (await text(d, '.login-error')) === 'Email hoặc mật khẩu không đúng.', 60000, 'the wrong-password text');
  });

  step('sign-up asks for a referral code and 8–128 characters, and refuses a taken address', async () => {
    await click(d, '.login-switch button');
    await eventually(() => visible(d, '#login-referral'), 5000, 'the sign-up form');
    const attrs = await page(d, `const p = document.querySelector('#login-password'); const r = document.querySelector('#login-referral');
      return { min: p.minLength, max: p.maxLength, required: r.required };`);
    assert.deepEqual(attrs, { min: 8, max: 128, required: true });
    // The form itself stops a short password: nothing reaches the portal.
    await type(d, '#login-email', 'short@kelvra.test');
    await type(d, '#login-password', 'seven77');
    await type(d, '#login-referral', DEMO.referral);
    await click(d, '.login-submit');
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await visible(d, '.login-card--sent'), false);
    await type(d, '#login-email', DEMO.email);
    await type(d, '#login-password', 'long-enough-password');
    await click(d, '.login-submit');
    await eventually(async () => (await text(d, '.login-error')) === 'Email này đã được đăng ký. Hãy thử đăng nhập.', 30000, 'the taken-address text');
    await saveScreenshot(d, 'signup-taken-vi');
  });

  step('signing up shows the verification card, and resend sends again', async () => {
    await type(d, '#login-email', 'new.user@kelvra.test');
    await type(d, '#login-password', 'long-enough-password');
    await type(d, '#login-referral', DEMO.referral);
    await click(d, '.login-submit');
    await eventually(() => visible(d, '.login-card--sent'), 30000, 'the verification card');
    assert.match(await text(d, '.login-card--sent .login-subtitle'), /new\.user@kelvra\.test/);
    await click(d, '.login-card--sent .login-resend button');
    await eventually(async () => (await text(d, '.login-resend-status')) === 'Nếu địa chỉ này cần, chúng tôi đã gửi lại liên kết.', 30000, 'the resent notice');
    const mail = await (await fetch(`${peers.portalUrl}/__standin/mail`)).json();
    assert.equal(mail.filter((m) => m.to === 'new.user@kelvra.test').length, 2);
    await shots(d, 'signup-sent');
  });

  step('an unverified address shows the verification notice instead of an error', async () => {
    await click(d, '.login-card--sent .btn--primary');
    await eventually(() => visible(d, '#login-password'), 5000, 'the sign-in form');
    await type(d, '#login-email', 'new.user@kelvra.test');
    await type(d, '#login-password', 'long-enough-password');
    await click(d, '.login-submit');
    await eventually(() => visible(d, '.login-verify'), 60000, 'the verification notice');
    assert.equal(await visible(d, '.login-error'), false);
    await shots(d, 'signin-unverified');
  });

  step('signing in with the demo account moves the steps and opens the shell on Home', async () => {
    await page(d, `
      window.__steps = [];
      const seen = () => {
        const active = document.querySelector('.login-step.is-active');
        const done = [...document.querySelectorAll('.login-step.is-done')].map((s) => s.dataset.step);
        const rec = (active ? active.dataset.step : '-') + '|' + done.join(',');
        if (window.__steps[window.__steps.length - 1] !== rec) window.__steps.push(rec);
      };
      new MutationObserver(seen).observe(document.getElementById('app'), { subtree: true, childList: true, attributes: true });`);
    await type(d, '#login-email', DEMO.email);
    await type(d, '#login-password', DEMO.password);
    await click(d, '.login-submit');
    await eventually(() => visible(d, '.login-steps-area'), 10000, 'the steps');
    await saveScreenshot(d, 'signin-progress-vi');
    await eventually(() => visible(d, '.app-shell'), 120000, 'the shell');
    const steps = await page(d, `return window.__steps;`);
    const order = steps.map((s) => s.split('|')[0]).filter((s) => s !== '-');
    const firstOf = (k) => order.indexOf(k);
    assert.ok(firstOf('installing') >= 0, JSON.stringify(steps));
    assert.ok(firstOf('signingIn') > firstOf('installing'), JSON.stringify(steps));
    assert.ok(firstOf('services') > firstOf('signingIn'), JSON.stringify(steps));
    assert.deepEqual(await tabIds(d), ['home']);
    assert.equal(await activeTab(d), 'home');
    await eventually(() => visible(d, '.home-title'), 20000, 'the Home view');
    assert.equal(await text(d, '.home-title'), 'Bắt đầu làm việc');
  });

  step('Home lists the SSH hosts of the ssh config, the loopback alias among them', async () => {
    await eventually(() => visible(d, '.host-tile'), 20000, 'the host tiles');
    const hosts = await page(d, `return [...document.querySelectorAll('.host-tile')].map((t) => t.dataset.host);`);
    assert.ok(hosts.includes(peers.ssh.KD_SSH_ALIAS), hosts.join(','));
    assert.ok(hosts.includes('dead-host'));
    await eventually(async () => (await text(d, '.sandbox-card .sandbox-body')) !== 'Đang kiểm tra container engine…', 20000, 'the sandbox card to settle');
    await page(d, `document.activeElement && document.activeElement.blur();`);
    await shots(d, 'home');
  });

  step('a press on Open folder that Home redraws under still opens the folder dialog', async () => {
    const button = await d.findElement(By.css('.home-open-local'));
    await d.actions({ async: true }).move({ origin: button }).press().perform();
    // A change of language redraws Home while the button is held.
    await page(d, `[...document.querySelectorAll('.lang-option')].find((b) => b.title === 'English').click();`);
    await eventually(async () => (await page(d, `return document.documentElement.lang;`)) === 'en', 5000, 'language en');
    await d.actions({ async: true }).release().perform();
    const first = join(app.home, 'work', folders[0]);
    await run(x11Helper(), ['choose', first], { timeout: 40000 });
    await eventually(async () => (await activeTab(d)) === `ws:local::${first}`, 20000, `the tab of ${folders[0]}`);
    await page(d, `document.querySelector('.tab-strip [data-tab-id=home]').click();`);
    await eventually(async () => (await text(d, '.home-open-local')) === 'Open folder', 10000, 'Home in English');
    await setLanguage(d, 'vi');
  });

  step('a local folder opens through the real folder dialog as a workspace tab', async () => {
    for (const f of folders) {
      await chooseThroughDialog(d, '.home-open-local', join(app.home, 'work', f));
      await eventually(async () => (await activeTab(d)) === `ws:local::${join(app.home, 'work', f)}`, 20000, `the tab of ${f}`);
      await eventually(() => visible(d, '.workspace-view'), 20000, 'the workspace view');
      await page(d, `document.querySelector('.tab-strip [aria-selected=true]').click();`);
      // Back to Home for the next one.
      await page(d, `document.querySelector('.tab-strip [data-tab-id=home]').click();`);
      await eventually(() => visible(d, '.home-open-local'), 10000, 'Home');
    }
    const ids = await tabIds(d);
    assert.deepEqual(ids, ['home', ...folders.map((f) => `ws:local::${join(app.home, 'work', f)}`)]);
    await page(d, `document.querySelectorAll('.tab-strip [role=tab]')[1].click();`);
    await eventually(() => visible(d, '.workspace-view'), 10000, 'the workspace view');
    await shots(d, 'workspace-tab');
  });

  const nativeTarget = async () => {
    const t = await page(d, `return await kdIpc.invoke('auth_current_target', {});`);
    return t.kind === 'ssh' ? `ssh:${t.host}` : 'local';
  };
  const shellTarget = () => page(d, `return document.querySelector('.app-shell').dataset.nativeTarget;`);

  step('cancelling a pending SSH switch leaves the shell agreeing with the native side', async () => {
    const alias = peers.ssh.KD_SSH_ALIAS;
    const remote = join(peers.ssh.KD_SSH_REMOTE_HOME, 'remote-project');
    // Tabs as a previous run left them; the page reloads into the stored session.
    await page(d, `
      const s = JSON.parse(localStorage.getItem('kelvra.tabs'));
      s.tabs.push({ kind: 'workspace', target: { kind: 'ssh', host: args[0] }, workspace: args[1] });
      s.tabs.push({ kind: 'workspace', target: { kind: 'ssh', host: 'dead-host' }, workspace: '/srv/site' });
      localStorage.setItem('kelvra.tabs', JSON.stringify(s));
      localStorage.setItem('kelvra.recents', JSON.stringify([{ target: { kind: 'ssh', host: 'dead-host' }, workspace: '/srv/site', lastOpenedAt: 1 }]));`, alias, remote);
    await reloadPage(d, '.app-shell .tab-strip', 30000);
    assert.equal(await shellTarget(), 'local');
    await page(d, `document.querySelector('.tab-strip [data-tab-id="ws:ssh:' + args[0] + '::' + args[1] + '"]').click();`, alias, remote);
    await eventually(() => visible(d, '.shell-connecting'), 10000, 'the connecting screen');
    await shots(d, 'connecting');
    await click(d, '.shell-connecting button');
    await eventually(() => visible(d, '.home-title'), 10000, 'Home after cancelling');
    // The native switch goes on and lands on the host; the shell learns it.
    assert.equal(await nativeTarget(), `ssh:${alias}`);
    await eventually(async () => (await shellTarget()) === `ssh:${alias}`, 20000, 'the shell to record the native target');
  });

  step('connecting to the loopback host browses its folders without dot folders and opens an SSH tab', async () => {
    const alias = peers.ssh.KD_SSH_ALIAS;
    await click(d, `.host-tile[data-host="${alias}"]`);
    await eventually(() => visible(d, '.folder-browser .folder-row'), 90000, 'the folder browser');
    await eventually(async () => (await text(d, '.folder-path')) === peers.ssh.KD_SSH_REMOTE_HOME, 10000, 'the remote home');
    const rows = await page(d, `return [...document.querySelectorAll('.folder-browser .folder-row')].map((r) => r.textContent);`);
    assert.ok(rows.includes('second-project') && rows.includes('remote-project'), rows.join(','));
    assert.ok(!rows.some((r) => r.startsWith('.')), rows.join(','));
    await shots(d, 'folder-browser');
    await page(d, `[...document.querySelectorAll('.folder-browser .folder-row')].find((r) => r.textContent === 'second-project').click();`);
    await eventually(async () => (await text(d, '.folder-path')).endsWith('/second-project'), 20000, 'the chosen folder');
    await eventually(() => page(d, `return !document.querySelector('.folder-browser .btn--primary').disabled;`), 20000, 'the open button');
    await click(d, '.folder-browser .btn--primary');
    const id = `ws:ssh:${alias}::${join(peers.ssh.KD_SSH_REMOTE_HOME, 'second-project')}`;
    await eventually(async () => (await activeTab(d)) === id, 20000, 'the SSH tab');
    await eventually(() => visible(d, '.workspace-view'), 20000, 'its view');
    assert.equal(await shellTarget(), `ssh:${alias}`);
    assert.equal(await nativeTarget(), `ssh:${alias}`);
  });

  step('a host that never answers times out to the error screen with Retry, Home and Forget', async (t) => {
    await page(d, `document.querySelector('.tab-strip [data-tab-id="ws:ssh:dead-host::/srv/site"]').click();`);
    await eventually(() => visible(d, '.shell-target-error'), 60000, 'the target error screen');
    assert.equal(
      await text(d, '.shell-target-error .state-title'),
      'Không thể chuyển: Kết nối quá thời gian chờ. Máy chủ có thể không còn tồn tại hoặc không phản hồi.',
    );
    const buttons = await page(d, `return [...document.querySelectorAll('.shell-target-error button')].map((b) => b.textContent);`);
    assert.deepEqual(buttons, ['Thử lại', 'Trang chủ', 'Quên kết nối này']);
    // (No language switch here: it would go through Home and leave this screen.)
    await new Promise((r) => setTimeout(r, 300));
    await saveScreenshot(d, 'target-timeout-vi');
    await page(d, `document.querySelectorAll('.shell-target-error button')[2].click();`);
    await eventually(async () => !(await tabIds(d)).includes('ws:ssh:dead-host::/srv/site'), 10000, 'the tab to close');
    await eventually(() => visible(d, '.home-title'), 10000, 'Home');
    const recents = await page(d, `return JSON.parse(localStorage.getItem('kelvra.recents')).map((r) => r.workspace);`);
    assert.ok(!recents.includes('/srv/site'));
    // Once the timed-out call has ended, the shell agrees with the native side again.
    const native = await nativeTarget();
    await eventually(async () => (await shellTarget()) === native, 150000, 'the shell to agree with the native side');
  });

  step('tabs: arrow keys, Home and End move focus; drag reorders; a middle click closes', async () => {
    const ids = await tabIds(d);
    const localIds = ids.filter((i) => i.startsWith('ws:local::'));
    await page(d, `document.querySelector('.tab-strip [data-tab-id="' + args[0] + '"]').click();`, localIds[0]);
    await eventually(async () => (await activeTab(d)) === localIds[0], 10000, 'the first local tab');
    const focused = () => page(d, `return document.activeElement && document.activeElement.dataset.tabId;`);
    await page(d, `document.querySelector('.tab-strip [aria-selected=true]').focus();`);
    await d.switchTo().activeElement().sendKeys('\uE014'); // ArrowRight
    await eventually(async () => (await focused()) === localIds[1] && (await activeTab(d)) === localIds[1], 10000, 'ArrowRight');
    await d.switchTo().activeElement().sendKeys('\uE012'); // ArrowLeft
    await eventually(async () => (await focused()) === localIds[0], 10000, 'ArrowLeft');
    await d.switchTo().activeElement().sendKeys('\uE011'); // Home
    await eventually(async () => (await focused()) === 'home' && (await activeTab(d)) === 'home', 10000, 'Home key');
    await d.switchTo().activeElement().sendKeys('\uE010'); // End
    await eventually(async () => (await focused()) === ids.at(-1), 10000, 'End key');

    // Drag the third local tab onto the first: it moves before it.
    await page(d, `
      const el = (id) => document.querySelector('.tab-strip [data-tab-id="' + id + '"]');
      const dt = new DataTransfer();
      const fire = (node, type) => node.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
      fire(el(args[1]), 'dragstart');
      fire(el(args[0]), 'dragover');
      fire(el(args[0]), 'drop');
      fire(el(args[1]), 'dragend');`, localIds[0], localIds[2]);
    const reordered = await tabIds(d);
    assert.deepEqual(reordered.filter((i) => i.startsWith('ws:local::')), [localIds[2], localIds[0], localIds[1]]);

    // A real middle press and release on the tab, from the X server.
    const win = await d.manage().window().getRect();
    const r = await page(d, `const b = document.querySelector('.tab-strip [data-tab-id="' + args[0] + '"] .tab-title').getBoundingClientRect();
      return { x: b.left + b.width / 2, y: b.top + b.height / 2 };`, localIds[1]);
    await run(x11Helper(), ['click', String(Math.round(win.x + r.x)), String(Math.round(win.y + r.y)), '2'], { timeout: 10000 });
    await eventually(async () => !(await tabIds(d)).includes(localIds[1]), 10000, 'the middle click to close the tab');
  });

  step('the tabs and the active tab survive a restart; an active SSH tab comes back inactive', async () => {
    const before = await tabIds(d);
    const sshTab = before.find((i) => i.startsWith('ws:ssh:'));
    await page(d, `document.querySelector('.tab-strip [data-tab-id="' + args[0] + '"]').click();`, sshTab);
    await eventually(() => visible(d, '.workspace-view'), 60000, 'the SSH view');
    await new Promise((r) => setTimeout(r, 2000));
    const home = app.home;
    await app.stop();
    app = await startApp({ env: peers.env, keepHome: home });
    d = app.driver;
    await d.manage().window().setRect({ width: 1100, height: 720 });
    await eventually(() => visible(d, '.app-shell .tab-strip'), 60000, 'the shell after the restart');
    assert.deepEqual(await tabIds(d), before);
    assert.equal(await activeTab(d), 'home');
    assert.equal(await visible(d, '.login-card'), false);
    const localTab = before.find((i) => i.startsWith('ws:local::'));
    await page(d, `document.querySelector('.tab-strip [data-tab-id="' + args[0] + '"]').click();`, localTab);
    await eventually(async () => (await activeTab(d)) === localTab, 10000, 'a local tab');
    // WebKit writes local storage to disk a moment later; the driver ends the program at once.
    await new Promise((r) => setTimeout(r, 2000));
    await app.stop();
    app = await startApp({ env: peers.env, keepHome: home });
    d = app.driver;
    await eventually(async () => (await activeTab(d).catch(() => null)) === localTab, 60000, 'the local tab active after a restart');
  });

  step('the shell holds at the minimum window size, 900 by 600', async () => {
    await d.manage().window().setRect({ width: 900, height: 600 });
    await new Promise((r) => setTimeout(r, 500));
    const overflow = () =>
      page(d, `const a = document.querySelector('.app-shell');
        const r = a.getBoundingClientRect();
        return { w: document.documentElement.scrollWidth - window.innerWidth, h: document.documentElement.scrollHeight - window.innerHeight,
                 footer: document.querySelector('.status-footer').getBoundingClientRect().bottom <= window.innerHeight + 1, width: r.width };`);
    const onTab = await overflow();
    assert.ok(onTab.w <= 0 && onTab.h <= 0 && onTab.footer, JSON.stringify(onTab));
    await shots(d, 'min-size-workspace');
    await page(d, `document.querySelector('.tab-strip [data-tab-id=home]').click();`);
    await eventually(() => visible(d, '.home-title'), 10000, 'Home');
    const onHome = await overflow();
    assert.ok(onHome.w <= 0 && onHome.h <= 0 && onHome.footer, JSON.stringify(onHome));
    await shots(d, 'min-size-home');
  });
});
