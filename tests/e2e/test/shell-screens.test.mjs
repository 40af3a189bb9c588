// The shell's screens in the real window: a portal that accepts and stays silent, the
// language switched live on every screen (no Vietnamese left in the chrome
// once English is chosen, and back), every screen at the smallest window in
// both languages, and the window's close request with an unsaved file:
// Cancel keeps it, a failing save keeps it, Discard closes it.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { By, Key } from 'selenium-webdriver';
import { eventually, freePort, saveScreenshot, startApp, withScreenshotOnFailure } from '../lib/harness.mjs';
import { DEMO, startSilentServer, startStandins } from '../lib/standins.mjs';
import { openWorkbench } from '../lib/workspace.mjs';
import { page, sendPrompt, setLanguage, signIn, standinBin, text, visible, waitIdle, writeScenario, x11Helper } from '../lib/conversation.mjs';
import { checkBothLanguages, vietnameseLeft } from '../lib/languages.mjs';
import { startAppWithSsh } from '../lib/ssh.mjs';

const run = promisify(execFile);

async function type(d, css, value) {
  const el = await d.findElement(By.css(css));
  await el.clear();
  await el.sendKeys(value);
}

// Switches on the sign-in screen's own switcher.
async function pickLanguage(d, code) {
  await page(d, `[...document.querySelectorAll('.login-lang .lang-option')].find((b) => b.title === (args[0] === 'en' ? 'English' : 'Tiếng Việt')).click();`, code);
  await eventually(async () => (await page(d, `return document.documentElement.lang;`)) === code, 5000, `language ${code}`);
}

describe('a portal that accepts connections and stays silent', () => {
  let silent;
  let app;
  let d;
  before(async () => {
    silent = await startSilentServer();
    // The agent CLI is already there; its release channel is a closed port (no installation to fetch).
    const dead = `http://127.0.0.1:${await freePort()}`;
    app = await startApp({ env: { KIRO_API_BASE_URL: silent.url, KIRO_RELEASE_BASE_URL: dead, KIRO_INSTALL_BASE_URL: dead, PATH: `${standinBin}:${process.env.PATH}` } });
    d = app.driver;
    await d.manage().window().setRect({ width: 1100, height: 720 });
    await eventually(() => visible(d, '#login-email'), 30000, 'the sign-in screen');
  });
  after(async () => {
    if (app) await app.stop();
    if (silent) await silent.stop();
  });
  const step = (title, fn) => test(title, { timeout: 300000 }, () => withScreenshotOnFailure(d, title, fn));
  const alive = async () => assert.equal(await page(d, `return document.title;`), 'Kelvra Dunvik');

  step('a slow failed sign-in, then a slow sign-up: both answer, in the chosen language, and the program lives on', async () => {
    await type(d, '#login-email', DEMO.email);
    await type(d, '#login-password', DEMO.password);
    await (await d.findElement(By.css('.login-submit'))).click();
    await eventually(async () => silent.connections() > 0, 20000, 'the sign-in to reach the portal');
    await eventually(() => visible(d, '.login-error'), 120000, 'the sign-in error');
    await checkBothLanguages(d, 'signin-silent-portal', (c) => pickLanguage(d, c), '.login-error',
      'Không thể kết nối tới máy chủ. Hãy kiểm tra kết nối và thử lại.', "Couldn't reach the server. Check your connection and try again.");
    assert.equal(await page(d, `return document.querySelector('.login-submit').disabled;`), false);

    // The next command that waits on the silent portal: its answer once ended the program.
    await (await d.findElement(By.css('.login-switch button'))).click();
    await eventually(() => visible(d, '#login-referral'), 5000, 'the sign-up form');
    await type(d, '#login-email', 'new.user@kelvra.test');
    await type(d, '#login-password', 'long-enough-password');
    await type(d, '#login-referral', DEMO.referral);
    await (await d.findElement(By.css('.login-submit'))).click();
    await eventually(() => visible(d, '.login-error'), 120000, 'the sign-up error');
    await checkBothLanguages(d, 'signup-silent-portal', (c) => pickLanguage(d, c), '.login-error',
      'Không thể kết nối tới máy chủ. Hãy kiểm tra kết nối và thử lại.', "Couldn't reach the server. Check your connection and try again.");
    await new Promise((r) => setTimeout(r, 1000));
    await alive();
    assert.doesNotMatch(app.log(), /Segmentation|SIGSEGV|CRITICAL/);
  });

  step('a sign-in the portal never answers can be cancelled at once', async () => {
    await (await d.findElement(By.css('.login-switch button'))).click();
    await eventually(() => visible(d, '#login-password'), 5000, 'the sign-in form');
    await type(d, '#login-email', DEMO.email);
    await type(d, '#login-password', DEMO.password);
    await (await d.findElement(By.css('.login-submit'))).click();
    await eventually(() => visible(d, '.login-cancel'), 10000, 'the cancel button');
    await saveScreenshot(d, 'signin-setting-up-cancel');
    await (await d.findElement(By.css('.login-cancel'))).click();
    await eventually(async () => (await page(d, `return !document.querySelector('.login-submit').disabled && document.querySelector('.login-steps-area').hidden;`)), 3000, 'the form back');
    assert.equal(await visible(d, '.login-error'), false);
    // The cancelled sign-in's answer, when it comes (it gave up on the portal after ~37 s above), changes nothing.
    await new Promise((r) => setTimeout(r, 45000));
    assert.equal(await visible(d, '.login-error'), false);
    assert.equal(await visible(d, '#login-email'), true);
    await alive();
  });
});

describe('the language on every screen, and closing the window with unsaved work', () => {
  let peers;
  let app;
  let d;
  const ws = mkdtempSync(join(tmpdir(), 'kd-e2e-screens-'));
  const file = join(ws, 'ke-hoach.txt');

  before(async () => {
    mkdirSync(join(ws, 'tài liệu'));
    writeFileSync(file, 'Kế hoạch tuần\n');
    peers = await startStandins();
    app = await startApp({ env: { ...peers.env, PATH: `${standinBin}:${process.env.PATH}` } });
    d = app.driver;
    await d.manage().window().setRect({ width: 1100, height: 720 });
    await eventually(() => visible(d, '#login-email'), 30000, 'the sign-in screen');
  });
  after(async () => {
    if (app) await app.stop();
    if (peers) await peers.stop();
    rmSync(ws, { recursive: true, force: true });
  });
  const step = (title, fn) => test(title, { timeout: 240000 }, () => withScreenshotOnFailure(d, title, fn));

  step('the sign-in and sign-up screens switch language live', async () => {
    await checkBothLanguages(d, 'lang-signin', (c) => pickLanguage(d, c), '.login-title', 'Đăng nhập', 'Sign in');
    await (await d.findElement(By.css('.login-switch button'))).click();
    await eventually(() => visible(d, '#login-referral'), 5000, 'the sign-up form');
    await checkBothLanguages(d, 'lang-signup', (c) => pickLanguage(d, c), '.login-title', 'Tạo tài khoản', 'Create an account');
    await (await d.findElement(By.css('.login-switch button'))).click();
  });

  step('Home, its menu and the footer switch language live', async () => {
    await signIn(d);
    await eventually(() => visible(d, '.home-view'), 30000, 'Home');
    await checkBothLanguages(d, 'lang-home', (c) => setLanguage(d, c), '.tab-strip [data-tab-id=home] .tab-title', 'Trang chủ', 'Home');
    await (await d.findElement(By.css('.home-account-btn'))).click();
    await eventually(() => visible(d, '.home-menu'), 5000, 'the account menu');
    await checkBothLanguages(d, 'lang-home-menu', (c) => setLanguage(d, c), '.home-menu .menu-heading', 'Đã đăng nhập với', 'Signed in as');
    // Chosen with the keys, a language leaves the focus in the menu: Escape still closes it.
    await page(d, `[...document.querySelectorAll('.home-menu .lang-option')].find((b) => b.title === 'English').focus();`);
    await d.actions().sendKeys(Key.ENTER).perform();
    await eventually(async () => (await text(d, '.home-menu .menu-heading')) === 'Signed in as', 5000, 'the menu in English');
    assert.equal(await page(d, `return document.activeElement?.closest('.home-menu') ? document.activeElement.title : null;`), 'English');
    await d.actions().sendKeys(Key.ESCAPE).perform();
    await eventually(async () => !(await visible(d, '.home-menu')), 5000, 'the menu to close');
    assert.equal(await page(d, `return document.activeElement === document.querySelector('.home-account-btn');`), true);
    await setLanguage(d, 'vi');
  });

  step('a workspace tab (tree, agent panel, footer) switches language live', async () => {
    await openWorkbench(d, ws);
    await eventually(() => visible(d, '.agent-panel .composer-input'), 30000, 'the agent panel');
    await checkBothLanguages(d, 'lang-workspace', (c) => setLanguage(d, c), '.agent-panel .agent-empty-title', 'Bắt đầu trò chuyện', 'Start a conversation');
  });

  step('closing the window with an unsaved file asks; Cancel and a failing save keep the window, Discard closes it', async () => {
    await page(d, `document.querySelector(\`.tree-row[data-path="\${args[0]}"]\`).click();`, file);
    // The editor's own input, focused from the page (its lines are redrawn while it loads).
    await eventually(() => page(d, `
      const input = document.querySelector('.editor-host .monaco-editor textarea');
      if (!input || !document.querySelector('.editor-host .view-line')) return false;
      input.focus();
      return document.activeElement === input;`), 20000, 'the editor');
    await d.actions().keyDown(Key.CONTROL).sendKeys(Key.END).keyUp(Key.CONTROL).perform();
    await d.actions().sendKeys('- Gọi khách hàng').perform();
    await eventually(async () => (await text(d, '.file-label')) === '● ke-hoach.txt', 5000, 'the dirty label');
    const close = () => run(x11Helper(), ['close', 'Kelvra Dunvik'], { timeout: 10000 });
    const dialog = () => eventually(async () => (await visible(d, '.modal-actions')) && (await text(d, '.modal-message')), 20000, 'the unsaved dialog');
    // The dialog's button by its text (a dialog that is closing may still be in the page).
    const press = (label) => page(d, `
      const b = [...document.querySelectorAll('.modal-actions button')].reverse().find((x) => x.textContent === args[0]);
      if (!b) throw new Error('no button ' + args[0]);
      b.click();`, label);

    await close();
    await dialog();
    assert.deepEqual(await page(d, `return [...document.querySelectorAll('.modal-actions button')].map((b) => b.textContent);`), ['Huỷ', 'Bỏ thay đổi', 'Lưu và đóng']);
    await saveScreenshot(d, 'unsaved-window-close-vi');
    await press('Huỷ');
    await eventually(async () => !(await visible(d, '.modal-actions')), 5000, 'the dialog to close');
    assert.equal(await text(d, '.file-label'), '● ke-hoach.txt');

    // A save that fails keeps the window and the edits: the file became a folder.
    rmSync(file);
    mkdirSync(file);
    await close();
    await dialog();
    await press('Lưu và đóng');
    await eventually(async () => (await text(d, '.wb-error'))?.startsWith('Không thể lưu ke-hoach.txt: '), 20000, 'the save error');
    await saveScreenshot(d, 'unsaved-window-close-save-failed-vi');
    assert.equal(await page(d, `return document.title !== undefined;`), true, 'the window is still there');
    rmSync(file, { recursive: true });
    writeFileSync(file, 'Kế hoạch tuần\n');

    await close();
    await dialog();
    // The window goes at once: the script that pressed may not get its answer.
    await press('Bỏ thay đổi').catch(() => undefined);
    await eventually(async () => {
      try {
        await d.getTitle();
        return false;
      } catch {
        return true;
      }
    }, 20000, 'the program to end');
    assert.equal(readFileSync(file, 'utf8'), 'Kế hoạch tuần\n', 'nothing was written');
  });
});

// What does not fit the window: the page scrolling as a whole, controls cut
// by the window's edge or by a box that clips without scrolling (a strip that
// scrolls may hold controls out of view), and controls drawn under another
// element where they show: the part of a control its boxes let through is
// hit-tested, and anything else on top of it, save a layer that lies over the
// page by design (a drawer, a dialog, a menu), is a fault.
const MISFITS = `
  const out = [];
  const de = document.documentElement;
  if (de.scrollWidth > innerWidth + 1 || de.scrollHeight > innerHeight + 1) out.push('the page scrolls: ' + de.scrollWidth + 'x' + de.scrollHeight);
  const name = (el) => (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\\s+/).join('.') : el.localName) + ' "' + (el.textContent || el.getAttribute('aria-label') || '').trim().slice(0, 30) + '"';
  const scrolls = (el) => { const st = getComputedStyle(el); return /(auto|scroll)/.test(st.overflowX + st.overflowY); };
  const LAYERS = '.side-panel.is-drawer, [role=dialog], [role=menu], .modal-overlay, .context-menu';
  for (const el of document.querySelectorAll('button, input, select, textarea, a[href], [role=tab]')) {
    if (el.closest('[hidden]') || getComputedStyle(el).visibility === 'hidden') continue;
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) continue;
    let clipped = null;
    let inScroller = false;
    // What of the control its clipping boxes (and the window) let through.
    const seen = { left: Math.max(r.left, 0), top: Math.max(r.top, 0), right: Math.min(r.right, innerWidth), bottom: Math.min(r.bottom, innerHeight) };
    for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
      const st = getComputedStyle(a);
      if (st.overflowX === 'visible' && st.overflowY === 'visible') continue;
      const b = a.getBoundingClientRect();
      seen.left = Math.max(seen.left, b.left); seen.top = Math.max(seen.top, b.top);
      seen.right = Math.min(seen.right, b.right); seen.bottom = Math.min(seen.bottom, b.bottom);
      if (inScroller || clipped) continue;
      if (scrolls(a)) { inScroller = true; continue; }
      if (r.left < b.left - 1 || r.right > b.right + 1 || r.top < b.top - 1 || r.bottom > b.bottom + 1) clipped = a;
    }
    if (clipped) out.push('cut by ' + name(clipped) + ': ' + name(el));
    else if (!inScroller && (r.left < -1 || r.top < -1 || r.right > innerWidth + 1 || r.bottom > innerHeight + 1)) out.push('past the window: ' + name(el));
    if (clipped || seen.right - seen.left < 4 || seen.bottom - seen.top < 4) continue;
    const cx = (seen.left + seen.right) / 2;
    const cy = (seen.top + seen.bottom) / 2;
    const points = [[cx, cy], [seen.left + 2, cy], [seen.right - 2, cy], [cx, seen.top + 2], [cx, seen.bottom - 2]];
    for (const [x, y] of points) {
      const top = document.elementFromPoint(x, y);
      if (!top || el.contains(top) || top.contains(el) || top.closest(LAYERS)) continue;
      out.push('drawn under ' + name(top) + ': ' + name(el));
      break;
    }
  }
  return out;`;

describe('every screen at the smallest window, 900 by 600, in both languages', () => {
  let peers;
  let app;
  let d;
  const works = ['Báo cáo quý một', 'Kế hoạch tuần này', 'Hợp đồng khách hàng', 'Tài liệu nội bộ'].map((n) => join(mkdtempSync(join(tmpdir(), 'kd-e2e-min-')), n));

  before(async () => {
    for (const w of works) mkdirSync(w, { recursive: true });
    peers = await startStandins();
    // A host whose port is closed: connecting to it fails at once, onto Home's error line.
    app = await startAppWithSsh({
      env: { ...peers.env, PATH: `${standinBin}:${process.env.PATH}` },
      prefix: 'kd-e2e-min-',
      sshConfig: `Host closed-host\n  HostName 127.0.0.1\n  Port ${await freePort()}\n`,
      // A turn with a plan, for the panel's room once the turn has ended.
      prepare: (h) => writeScenario(h, { turns: [[
        { plan: [{ content: 'Đọc hợp đồng', status: 'completed', priority: 'high' }, { content: 'Tóm tắt các điều khoản', status: 'completed', priority: 'medium' }, { content: 'Viết thư trả lời khách hàng', status: 'completed', priority: 'medium' }, { content: 'Kiểm tra lại số liệu', status: 'completed', priority: 'low' }] },
        { chunk: 'Đã xong: bản tóm tắt nằm trong tom-tat.md.' },
      ]] }),
    });
    d = app.driver;
    await d.manage().window().setRect({ width: 900, height: 600 });
    await eventually(() => visible(d, '#login-email'), 30000, 'the sign-in screen');
  });
  after(async () => {
    if (app) await app.stop();
    if (app) rmSync(app.home, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
    if (peers) await peers.stop();
    for (const w of works) rmSync(join(w, '..'), { recursive: true, force: true });
  });
  const step = (title, fn) => test(title, { timeout: 240000 }, () => withScreenshotOnFailure(d, title, fn));

  // Fits in Vietnamese, then in English with no Vietnamese left, each kept as a picture.
  async function fitsInBoth(name, switchTo, css, viText, enText, content = '') {
    await new Promise((r) => setTimeout(r, 300));
    const size = await page(d, `return [innerWidth, innerHeight];`);
    assert.deepEqual(size, [900, 600], 'the window is at its smallest');
    assert.deepEqual(await page(d, MISFITS), [], `${name} in Vietnamese`);
    await saveScreenshot(d, `${name}-vi`);
    await switchTo('en');
    await eventually(async () => (await text(d, css)) === enText, 5000, `${name} in English`);
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(await page(d, MISFITS), [], `${name} in English`);
    assert.deepEqual(await vietnameseLeft(d, content), [], `${name}: Vietnamese left in English`);
    await saveScreenshot(d, `${name}-en`);
    await switchTo('vi');
    await eventually(async () => (await text(d, css)) === viText, 5000, `${name} back in Vietnamese`);
  }

  step('sign-in and sign-up, with their fields\' messages', async () => {
    await fitsInBoth('min-signin', (c) => pickLanguage(d, c), '.login-title', 'Đăng nhập', 'Sign in');
    await (await d.findElement(By.css('.login-submit'))).click();
    await eventually(() => visible(d, '.field-error'), 5000, 'the fields\' messages');
    await fitsInBoth('min-signin-fields', (c) => pickLanguage(d, c), '.field-error:not([hidden])', 'Vui lòng điền vào trường này.', 'Please fill in this field.');
    await (await d.findElement(By.css('.login-switch button'))).click();
    await eventually(() => visible(d, '#login-referral'), 5000, 'the sign-up form');
    await (await d.findElement(By.css('.login-submit'))).click();
    await eventually(() => visible(d, '.field-error'), 5000, 'the fields\' messages');
    await fitsInBoth('min-signup', (c) => pickLanguage(d, c), '.login-title', 'Tạo tài khoản', 'Create an account');
    await (await d.findElement(By.css('.login-switch button'))).click();
    await eventually(() => visible(d, '#login-password'), 5000, 'the sign-in form');
  });

  step('Home with its error line', async () => {
    await signIn(d);
    await eventually(() => visible(d, '.host-tile[data-host=closed-host]'), 30000, 'the host tile');
    await page(d, `document.querySelector('.host-tile[data-host=closed-host]').click();`);
    await eventually(() => visible(d, '.home-error'), 60000, 'the error line');
    // The host is named and the user told what to check; ssh's own line is only the detail.
    await fitsInBoth('min-home-error', (c) => setLanguage(d, c), '.home-error-title',
      'Không kết nối được tới máy “closed-host”. Hãy kiểm tra máy đang chạy và địa chỉ của nó.',
      "Couldn't reach “closed-host”. Check that it's running and that its address is right.");
    assert.match(await text(d, '.home-error-detail'), /^ssh: connect to host 127\.0\.0\.1 port \d+: Connection refused$/);
  });

  step('four workspace tabs: Home stays in view, the titles stay readable', async () => {
    const tabs = works.map((w) => ({ id: `ws:local::${w}`, kind: 'workspace', target: { kind: 'local' }, workspace: w, title: w.split('/').pop() }));
    // The open workspace has five conversations, as many tabs as its agent panel shows.
    const talks = ['Quarterly report', 'Email to the client', 'May payroll table', 'Hi', 'New project plan'].map((summary, i) => ({ sessionId: `talk-${i}`, summary, relativeTime: '', messageCount: 2 }));
    await page(d, `localStorage.setItem('kelvra.tabs', JSON.stringify({ tabs: [{ id: 'home', kind: 'home' }, ...args[0]], activeId: args[0][3].id })); localStorage.setItem('kelvra.sessionsCache', JSON.stringify({ [args[0][3].workspace]: args[1] })); window.__kdOldPage = true; location.reload();`, tabs, talks);
    await eventually(async () => (await page(d, `return !window.__kdOldPage && document.querySelectorAll('.tab-strip [role=tab]').length === 5 && !!document.querySelector('.agent-panel .composer-input');`).catch(() => false)), 60000, 'the four tabs');
    await eventually(async () => (await page(d, `return document.querySelectorAll('.agent-panel .conv-tab').length;`)) === 5, 10000, 'the five conversation tabs');
    // The agent panel's five conversation tabs keep a readable start of each title; the strip scrolls for the rest.
    const labels = await page(d, `return [...document.querySelectorAll('.agent-panel .conv-label')].map((l) => Math.round(l.getBoundingClientRect().width));`);
    assert.ok(labels.every((w) => w >= 56), `conversation titles keep a readable width: ${labels}`);
    // The banner beside the strip comes later and narrows it.
    await eventually(() => visible(d, '.shell-banner'), 10000, 'the banner');
    // The strip brings the active tab back in sight at the frame after it narrowed: a loaded machine takes some frames.
    const inView = () => page(d, `
      const strip = document.querySelector('.tab-strip').getBoundingClientRect();
      const home = document.querySelector('.tab-strip [data-tab-id=home]').getBoundingClientRect();
      const active = document.querySelector('.tab-strip [aria-selected=true]').getBoundingClientRect();
      return active.left >= home.right - 1 && active.right <= strip.right + 1;`);
    await eventually(inView, 3000, 'the active tab in view beside Home').catch(() => {});
    const strip = await page(d, `
      const strip = document.querySelector('.tab-strip').getBoundingClientRect();
      const home = document.querySelector('.tab-strip [data-tab-id=home]').getBoundingClientRect();
      const active = document.querySelector('.tab-strip [aria-selected=true]').getBoundingClientRect();
      return { home: home.left >= strip.left - 1 && home.right <= strip.right + 1, active: active.left >= home.right - 1 && active.right <= strip.right + 1, widths: [...document.querySelectorAll('.tab-strip [role=tab]:not([data-tab-id=home]) .tab-title')].map((t) => t.getBoundingClientRect().width) };`);
    assert.ok(strip.home, 'Home is in view');
    assert.ok(strip.active, 'the active tab is in view beside Home');
    assert.ok(strip.widths.every((w) => w >= 60), `titles keep a readable width: ${strip.widths}`);
    // A change of language passes through Home, where the strip is wider: back on the tab, it is in view again.
    const switchTo = async (c) => {
      await setLanguage(d, c);
      await eventually(() => page(d, `
        const strip = document.querySelector('.tab-strip').getBoundingClientRect();
        const active = document.querySelector('.tab-strip [aria-selected=true]').getBoundingClientRect();
        return active.right <= strip.right + 1;`), 3000, 'the active tab in view');
    };
    // The conversation strip cuts its last tab at its own edge, clear of its buttons.
    const conv = await page(d, `
      const strip = document.querySelector('.agent-panel .conv-tabs').getBoundingClientRect();
      const actions = document.querySelector('.agent-panel .agent-header-actions').getBoundingClientRect();
      return { clear: strip.right <= actions.left, faded: document.querySelector('.agent-panel .conv-tabs').classList.contains('is-clipped-end') };`);
    assert.deepEqual(conv, { clear: true, faded: true }, 'the conversation strip stops before its buttons and fades where tabs go on');
    await fitsInBoth('min-four-tabs', switchTo, '.agent-panel .agent-empty-title', 'Bắt đầu trò chuyện', 'Start a conversation');
  });

  step('the side panel lies over the content as a drawer, the columns keep their widths, and it stays open across a tab switch', async () => {
    const columns = () => page(d, `
      const width = (css) => Math.round(document.querySelector('.workspace-view:not([hidden]) ' + css).getBoundingClientRect().width);
      const brand = document.querySelector('.workspace-view .wb-empty-brand');
      const range = document.createRange();
      range.selectNodeContents(brand);
      return { sidebar: width('.sidebar'), main: width('.wb-main'), agent: width('.agent-host'), brandLines: new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size };`);
    const without = await columns();
    await (await d.findElement(By.css('.shell-addons'))).click();
    await eventually(() => visible(d, '.side-panel'), 10000, 'the side panel');
    assert.equal(await page(d, `return document.querySelector('.side-panel').classList.contains('is-drawer');`), true, 'a drawer at 900 px');
    // Nothing under the drawer moved or shrank: the empty editor's name stays on one line.
    assert.deepEqual(await columns(), without);
    assert.equal(without.brandLines, 1);
    assert.ok(without.main >= 200, JSON.stringify(without));
    // A change of language passes through Home and back: the panel comes back open, on its section.
    const switchTo = async (c) => {
      await setLanguage(d, c);
      await eventually(() => visible(d, '.side-panel'), 5000, 'the side panel open again on the tab');
      assert.equal(await page(d, `return document.querySelector('.side-panel .side-tab[aria-selected=true]').dataset.section;`), 'mcp');
    };
    // Servers and skills are named and described as their files (and the hosted services' table) say.
    await fitsInBoth('min-side-panel', switchTo, '.agent-panel .agent-empty-title', 'Bắt đầu trò chuyện', 'Start a conversation', '.server-label, .server-desc, .server-row input');
    // Escape in the drawer puts it away; the focus goes back to its toggle.
    await page(d, `document.querySelector('.side-panel .side-tab[aria-selected=true]').focus();`);
    await d.actions().sendKeys(Key.ESCAPE).perform();
    await eventually(async () => !(await visible(d, '.side-panel')), 5000, 'the drawer to close');
    assert.equal(await page(d, `return document.activeElement === document.querySelector('.shell-addons');`), true);
  });

  step('an ended turn folds its plan to one line: the transcript keeps 300 px at the smallest window', async () => {
    await sendPrompt(d, 'Tóm tắt hợp đồng này');
    await waitIdle(d);
    await eventually(() => visible(d, '.agent-pane:not([hidden]) .bubble.agent'), 10000, 'the answer');
    const room = await page(d, `
      const height = (el) => Math.round(el.getBoundingClientRect().height);
      const panel = document.querySelector('.workspace-view:not([hidden]) .agent-panel');
      return { panel: height(panel), transcript: height(panel.querySelector('.agent-pane:not([hidden]) .transcript')), plan: height(panel.querySelector('.agent-plan')), folded: panel.querySelector('.agent-plan').classList.contains('is-folded'),
        bars: [...panel.querySelectorAll('.agent-header, .agent-pane:not([hidden]) .pane-bar, .composer')].map((el) => el.className.split(' ')[0] + ' ' + height(el)) };`);
    assert.ok(room.folded, JSON.stringify(room));
    assert.ok(room.transcript >= 300, `the transcript's room: ${JSON.stringify(room)}`);
    await fitsInBoth('min-plan-folded', (c) => setLanguage(d, c), '.agent-panel .agent-plan-title', 'Kế hoạch', 'Plan', '.plan-entry, .conv-tab');
    // A click opens the plan, and folds it again.
    await (await d.findElement(By.css('.agent-panel .agent-plan-head'))).click();
    assert.equal(await visible(d, '.agent-panel .plan-entry'), true);
    await saveScreenshot(d, 'min-plan-opened-vi');
    await (await d.findElement(By.css('.agent-panel .agent-plan-head'))).click();
    assert.equal(await visible(d, '.agent-panel .plan-entry'), false);
  });
});
