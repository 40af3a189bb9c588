// The workbench in the real window on real files: the tree and its file
// operations, drops from outside, the editor's save/revert/disk rules, every
// viewer kind, the layout, and the same tree and editor flow over SSH.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync, cpSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { By, Key, Origin } from 'selenium-webdriver';
import { clickSettled, eventually, inPage, saveScreenshot, startApp, withScreenshotOnFailure } from '../lib/harness.mjs';
import { repoRoot, startSshd } from '../lib/fixtures.mjs';
import { fixtureWorkspace, inFrame, openWorkbench, row, signIn, treeNames } from '../lib/workspace.mjs';
import { DEMO, startStandins } from '../lib/standins.mjs';

const run = promisify(execFile);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function pageText(d, selector) {
  return (await inPage(d, `return document.querySelector(args[0])?.textContent ?? null;`, selector)).v;
}

async function promptAnswer(d, text) {
  const input = await eventually(async () => (await d.findElements(By.css('.modal-input')))[0], 10000, 'the prompt');
  await input.clear();
  await input.sendKeys(text, Key.ENTER);
  await eventually(async () => (await d.findElements(By.css('.modal-input'))).length === 0, 10000, 'the prompt to close');
}

// The shortcut as a user presses it (modifiers sent inside sendKeys stay down in this driver).
async function ctrl(d, key) {
  await d.actions().keyDown(Key.CONTROL).sendKeys(key).keyUp(Key.CONTROL).perform();
}

async function contextAction(d, path, label) {
  // This driver's right click reaches the page as a plain click: the menu is
  // asked for with the event a right click gives, again if a re-render of the
  // tree closed it first.
  const item = await eventually(async () => {
    const r = await inPage(d, `
      const row = document.querySelector(\`.tree-row[data-path="\${args[0]}"]\`);
      if (!row) return false;
      const found = () => [...document.querySelectorAll('.context-menu:not([hidden]) .menu-item')].find((b) => b.textContent === args[1]);
      if (!found()) {
        const r = row.getBoundingClientRect();
        row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2, clientX: r.left + 20, clientY: r.top + 10 }));
        await new Promise((res) => setTimeout(res, 150));
      }
      return !!found();`, path, label);
    if (!r.v) return null;
    for (const el of await d.findElements(By.css('.context-menu:not([hidden]) .menu-item'))) if ((await el.getText()) === label) return el;
    return null;
  }, 10000, `menu item ${label}`);
  await item.click();
}

async function modalMessage(d) {
  return eventually(() => pageText(d, '.modal-message'), 10000, 'a dialog');
}

async function closeModal(d) {
  await (await d.findElement(By.css('.modal-actions .btn--primary, .modal-actions .btn--danger'))).click();
  await eventually(async () => (await d.findElements(By.css('.modal-overlay'))).length === 0, 10000, 'the dialog to close');
}

async function editorText(d) {
  const r = await inPage(d, `return [...document.querySelectorAll('.editor-host .view-line')].sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top)).map((l) => l.textContent.replace(/\\u00a0/g, ' ')).join('\\n');`);
  return r.v ?? '';
}

async function focusEditor(d) {
  await clickSettled(d, '.editor-host .view-lines', 'the editor');
}

async function modalButton(d, label) {
  return eventually(async () => {
    for (const el of await d.findElements(By.css('.modal-actions button'))) if ((await el.getText()) === label) return el;
    return null;
  }, 10000, `the button ${label}`);
}

// The agent rewrote the open file with bytes that are not text; the user,
// who had typed, saves: asked first, the disk version said to be unreadable,
// and "keep mine" writes the editor's text. At the smallest window.
async function saveOverUnreadable(d, file, typed, texts, shot) {
  const rect = await d.manage().window().getRect();
  await d.manage().window().setRect({ width: 900, height: 600 });
  await focusEditor(d);
  await ctrl(d, Key.END);
  await typeInEditor(d, typed);
  writeFileSync(file, Buffer.from([0x41, 0x47, 0xe9, 0x0a]));
  await ctrl(d, 's');
  assert.equal(await eventually(() => pageText(d, '.modal-title'), 20000, 'the conflict dialog'), texts.title);
  assert.ok((await pageText(d, '.conflict-disk-problem')).startsWith(texts.problem), await pageText(d, '.conflict-disk-problem'));
  assert.equal(await (await modalButton(d, texts.theirs)).isEnabled(), false);
  await saveScreenshot(d, shot);
  await (await modalButton(d, texts.mine)).click();
  await eventually(() => readFileSync(file, 'utf8').includes(typed), 20000, 'the save');
  await eventually(async () => !(await pageText(d, '.file-label')).startsWith('●'), 20000, 'clean label');
  await d.manage().window().setRect(rect);
}

async function newFileNamed(d, name) {
  await (await d.findElement(By.css('[data-key="fileTree.newFile"]'))).click();
  await promptAnswer(d, name);
  const msg = await modalMessage(d);
  await closeModal(d);
  return msg;
}

async function shown(d, css) {
  return eventually(async () => {
    for (const el of await d.findElements(By.css(css))) if (await el.isDisplayed()) return el;
    return null;
  }, 10000, css);
}

async function typeInEditor(d, text) {
  const area = await d.findElement(By.css('.editor-host textarea'));
  await area.sendKeys(text);
}

async function dragRow(d, fromPath, toPath) {
  // By page coordinates, so that a re-render between finding and using the
  // rows does not matter.
  const at = async (path) => (await inPage(d, `const r = document.querySelector(\`.tree-row[data-path="\${args[0]}"]\`).getBoundingClientRect(); return { x: Math.round(r.left + 40), y: Math.round(r.top + r.height / 2) };`, path)).v;
  const from = await at(fromPath);
  const to = await at(toPath);
  await d.actions()
    .move({ origin: Origin.VIEWPORT, x: from.x, y: from.y }).press()
    .move({ origin: Origin.VIEWPORT, x: from.x + 10, y: from.y + 8 })
    .move({ origin: Origin.VIEWPORT, x: to.x, y: to.y + 2 })
    .move({ origin: Origin.VIEWPORT, x: to.x, y: to.y })
    .release().perform();
}

async function expand(d, path) {
  // Through the page, so that a poll re-rendering the rows in between does not matter.
  await eventually(() => inPage(d, `
    const row = document.querySelector(\`.tree-row[data-path="\${args[0]}"]\`);
    if (!row) return false;
    if (row.getAttribute('aria-expanded') === 'false') row.click();
    return true;`, path).then((r) => r.v), 10000, path);
  await eventually(
    () => inPage(d, 'return document.querySelector(`.tree-row[data-path="${args[0]}"][aria-expanded="true"]`) !== null;', path).then((r) => r.v),
    10000,
    `${path} expanded`,
  );
}

describe('workbench', () => {
  let app;
  let d;
  let ws;
  let sshd;
  let peers;
  const x11 = () => process.env.KD_E2E_X11;

  before(async () => {
    sshd = startSshd(mkdtempSync(join(tmpdir(), 'kd-e2e-sshd-')));
    ws = fixtureWorkspace();
    writeFileSync(join(ws, '.hidden.txt'), 'secret');
    mkdirSync(join(ws, 'node_modules'));
    writeFileSync(join(ws, 'Zeta.md'), '# Zeta\n');
    writeFileSync(join(ws, 'alpha.md'), '# alpha\n');
    peers = await startStandins();
    app = await startApp({ env: { ...peers.env, PATH: sshd.path } });
    d = app.driver;
    await signIn(d, DEMO);
    await openWorkbench(d, ws);
  });

  after(async () => {
    if (app) await app.stop();
    sshd?.stop();
    if (peers) await peers.stop();
    if (ws) rmSync(ws, { recursive: true, force: true });
  });

  const step = (name, fn) => test(name, { timeout: 240000 }, () => withScreenshotOnFailure(d, name, fn));

  step('the tree lists folders first, names without case, and hides dot-entries and build folders', async () => {
    assert.deepEqual(await treeNames(d), ['docs', 'media', 'alpha.md', 'logo.svg', 'page.html', 'photo.png', 'report.pdf', 'todo.txt', 'Zeta.md']);
    await (await d.findElement(By.css('[data-key="fileTree.showHidden"]'))).click();
    await eventually(async () => (await treeNames(d)).includes('.hidden.txt'), 10000, 'hidden files');
    assert.ok(!(await treeNames(d)).includes('node_modules'));
    await (await d.findElement(By.css('[data-key="fileTree.showHidden"]'))).click();
    await eventually(async () => !(await treeNames(d)).includes('.hidden.txt'), 10000, 'hidden files gone');
    await saveScreenshot(d, 'workbench-tree-vi');
  });

  step('create, rename, duplicate twice and delete with confirmation', async () => {
    await (await d.findElement(By.css('[data-key="fileTree.newFile"]'))).click();
    await promptAnswer(d, 'notes.md');
    await eventually(() => existsSync(join(ws, 'notes.md')), 10000, 'the new file');
    await eventually(async () => (await treeNames(d)).includes('notes.md'), 10000, 'the new row');

    await contextAction(d, join(ws, 'notes.md'), 'Đổi tên');
    await promptAnswer(d, 'plan.md');
    await eventually(() => existsSync(join(ws, 'plan.md')) && !existsSync(join(ws, 'notes.md')), 10000, 'the rename');

    // A name that would leave the folder is refused with its text.
    await contextAction(d, join(ws, 'plan.md'), 'Đổi tên');
    await promptAnswer(d, '../escape.md');
    assert.equal(await modalMessage(d), 'Không thể đổi tên: Tên không được chứa dấu / hoặc \\.');
    await closeModal(d);

    for (let i = 0; i < 2; i++) {
      await contextAction(d, join(ws, 'plan.md'), 'Nhân đôi');
      await eventually(async () => (await treeNames(d)).filter((n) => n.startsWith('plan')).length === i + 2, 10000, 'the copy');
    }
    assert.ok(existsSync(join(ws, 'plan copy.md')) && existsSync(join(ws, 'plan copy 2.md')));

    await contextAction(d, join(ws, 'plan copy 2.md'), 'Xoá');
    assert.equal(await modalMessage(d), 'Xoá plan copy 2.md?');
    await saveScreenshot(d, 'workbench-delete-confirm-vi');
    await closeModal(d);
    await eventually(() => !existsSync(join(ws, 'plan copy 2.md')), 10000, 'the delete');
  });

  step('dragging moves entries; a folder never moves into itself', async () => {
    await dragRow(d, join(ws, 'plan copy.md'), join(ws, 'docs'));
    await eventually(() => existsSync(join(ws, 'docs', 'plan copy.md')), 10000, 'the move');
    await expand(d, join(ws, 'docs'));
    await dragRow(d, join(ws, 'docs'), join(ws, 'docs', 'images'));
    assert.match(await modalMessage(d), /docs: Không thể di chuyển một thư mục vào chính nó hoặc thư mục con của nó\./);
    await closeModal(d);
    assert.ok(existsSync(join(ws, 'docs', 'images', 'chart.png')));
  });

  step('three files dropped from outside: two copied, the failure listed', async () => {
    const src = mkdtempSync(join(tmpdir(), 'kd-e2e-drop-'));
    writeFileSync(join(src, 'a.txt'), 'A');
    writeFileSync(join(src, 'b.txt'), 'B');
    const missing = join(src, 'gone.txt'); // vanishes before the copy
    const body = await d.findElement(By.css('.tree-body'));
    const rect = await body.getRect();
    await run(x11(), ['drop', join(src, 'a.txt'), missing, join(src, 'b.txt'), String(Math.round(rect.x + 60)), String(Math.round(rect.y + rect.height - 40))], { timeout: 30000 });
    const msg = await modalMessage(d);
    assert.match(msg, /^Không thể nhập một số tệp:\ngone\.txt: /);
    assert.equal(msg.split('\n').length, 2);
    await closeModal(d);
    assert.equal(readFileSync(join(ws, 'a.txt'), 'utf8'), 'A');
    assert.equal(readFileSync(join(ws, 'b.txt'), 'utf8'), 'B');
    await eventually(async () => (await treeNames(d)).includes('b.txt'), 10000, 'the imported rows');
  });

  step('the tree follows the agent’s changes on disk, keeping expansion and selection', async () => {
    await expand(d, join(ws, 'docs'));
    await (await row(d, join(ws, 'todo.txt'))).click();
    await eventually(() => inPage(d, `return document.querySelector('.tree-row.is-active')?.dataset.path;`).then((r) => r.v), 20000, 'the open file');
    writeFileSync(join(ws, 'docs', 'from-agent.md'), '# new');
    rmSync(join(ws, 'Zeta.md'));
    await eventually(async () => {
      const names = await treeNames(d);
      return names.includes('from-agent.md') && !names.includes('Zeta.md');
    }, 10000, 'the poll');
    assert.ok((await treeNames(d)).includes('images'), 'docs still expanded');
    const active = await inPage(d, `return document.querySelector('.tree-row.is-active')?.dataset.path;`);
    assert.equal(active.v, join(ws, 'todo.txt'));
  });

  step('editor: edit, Ctrl+S, revert; a dirty file is not overwritten from disk', async () => {
    const file = join(ws, 'todo.txt');
    await focusEditor(d);
    await ctrl(d, Key.END);
    await typeInEditor(d, '- Viết thư\n');
    assert.equal(await pageText(d, '.file-label'), '● todo.txt');
    await ctrl(d, 's');
    await eventually(() => readFileSync(file, 'utf8').includes('- Viết thư'), 10000, 'the save');
    await eventually(async () => (await pageText(d, '.file-label')) === 'todo.txt', 10000, 'clean label');

    await typeInEditor(d, 'nháp');
    writeFileSync(file, 'AGENT WROTE THIS\n');
    await inPage(d, `window.dispatchEvent(new Event('focus')); return true;`);
    await sleep(800);
    assert.ok((await editorText(d)).includes('nháp'), 'unsaved edits stay');
    await (await d.findElement(By.css('.tb-discard'))).click();
    await closeModal(d);
    await inPage(d, `window.dispatchEvent(new Event('focus')); return true;`);
    await eventually(async () => (await editorText(d)).includes('AGENT WROTE THIS'), 10000, 'the disk text after revert');
  });

  step('a failed save keeps the file dirty with its message', async () => {
    const file = join(ws, 'alpha.md');
    await (await row(d, file)).click();
    await (await shown(d, '.tb-toggle')).click();
    await (await shown(d, '.tb-edit')).click();
    await focusEditor(d);
    await typeInEditor(d, 'x');
    rmSync(file);
    mkdirSync(file); // the file became a folder: writing it fails
    await ctrl(d, 's');
    const label = await eventually(async () => {
      const t = await pageText(d, '.wb-error');
      return t?.startsWith('Không thể lưu') ? t : null;
    }, 10000, 'the save error');
    assert.ok(label.startsWith('Không thể lưu alpha.md: '), label);
    assert.equal(await pageText(d, '.file-label'), '● alpha.md');
    assert.equal(await (await d.findElement(By.css('.tb-save'))).isDisplayed(), true);
    await saveScreenshot(d, 'workbench-save-failed');
    rmSync(file, { recursive: true });
    writeFileSync(file, '# alpha\n');
    await (await d.findElement(By.css('.tb-discard'))).click();
    await closeModal(d);
  });

  step('an unedited open file follows the agent’s writes while the window keeps its focus', async () => {
    const file = join(ws, 'todo.txt');
    await (await row(d, file)).click();
    await eventually(async () => (await pageText(d, '.file-label')) === 'todo.txt', 10000, 'todo.txt open');
    writeFileSync(file, 'Trợ lý vừa viết lại tệp này\n');
    // No focus event and no turn's end: the tree's poll brings it.
    await eventually(async () => (await editorText(d)).includes('Trợ lý vừa viết lại tệp này'), 10000, 'the reload');
    assert.equal(await pageText(d, '.file-label'), 'todo.txt');
  });

  step('a save over bytes the agent wrote that are not text asks first and says so', async () => {
    await saveOverUnreadable(d, join(ws, 'todo.txt'), 'ghi chú của tôi', {
      title: 'Tệp đã thay đổi trên đĩa',
      problem: 'Không mở được bản trên đĩa dưới dạng văn bản: Tệp này không phải văn bản UTF-8',
      theirs: 'Dùng bản trên đĩa',
      mine: 'Giữ bản của tôi',
    }, 'workbench-conflict-unreadable-vi');
  });

  step('a save after its folder was renamed makes no folder and keeps the edits', async () => {
    mkdirSync(join(ws, 'drafts'));
    writeFileSync(join(ws, 'drafts', 'plan.txt'), 'kế hoạch\n');
    await eventually(async () => (await treeNames(d)).includes('drafts'), 10000, 'the folder');
    await expand(d, join(ws, 'drafts'));
    await (await eventually(async () => (await d.findElements(By.css(`.tree-row[data-path="${join(ws, 'drafts', 'plan.txt')}"]`)))[0], 10000, 'plan.txt')).click();
    await eventually(async () => (await pageText(d, '.file-label')) === 'plan.txt', 10000, 'plan.txt open');
    await focusEditor(d);
    await ctrl(d, Key.END);
    await typeInEditor(d, 'thêm một dòng');
    renameSync(join(ws, 'drafts'), join(ws, 'drafts-old'));
    await ctrl(d, 's');
    const label = await eventually(async () => {
      // The line may still show an earlier step's error for a while: this save's names its file.
      const t = await pageText(d, '.wb-error');
      return t?.startsWith('Không thể lưu plan.txt') ? t : null;
    }, 10000, 'the save error');
    assert.equal(label, `Không thể lưu plan.txt: Thư mục chứa tệp không còn nữa (có thể đã bị đổi tên, di chuyển hoặc xoá), nên tệp không được lưu. Nội dung bạn sửa vẫn còn trong trình soạn thảo.`);
    await saveScreenshot(d, 'workbench-save-folder-gone-vi');
    assert.ok(!existsSync(join(ws, 'drafts')), 'the old folder was made again');
    assert.equal(readFileSync(join(ws, 'drafts-old', 'plan.txt'), 'utf8'), 'kế hoạch\n');
    assert.ok((await editorText(d)).includes('thêm một dòng'), 'the edits stay');
    await (await d.findElement(By.css('.tb-discard'))).click();
    await closeModal(d);
  });

  step('a name past the limit is refused in words', async () => {
    assert.equal(await newFileNamed(d, 'n'.repeat(256)), 'Không thể tạo: Tên quá dài.');
  });

  step('pasting images into a Markdown file stores images/image.png, then image-1.png', async () => {
    const md = join(ws, 'docs', 'notes.md');
    await expand(d, join(ws, 'docs'));
    await (await row(d, md)).click();
    const toggle = await shown(d, '.tb-toggle');
    if ((await toggle.getAttribute('data-key')) === 'viewer.raw') await toggle.click();
    await focusEditor(d);
    for (let i = 0; i < 2; i++) {
      const r = await inPage(d, `
        const bytes = Uint8Array.from(atob('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg=='), (c) => c.charCodeAt(0));
        const dt = new DataTransfer();
        dt.items.add(new File([bytes], 'shot.png', { type: 'image/png' }));
        const ev = new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true });
        document.querySelector('.editor-host textarea').dispatchEvent(ev);
        return true;`);
      assert.equal(r.ok, true, String(r.v));
      const want = i === 0 ? 'image.png' : 'image-1.png';
      await eventually(() => existsSync(join(ws, 'docs', 'images', want)), 10000, want);
    }
    // Word wrap may break a long line on screen: compare without the breaks.
    const flat = async () => (await editorText(d)).replace(/\s+/g, '');
    await eventually(async () => (await flat()).includes('![image-1](images/image-1.png)'), 10000, 'the inserted links');
    assert.ok((await flat()).includes('![image](images/image.png)'));
    await saveScreenshot(d, 'workbench-md-raw-vi');
    await (await d.findElement(By.css('.tb-discard'))).click();
    await closeModal(d);
  });

  step('every viewer kind shows its fixture', async () => {
    for (const folder of ['docs', 'media']) await expand(d, join(ws, folder));
    const show = async (rel, ready, shot) => {
      await (await row(d, join(ws, rel))).click();
      const toggle = (await d.findElements(By.css('.tb-toggle[data-key="viewer.preview"]')))[0];
      if (toggle && (await toggle.isDisplayed())) await toggle.click();
      await eventually(() => inPage(d, `return !!document.querySelector(args[0]);`, ready).then((r) => r.v), 20000, `${rel} shown`);
      await sleep(300);
      await saveScreenshot(d, shot);
    };
    await show('docs/notes.md', '.preview-host iframe.viewer-doc', 'viewer-markdown-vi');
    // The file is a document of its own frame: math, the diagram and the one image inside the workspace.
    const inside = await inFrame(d, '.preview-host iframe.viewer-doc', `
      return { math: !!document.querySelector('.md-body .katex'), diagram: !!document.querySelector('.md-mermaid svg'),
        images: [...document.querySelectorAll('.md-body img')].map((i) => i.getAttribute('src').slice(0, 22)) };`);
    assert.deepEqual(inside, { math: true, diagram: true, images: ['data:image/png;base64,'] });
    await saveScreenshot(d, 'viewer-markdown-vi');
    await show('report.pdf', '.pdf-page', 'viewer-pdf');
    await show('logo.svg', '.svg-box iframe', 'viewer-svg');
    assert.deepEqual(await inFrame(d, '.svg-box iframe', `return [!!document.querySelector('svg rect'), document.querySelector('svg script')];`), [true, null]);
    await show('media/tone.wav', '.viewer-audio', 'viewer-audio');
    await show('media/clip.webm', '.viewer-video', 'viewer-video');
    await show('photo.png', '.viewer-image', 'viewer-image');
    // Zoom: 1.25 per step, held within 10 % and 800 %.
    const zoomIn = await d.findElement(By.css('.zoom-bar .zoom-btn:nth-of-type(2)'));
    await zoomIn.click();
    assert.equal(await pageText(d, '.zoom-label'), '125%');
    for (let i = 0; i < 12; i++) await zoomIn.click();
    assert.equal(await pageText(d, '.zoom-label'), '800%');
    const zoomOut = await d.findElement(By.css('.zoom-bar .zoom-btn:nth-of-type(1)'));
    for (let i = 0; i < 25; i++) await zoomOut.click();
    assert.equal(await pageText(d, '.zoom-label'), '10%');
    await (await d.findElement(By.css('.zoom-bar .zoom-btn:nth-of-type(3)'))).click();
    assert.equal(await pageText(d, '.zoom-label'), '100%');

    await show('page.html', 'iframe.viewer-frame', 'viewer-html');
    const frame = await inPage(d, `const f = document.querySelector('iframe.viewer-frame'); return { sandbox: f.getAttribute('sandbox'), doc: f.contentDocument === null };`);
    assert.equal(frame.v.sandbox, 'allow-scripts allow-popups allow-forms allow-modals');
    assert.equal(frame.v.doc, true, 'the page cannot look inside the frame, nor the frame out');
    await d.switchTo().frame(await d.findElement(By.css('iframe.viewer-frame')));
    const probe = await (await d.findElement(By.id('probe'))).getText();
    await d.switchTo().defaultContent();
    assert.notEqual(probe, 'BRIDGE REACHED');
  });

  step('a very large file opens read-only at its first lines and scrolls to its last', async () => {
    // 20 MB of numbered lines: past the size at which the light view takes over from the editor.
    const file = join(ws, 'huge.log');
    const count = 250000;
    const lines = Array.from({ length: count }, (_, i) => `${String(i + 1).padStart(6, '0')} dòng nhật ký ${'x'.repeat(60)}`);
    writeFileSync(file, lines.join('\n') + '\n');
    await eventually(async () => (await treeNames(d)).includes('huge.log'), 10000, 'the large file row');
    await (await row(d, file)).click();
    const visible = `const v = document.querySelector('.editor-host .large-text-view'); if (!v || v.offsetParent === null) return null;
      const r = v.getBoundingClientRect();
      // On screen and not covered: what a person sees at the row's middle is the row.
      return [...v.querySelectorAll('.ltv-line')].filter((l) => { const b = l.getBoundingClientRect(); return b.top >= r.top && b.bottom <= r.bottom && l.contains(document.elementFromPoint(r.left + 30, (b.top + b.bottom) / 2)); }).map((l) => l.textContent);`;
    const first = await eventually(async () => {
      const r = await inPage(d, visible);
      return r.v?.length ? r.v : null;
    }, 30000, 'the first lines');
    assert.equal(first[0], lines[0]);
    assert.equal(first[1], lines[1]);
    assert.equal(await pageText(d, '.file-label'), 'huge.log');
    // Typing changes nothing: there is no editing in this view.
    await inPage(d, `document.querySelector('.large-text-view').focus(); return true;`);
    await d.actions().sendKeys('abc').perform();
    assert.equal(await pageText(d, '.file-label'), 'huge.log');
    // Scrolling to the end, as often as the view has more to show, reaches the last line.
    let state = null;
    const last = await eventually(async () => {
      await inPage(d, `const v = document.querySelector('.large-text-view'); v.scrollTop = v.scrollHeight; return true;`);
      await sleep(100);
      state = await inPage(d, `const v = document.querySelector('.large-text-view'); const l = v.querySelector('.ltv-lines'); return JSON.stringify({ top: v.scrollTop, height: v.scrollHeight, client: v.clientHeight, rows: l.children.length, t: l.style.transform, first: l.firstChild?.textContent, lastRow: l.lastChild?.textContent, rect: l.getBoundingClientRect().top, view: v.getBoundingClientRect().top, done: v.dataset.indexed });`);
      const r = await inPage(d, visible);
      return r.v?.includes(lines[count - 1]) ? r.v : null;
    }, 30000, 'the last line').catch((e) => { throw new Error(`${e.message}: ${state?.v}`); });
    assert.equal(last.at(-1), lines[count - 1]);
    await saveScreenshot(d, 'workbench-large-file-end');
    // Another file brings the editor back.
    await (await row(d, join(ws, 'todo.txt'))).click();
    await eventually(async () => (await inPage(d, `return !document.querySelector('.large-text-view');`)).v, 10000, 'the editor back');
    rmSync(file);
  });

  step('columns keep their minimums, leave 200 px to the main area and survive a reload', async () => {
    const handle = await d.findElement(By.css('.col-resizer--sidebar'));
    await d.actions().move({ origin: handle }).press().move({ origin: Origin.VIEWPORT, x: 20, y: 300 }).release().perform();
    assert.equal((await inPage(d, `return document.querySelector('.workbench .sidebar').getBoundingClientRect().width;`)).v, 160);
    const agent = await d.findElement(By.css('.col-resizer--agent'));
    await d.actions().move({ origin: agent }).press().move({ origin: Origin.VIEWPORT, x: 30, y: 300 }).release().perform();
    const widths = (await inPage(d, `const w = (s) => document.querySelector(s).getBoundingClientRect().width; return [w('.workbench .sidebar'), w('.wb-main'), w('.workbench .agent-host')];`)).v;
    assert.ok(widths[1] >= 200, `main area ${widths[1]}`);
    await (await d.findElement(By.css('.sidebar-toggle-btn'))).click();
    const stored = (await inPage(d, `return [localStorage.getItem('kelvra.workbench.cols'), localStorage.getItem('kelvra.workbench.sidebarCollapsed')];`)).v;
    assert.deepEqual(JSON.parse(stored[0]), { sidebar: 160, agent: Math.round(widths[2]) });
    assert.equal(stored[1], 'true');
    await saveScreenshot(d, 'workbench-collapsed-vi');
    await openWorkbench(d, ws);
    const after = (await inPage(d, `return [document.querySelector('.workbench').classList.contains('sidebar-collapsed'), getComputedStyle(document.querySelector('.workbench')).getPropertyValue('--agent-w').trim()];`)).v;
    assert.deepEqual(after, [true, `${Math.round(widths[2])}px`]);
    await (await d.findElement(By.css('.sidebar-toggle-btn'))).click();
  });

  step('English texts', async () => {
    await d.executeScript(`localStorage.setItem('kelvra.lang', 'en'); localStorage.removeItem('kelvra.workbench.cols');`);
    await openWorkbench(d, ws);
    await expand(d, join(ws, 'docs'));
    await (await eventually(async () => (await d.findElements(By.css(`.tree-row[data-path="${join(ws, 'docs', 'notes.md')}"]`)))[0], 10000, 'notes.md')).click();
    await eventually(() => inPage(d, `return !!document.querySelector('.preview-host iframe.viewer-doc');`).then((r) => r.v), 20000, 'the document');
    assert.equal(await inFrame(d, '.preview-host iframe.viewer-doc', `return !!document.querySelector('.md-mermaid svg');`), true);
    assert.equal(await pageText(d, '.tb-export'), 'Export');
    await saveScreenshot(d, 'viewer-markdown-en');
    await contextAction(d, join(ws, 'todo.txt'), 'Delete');
    assert.equal(await modalMessage(d), 'Delete todo.txt?');
    await saveScreenshot(d, 'workbench-delete-confirm-en');
    await (await d.findElement(By.css('.modal-actions .btn:not(.btn--danger)'))).click();
    assert.ok(existsSync(join(ws, 'todo.txt')));
  });

  step('the same tree and editor flow on an SSH workspace', async () => {
    const remote = join(sshd.remoteHome, 'ws');
    cpSync(join(repoRoot, 'tests/e2e/fixtures/workspace'), remote, { recursive: true });
    const target = { kind: 'ssh', host: sshd.alias };
    await openWorkbench(d, remote, target);
    assert.deepEqual((await treeNames(d)).slice(0, 3), ['docs', 'media', 'logo.svg']);
    await (await d.findElement(By.css('[data-key="fileTree.newFile"]'))).click();
    await promptAnswer(d, 'remote.md');
    await eventually(() => existsSync(join(remote, 'remote.md')), 20000, 'the remote file');
    await contextAction(d, join(remote, 'remote.md'), 'Duplicate');
    await eventually(() => existsSync(join(remote, 'remote copy.md')), 20000, 'the remote copy');
    await (await eventually(async () => (await d.findElements(By.css(`.tree-row[data-path="${join(remote, 'todo.txt')}"]`)))[0], 20000, 'the row')).click();
    await eventually(async () => (await pageText(d, '.file-label')) === 'todo.txt', 20000, 'the remote file open');
    await focusEditor(d);
    await ctrl(d, Key.END);
    await typeInEditor(d, 'qua SSH\n');
    await ctrl(d, 's');
    await eventually(() => readFileSync(join(remote, 'todo.txt'), 'utf8').includes('qua SSH'), 20000, 'the remote save');
    await saveScreenshot(d, 'workbench-ssh-en');

    // The agent writes it on the host: the editor follows without a focus.
    writeFileSync(join(remote, 'todo.txt'), 'agent over SSH\n');
    await eventually(async () => (await editorText(d)).includes('agent over SSH'), 20000, 'the remote reload');
    await saveOverUnreadable(d, join(remote, 'todo.txt'), 'mine over SSH', {
      title: 'The file changed on disk',
      problem: "The version on disk can't be opened as text: This file isn't UTF-8",
      theirs: 'Use the one on disk',
      mine: 'Keep mine',
    }, 'workbench-conflict-ssh-en');
    assert.equal(await newFileNamed(d, 'n'.repeat(256)), "Couldn't create: The name is too long.");
  });
});
