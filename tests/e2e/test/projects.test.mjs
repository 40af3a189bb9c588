// Slide and poster projects in the real window: a workspace tab switched to
// the slides mode, the onboarding steps, a project the ACP stand-in fills
// with a deck description, the live preview, a title edited in place, a refinement whose
// delta is merged and deleted, exports through the conversion stand-in, a
// poster exported to PNG and PDF, custom styles (a good one made through its
// prompt, a broken one), and the way back to the workbench with the
// conversation still there.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { By, Key } from 'selenium-webdriver';
import { eventually, saveScreenshot, startApp, withScreenshotOnFailure } from '../lib/harness.mjs';
import { DEMO, startStandins } from '../lib/standins.mjs';
import { startConvertServices } from '../lib/convert.mjs';
import { openWorkbench, signIn } from '../lib/workspace.mjs';
import { page, promptTexts, sendPrompt, setLanguage, standinBin, waitIdle, writeScenario, x11Helper } from '../lib/conversation.mjs';

const run = promisify(execFile);

const QUOTE = { type: 'quote', id: 's5', quote: 'Ít mà chất.', attribution: 'Nhóm sản phẩm' };
const SCENARIO = {
  uniqueSessions: true,
  loadAny: true,
  byPrompt: {
    'write a JSON Slide_Spec': [{ projectSpec: {} }],
    'write a JSON Poster_Spec': [{ projectSpec: {} }],
    'NEW reusable slide STYLE': [{ projectStyle: { tokens: { '--bg': '#dff3f7', '--accent': '#0a6e8a', '--ink': '#0b3440' } } }],
    'Thêm một slide trích dẫn': [{ projectDelta: { ops: [{ op: 'add', entry: QUOTE }] } }],
  },
  turns: [[{ chunk: 'Đã nhận.' }]],
};

const exists = (p) => existsSync(p);
const json = (p) => JSON.parse(readFileSync(p, 'utf8'));

describe('slide and poster projects', () => {
  let peers;
  let convert;
  let app;
  let d;
  let ws;
  let out;
  const slidesDir = () => join(ws, '.kelvra-dunvik', 'slides');

  before(async () => {
    peers = await startStandins();
    convert = await startConvertServices(peers);
    out = mkdtempSync(join(tmpdir(), 'kd-e2e-exports-'));
    app = await startApp({
      env: { ...peers.env, ...convert.env, PATH: `${standinBin}:${process.env.PATH}` },
      prepare(h) {
        writeScenario(h, SCENARIO);
        ws = join(h, 'work', 'marketing');
        mkdirSync(ws, { recursive: true });
        writeFileSync(join(ws, 'notes.md'), '# Ghi chú\n');
        // A custom style made by hand and left broken: no cover, no quote template.
        const broken = join(ws, '.kelvra-dunvik', 'slides', '.assets', 'styles', 'hong');
        mkdirSync(join(broken, 'css'), { recursive: true });
        writeFileSync(join(broken, 'config.json'), '{\n  "name": "hong"\n}\n');
        writeFileSync(join(broken, 'css', 'theme-tokens.css'), ':root { --bg: #fde; }\n');
      },
    });
    d = app.driver;
    await d.manage().window().setRect({ width: 1280, height: 820 });
    await signIn(d, DEMO);
    await openWorkbench(d, ws);
  });

  after(async () => {
    if (app) await app.stop();
    if (convert) await convert.stop();
    if (peers) await peers.stop();
    if (out) rmSync(out, { recursive: true, force: true });
  });

  const step = (name, fn) => test(name, { timeout: 240000 }, () => withScreenshotOnFailure(d, name, fn));
  const shown = (css) => page(d, `const el = document.querySelector(args[0]); return !!el && el.getClientRects().length > 0;`, css);
  const waitFor = (css, what = css, ms = 30000) => eventually(() => shown(css), ms, what);
  const click = (css) => page(d, `const el = document.querySelector(args[0]); if (!el) throw new Error('no ' + args[0]); el.click();`, css);
  const wsTab = () => page(d, `document.querySelector('.tab-strip [data-tab-id^="ws:"]').click();`);

  // Both languages of the screen on show; the shell stays on the workspace tab.
  async function shots(name) {
    await new Promise((r) => setTimeout(r, 400));
    await saveScreenshot(d, `${name}-vi`);
    await setLanguage(d, 'en');
    await wsTab();
    await new Promise((r) => setTimeout(r, 600));
    await saveScreenshot(d, `${name}-en`);
    await setLanguage(d, 'vi');
    await wsTab();
    await new Promise((r) => setTimeout(r, 300));
  }

  // The panel's own turn state is the conversation tests' matter: here it only
  // decides when the picture is taken, so a panel that lags does not fail us.
  const settled = () => waitIdle(d, 'the panel to settle', 10000).catch(() => undefined);

  // A menu closes when the window is resized, and the page hears of a resize
  // the driver asked for a while after: the click waits until the size holds.
  async function steadyWindow() {
    const size = () => page(d, 'return window.innerWidth + "x" + window.innerHeight;');
    let last = await size();
    for (let i = 0; i < 20; i++) {
      await new Promise((r) => setTimeout(r, 250));
      const now = await size();
      if (now === last) return;
      last = now;
    }
  }

  async function switchMode(index) {
    await steadyWindow();
    await click('.tab-strip [data-tab-id^="ws:"] .tab-mode');
    await eventually(() => page(d, `return document.querySelectorAll('.context-menu:not([hidden]) .menu-item').length === 3;`), 10000, 'the mode menu');
    await page(d, `document.querySelectorAll('.context-menu:not([hidden]) .menu-item')[args[0]].click();`, index);
  }

  async function newProject(name) {
    await click('.project-new');
    const input = await eventually(async () => (await d.findElements(By.css('.modal-input')))[0], 10000, 'the name dialog');
    await input.sendKeys(name);
    // The field is filtered as it is typed.
    assert.equal(await input.getAttribute('value'), name.normalize('NFKD').replace(/[\u0300-\u036f]/g, '').replace(/đ/gi, 'd').toLowerCase().replace(/[^a-z0-9]+/g, '-'));
    await input.sendKeys(Key.ENTER);
    await waitFor('.project-steps[data-step="style"]', 'the style step');
  }

  async function typeInto(css, text) {
    const el = await d.findElement(By.css(css));
    await el.clear();
    await el.sendKeys(text);
  }

  // `nth`: which entry of that extension (the deck's second PowerPoint entry is the editable one).
  async function save(ext, name, nth = 0) {
    await click(`.project-export-btn`);
    await waitFor('.project-export-menu:not([hidden])', 'the export menu', 5000);
    const target = join(out, name);
    await page(d, `document.querySelectorAll('.project-export-menu:not([hidden]) [data-ext="' + args[0] + '"]')[args[1]].click();`, ext, nth);
    // The chooser selects the proposed name without its extension; typing replaces that part.
    await run(x11Helper(), ['choose', target.slice(0, -(ext.length + 1))], { timeout: 60000 });
    await eventually(() => page(d, `return document.querySelector('.project-export-status.notice--success, .project-export-status.notice--danger')?.textContent ?? null;`), 60000, `the ${name} export`);
    const status = await page(d, `return document.querySelector('.project-export-status').className + ' ' + document.querySelector('.project-export-status').textContent;`);
    assert.match(status, /notice--success/, status);
    return readFileSync(target);
  }

  async function inFrame(css, fn) {
    const frame = await d.findElement(By.css(css));
    await d.switchTo().frame(frame);
    try {
      return await fn();
    } finally {
      await d.switchTo().defaultContent();
    }
  }

  step('a tab switched to slides shows the empty project list', async () => {
    await switchMode(1);
    await waitFor('.workbench-slides .project-empty', 'the empty list');
    assert.equal(await page(d, `return document.querySelector('.project-empty').textContent;`), 'Chưa có bộ slide nào. Nhấn “Tạo slide mới” để bắt đầu.');
    await shots('projects-slides-empty');
  });

  step('a new project gets its slug folder; the style grid lists built-in and custom styles', async () => {
    await newProject('Báo cáo Quý 3');
    assert.equal(readFileSync(join(slidesDir(), 'bao-cao-quy-3', 'config.json'), 'utf8'), '{}\n');
    await eventually(() => page(d, `return document.querySelector('[data-style="minimalist"] iframe') !== null && document.querySelector('[data-style="hong"]') !== null;`), 20000, 'the style cards');
    // The broken custom style is listed with its badge and no preview; the grid is whole.
    const hong = await page(d, `const c = document.querySelector('[data-style="hong"]'); return { badge: c.querySelector('.project-style-badge')?.textContent, preview: !!c.querySelector('iframe') };`);
    assert.deepEqual(hong, { badge: 'Tùy chỉnh', preview: false });
    const sandbox = await page(d, `return document.querySelector('[data-style="minimalist"] iframe').getAttribute('sandbox');`);
    assert.equal(sandbox, 'allow-scripts');
    await shots('projects-style-grid');
  });

  step('a custom style made through its prompt appears with its badge and preview', async () => {
    await click('.project-style-own');
    await waitFor('.project-steps[data-step="template"]');
    await typeInto('.project-template-name', 'Biển Xanh ');
    assert.equal(await (await d.findElement(By.css('.project-template-name'))).getAttribute('value'), 'bien-xanh-');
    await typeInto('.project-step-text', 'Tông xanh biển dịu, chữ thân thiện');
    await click('.project-step-primary');
    // The stand-in copies the reference style the prompt names and re-colours it.
    await eventually(() => page(d, `return !!document.querySelector('.project-template-preview iframe');`), 60000, 'the template preview');
    assert.ok(exists(join(slidesDir(), '.assets', 'AGENTS.md')));
    assert.ok(exists(join(slidesDir(), '.assets', 'styles', 'bien-xanh', 'html', 'cover-title-slide.html')));
    const cfg = json(join(slidesDir(), '.assets', 'styles', 'bien-xanh', 'config.json'));
    assert.equal(cfg.name, 'bien-xanh');
    assert.ok(cfg.sessionId);
    await shots('projects-template-view');
    await click('.project-back');
    // Samples load those in view first: the custom card, last in the grid, gets its preview once scrolled to.
    await eventually(() => page(d, `const c = document.querySelector('[data-style="bien-xanh"]'); if (c) c.scrollIntoView({ block: 'center' }); return !!c && !!c.querySelector('.project-style-badge') && !!c.querySelector('iframe');`), 20000, 'the custom card');
  });

  step('onboarding, then the agent writes deck.json and the preview shows the deck', async () => {
    // Back in the project's own conversation (a new one: the style had its own).
    await click('[data-style="minimalist"]');
    await waitFor('.project-steps[data-step="audience"]');
    // Continue with nothing typed says what is missing, beside the field; it holds at the smallest window.
    await d.manage().window().setRect({ width: 900, height: 600 });
    await steadyWindow();
    await click('.project-step-primary');
    await waitFor('.project-step-error:not([hidden])', 'the missing audience message', 5000);
    const beside = await page(d, `const f = document.querySelector('.project-step-text').getBoundingClientRect(); const m = document.querySelector('.project-step-error').getBoundingClientRect(); const c = document.querySelector('.project-controller').getBoundingClientRect();
      return { text: document.querySelector('.project-step-error').textContent, below: m.top >= f.bottom - 1 && m.top - f.bottom < 16, inside: m.right <= c.right + 1, focused: document.activeElement === document.querySelector('.project-step-text') };`);
    assert.deepEqual(beside, { text: 'Hãy mô tả khán giả trước khi tiếp tục.', below: true, inside: true, focused: true });
    await shots('projects-audience-missing-900x600');
    await d.manage().window().setRect({ width: 1280, height: 820 });
    await steadyWindow();
    await typeInto('.project-step-text', 'Ban lãnh đạo công ty');
    assert.equal(await shown('.project-step-error'), false, 'the message goes once the audience is typed');
    await click('.project-step-primary');
    await waitFor('.project-steps[data-step="create"]');
    await click('.project-step-back');
    assert.equal(await (await d.findElement(By.css('.project-step-text'))).getAttribute('value'), 'Ban lãnh đạo công ty');
    await click('.project-step-primary');
    await typeInto('.project-step-text', 'Tạo bài thuyết trình 4 slide về kết quả quý 3');
    await click('.project-step-primary');
    await waitFor('.project-preview-frame', 'the preview', 60000);
    const dir = join(slidesDir(), 'bao-cao-quy-3');
    const cfg = json(join(dir, 'config.json'));
    assert.deepEqual(Object.keys(cfg), ['style', 'audience', 'sessionId']);
    assert.equal(cfg.style, 'minimalist');
    assert.ok(exists(join(dir, 'deck.json')) && exists(join(dir, 'index.html')));
    // The agent was given the framed prompt; the user sees only their words.
    const sent = promptTexts(app.home).find((t) => t.includes('Slide_Spec'));
    assert.match(sent, /OUTPUT: write a JSON Slide_Spec to `\.kelvra-dunvik\/slides\/bao-cao-quy-3\/deck\.json`\./);
    assert.ok(sent.endsWith('Tạo bài thuyết trình 4 slide về kết quả quý 3'));
    const panelText = await page(d, `return document.querySelector('.agent-panel').textContent;`);
    assert.ok(panelText.includes('Tạo bài thuyết trình 4 slide') && !panelText.includes('Slide_Spec'));
    assert.equal(await page(d, `return document.querySelector('.project-preview-frame').getAttribute('sandbox');`), 'allow-scripts allow-popups allow-forms allow-modals');
    const inside = await inFrame('.project-preview-frame', () =>
      d.executeScript(`return { slides: document.querySelectorAll('.slide').length, font: getComputedStyle(document.querySelector('.title')).fontFamily, folio: document.querySelectorAll('.folio')[2].textContent, stat: document.querySelector('[data-countup]').getAttribute('data-countup') };`));
    assert.equal(inside.slides, 4);
    assert.match(inside.font, /Inter/);
    assert.equal(inside.folio, '03');
    assert.equal(inside.stat, '42');
    await settled();
    await shots('projects-deck-preview');
  });

  step("at 1400 by 900 the deck's name keeps its width in the header, and the hint gives way", async () => {
    await d.manage().window().setRect({ width: 1400, height: 900 });
    await steadyWindow();
    const header = () => page(d, `const t = document.querySelector('.project-header .project-title'); const hint = document.querySelector('.project-iterate-hint');
      return { name: t.textContent, whole: t.scrollWidth <= t.clientWidth + 1, width: Math.round(t.getBoundingClientRect().width), hint: hint ? Math.round(hint.getBoundingClientRect().width) : 0 };`);
    const wide = await header();
    assert.equal(wide.name, 'bao-cao-quy-3');
    assert.ok(wide.whole, JSON.stringify(wide));
    await shots('projects-deck-header-1400x900');
    // Where the stage is narrow the hint goes first, and the header keeps to one line.
    await d.manage().window().setRect({ width: 900, height: 600 });
    await steadyWindow();
    const narrow = { ...(await header()), height: await page(d, `return Math.round(document.querySelector('.project-header').getBoundingClientRect().height);`) };
    assert.ok(narrow.hint === 0 && narrow.height <= 40, JSON.stringify(narrow));
    await shots('projects-deck-header-900x600');
    await d.manage().window().setRect({ width: 1280, height: 820 });
    await steadyWindow();
  });

  step('a tab switch and back leaves the preview whole (the shell re-attaches its frames)', async () => {
    const slides = () => inFrame('.project-preview-frame', () => d.executeScript(`return document.querySelectorAll('.slide').length;`)).catch(() => -1);
    assert.equal(await slides(), 4);
    await page(d, `document.querySelector('.tab-strip [data-tab-id=home]').click();`);
    await eventually(() => shown('.tab-strip [data-tab-id=home][aria-selected="true"]'), 10000, 'the home tab');
    await wsTab();
    await waitFor('.project-preview-frame', 'the preview again');
    await eventually(async () => (await slides()) === 4, 10000, 'four slides after coming back');
  });

  step('a title edited in place is saved after its delay', async () => {
    await click('.project-edit-toggle');
    await eventually(() => page(d, `return document.querySelector('.project-edit-toggle').classList.contains('is-active');`), 5000, 'editing on');
    await inFrame('.project-preview-frame', async () => {
      const title = await eventually(async () => (await d.findElements(By.css('[data-sid="s1"] [data-edit="title"][contenteditable="true"]')))[0], 10000, 'an editable title');
      // Focus and select through the page (the deck is zoomed to fit), then type with real keys.
      await d.executeScript(`const el = arguments[0]; el.focus(); const r = document.createRange(); r.selectNodeContents(el); const s = getSelection(); s.removeAllRanges(); s.addRange(r);`, title);
      await d.actions().sendKeys('  Kết quả   quý 3 ').perform();
    });
    const dir = join(slidesDir(), 'bao-cao-quy-3');
    await eventually(() => json(join(dir, 'deck.json')).slides[0].title === 'Kết quả quý 3', 10000, 'the saved title');
    await eventually(() => readFileSync(join(dir, 'index.html'), 'utf8').includes('Kết quả quý 3'), 10000, 'the rewritten index.html');
    await saveScreenshot(d, 'projects-edit-in-place-vi');
    await click('.project-edit-toggle');
  });

  step('a refinement in the chat: the delta is merged and deleted', async () => {
    await sendPrompt(d, 'Thêm một slide trích dẫn ở cuối');
    const dir = join(slidesDir(), 'bao-cao-quy-3');
    await eventually(() => !exists(join(dir, 'deck.delta.json')) && json(join(dir, 'deck.json')).slides.length === 5, 60000, 'the merged delta');
    const spec = json(join(dir, 'deck.json'));
    assert.deepEqual(spec.slides.map((s) => s.id), ['s1', 's2', 's3', 's4', 's5']);
    assert.equal(spec.slides[0].title, 'Kết quả quý 3');
    await eventually(async () => {
      try {
        return (await inFrame('.project-preview-frame', () => d.executeScript(`return document.querySelectorAll('.slide').length;`))) === 5;
      } catch {
        return false;
      }
    }, 30000, 'five slides in the preview');
  });

  step('the deck exports to PowerPoint and PDF', async () => {
    const pptx = await save('pptx', 'bao-cao.pptx');
    assert.equal(pptx.subarray(0, 2).toString('latin1'), 'PK');
    assert.equal(await page(d, `return document.querySelector('.project-export-status').textContent;`), 'Đã xuất bao-cao.pptx');
    const pdf = await save('pdf', 'bao-cao.pdf');
    assert.equal(pdf.subarray(0, 5).toString('latin1'), '%PDF-');
    const log = await convert.log();
    // One static document per slide: count-ups frozen at their value.
    const calls = log.filter((e) => e.body?.params?.name === 'render_deck');
    assert.equal(calls.length, 2);
    const slides = calls[0].body.params.arguments.slides;
    assert.equal(slides.length, 5);
    assert.match(slides[2].html, /<div class="stat-number"[^>]*>42%<\/div>/);
    assert.doesNotMatch(slides[2].html, /data-countup="/);
    await saveScreenshot(d, 'projects-deck-exported-vi');
  });

  step('the deck exports to PowerPoint with editable text', async () => {
    const before = (await convert.log()).filter((e) => e.body?.params?.name === 'render_deck').length;
    const pptx = await save('pptx', 'bao-cao-sua-duoc.pptx', 1);
    assert.equal(pptx.subarray(0, 2).toString('latin1'), 'PK');
    const calls = (await convert.log()).filter((e) => e.body?.params?.name === 'render_deck');
    assert.equal(calls.length, before + 1);
    const slides = calls.at(-1).body.params.arguments.slides;
    assert.equal(slides.length, 5);
    // Each document carries the script that marks its text holders for the renderer, frozen like the image flavour.
    for (const doc of slides) assert.match(doc.html, /data-slide-text/);
    assert.match(slides[2].html, /<div class="stat-number"[^>]*>42%<\/div>/);
  });

  step('a broken custom style reports its error and leaves the project whole', async () => {
    await click('.project-back');
    await waitFor('.project-grid');
    await newProject('thu-hong');
    await eventually(() => page(d, `return !!document.querySelector('[data-style="hong"]');`), 20000, 'the broken card');
    await click('[data-style="hong"]');
    await typeInto('.project-step-text', 'Mọi người');
    await click('.project-step-primary');
    await typeInto('.project-step-text', 'Ba slide giới thiệu');
    await click('.project-step-primary');
    const error = await eventually(() => page(d, `return document.querySelector('.project-error')?.textContent ?? null;`), 60000, 'the assembly error');
    assert.equal(error, 'Assembly error: missingTemplate — slide "s1" (cover-title)');
    assert.ok(!exists(join(slidesDir(), 'thu-hong', 'index.html')));
    await saveScreenshot(d, 'projects-broken-style-vi');
    await click('.project-back');
    await eventually(() => page(d, `return [...document.querySelectorAll('.project-card-name')].map((e) => e.textContent).join(',');`).then((t) => t === 'bao-cao-quy-3,thu-hong'), 20000, 'both projects listed');
  });

  step('a poster: aspect ratio, generation, and exports to PNG and PDF', async () => {
    await switchMode(2);
    await waitFor('.workbench-poster .project-empty', 'the empty poster list');
    await newProject('cho-dem');
    await eventually(() => page(d, `return !!document.querySelector('[data-style="minimalist"] iframe');`), 20000, 'the poster styles');
    await click('[data-style="minimalist"]');
    await waitFor('.project-steps[data-step="aspect-ratio"]');
    assert.equal(await page(d, `return document.querySelector('.project-aspect-card.is-selected').dataset.ratio;`), 'a-series');
    await shots('projects-poster-aspect');
    await click('[data-ratio="square"]');
    await typeInto('.project-step-text', 'Cư dân trong khu phố');
    await click('.project-step-primary');
    await typeInto('.project-step-text', 'Tạo poster cho chợ đêm mùa hè');
    await click('.project-step-primary');
    await waitFor('.project-preview-frame', 'the poster preview', 60000);
    const dir = join(ws, '.kelvra-dunvik', 'posters', 'cho-dem');
    assert.equal(json(join(dir, 'config.json')).aspectRatio, 'square');
    assert.match(readFileSync(join(dir, 'index.html'), 'utf8'), /\.poster\{width:1080px;height:1080px\}/);
    await settled();
    // The square sheet is shorter than the one the style was set for: every block still lies on it.
    const fit = await inFrame('.project-preview-frame', () =>
      d.executeAsyncScript(`const done = arguments[arguments.length - 1];
        document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => {
          const poster = document.querySelector('.poster');
          const c = poster.getBoundingClientRect();
          const blocks = [...poster.querySelectorAll(':scope > .block')];
          done({ count: blocks.length, out: blocks.map((el) => el.getBoundingClientRect()).filter((r) => r.top < c.top - 0.5 || r.bottom > c.bottom + 0.5 || r.left < c.left - 0.5 || r.right > c.right + 0.5).map((r) => Math.round(r.bottom - c.bottom)) });
        })));`));
    assert.equal(fit.count, 4);
    assert.deepEqual(fit.out, [], 'blocks past the canvas (px below its bottom)');
    await shots('projects-poster-preview');
    const png = await save('png', 'cho-dem.png');
    assert.equal(png.subarray(0, 8).toString('hex'), '89504e470d0a1a0a');
    const pdf = await save('pdf', 'cho-dem.pdf');
    assert.equal(pdf.subarray(0, 5).toString('latin1'), '%PDF-');
  });

  step('the poster preview holds at the smallest window', async () => {
    await d.manage().window().setRect({ width: 900, height: 600 });
    await new Promise((r) => setTimeout(r, 500));
    const fit = await page(d, `const s = document.querySelector('.project-controller'); const h = document.querySelector('.project-header'); const x = document.querySelector('.project-export-btn').getBoundingClientRect(); const c = s.getBoundingClientRect();
      return { overflow: s.scrollWidth - s.clientWidth, exportInside: x.right <= c.right + 1 && x.left >= c.left, headerHeight: Math.round(h.getBoundingClientRect().height) };`);
    assert.equal(fit.overflow, 0);
    assert.ok(fit.exportInside, JSON.stringify(fit));
    // One line: the header does not push the poster down.
    assert.ok(fit.headerHeight <= 40, JSON.stringify(fit));
    await shots('projects-poster-900x600');
    await d.manage().window().setRect({ width: 1280, height: 820 });
  });

  step('back to the workbench: the conversation is still there', async () => {
    await switchMode(0);
    await waitFor('.workbench:not(.workbench-poster):not(.workbench-slides) .tree-row', 'the workbench');
    await eventually(() => page(d, `return document.querySelector('.agent-panel')?.textContent.includes('Tạo poster cho chợ đêm mùa hè') ?? false;`), 20000, 'the conversation');
    assert.equal(await page(d, `return document.querySelector('.agent-panel').classList.contains('agent-panel--chromeless');`), false);
    await saveScreenshot(d, 'projects-back-to-workbench-vi');
  });
});
