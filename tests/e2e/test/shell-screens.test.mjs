// The shell's screens in the real window: a portal that accepts and stays silent, the
// language switched live on every screen (no Vietnamese left in the chrome
// once English is chosen, and back), and the window's close request with an
// unsaved file: Cancel keeps it, a failing save keeps it, Discard closes it.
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
import { page, setLanguage, signIn, standinBin, text, visible, x11Helper } from '../lib/conversation.mjs';
import { checkBothLanguages } from '../lib/languages.mjs';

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
    await (await d.findElement(By.css('.home-account-btn'))).click();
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
    await eventually(async () => (await text(d, '.file-label'))?.startsWith('Không thể lưu'), 20000, 'the save error');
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
