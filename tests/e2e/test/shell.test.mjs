// A new user's first road in the real window: sign-up and sign-in against the
// portal stand-in, the shell with its Home tab, a local folder opened through
// the real folder dialog, an SSH host from the user's ssh config, the tabs.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { By } from 'selenium-webdriver';
import { eventually, inPage, saveScreenshot, startApp, withScreenshotOnFailure } from '../lib/harness.mjs';
import { DEMO, startStandins } from '../lib/standins.mjs';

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
const click = async (d, css) => (await d.findElement(By.css(css))).click();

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
  const folders = ['alpha-project', 'beta-notes', 'gamma-drafts'];

  before(async () => {
    peers = await startStandins({ sshd: true });
    app = await startApp({
      env: peers.env,
      prepare(h) {
        mkdirSync(join(h, '.ssh'), { recursive: true });
        writeFileSync(join(h, '.ssh', 'config'), `${peers.ssh.config}\nHost dead-host\n  HostName 127.0.0.1\n  Port 9\n`);
        for (const f of folders) mkdirSync(join(h, 'work', f), { recursive: true });
        mkdirSync(join(peers.ssh.KD_SSH_REMOTE_HOME, 'remote-project'), { recursive: true });
        mkdirSync(join(peers.ssh.KD_SSH_REMOTE_HOME, '.hidden-folder'), { recursive: true });
      },
    });
    d = app.driver;
    await d.manage().window().setRect({ width: 1100, height: 720 });
  });

  after(async () => {
    if (app) await app.stop();
    if (peers) await peers.stop();
  });

  const step = (name, fn) => test(name, () => withScreenshotOnFailure(d, name, fn));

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

  step('a local folder opens through the real folder dialog as a workspace tab', async () => {
    for (const f of folders) {
      await click(d, '.home-open-local');
      await run(x11Helper(), ['choose', join(app.home, 'work', f)], { timeout: 30000 });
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
});
