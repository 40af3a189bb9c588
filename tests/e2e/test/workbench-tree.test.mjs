// The workbench on a large folder and with the agent's one-shot help, in the
// real window: a folder of 10,000 entries drawn as a window of rows and walked
// by keyboard, an HTML preview whose script runs in its sandbox without the
// bridge, and task suggestions asked of the agent CLI stand-in.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { By, Key } from 'selenium-webdriver';
import { eventually, inPage, saveScreenshot, startApp, withScreenshotOnFailure } from '../lib/harness.mjs';
import { cliRuns } from '../lib/fixtures.mjs';
import { openWorkbench, row, signIn } from '../lib/workspace.mjs';
import { page, setLanguage, standinBin } from '../lib/conversation.mjs';
import { DEMO, startStandins } from '../lib/standins.mjs';

const ENTRIES = 10000;
const name = (i) => `f${String(i).padStart(5, '0')}.txt`;

// A page that reports what its own script could reach from inside the frame.
const PREVIEW = `<!doctype html><html><head><meta charset="utf-8"><title>Bảng tính</title></head><body>
<h1>Báo cáo quý</h1><p id="probe">chưa chạy</p><p id="origin"></p>
<script>
  var reached = [];
  try { if (window.parent.__KD_IPC__) reached.push('parent'); } catch (e) {}
  try { if (window.top.document) reached.push('top'); } catch (e) {}
  try { if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kd) reached.push('handler'); } catch (e) {}
  document.getElementById('probe').textContent = reached.length ? 'reached ' + reached.join(',') : 'đã chạy, không có cầu nối';
  document.getElementById('origin').textContent = self.origin;
</script>
<button id="count" onclick="this.textContent = String(Number(this.textContent) + 1)">0</button>
</body></html>`;

describe('the workbench on a large folder', () => {
  let peers;
  let app;
  let d;
  const ws = mkdtempSync(join(tmpdir(), 'kd-e2e-big-'));

  before(async () => {
    mkdirSync(join(ws, 'many'));
    for (let i = 0; i < ENTRIES; i++) writeFileSync(join(ws, 'many', name(i)), '');
    writeFileSync(join(ws, 'bang-tinh.html'), PREVIEW);
    writeFileSync(join(ws, 'notes.md'), '# Ghi chú\n');
    peers = await startStandins();
    app = await startApp({ env: { ...peers.env, PATH: `${standinBin}:${process.env.PATH}` } });
    d = app.driver;
    await d.manage().window().setRect({ width: 1200, height: 800 });
    await signIn(d, DEMO);
    await openWorkbench(d, ws);
  });

  after(async () => {
    if (app) await app.stop();
    if (peers) await peers.stop();
    rmSync(ws, { recursive: true, force: true });
  });

  const step = (title, fn) => test(title, { timeout: 180000 }, () => withScreenshotOnFailure(d, title, fn));
  const focused = () => page(d, `return document.activeElement?.dataset?.path ?? null;`);
  // Whether the focused row lies inside the tree's visible box.
  const focusedOnScreen = () => page(d, `
    const r = document.activeElement.getBoundingClientRect();
    const b = document.querySelector('.tree-body').getBoundingClientRect();
    return r.top >= b.top - 1 && r.bottom <= b.bottom + 1;`);
  const drawn = () => page(d, `return document.querySelectorAll('.workbench .tree-row').length;`);

  step('a folder of 10,000 entries opens with only the rows on screen drawn, and the keys walk all of it', async () => {
    await (await row(d, join(ws, 'many'))).click();
    await eventually(() => page(d, `return !!document.querySelector('.tree-row[aria-setsize="${ENTRIES}"]');`), 30000, 'the listed folder');
    assert.ok((await drawn()) < 120, `drawn rows: ${await drawn()}`);
    // The list keeps the height of every row, so the scroll bar tells the folder's size.
    const height = await page(d, `return document.querySelector('.tree-rows').getBoundingClientRect().height;`);
    assert.equal(height, (ENTRIES + 3) * 28);
    await saveScreenshot(d, 'tree-large-vi');

    await (await row(d, join(ws, 'many'))).sendKeys(Key.END);
    await eventually(async () => (await focused()) === join(ws, 'notes.md'), 5000, 'End to reach the last row');
    assert.equal(await focusedOnScreen(), true);
    await d.actions().sendKeys(Key.ARROW_UP, Key.ARROW_UP).perform();
    assert.equal(await focused(), join(ws, 'many', name(ENTRIES - 1)));
    assert.equal(await focusedOnScreen(), true);
    assert.ok((await drawn()) < 120);
    await saveScreenshot(d, 'tree-large-end-vi');

    // Scrolling by wheel draws the rows it reaches.
    await page(d, `const b = document.querySelector('.tree-body'); b.scrollTop = 28 * 5000; b.dispatchEvent(new Event('scroll'));`);
    await eventually(() => page(d, `return !!document.querySelector('.tree-row[data-path$="/${name(5000)}"]');`), 5000, 'the middle rows');

    await d.actions().sendKeys(Key.HOME).perform();
    await eventually(async () => (await focused()) === join(ws, 'many'), 5000, 'Home');
    assert.equal(await focusedOnScreen(), true);
    await d.actions().sendKeys(Key.ARROW_LEFT).perform();
    await eventually(async () => (await drawn()) === 3, 5000, 'the folder to collapse');
    assert.equal(await page(d, `return document.querySelector('.tree-row[aria-expanded]').getAttribute('aria-expanded');`), 'false');
    await d.actions().sendKeys(Key.ARROW_RIGHT).perform();
    await eventually(() => page(d, `return !!document.querySelector('.tree-row[aria-setsize="${ENTRIES}"]');`), 10000, 'the folder to expand again');
    await d.actions().sendKeys(Key.ARROW_RIGHT).perform();
    assert.equal(await focused(), join(ws, 'many', name(0)));
    await setLanguage(d, 'en');
    await saveScreenshot(d, 'tree-large-en');
    await setLanguage(d, 'vi');
  });

  step('an HTML preview runs its own script inside a frame that stays sandboxed without the bridge', async () => {
    await page(d, `const b = document.querySelector('.tree-body'); b.scrollTop = 1e9; b.dispatchEvent(new Event('scroll'));`);
    await (await eventually(async () => (await d.findElements(By.css(`.tree-row[data-path="${join(ws, 'bang-tinh.html')}"]`)))[0], 10000, 'the page row')).click();
    const frame = await eventually(async () => (await d.findElements(By.css('iframe.viewer-frame')))[0], 20000, 'the preview frame');
    const attrs = await page(d, `const f = document.querySelector('iframe.viewer-frame'); return { sandbox: f.getAttribute('sandbox'), closed: f.contentDocument === null };`);
    assert.ok(!/allow-same-origin/.test(attrs.sandbox), attrs.sandbox);
    assert.ok(/allow-scripts/.test(attrs.sandbox), attrs.sandbox);
    assert.equal(attrs.closed, true, 'the page cannot look inside the frame');
    await d.switchTo().frame(frame);
    try {
      await eventually(async () => (await (await d.findElement(By.id('probe'))).getText()) !== 'chưa chạy', 10000, 'the script to run');
      assert.equal(await (await d.findElement(By.id('probe'))).getText(), 'đã chạy, không có cầu nối');
      assert.equal(await (await d.findElement(By.id('origin'))).getText(), 'null');
      // Inline handlers run too.
      await (await d.findElement(By.id('count'))).click();
      assert.equal(await (await d.findElement(By.id('count'))).getText(), '1');
    } finally {
      await d.switchTo().defaultContent();
    }
    // The application's own page stays under its own script policy.
    const inline = await page(d, `
      const s = document.createElement('script');
      s.textContent = 'window.__kdInlineRan = true;';
      document.body.append(s);
      await new Promise((r) => setTimeout(r, 100));
      s.remove();
      return window.__kdInlineRan === true;`);
    assert.equal(inline, false);
    await saveScreenshot(d, 'viewer-html-script-vi');
  });

  step('task suggestions come from the agent CLI, and a picked one seeds the composer', async () => {
    const runs = cliRuns(app.home).length;
    await (await d.findElement(By.css('.tree-head-btn[data-key="fileTree.suggestTasks"]'))).click();
    await eventually(() => page(d, `return document.querySelectorAll('.ts-card').length > 0;`), 60000, 'the suggestion cards');
    const titles = await page(d, `return [...document.querySelectorAll('.ts-card-title')].map((t) => t.textContent);`);
    assert.equal(titles[0], 'Tóm tắt ghi chú');
    assert.equal(await page(d, `return document.querySelector('.ts-title').textContent;`), 'Gợi ý công việc');
    // They take the stage: the page opened before waits behind them, its actions hidden.
    assert.deepEqual(await page(d, `const shown = (s) => { const e = document.querySelector(s); return !!e && e.getClientRects().length > 0 && !e.closest('[hidden]'); };
      return [shown('iframe.viewer-frame'), shown('.tb-toggle'), document.querySelector('.file-label').textContent];`), [false, false, 'Gợi ý công việc']);
    const chat = cliRuns(app.home).slice(runs).find((r) => JSON.stringify(r).includes('--no-interactive'));
    assert.ok(chat, JSON.stringify(cliRuns(app.home).slice(runs)));
    await saveScreenshot(d, 'task-suggestions-vi');
    await setLanguage(d, 'en');
    // The panel follows the language; the agent's own suggestions stay as written.
    assert.deepEqual(await page(d, `return [document.querySelector('.ts-title').textContent, document.querySelector('.ts-card-start').textContent, document.querySelector('.ts-card-title').textContent];`),
      ['Suggested tasks', 'Start', 'Tóm tắt ghi chú']);
    await saveScreenshot(d, 'task-suggestions-en');
    await setLanguage(d, 'vi');
    await (await d.findElement(By.css('.ts-card'))).click();
    await eventually(
      () => page(d, `return document.querySelector('.agent-panel .composer-input').value;`).then((v) => v === 'Tóm tắt các ghi chú trong thư mục này thành một trang.'),
      20000,
      'the composer seeded with the prompt',
    );
    assert.equal(await page(d, `return !!document.querySelector('.ts-card');`), false, 'the suggestions close on a pick');
  });
});
