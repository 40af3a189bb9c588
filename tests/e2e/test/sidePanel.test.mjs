// The side panel in the real window: opened from the top bar, the agent's MCP
// servers at global and workspace scope with their badges, a toggle that gives
// the workspace its own file, all hosted services at once, the config file,
// and the skills with the global one locked on at workspace scope. Damaged
// files are said: a saved sign-in that cannot be read on the sign-in screen,
// an mcp.json that cannot be read in the servers tab (its backup named).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By } from 'selenium-webdriver';
import { eventually, inPage, saveScreenshot, startApp, withScreenshotOnFailure } from '../lib/harness.mjs';
import { checkBothLanguages } from '../lib/languages.mjs';
import { DEMO, startStandins } from '../lib/standins.mjs';
import { reloadPage } from '../lib/conversation.mjs';

async function page(d, body, ...args) {
  const r = await inPage(d, body, ...args);
  if (!r.ok) throw new Error(r.v);
  return r.v;
}
const visible = (d, css) =>
  page(d, `const el = document.querySelector(args[0]); return !!el && !el.closest('[hidden]') && el.getClientRects().length > 0;`, css);
const click = async (d, css) => (await d.findElement(By.css(css))).click();
const rows = (d) => page(d, `return [...document.querySelectorAll('.mcp-panel .server-row')].map((r) => ({
  name: r.dataset.name, on: r.querySelector('.switch').checked, badges: [...r.querySelectorAll('.badge')].map((b) => b.textContent) }));`);

// Through the switcher in Home's account menu (the shown tab comes back).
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

// After two painted frames, so the picture is the page as it now stands.
async function shot(d, name) {
  await page(d, `await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`);
  await new Promise((r) => setTimeout(r, 500));
  await saveScreenshot(d, name);
}

describe('the side panel', () => {
  let peers;
  let app;
  let d;
  let ws;

  before(async () => {
    peers = await startStandins();
    app = await startApp({
      env: peers.env,
      prepare(h) {
        ws = join(h, 'work', 'du-an');
        mkdirSync(ws, { recursive: true });
        mkdirSync(join(h, '.kiro', 'settings'), { recursive: true });
        writeFileSync(join(h, '.kiro', 'settings', 'mcp.json'), JSON.stringify({
          mcpServers: { 'ghi-chu': { command: 'node', args: ['stdio-server.mjs'] } },
        }));
        // A saved sign-in cut short.
        writeFileSync(join(h, '.kiro', 'settings', 'kelvra-auth.json'), '{\n  "account": {\n    "email": "demo@kel');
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

  step('a saved sign-in that cannot be read is said; signing in again reaches the shell', async () => {
    await eventually(() => visible(d, '#login-email'), 30000, 'the sign-in form');
    await d.manage().window().setRect({ width: 900, height: 600 });
    const pick = async (code) => {
      await page(d, `[...document.querySelectorAll('.login-lang .lang-option')].find((b) => b.title === (args[0] === 'en' ? 'English' : 'Tiếng Việt')).click();`, code);
      await eventually(async () => (await page(d, `return document.documentElement.lang;`)) === code, 5000, `language ${code}`);
    };
    await checkBothLanguages(d, 'signin-saved-unreadable', pick, '.login-notice',
      'Không đọc được thông tin đăng nhập đã lưu trên máy này. Vui lòng đăng nhập lại.',
      "The sign-in saved on this computer couldn't be read. Please sign in again.");
    // The whole card, its button included, holds in the smallest window.
    assert.equal(await page(d, `const r = document.querySelector('.login-submit').getBoundingClientRect(); return r.bottom <= innerHeight;`), true);
    await d.manage().window().setRect({ width: 1100, height: 720 });
    await (await d.findElement(By.css('#login-email'))).sendKeys(DEMO.email);
    await (await d.findElement(By.css('#login-password'))).sendKeys(DEMO.password);
    await click(d, '.login-submit');
    await eventually(() => visible(d, '.app-shell'), 120000, 'the shell');
  });

  step('on Home there is no side panel to open: its toggle shows on workspace tabs only', async () => {
    await eventually(() => page(d, `return !!document.querySelector('.tab-strip [data-tab-id=home][aria-selected=true]');`), 20000, 'Home');
    assert.equal(await visible(d, '.shell-addons'), false);
    assert.equal(await visible(d, '.side-panel'), false);
  });

  step('a workspace inherits the global file until a toggle gives it its own', async () => {
    await page(d, `localStorage.setItem('kelvra.tabs', JSON.stringify({ tabs: [{ kind: 'home' },
      { kind: 'workspace', target: { kind: 'local' }, workspace: args[0], title: 'du-an' }], activeId: 'ws:local::' + args[0] }));`, ws);
    await reloadPage(d, '.app-shell');
    if (!(await visible(d, '.side-panel'))) await click(d, '.shell-addons');
    await eventually(async () => (await rows(d)).length === 11, 20000, 'the workspace servers');
    assert.equal(await visible(d, '.mcp-panel .side-hint'), true);
    assert.ok((await rows(d)).every((x) => x.badges.includes('kế thừa từ toàn cục') || x.badges.includes('do người dùng định nghĩa')));
    await shot(d, 'side-panel-inherited-vi');
    await click(d, '.mcp-panel [data-server="ghi-chu"]');
    await eventually(async () => (await rows(d)).find((x) => x.name === 'ghi-chu')?.badges.includes('đang bật ở toàn cục'), 20000,
      'the workspace override');
    assert.equal(await visible(d, '.mcp-panel .side-hint'), false);
    const own = JSON.parse(readFileSync(join(ws, '.kiro', 'settings', 'mcp.json'), 'utf8'));
    assert.equal(own.mcpServers['ghi-chu'].disabled, true);
    await shot(d, 'side-panel-override-vi');
  });

  step('all hosted services switch off at once, in the workspace map', async () => {
    await page(d, `[...document.querySelectorAll('.mcp-panel .side-toolbar .btn')][1].click();`);
    await eventually(async () => (await rows(d)).filter((x) => !x.on).length === 11, 20000, 'everything off');
    const map = JSON.parse(readFileSync(join(ws, '.kiro', 'settings', 'dunvikai-services.json'), 'utf8'));
    assert.equal(Object.values(map.enabled).filter((v) => v === false).length, 10);
    await page(d, `[...document.querySelectorAll('.mcp-panel .side-toolbar .btn')][0].click();`);
    await eventually(async () => (await rows(d)).filter((x) => x.on).length === 10, 20000, 'hosted on again');
  });

  step('skills: the bundle installed globally is locked on in the workspace', async () => {
    await click(d, '.side-tab[data-section="skills"]');
    await eventually(() => visible(d, '.skills-panel [data-skill]'), 20000, 'the skill switch');
    // Global scope first.
    await page(d, `[...document.querySelectorAll('.skills-panel .scope-tab')][1].click();`);
    await eventually(() => page(d, `const s = document.querySelector('.skills-panel [data-skill]'); return !!s && !s.checked && !s.disabled;`),
      20000, 'the global switch');
    await click(d, '.skills-panel [data-skill]');
    await eventually(() => existsSync(join(app.home, '.kiro', 'skills', 'dunvikai-hyperframes-start', 'SKILL.md')), 20000,
      'the global install');
    await page(d, `document.querySelector('.skills-panel .scope-tab').click();`);
    await eventually(() => page(d, `const s = document.querySelector('.skills-panel [data-skill]'); return !!s && s.checked && s.disabled;`),
      20000, 'the locked switch');
    assert.match(await page(d, `return document.querySelector('.skills-panel').textContent;`), /kế thừa từ toàn cục/);
    await shot(d, 'side-panel-skills-vi');
    await setLanguage(d, 'en');
    // The language is chosen on Home, and going Home closes the panel: open it again on the workspace.
    if (!(await visible(d, '.side-panel'))) await click(d, '.shell-addons');
    await click(d, '.side-tab[data-section="skills"]');
    await eventually(() => visible(d, '.skills-panel [data-skill]'), 20000, 'the skills again');
    await new Promise((r) => setTimeout(r, 500));
    await shot(d, 'side-panel-skills-en');
    await click(d, '.side-tab[data-section="mcp"]');
    await eventually(async () => (await rows(d)).length === 11, 20000, 'the servers again');
    await shot(d, 'side-panel-mcp-en');
    await setLanguage(d, 'vi');
  });

  step('a workspace mcp.json that cannot be read is said with its backup, and left as it is', async () => {
    const file = join(ws, '.kiro', 'settings', 'mcp.json');
    const broken = '{\n  "mcpServers": {\n    "ghi-chu": { "command": "node", },\n  }\n';
    writeFileSync(file, broken);
    const reopen = async () => {
      if (!(await visible(d, '.side-panel'))) await click(d, '.shell-addons');
      await click(d, '.side-tab[data-section="mcp"]');
      // Global, then the workspace again: a survey of the file as it now is.
      await page(d, `[...document.querySelectorAll('.mcp-panel .scope-tab')][1].click();`);
      await eventually(async () => (await rows(d)).length === 11, 20000, 'the global servers');
      await page(d, `document.querySelector('.mcp-panel .scope-tab').click();`);
      await eventually(() => visible(d, '.mcp-panel .mcp-damage'), 20000, 'the notice');
    };
    await d.manage().window().setRect({ width: 900, height: 600 });
    await reopen();
    const backup = await page(d, `return document.querySelector('.mcp-damage-backup').textContent;`);
    assert.match(backup, /\/\.kiro\/settings\/mcp\.json\.bak\.\d+$/);
    assert.equal(readFileSync(backup, 'utf8'), broken);
    assert.equal(readFileSync(file, 'utf8'), broken);
    // Only the hosted services are left for the agent.
    assert.equal((await rows(d)).length, 10);
    await checkBothLanguages(d, 'side-panel-mcp-unreadable', async (code) => {
      await setLanguage(d, code);
      await reopen();
    }, '.mcp-damage-text',
    'Không đọc được tệp mcp.json, nên trợ lý chưa dùng các máy chủ trong tệp này. Tệp vẫn được giữ nguyên, và một bản sao lưu đã được lưu tại:',
    "mcp.json couldn't be read, so the agent isn't using the servers in it. The file is left as it is, and a backup copy was saved at:");
    // Surveyed again and again: still the one backup.
    assert.equal(await page(d, `return document.querySelector('.mcp-damage-backup').textContent;`), backup);
    await page(d, `document.querySelector('.mcp-damage-actions .btn').click();`);
    await eventually(async () => (await page(d, `return document.querySelector('.file-label')?.textContent ?? '';`)) === 'mcp.json', 20000,
      'the file open');
    // Mended, it is read again.
    writeFileSync(file, broken.replace(', },', ' },').replace('},\n  }', '}\n  }') + '}\n');
    await page(d, `[...document.querySelectorAll('.mcp-damage-actions .btn')][1].click();`);
    await eventually(async () => !(await visible(d, '.mcp-panel .mcp-damage')) && (await rows(d)).length === 11, 20000, 'the mended file');
    await d.manage().window().setRect({ width: 1100, height: 720 });
  });
});
