// Documents in the workbench of the real window, against the conversion and
// render stand-in (peers/convert): the open Markdown file exported to PDF and
// DOCX through the toolbar and the real save dialog (a file with unsaved
// edits asks first), and Word, Excel and PowerPoint files shown as PDF pages
// in the Office viewer, which follows a change of the file.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { copyFileSync, cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { By } from 'selenium-webdriver';
import { clickSettled, eventually, saveScreenshot, startApp, withScreenshotOnFailure } from '../lib/harness.mjs';
import { repoRoot } from '../lib/fixtures.mjs';
import { openWorkbench, row, signIn } from '../lib/workspace.mjs';
import { DEMO, startStandins } from '../lib/standins.mjs';
import { startConvertServices } from '../lib/convert.mjs';
import { page, setLanguage, x11Helper } from '../lib/conversation.mjs';

const run = promisify(execFile);

const label = (d) => page(d, `return document.querySelector('.file-label')?.textContent ?? '';`);
const shown = (d, css) => eventually(async () => {
  for (const el of await d.findElements(By.css(css))) if ((await el.isDisplayed()) && (await el.isEnabled())) return el;
  return null;
}, 15000, css);

// After two painted frames, so the picture is the page as it now stands.
async function shot(d, name) {
  await page(d, `await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`);
  await saveScreenshot(d, name);
}

// The PDF pages the viewer drew, once every page of the document is there
// (the converting text gone, the canvases painted).
async function officePages(d) {
  return eventually(async () => {
    const r = await page(d, `
      const host = document.querySelector('.preview-host');
      if (!host || host.hidden || host.textContent.includes(args[0]) || host.textContent.includes(args[1])) return null;
      const pages = [...host.querySelectorAll('canvas')];
      if (!pages.length || pages.some((c) => !c.width)) return null;
      return pages.map((c) => c.toDataURL().length);`, 'Đang chuyển đổi', 'Converting');
    return r;
  }, 30000, 'the Office preview');
}

async function exportMarkdown(d, item, savePath) {
  await (await shown(d, '.tb-export')).click();
  await (await shown(d, `.export-menu .menu-item[data-key="${item}"]`)).click();
  await run(x11Helper(), ['save', savePath], { timeout: 30000 });
}

describe('documents in the workbench', () => {
  let peers;
  let conv;
  let app;
  let d;
  let ws;
  let out;

  before(async () => {
    ws = mkdtempSync(join(tmpdir(), 'kd-e2e-docs-'));
    out = join(ws, 'xuat');
    mkdirSync(out);
    writeFileSync(join(ws, 'ghi-chu.md'), '# Ghi chú họp\n\nChốt **ngân sách** quý tới.\n\n- Việc 1\n- Việc 2\n');
    cpSync(join(repoRoot, 'tests/e2e/fixtures/office'), join(ws, 'van-ban'), { recursive: true });
    peers = await startStandins();
    conv = await startConvertServices(peers);
    app = await startApp({ env: { ...peers.env, ...conv.env } });
    d = app.driver;
    await d.manage().window().setRect({ width: 1200, height: 760 });
    await signIn(d, DEMO);
    await openWorkbench(d, ws);
  });

  after(async () => {
    if (app) await app.stop();
    if (conv) await conv.stop();
    if (peers) await peers.stop();
  });

  const step = (name, fn) => test(name, () => withScreenshotOnFailure(d, name, fn));

  step('the open Markdown file exports to a PDF with pages', async () => {
    await (await row(d, join(ws, 'ghi-chu.md'))).click();
    await eventually(async () => (await label(d)) === 'ghi-chu.md', 10000, 'the Markdown file');
    await (await shown(d, '.tb-export')).click();
    await shown(d, '.export-menu .menu-item[data-key="viewer.exportDocx"]');
    await shot(d, 'documents-export-menu-vi');
    await (await d.findElement(By.css('.tb-export'))).click(); // closes the menu again
    const pdf = join(out, 'ghi-chu.pdf');
    await exportMarkdown(d, 'viewer.exportPdf', pdf);
    await eventually(async () => (await label(d)) === 'Đã lưu ghi-chu.pdf', 30000, 'the saved message');
    await shot(d, 'documents-export-saved-vi');
    assert.equal(readFileSync(pdf).subarray(0, 5).toString(), '%PDF-');
    const { stdout } = await run('pdfinfo', [pdf]);
    assert.ok(Number(/Pages:\s+(\d+)/.exec(stdout)[1]) >= 1, stdout);
  });

  step('unsaved edits: exported as saved and kept, or saved first and exported to DOCX', async () => {
    const file = join(ws, 'ghi-chu.md');
    const stored = readFileSync(file, 'utf8');
    await (await shown(d, '.tb-toggle')).click();
    await (await shown(d, '.tb-edit')).click();
    // Keys typed before the editor holds the focus go nowhere.
    await eventually(async () => {
      await clickSettled(d, '.editor-host .view-lines', 'the editor');
      return page(d, `return !!document.activeElement?.closest('.editor-host');`);
    }, 20000, 'the editor to take the focus');
    await d.actions().sendKeys('Bổ sung sau họp\n').perform();
    await eventually(() => page(d, `return [...document.querySelectorAll('.editor-host .view-line')].some((l) => l.textContent.replace(/\u00a0/g, ' ').includes('Bổ sung sau họp'));`),
      10000, 'the typed line in the editor');
    await (await shown(d, '.editing-badge')).click(); // editing off, still unsaved
    await (await shown(d, '.tb-toggle')).click(); // back to the rendered view

    // The saved version goes out; the edits stay in the editor, unsaved.
    await askedBeforeExport(d, 'viewer.exportPdf', 'documents-export-unsaved-vi');
    await (await d.findElement(By.css('.modal-actions .btn:not(.btn--primary):nth-child(2)'))).click();
    const kept = join(out, 'ghi-chu-da-luu.pdf');
    await run(x11Helper(), ['save', kept], { timeout: 30000 });
    await eventually(async () => (await label(d)) === 'Đã lưu ghi-chu.pdf', 30000, 'the saved message');
    assert.equal(readFileSync(file, 'utf8'), stored);
    assert.doesNotMatch((await run('pdftotext', [kept, '-'])).stdout, /sau h/);
    await eventually(async () => (await label(d)).startsWith('●'), 10000, 'the file still unsaved');

    // Saved first, then exported with the edits.
    await askedBeforeExport(d, 'viewer.exportDocx');
    await (await d.findElement(By.css('.modal-actions .btn--primary'))).click();
    const docx = join(out, 'ghi-chu.docx');
    await run(x11Helper(), ['save', docx], { timeout: 30000 }); // the dialog comes once the file is saved
    assert.match(readFileSync(file, 'utf8'), /Bổ sung sau họp/);
    await eventually(async () => (await label(d)) === 'Đã lưu ghi-chu.docx', 30000, 'the saved message');
    const bytes = readFileSync(docx);
    assert.equal(bytes.subarray(0, 2).toString(), 'PK');
    assert.ok(bytes.includes(Buffer.from('word/document.xml')));
    const text = (await run('pandoc', ['-f', 'docx', '-t', 'plain', docx])).stdout;
    assert.match(text, /Bổ sung sau họp/);
    assert.match(text, /ngân sách/);
  });

  async function askedBeforeExport(dr, item, picture) {
    await (await shown(dr, '.tb-export')).click();
    await (await shown(dr, `.export-menu .menu-item[data-key="${item}"]`)).click();
    const msg = await eventually(() => page(dr, `return document.querySelector('.modal-message')?.textContent ?? null;`), 10000, 'the question');
    assert.equal(msg, 'ghi-chu.md có thay đổi chưa lưu. Bạn có muốn lưu trước khi xuất không?');
    assert.deepEqual(await page(dr, `return [...document.querySelectorAll('.modal-actions .btn')].map((b) => b.textContent);`),
      ['Huỷ', 'Xuất bản đã lưu', 'Lưu và xuất']);
    if (picture) await shot(dr, picture);
  }

  for (const [name, minPages] of [['bao-cao.docx', 1], ['so-lieu.xlsx', 1], ['trinh-chieu.pptx', 1]]) {
    step(`${name} shows as PDF pages in the Office viewer`, async () => {
      await eventually(async () => (await d.findElements(By.css(`.tree-row[data-path="${join(ws, 'van-ban')}"]`))).length > 0, 10000, 'the folder');
      await page(d, `
        const r = document.querySelector(\`.tree-row[data-path="\${args[0]}"]\`);
        if (r.getAttribute('aria-expanded') === 'false') r.click();`, join(ws, 'van-ban'));
      await eventually(async () => (await d.findElements(By.css(`.tree-row[data-path="${join(ws, 'van-ban', name)}"]`))).length > 0, 10000, name);
      await (await row(d, join(ws, 'van-ban', name))).click();
      const pages = await officePages(d);
      assert.ok(pages.length >= minPages, `${pages.length} pages`);
      assert.equal(await (await shown(d, '.tb-office')).isDisplayed(), true);
      await shot(d, `documents-office-${name.split('.').pop()}-vi`);
    });
  }

  step('the Office preview follows a change of the file', async () => {
    const docx = join(ws, 'van-ban', 'bao-cao.docx');
    await (await row(d, docx)).click();
    const before = await officePages(d);
    assert.equal(before.length, 1);
    // Unchanged, coming back to the window keeps the pages as they are.
    await page(d, `window.__kdPagesBefore = document.querySelector('.preview-host .pdf-pages'); window.dispatchEvent(new Event('focus'));`);
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(await page(d, `return document.querySelector('.preview-host .pdf-pages') === window.__kdPagesBefore;`), true);
    // Changed on disk (as the agent would), the preview follows by itself.
    copyFileSync(join(ws, 'van-ban', 'bao-cao-sua.docx'), docx);
    await page(d, `window.dispatchEvent(new Event('focus'));`);
    const after = await eventually(async () => {
      const p = await officePages(d);
      return p.length > 1 ? p : null;
    }, 30000, 'the changed document');
    assert.ok(after.length > 1, `${after.length} pages after the change`);
  });

  step('the Office document exports to PDF, in English too', async () => {
    await setLanguage(d, 'en');
    await (await row(d, join(ws, 'van-ban', 'trinh-chieu.pptx'))).click();
    await officePages(d);
    await shot(d, 'documents-office-pptx-en');
    await (await shown(d, '.tb-office')).click();
    const pdf = join(out, 'trinh-chieu.pdf');
    await run(x11Helper(), ['save', pdf], { timeout: 30000 });
    await eventually(async () => (await label(d)) === 'Saved trinh-chieu.pdf', 30000, 'the saved message');
    await shot(d, 'documents-office-export-en');
    assert.ok(existsSync(pdf));
    const { stdout: info } = await run('pdfinfo', [pdf]);
    assert.match(info, /Pages:\s+\d+/);
    await (await row(d, join(ws, 'ghi-chu.md'))).click();
    await eventually(async () => (await label(d)) === 'ghi-chu.md', 10000, 'the Markdown file');
    await (await shown(d, '.tb-export')).click();
    await shown(d, '.export-menu .menu-item[data-key="viewer.exportDocx"]');
    await shot(d, 'documents-export-menu-en');
    await (await d.findElement(By.css('.tb-export'))).click();
  });

  step('the key reached the services only in their Authorization header', async () => {
    const fixture = JSON.parse(readFileSync(join(repoRoot, 'peers/portal/fixture.json'), 'utf8'));
    const key = fixture.accounts.find((a) => a.email === DEMO.email).dunvik_api_key;
    const log = await conv.log();
    assert.ok(log.length > 0);
    const bearer = createHash('sha256').update(`Bearer ${key}`).digest('hex');
    assert.ok(log.some((r) => r.authHash === bearer), 'a request carried the key');
    assert.equal(JSON.stringify(log).includes(key), false);
    assert.equal(app.log().includes(key), false);
    // Upload slots and downloads are the service's own addresses: never the key.
    assert.ok(log.some((r) => /^\/(files|results|upload)\//.test(r.path ?? '')));
    assert.deepEqual(log.filter((r) => /^\/(files|results|upload)\//.test(r.path ?? '') && r.authHash), []);
  });
});
