// A conversation in a local workspace tab, in the real window with the real
// native side and the ACP stand-in: streamed Markdown, plan, tool calls,
// permissions, a queued follow-up, Stop, crashes, the composer's pickers and
// attachments, and conversation tabs with the history.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { By, Key } from 'selenium-webdriver';
import { eventually, saveScreenshot, startApp, withScreenshotOnFailure } from '../lib/harness.mjs';
import { startStandins } from '../lib/standins.mjs';
import {
  activePane,
  count,
  openLocalWorkspace,
  page,
  promptTexts,
  received,
  reloadPage,
  sendPrompt,
  setLanguage,
  signIn,
  standinBin,
  texts,
  visible,
  waitIdle,
  writeScenario,
} from '../lib/conversation.mjs';

// A 2 by 2 PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAFklEQVR4nGP8z8DwnwEIGBmgDAYGAFW8AgFxtLkXAAAAAElFTkSuQmCC',
  'base64',
);

const SCENARIO = {
  uniqueSessions: true,
  loadAny: true,
  byPrompt: {
    'doanh thu': [{ script: 'showcase' }],
    'Ghi báo cáo': [{ script: 'permission' }],
    'chờ quyền': [{ script: 'permission-wait' }],
    'Di chuyển': [{ script: 'crash-after-tool' }],
    'tự khôi phục': [{ script: 'crash-once' }],
    // Streams, dies once, then answers in full: for the restart at the end.
    'khởi động lại': [
      { markdown: 'working 1/3 working 2/3 working 3/3', pieces: 3, delayMs: 30 },
      { crashOnce: 'restart' },
      { markdown: ' — đã khôi phục sau sự cố.', pieces: 2 },
    ],
    'nghìn bước': [{ script: 'thousand' }],
    // A slow answer in many pieces, for a message queued while it streams.
    'từ từ': [{ markdown: 'Phần một của câu trả lời. Phần hai nối tiếp. Phần ba và phần bốn. Phần cuối cùng.', pieces: 8, delayMs: 600 }],
    // A long answer, paragraph by paragraph, for a reload in the middle of it.
    'tải lại': [{ markdown: Array.from({ length: 40 }, (_, i) => `Đoạn ${i + 1}.`).join(' '), pieces: 40, delayMs: 500 }],
    // A link streams in, then the answer waits a while before it ends.
    'liên kết': [{ chunk: 'Kết quả ở [báo cáo](report.md) và ' }, { sleepMs: 6000 }, { chunk: 'xong.' }],
  },
  turns: [[{ chunk: 'Đã nhận.' }]],
};

// The interface's own Vietnamese texts (the parts between parameters) that
// English says otherwise: after a switch to English none may be left on screen.
const readTexts = (lang) => {
  const file = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'web', 'src', 'models', 'texts', `${lang}.ts`);
  return new Map([...readFileSync(file, 'utf8').matchAll(/^\s*"([^"]+)":\s*("(?:[^"\\]|\\.)*"),?$/gm)].map((m) => [m[1], JSON.parse(m[2])]));
};
const EN_TEXTS = readTexts('en');
const VI_ONLY = [...readTexts('vi')]
  .filter(([key, text]) => EN_TEXTS.get(key) !== text)
  .flatMap(([, text]) => text.split(/\{[^}]*\}/))
  .map((part) => part.trim())
  .filter((part) => part.length >= 5 && /[^\x00-\x7f]/.test(part) && ![...EN_TEXTS.values()].some((t) => t.includes(part)));
// What the conversation screen shows of the interface's own: the user's and
// the agent's words (bubbles, plan, tools, titles) are left out.
const INTERFACE_TEXT = `const root = document.querySelector('.workspace-view .agent-panel').cloneNode(true);
for (const x of root.querySelectorAll('.bubble.agent .bubble-body, .bubble.user .bubble-body, .plan-entry, .tool-card-name, .tool-card-body, .permission-target, .conv-label, .history-title, .composer-input, .chip-label')) x.remove();
const attrs = [...root.querySelectorAll('[title], [aria-label], [placeholder]')].flatMap((e) => ['title', 'aria-label', 'placeholder'].map((a) => e.getAttribute(a) ?? ''));
return [root.textContent, ...attrs].join(' | ');`;

const SHOWCASE_TOOLS = ['Read sales.csv', 'Write report.md', 'delete step 3', 'move step 4', 'search step 5', 'execute step 6', 'think step 7', 'fetch step 8', 'other step 9'];

// Everything the transcript shows, bubbles and the system's lines, as shown.
const SHOWN_ALL = `return [...document.querySelectorAll(args[0] + ' .transcript .bubble')].map((el) =>
  [...el.classList].filter((c) => ['user', 'agent', 'system', 'notice'].includes(c)).join() + ': ' +
  (el.querySelector('.bubble-body') ?? el).textContent.replace(/\\s+/g, ' ').trim());`;

// What the transcript shows, entry by entry: the bubbles' text (without the
// code bars and drawn diagrams) and each tool group's calls with their status.
const SHOWN = `return [...document.querySelector(args[0] + ' .transcript').children].flatMap((el) => {
  if (el.classList.contains('tool-group')) return [{ tools: [...el.querySelectorAll('.tool-card')].map((c) => [c.querySelector('.tool-card-name').textContent, c.dataset.status ?? '']) }];
  if (!el.matches('.bubble.agent, .bubble.user')) return [];
  const body = el.querySelector('.bubble-body').cloneNode(true);
  for (const x of body.querySelectorAll('.code-block-bar, .diagram')) x.remove();
  return [{ [el.classList.contains('agent') ? 'agent' : 'user']: body.textContent.replace(/\\s+/g, ' ').trim() }];
});`;

// A reopened page draws its older entries after its first frame: what reads
// the whole log waits until the log no longer says it is busy.
const drawnWhole = (d) => eventually(() => page(d, `return !document.querySelector(args[0] + ' .transcript[aria-busy="true"]');`, activePane), 20000, 'the page drawn whole');

describe('a conversation in a local workspace tab', () => {
  let peers;
  let app;
  let d;
  let work;
  // Kept over the restart of the last step.
  const home = mkdtempSync(join(tmpdir(), 'kd-e2e-conversation-home-'));

  before(async () => {
    peers = await startStandins();
    app = await startApp({
      env: { ...peers.env, PATH: `${standinBin}:${process.env.PATH}` },
      keepHome: home,
      prepare(h) {
        writeScenario(h, SCENARIO);
        work = join(h, 'work', 'sales-report');
        mkdirSync(work, { recursive: true });
        writeFileSync(join(work, 'sales.csv'), 'quarter,amount\nQ1,120\nQ2,135\n');
        writeFileSync(join(work, 'report.md'), '# Báo cáo quý\n');
        writeFileSync(join(h, 'chart.png'), PNG);
      },
    });
    d = app.driver;
    await d.manage().window().setRect({ width: 1200, height: 800 });
  });

  after(async () => {
    if (app) await app.stop();
    if (peers) await peers.stop();
    rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  });

  const step = (name, fn) => test(name, () => withScreenshotOnFailure(d, name, fn));
  // A row shown from the page's copy of the list may still move or go when the
  // agent's own list comes (the list is busy until then): it is pressed after.
  const pickFromHistory = async (id, timeout) => {
    const row = `.history-list:not([aria-busy]) .history-main[data-session-id="${id}"]`;
    await eventually(() => visible(d, row), timeout, 'the conversation in the history');
    await (await d.findElement(By.css(row))).click();
  };
  const shots = async (name) => {
    await new Promise((r) => setTimeout(r, 300));
    const shownVi = await page(d, INTERFACE_TEXT);
    await saveScreenshot(d, `${name}-vi`);
    // The same reading finds the interface's Vietnamese before the switch.
    assert.ok(VI_ONLY.some((part) => shownVi.includes(part)), shownVi);
    await setLanguage(d, 'en');
    await new Promise((r) => setTimeout(r, 300));
    await saveScreenshot(d, `${name}-en`);
    const shown = await page(d, INTERFACE_TEXT);
    const left = VI_ONLY.filter((part) => shown.includes(part));
    await setLanguage(d, 'vi');
    assert.deepEqual(left, [], `Vietnamese left on the English screen: ${shown}`);
  };

  step('signing in and opening a folder shows the agent panel in the workspace tab', async () => {
    await signIn(d);
    await openLocalWorkspace(d, work);
    // Made only now: the folder dialog would otherwise pick the subfolder.
    mkdirSync(join(work, 'docs'), { recursive: true });
    writeFileSync(join(work, 'docs', 'notes.md'), '# Notes\n');
    // Questions are asked in the transcript for this test.
    await page(d, `const b = document.querySelector('.agent-panel .auto-approve'); if (b.getAttribute('aria-pressed') === 'true') b.click();`);
    await shots('conversation-empty');
  });

  step('the answer streams in as Markdown with code, math and a diagram, after a plan and a group of tool calls', async () => {
    await sendPrompt(d, 'Tổng hợp doanh thu từ sales.csv');
    await waitIdle(d);
    await eventually(() => visible(d, `${activePane} .diagram svg`), 30000, 'the diagram');
    assert.deepEqual(await texts(d, `${activePane} .code-block-lang`), ['python', 'mermaid']);
    assert.ok((await count(d, `${activePane} .katex`)) >= 2);
    assert.deepEqual(await texts(d, '.agent-plan .plan-entry'), ['Đọc dữ liệu', 'Tính toán', 'Viết báo cáo']);
    assert.deepEqual(await texts(d, `${activePane} .tool-group-count`), ['9 lệnh công cụ']);
    assert.equal(await visible(d, `${activePane} .tool-card`), false);
    await (await d.findElement(By.css(`${activePane} .tool-group-head`))).click();
    // The agent's updates name only what changed: every card keeps its call's name.
    assert.deepEqual(await texts(d, `${activePane} .tool-card-name`), SHOWCASE_TOOLS);
    assert.deepEqual(await page(d, `return [...document.querySelectorAll(args[0] + ' .tool-card')].map((c) => c.dataset.status);`, activePane),
      SHOWCASE_TOOLS.map((name) => (name.startsWith('delete') ? 'failed' : 'completed')));
    assert.equal(await count(d, `${activePane} .tool-card[data-status=failed]`), 1);
    assert.equal(await visible(d, `${activePane} .tool-card`), true);
    assert.deepEqual(await texts(d, `${activePane} .bubble.notice`), ['Kiro credits used: 1.25 · Thời gian: 4s']);
    // "report.md" came as a bare name: shown as code, not a link.
    assert.ok((await texts(d, `${activePane} .bubble.agent code`)).includes('report.md'));
    await shots('conversation-answer');
  });

  step('a permission is answered from the transcript, and a prompt sent meanwhile is queued and sent after', async () => {
    await sendPrompt(d, 'Ghi báo cáo ra tệp');
    await eventually(() => visible(d, `${activePane} .permission-actions`), 30000, 'the permission question');
    assert.deepEqual(await texts(d, `${activePane} .permission-actions button`), ['Cho phép', 'Luôn cho phép', 'Từ chối', 'Không bao giờ']);
    await sendPrompt(d, 'tiếp theo: tóm tắt');
    await eventually(() => visible(d, '.agent-panel .chip--pending'), 10000, 'the queued chip');
    assert.deepEqual(await texts(d, '.agent-panel .chip--pending .chip-label'), ['Đã xếp hàng: tiếp theo: tóm tắt']);
    await shots('conversation-permission');
    await (await d.findElement(By.css(`${activePane} .permission-actions button[data-kind=allow_once]`))).click();
    await eventually(() => promptTexts(app.home).some((t) => t.includes('tiếp theo: tóm tắt')), 30000, 'the queued prompt to reach the agent');
    await waitIdle(d);
    const outcome = received(app.home, 'permission_outcome').at(-1);
    assert.deepEqual(outcome.params.outcome, { outcome: 'selected', optionId: 'allow-once' });
    assert.equal(await visible(d, '.agent-panel .chip--pending'), false);
  });

  step('Stop cancels a turn waiting on a permission: the question is withdrawn and the turn ends', async () => {
    await sendPrompt(d, 'Việc này chờ quyền');
    await eventually(() => visible(d, `${activePane} .permission-actions`), 30000, 'the permission question');
    await (await d.findElement(By.css('.agent-panel .composer-stop'))).click();
    await waitIdle(d, 'the cancelled turn to end');
    assert.equal(await count(d, `${activePane} .permission.is-withdrawn`), 1);
    assert.equal(await visible(d, `${activePane} .permission-actions`), false);
    assert.ok(received(app.home, 'session/cancel').length >= 1);
  });

  step('a crash after a tool call shows the crash and offers the resend without resending', async () => {
    const loads = received(app.home, 'session/load').length;
    await sendPrompt(d, 'Di chuyển các tệp nháp');
    await eventually(() => page(d, `return !!document.querySelector(args[0] + ' .bubble.system button');`, activePane), 30000, 'the resend offer');
    const lines = await texts(d, `${activePane} .bubble.system`);
    assert.ok(lines.some((l) => l.startsWith('Trợ lý đã dừng đột ngột')), lines.join('|'));
    assert.ok(lines.some((l) => l.includes('không được tự gửi lại')), lines.join('|'));
    // The log followed the turn to its end: the crash lines are in view.
    await eventually(() => page(d, `const el = document.querySelector(args[0] + ' .transcript');
      return el.scrollTop + el.clientHeight >= el.scrollHeight - 24;`, activePane), 5000, 'the log to follow to its end');
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(received(app.home, 'session/load').length, loads);
    assert.equal(promptTexts(app.home).filter((t) => t.includes('Di chuyển')).length, 1);
    await shots('conversation-crash');
  });

  step('a crash before any tool call is resent by itself once the agent is back', async () => {
    await (await d.findElement(By.css('.agent-panel .agent-new'))).click();
    await sendPrompt(d, 'Hãy tự khôi phục nếu lỗi');
    await eventually(async () => (await texts(d, `${activePane} .bubble.agent .bubble-body`)).some((t) => t.includes('Đã khôi phục')), 60000, 'the resent answer');
    const lines = await texts(d, `${activePane} .bubble.system`);
    assert.ok(lines.some((l) => l.includes('Đang tự động khôi phục')), lines.join('|'));
    assert.equal(promptTexts(app.home).filter((t) => t.includes('tự khôi phục')).length, 2);
    assert.ok(received(app.home, 'session/load').length >= 1);
    await waitIdle(d);
  });

  step('the resent conversation, reopened from the history, holds the question once and its answer', async () => {
    const id = await page(d, `return document.querySelector('.agent-panel .conv-tab.is-active').dataset.sessionId;`);
    await (await d.findElement(By.css('.agent-panel .conv-tab.is-active .conv-close'))).click();
    await (await d.findElement(By.css('.agent-panel .agent-history'))).click();
    await pickFromHistory(id, 10000);
    await eventually(() => visible(d, `${activePane}[data-session-id="${id}"] .bubble.user`), 20000, 'the reopened conversation');
    await drawnWhole(d);
    const shown = (await page(d, SHOWN, activePane)).filter((e) => !e.tools);
    assert.equal(shown.filter((e) => e.user?.includes('tự khôi phục')).length, 1, JSON.stringify(shown));
    assert.ok(shown.some((e) => e.agent?.includes('Đã khôi phục và hoàn tất yêu cầu.')), JSON.stringify(shown));
    await (await d.findElement(By.css('.agent-panel .agent-new'))).click();
  });

  step('the composer mentions files with "#", attaches a chosen image and takes a drop from the file tree', async () => {
    const input = await d.findElement(By.css('.agent-panel .composer-input'));
    await input.sendKeys('#sale');
    await eventually(async () => (await texts(d, '.mention-picker .picker-label')).includes('sales.csv'), 20000, 'the mention row');
    await input.sendKeys(Key.ENTER);
    assert.deepEqual(await texts(d, '.agent-panel .tray .chip-label'), ['sales.csv']);
    // The attach button's file input, given the file as the driver gives files
    // to inputs (WebKitWebDriver opens no native chooser for it).
    await page(d, `document.querySelector('.agent-panel .composer input[type=file]').hidden = false;`);
    await (await d.findElement(By.css('.agent-panel .composer input[type=file]'))).sendKeys(join(app.home, 'chart.png'));
    await page(d, `document.querySelector('.agent-panel .composer input[type=file]').hidden = true;`);
    await eventually(() => count(d, '.agent-panel .chip-thumb').then((n) => n === 1), 20000, 'the image chip');
    // What the file tree dispatches when files are dropped on the composer.
    await page(d, `document.querySelector('[data-mention-drop]').dispatchEvent(new CustomEvent('kelvra-tree-drop', { detail: { paths: [args[0]] } }));`, join(work, 'docs'));
    assert.deepEqual(await texts(d, '.agent-panel .tray .chip-label'), ['sales.csv', 'docs', 'chart.png']);
    await saveScreenshot(d, 'conversation-composer-vi');
    await sendPrompt(d, 'Xem giúp');
    await waitIdle(d);
    const last = received(app.home, 'session/prompt').at(-1).params.prompt;
    const text = last.filter((b) => b.type === 'text').map((b) => b.text).join('\n');
    assert.ok(text.includes('Xem giúp\n\nsales.csv docs'), text);
    assert.ok(last.some((b) => b.type === 'image' && b.mimeType === 'image/png'), JSON.stringify(last).slice(0, 300));
    const chips = await page(d, `const u = [...document.querySelectorAll(args[0] + ' .bubble.user')].pop(); return [...u.querySelectorAll('.chip-label')].map((c) => c.textContent); `, activePane);
    assert.deepEqual(chips, ['sales.csv', 'docs']);
    assert.equal(await count(d, `${activePane} .bubble.user .bubble-image`), 1);
  });

  step('conversations: tabs, rename, close, and reopening a long one from the history pages in from the cache', async () => {
    await (await d.findElement(By.css('.agent-panel .agent-new'))).click();
    await sendPrompt(d, 'Làm nghìn bước nhỏ');
    await waitIdle(d, 'the thousand tool calls', 120000);
    const tabs = await count(d, '.agent-panel .conv-tab');
    assert.ok(tabs >= 1 && tabs <= 5, String(tabs));
    // Rename the active tab inline.
    await page(d, `document.querySelector('.agent-panel .conv-tab.is-active').dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));`);
    await new Promise((r) => setTimeout(r, 500));
    await page(d, `const f = document.querySelector('.agent-panel .conv-rename'); f.value = 'Nghìn bước'; f.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));`);
    await eventually(async () => (await texts(d, '.agent-panel .conv-tab.is-active .conv-label')).includes('Nghìn bước'), 5000, 'the new title');
    const id = await page(d, `return document.querySelector('.agent-panel .conv-tab.is-active').dataset.sessionId;`);
    await (await d.findElement(By.css('.agent-panel .conv-tab.is-active .conv-close'))).click();
    assert.equal(await page(d, `return !!document.querySelector('.agent-panel .conv-tab[data-session-id="' + args[0] + '"]');`, id), false);
    assert.equal(await visible(d, `${activePane}[data-session-id="__fresh__"]`), true);
    // Back from the history: the newest page first.
    await (await d.findElement(By.css('.agent-panel .agent-history'))).click();
    await eventually(() => visible(d, '.history-modal .history-row'), 10000, 'the history');
    assert.ok((await texts(d, '.history-title')).includes('Nghìn bước'));
    // The agent's own list, once it came (until then the page's copy, marked busy).
    await eventually(() => visible(d, '.history-list:not([aria-busy]) .history-row'), 10000, 'the agent\'s list');
    await shots('conversation-history');
    // The groups are drawn open from the start. Collapsed, a thousand calls
    // fit the view, and a log too short to scroll pages in everything older by
    // itself, racing the steps below and leaving nothing to page in on a scroll.
    await page(d, `window.__e2eOpenGroups = new CSSStyleSheet();
      window.__e2eOpenGroups.replaceSync('.tool-group-list { display: flex !important; }');
      document.adoptedStyleSheets = [...document.adoptedStyleSheets, window.__e2eOpenGroups];`);
    await pickFromHistory(id, 10000);
    await eventually(() => count(d, `${activePane} .tool-card`).then((n) => n > 0), 20000, 'the cached tail');
    await drawnWhole(d);
    const tail = await count(d, `${activePane} .tool-card`);
    // Only the newest pages: a short log asks for older ones until it can scroll.
    assert.ok(tail < 1000, String(tail));
    assert.ok((await texts(d, `${activePane} .tool-card-name`)).includes('Bước 1000'));
    // Scrolling to the top pages older events in above, keeping the view still.
    await page(d, `
      const log = document.querySelector(args[0] + ' .transcript');
      for (const g of log.querySelectorAll('.tool-group')) g.classList.add('is-open');
      document.adoptedStyleSheets = document.adoptedStyleSheets.filter((s) => s !== window.__e2eOpenGroups);
      log.scrollTop = log.scrollHeight;
      await new Promise((r) => setTimeout(r, 300));`, activePane);
    const tail2 = await count(d, `${activePane} .tool-card`);
    const before = await page(d, `
      const log = document.querySelector(args[0] + ' .transcript');
      log.scrollTop = 0;
      const first = log.querySelector('.tool-card');
      return { top: first.getBoundingClientRect().top, name: first.textContent };`, activePane);
    await eventually(() => count(d, `${activePane} .tool-card`).then((n) => n > tail2), 20000, 'an older page');
    const after = await page(d, `
      const log = document.querySelector(args[0] + ' .transcript');
      const same = [...log.querySelectorAll('.tool-card')].find((c) => c.textContent === args[1]);
      return { top: same.getBoundingClientRect().top, scrollTop: log.scrollTop };`, activePane, before.name);
    assert.ok(Math.abs(after.top - before.top) < 4, JSON.stringify({ before, after }));
    assert.ok(after.scrollTop > 0);
    await saveScreenshot(d, 'conversation-reopened-vi');
    // Paged in to the very first event, every call is there once, in order.
    await eventually(async () => {
      await page(d, `document.querySelector(args[0] + ' .transcript').scrollTop = 0;`, activePane);
      return (await count(d, `${activePane} .tool-card`)) >= 1000;
    }, 60000, 'every page');
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(await texts(d, `${activePane} .tool-card-name`), Array.from({ length: 1000 }, (_, i) => `Bước ${i + 1}`));
  });

  step('a relative link clicked while the answer still streams opens the workspace file and leaves the page where it is', async () => {
    await (await d.findElement(By.css('.agent-panel .agent-new'))).click();
    await page(d, `window.__e2eSamePage = true;`);
    await sendPrompt(d, 'Gửi liên kết');
    const link = `${activePane} .bubble.agent[aria-busy="true"] a[href="report.md"]`;
    await eventually(() => visible(d, link), 30000, 'the link in the streaming answer');
    await (await d.findElement(By.css(link))).click();
    await eventually(() => page(d, `return !!document.querySelector('.tree-row.is-active[data-path$="/report.md"]');`), 10000, 'report.md open in the workbench');
    assert.equal(await page(d, `return window.__e2eSamePage === true && document.querySelector(args[0] + ' .bubble.agent[aria-busy="true"]') !== null;`, activePane), true);
    await waitIdle(d);
  });

  step('a finished conversation reopened from the history shows what was shown live', async () => {
    await (await d.findElement(By.css('.agent-panel .agent-new'))).click();
    await sendPrompt(d, 'Tóm tắt doanh thu quý này');
    await waitIdle(d);
    await eventually(() => visible(d, `${activePane} .diagram svg`), 30000, 'the diagram');
    const live = await page(d, SHOWN, activePane);
    assert.deepEqual(live.filter((e) => e.tools).map((e) => e.tools.map(([name]) => name)), [SHOWCASE_TOOLS]);
    const id = await page(d, `return document.querySelector('.agent-panel .conv-tab.is-active').dataset.sessionId;`);
    await (await d.findElement(By.css('.agent-panel .conv-tab.is-active .conv-close'))).click();
    await (await d.findElement(By.css('.agent-panel .agent-history'))).click();
    await pickFromHistory(id, 10000);
    await eventually(() => visible(d, `${activePane}[data-session-id="${id}"] .tool-group`), 20000, 'the reopened conversation');
    await drawnWhole(d);
    await eventually(() => visible(d, `${activePane} .diagram svg`), 30000, 'the diagram, drawn again');
    assert.deepEqual(await page(d, SHOWN, activePane), live);
    await saveScreenshot(d, 'conversation-reopened-same-vi');
  });

  step('a message sent while an answer streams waits for it and goes in below it', async () => {
    await (await d.findElement(By.css('.agent-panel .agent-new'))).click();
    await sendPrompt(d, 'Trả lời từ từ nhé');
    await eventually(async () => (await texts(d, `${activePane} .bubble.agent[aria-busy="true"] .bubble-body`)).some((t) => t.includes('Phần')), 30000, 'the answer streaming');
    // Put in whole, then sent with a real Enter: typed key by key on a loaded
    // machine, the message outlasted the answer it is meant to wait for.
    await page(d, `const input = document.querySelector('.agent-panel .composer-input');
      input.value = 'Còn gì nữa không';
      input.dispatchEvent(new Event('input', { bubbles: true }));`);
    await (await d.findElement(By.css('.agent-panel .composer-input'))).sendKeys(Key.ENTER);
    await eventually(() => visible(d, '.agent-panel .chip--pending'), 10000, 'the queued chip');
    // Queued: the answer streams on in its one bubble, with no question inside it.
    assert.deepEqual((await page(d, SHOWN, activePane)).map((e) => Object.keys(e)[0]), ['user', 'agent']);
    await eventually(async () => (await page(d, SHOWN, activePane)).length === 4 && (await visible(d, '.agent-panel .composer-send')), 60000, 'both answers');
    await waitIdle(d);
    assert.deepEqual(await page(d, SHOWN, activePane), [
      { user: 'Trả lời từ từ nhé' },
      { agent: 'Phần một của câu trả lời. Phần hai nối tiếp. Phần ba và phần bốn. Phần cuối cùng.' },
      { user: 'Còn gì nữa không' },
      { agent: 'Đã nhận.' },
    ]);
    assert.equal(await visible(d, '.agent-panel .chip--pending'), false);
  });

  step('after a reload during a turn the reopened conversation shows the answer so far, and Stop ends that turn', async () => {
    await (await d.findElement(By.css('.agent-panel .agent-new'))).click();
    await sendPrompt(d, 'Viết dài, tải lại giữa chừng');
    await eventually(async () => (await texts(d, `${activePane} .bubble.agent .bubble-body`)).some((t) => t.includes('Đoạn 4.')), 30000, 'the answer streaming');
    const id = await page(d, `return document.querySelector('.agent-panel .conv-tab.is-active').dataset.sessionId;`);
    await reloadPage(d, '.app-shell .tab-strip', 30000);
    await page(d, `document.querySelector('.tab-strip [data-tab-id^="ws:local::"]').click();`);
    await eventually(() => visible(d, `.agent-panel .conv-tab[data-session-id="${id}"]`), 20000, 'the conversation tab');
    await page(d, `document.querySelector('.agent-panel .conv-tab[data-session-id="' + args[0] + '"]').click();`, id);
    await eventually(async () => (await texts(d, `${activePane}[data-session-id="${id}"] .bubble.agent .bubble-body`)).some((t) => t.startsWith('Đoạn 1. Đoạn 2.')), 20000, 'the answer so far');
    // The turn is this view's: Stop shows and ends it.
    assert.equal(await visible(d, '.agent-panel .composer-stop'), true);
    const cancels = received(app.home, 'session/cancel').length;
    await (await d.findElement(By.css('.agent-panel .composer-stop'))).click();
    await waitIdle(d, 'the stopped turn to end');
    assert.equal(received(app.home, 'session/cancel').length, cancels + 1);
    assert.ok((await texts(d, `${activePane} .bubble.system`)).includes('Đã dừng lượt này theo yêu cầu của bạn.'));
    assert.equal(await count(d, `${activePane} .bubble[aria-busy="true"]`), 0);
    const answer = (await texts(d, `${activePane} .bubble.agent .bubble-body`)).at(-1);
    assert.ok(answer.startsWith('Đoạn 1. Đoạn 2.') && !answer.includes('Đoạn 40.'), answer);
  });

  // Last: the program restarts. One conversation crashed and recovered before
  // it; another was streaming when the program ended.
  step('after a restart a recovered conversation reopens as it was shown, and one the exit cut short says so', async () => {
    await (await d.findElement(By.css('.agent-panel .agent-new'))).click();
    await sendPrompt(d, 'Trả lời rồi khởi động lại');
    await eventually(async () => (await texts(d, `${activePane} .bubble.agent .bubble-body`)).some((t) => t.includes('đã khôi phục')), 60000, 'the recovered answer');
    await waitIdle(d);
    const recovered = await page(d, `return document.querySelector('.agent-panel .conv-tab.is-active').dataset.sessionId;`);
    const before = await page(d, SHOWN_ALL, activePane);
    // The partial answer, the crash line, the recovered answer and its turn's summary.
    assert.deepEqual(before.map((l) => l.split(':')[0]), ['user', 'agent', 'system', 'agent', 'notice'], before.join('\n'));
    assert.match(before[4], /^notice: Thời gian: \d+s$/);
    await (await d.findElement(By.css('.agent-panel .agent-new'))).click();
    await sendPrompt(d, 'Viết dài rồi tải lại');
    await eventually(async () => (await texts(d, `${activePane} .bubble.agent .bubble-body`)).some((t) => t.includes('Đoạn 3.')), 30000, 'the answer streaming');
    const cut = await page(d, `return document.querySelector('.agent-panel .conv-tab.is-active').dataset.sessionId;`);
    // The agent lists both conversations for the folder, as the Kiro CLI does
    // from its own store (the page's copy of the list may not outlive the program).
    const stateFile = join(app.home, '.local/share/kiro-cli/state.json');
    let state = {};
    try {
      state = JSON.parse(readFileSync(stateFile, 'utf8'));
    } catch {
      state = {};
    }
    state.sessions = [...(state.sessions ?? []), { id: recovered, cwd: work, title: 'Trả lời rồi khởi động lại' }, { id: cut, cwd: work, title: 'Viết dài rồi tải lại' }];
    writeFileSync(stateFile, JSON.stringify(state));
    await new Promise((r) => setTimeout(r, 2000));
    await app.stop();
    app = await startApp({ env: { ...peers.env, PATH: `${standinBin}:${process.env.PATH}` }, keepHome: home });
    d = app.driver;
    try {
      await afterRestart(recovered, before, cut);
    } catch (err) {
      await saveScreenshot(d, 'failed-after-the-restart').catch(() => undefined);
      throw err;
    }
  });

  async function afterRestart(recovered, before, cut) {
    await d.manage().window().setRect({ width: 1200, height: 800 });
    await eventually(() => visible(d, '.app-shell .tab-strip'), 120000, 'the shell after the restart');
    await page(d, `document.querySelector('.tab-strip [data-tab-id^="ws:local::"]').click();`);
    await eventually(() => visible(d, '.agent-panel .composer-input'), 60000, 'the agent panel after the restart');
    const reopen = async (id) => {
      await (await d.findElement(By.css('.agent-panel .agent-history'))).click();
      await pickFromHistory(id, 20000);
      await eventually(() => visible(d, `${activePane}[data-session-id="${id}"] .bubble.user`), 20000, 'the reopened conversation');
      await drawnWhole(d);
    };
    await reopen(recovered);
    assert.deepEqual(await page(d, SHOWN_ALL, activePane), before);
    await d.manage().window().setRect({ width: 900, height: 600 });
    await shots('conversation-restarted-recovered');
    await reopen(cut);
    const shown = await page(d, SHOWN_ALL, activePane);
    assert.equal(shown[0], 'user: Viết dài rồi tải lại');
    assert.ok(shown[1].startsWith('agent: Đoạn 1. Đoạn 2. Đoạn 3.'), shown.join('\n'));
    assert.equal(shown[2], 'system: Chương trình đã đóng trước khi lượt này kết thúc; phần trả lời đến lúc đó ở phía trên.');
    assert.equal(shown.length, 3, shown.join('\n'));
    // Nothing runs: the composer takes the next message.
    assert.equal(await visible(d, '.agent-panel .composer-send'), true);
    await shots('conversation-restarted-cut-short');
  }
});
