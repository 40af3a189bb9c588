// The viewers of the real window: hostile Markdown, SVG and HTML files opened
// against a logging HTTP server on 127.0.0.1 make no request at all; images
// held for lying outside the workspace say what they were and why; every
// viewer kind is still painted on screen (read from a screenshot of the X
// display, not from the element) after a tab switch, a mode switch, a
// language switch and a resize; the zoom bar's tooltips follow the language.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { cpSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { By } from 'selenium-webdriver';
import { artifactsDir, eventually, saveScreenshot, startApp, withScreenshotOnFailure } from '../lib/harness.mjs';
import { repoRoot } from '../lib/fixtures.mjs';
import { fixtureWorkspace, inFrame, openWorkbench, row, signIn } from '../lib/workspace.mjs';
import { DEMO, startStandins } from '../lib/standins.mjs';
import { startConvertServices } from '../lib/convert.mjs';
import { page, setLanguage, x11Helper } from '../lib/conversation.mjs';
import { decodePng } from '../lib/png.mjs';
import { cropPng } from '../lib/pngCrop.mjs';
import { startLoggingServer } from '../lib/loggingServer.mjs';

const run = promisify(execFile);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One file per form a document could fetch with; every address names its form.
function hostileFiles(h) {
  const ws = h.replace('http:', 'ws:');
  return {
    'css.md': [
      '# Kiểu chữ',
      `<p style="background-image: image-set('${h}/md-image-set.png' 1x)">image-set</p>`,
      `<p style="background: -webkit-image-set(url(${h}/md-webkit-image-set.png) 1x)">-webkit-image-set</p>`,
      `<p style="background: u\\72l(${h}/md-escape.png)">escape</p>`,
      `<p style="background: \\75 rl(${h}/md-escape-space.png)">escape with a space</p>`,
      `<div style="mask: url(${h}/md-mask.svg#m); width: 40px; height: 10px">mask</div>`,
      `<p style="cursor: url(${h}/md-cursor.png), auto">cursor</p>`,
      `<style>@import url(${h}/md-import.css); @import '${h}/md-import-string.css'; body { background: url(${h}/md-style-bg.png) }</style>`,
      '',
    ].join('\n'),
    'elements.md': [
      '# Phần tử',
      `<img srcset="${h}/md-srcset.png 1x, ${h}/md-srcset-2x.png 2x" alt="srcset">`,
      `<img src="data:image/gif;base64,R0lGODlhAQABAAAAACw=" srcset="${h}/md-srcset-second.png 2x" alt="second">`,
      `<picture><source srcset="${h}/md-picture.png"><img alt="picture"></picture>`,
      `<link rel="preload" href="${h}/md-preload.png" as="image">`,
      `<link rel="stylesheet" href="${h}/md-link.css">`,
      `<link rel="prefetch" href="${h}/md-prefetch">`,
      `<meta http-equiv="refresh" content="0;url=${h}/md-refresh">`,
      `<object data="${h}/md-object"></object>`,
      `<embed src="${h}/md-embed">`,
      `<iframe src="${h}/md-iframe"></iframe>`,
      `<video poster="${h}/md-poster.png" src="${h}/md-video.mp4"></video>`,
      `<audio src="${h}/md-audio.mp3" autoplay></audio>`,
      `<table background="${h}/md-table-bg.png"><tr><td>bảng</td></tr></table>`,
      `<svg width="20" height="20"><image href="${h}/md-svg-image.png" width="10" height="10"/><use href="${h}/md-use.svg#a"/></svg>`,
      '',
      `![ảnh xa](${h}/md-markdown-image.png)`,
      '',
    ].join('\n'),
    // A diagram is drawn in the page itself before its drawing goes to the frame.
    'diagram.md': [
      '# Sơ đồ',
      '```mermaid',
      `%%{init: {"fontFamily": "x; background-image: url(${h}/mermaid-font-family.png)", "themeCSS": "background-image: url(${h}/mermaid-theme-css.png);", "themeVariables": {"primaryColor": "red; background-image: url(${h}/mermaid-theme-variables.png)"}}}%%`,
      'graph LR',
      '  A[Thu thập] --> B[Phân tích]',
      '```',
      '',
    ].join('\n'),
    'hostile.svg': [
      '<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" viewBox="0 0 200 100">',
      `<style>@import url(${h}/svg-import.css); rect.s { fill: url(${h}/svg-style-fill.svg#p) }</style>`,
      `<defs><filter id="f"><feImage href="${h}/svg-feimage.png"/></filter></defs>`,
      '<rect width="200" height="100" fill="#2d63d8"/>',
      `<image href="${h}/svg-image.png" width="10" height="10"/>`,
      `<image xlink:href="${h}/svg-xlink-image.png" width="10" height="10"/>`,
      `<use href="${h}/svg-use.svg#a"/>`,
      '<rect class="s" width="10" height="10"/>',
      `<rect mask="url(${h}/svg-mask.svg#m)" width="10" height="10"/>`,
      `<rect filter="url(${h}/svg-filter.svg#f)" width="10" height="10"/>`,
      `<rect clip-path="url(${h}/svg-clip.svg#c)" width="10" height="10"/>`,
      `<rect fill="url(${h}/svg-fill.svg#p)" width="10" height="10"/>`,
      `<rect style="fill: u\\72l(${h}/svg-escape.svg#p)" width="10" height="10"/>`,
      `<line marker-end="url(${h}/svg-marker.svg#m)" x2="50" y2="50" stroke="black"/>`,
      '<foreignObject width="100" height="50"><div xmlns="http://www.w3.org/1999/xhtml"',
      ` style="background-image: image-set('${h}/svg-fo-image-set.png' 1x)"><img src="${h}/svg-fo-img.png"/></div></foreignObject>`,
      '</svg>',
    ].join('\n'),
    'hostile.html': [
      '<!doctype html><html><head><meta charset="utf-8">',
      `<link rel="stylesheet" href="${h}/html-link.css"><link rel="preload" href="${h}/html-preload.png" as="image">`,
      `<link rel="preconnect" href="${h}"><link rel="dns-prefetch" href="${h}">`,
      `<script src="${h}/html-script.js"></script>`,
      `<style>@import url(${h}/html-import.css); body { background: url(${h}/html-bg.png) }</style>`,
      `<meta http-equiv="refresh" content="1;url=${h}/html-refresh">`,
      '</head><body><p>Trang có kịch bản</p>',
      `<img src="${h}/html-img.png"><img srcset="${h}/html-srcset.png 2x">`,
      `<object data="${h}/html-object"></object><embed src="${h}/html-embed"><iframe src="${h}/html-iframe"></iframe>`,
      '<script>',
      `fetch('${h}/html-fetch').catch(() => {});`,
      `new Image().src = '${h}/html-image-script.png';`,
      `try { navigator.sendBeacon('${h}/html-beacon', 'x'); } catch (e) {}`,
      `try { new WebSocket('${ws}/html-websocket'); } catch (e) {}`,
      `try { new EventSource('${h}/html-event-source'); } catch (e) {}`,
      `setTimeout(() => { try { location.href = '${h}/html-location'; } catch (e) {} }, 200);`,
      '</script></body></html>',
    ].join('\n'),
  };
}

// The viewer's drawing area: below its zoom bar or notices.
const AREA = `
  const host = document.querySelector('.preview-host');
  const area = host && (host.querySelector('.viewer-scroll, iframe.viewer-frame, .viewer-media') ?? host);`;

/** The viewer has shown its file (no opening or converting text left). */
const viewerReady = (d) => page(d, `${AREA}
  return !!area && !host.hidden && !host.querySelector('.viewer-state') && host.children.length > 0;`);

/**
 * The share of the viewer's area, as the X display shows it, that holds ink
 * (pixels clearly darker than the paper); the area is kept as its own picture.
 */
async function inkOnScreen(d, name) {
  await page(d, `await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`);
  await sleep(400);
  const rect = await page(d, `${AREA} const b = area.getBoundingClientRect(); return { x: b.x, y: b.y, width: b.width, height: b.height };`);
  const win = await d.manage().window().getRect();
  const file = join(tmpdir(), `kd-e2e-viewers-${process.pid}.png`);
  await run(x11Helper(), ['shot', file], { timeout: 20000 });
  const screen = decodePng(readFileSync(file));
  rmSync(file, { force: true });
  const cut = { x: win.x + rect.x, y: win.y + rect.y, width: rect.width, height: rect.height };
  const png = cropPng(screen, cut);
  mkdirSync(artifactsDir, { recursive: true });
  writeFileSync(join(artifactsDir, `${name}.png`), png);
  const area = decodePng(png);
  let ink = 0;
  const n = area.width * area.height;
  for (let i = 0; i < n; i++) {
    const p = i * area.channels;
    if (0.3 * area.pixels[p] + 0.59 * area.pixels[p + 1] + 0.11 * area.pixels[p + 2] < 150) ink += 1;
  }
  return ink / n;
}

describe('viewers in the real window', () => {
  let peers;
  let conv;
  let app;
  let d;
  let ws;
  let server;

  before(async () => {
    server = await startLoggingServer();
    ws = fixtureWorkspace();
    const hostile = join(ws, 'hostile');
    mkdirSync(hostile);
    for (const [name, text] of Object.entries(hostileFiles(server.origin))) writeFileSync(join(hostile, name), text);
    cpSync(join(repoRoot, 'tests/e2e/fixtures/office/bao-cao.docx'), join(ws, 'bao-cao.docx'));
    peers = await startStandins();
    conv = await startConvertServices(peers);
    app = await startApp({ env: { ...peers.env, ...conv.env } });
    d = app.driver;
    await d.manage().window().setRect({ x: 0, y: 0, width: 1200, height: 760 });
    await signIn(d, DEMO);
    await openWorkbench(d, ws);
  });

  after(async () => {
    if (app) await app.stop();
    if (conv) await conv.stop();
    if (peers) await peers.stop();
    if (server) await server.stop();
    if (ws) rmSync(ws, { recursive: true, force: true });
  });

  const step = (name, fn) => test(name, { timeout: 240000 }, () => withScreenshotOnFailure(d, name, fn));

  async function expand(folder) {
    await page(d, `
      const r = document.querySelector(\`.tree-row[data-path="\${args[0]}"]\`);
      if (r && r.getAttribute('aria-expanded') === 'false') r.click();`, folder);
  }

  async function open(rel) {
    const parts = rel.split('/');
    for (let i = 1; i < parts.length; i++) await expand(join(ws, ...parts.slice(0, i)));
    await eventually(async () => (await d.findElements(By.css(`.tree-row[data-path="${join(ws, rel)}"]`))).length > 0, 10000, rel);
    await (await row(d, join(ws, rel))).click();
    await eventually(async () => (await page(d, `return document.querySelector('.file-label')?.textContent;`)) === parts.at(-1), 10000, `${rel} opened`);
    await eventually(() => viewerReady(d), 40000, `${rel} shown`);
  }

  step('hostile Markdown, SVG and HTML files make no request, and say the images they held', async () => {
    for (const name of ['css.md', 'elements.md', 'diagram.md', 'hostile.svg', 'hostile.html']) {
      const before = server.requests.length;
      await open(`hostile/${name}`);
      // Time for anything the document started to reach the server.
      await sleep(2000);
      await saveScreenshot(d, `viewers-hostile-${name.replace('.', '-')}`);
      assert.deepEqual(server.requests.slice(before), [], `${name} made requests`);
    }
    assert.deepEqual(server.requests, []);
    assert.equal(server.connections(), 0, 'connections to the logging server');
    // The Markdown file's remote image is said to be held, in place and above.
    await open('hostile/elements.md');
    assert.deepEqual(await page(d, `return [...document.querySelectorAll('.preview-host .viewer-notice')].map((n) => n.textContent);`),
      ['Ảnh từ Internet trong tệp này chưa được tải.']);
  });

  step('images outside the workspace folder are shown as held, with why', async () => {
    await open('docs/notes.md');
    assert.deepEqual(await page(d, `return [...document.querySelectorAll('.preview-host .viewer-notice')].map((n) => n.textContent);`),
      ['Ảnh nằm ngoài thư mục làm việc không được hiển thị.']);
    const held = await inFrame(d, '.preview-host iframe', `return [...document.querySelectorAll('.kd-held-image')].map((h) => [h.title, h.textContent]);`);
    assert.deepEqual(held, [
      ['../../../../etc/hostname', 'Ngoài thư mụcNằm ngoài thư mục làm việc, không hiển thị'],
      ['/etc/hostname', 'Tuyệt đốiNằm ngoài thư mục làm việc, không hiển thị'],
    ]);
    await saveScreenshot(d, 'viewers-held-images-vi');
  });

  const kinds = [
    ['report.pdf', 'pdf'],
    ['bao-cao.docx', 'docx'],
    ['docs/notes.md', 'md'],
    ['logo.svg', 'svg'],
    ['page.html', 'html'],
    ['photo.png', 'image'],
  ];

  step('every viewer is still painted after a tab switch, a mode switch, a language switch and a resize', async () => {
    const homeTab = '.tab-strip [data-tab-id="home"]';
    const wsTab = '.tab-strip [role=tab]:not([data-tab-id="home"])';
    const switches = {
      tab: async () => {
        await (await d.findElement(By.css(homeTab))).click();
        await eventually(() => page(d, `return !!document.querySelector('.home-view') && !document.querySelector('.workspace-view');`), 10000, 'Home');
        await sleep(300);
        await (await d.findElement(By.css(wsTab))).click();
      },
      // The viewers with a raw view: to the text and back.
      mode: async () => {
        await (await d.findElement(By.css('.tb-toggle'))).click();
        await eventually(() => page(d, `return !document.querySelector('.editor-host').hidden;`), 10000, 'the raw view');
        await sleep(300);
        await (await d.findElement(By.css('.tb-toggle'))).click();
      },
      language: async () => {
        await setLanguage(d, 'en');
        await setLanguage(d, 'vi');
      },
      resize: async () => {
        await d.manage().window().setRect({ x: 0, y: 0, width: 900, height: 600 });
        await sleep(500);
        await d.manage().window().setRect({ x: 0, y: 0, width: 1200, height: 760 });
      },
    };
    const failures = [];
    for (const [rel, kind] of kinds) {
      await open(rel);
      const fresh = await inkOnScreen(d, `viewers-painted-${kind}-opened`);
      assert.ok(fresh > 0.001, `${kind} shows nothing when opened (${fresh})`);
      for (const [what, change] of Object.entries(switches)) {
        if (what === 'mode' && !['md', 'svg', 'html'].includes(kind)) continue;
        await change();
        await eventually(() => viewerReady(d), 40000, `${kind} back after the ${what} switch`);
        const ink = await inkOnScreen(d, `viewers-painted-${kind}-after-${what}`);
        if (ink < fresh * 0.5) failures.push(`${kind} after the ${what} switch: ${ink.toFixed(4)} of ${fresh.toFixed(4)}`);
      }
    }
    assert.deepEqual(failures, []);
  });

  step('the zoom bar and the viewer texts follow a language switch', async () => {
    await open('photo.png');
    const tips = () => page(d, `return [...document.querySelectorAll('.zoom-bar .zoom-btn')].map((b) => b.title + '|' + b.getAttribute('aria-label'));`);
    assert.deepEqual(await tips(), ['Thu nhỏ|Thu nhỏ', 'Phóng to|Phóng to', 'Đặt lại mức phóng|Đặt lại mức phóng']);
    await setLanguage(d, 'en');
    assert.deepEqual(await tips(), ['Zoom out|Zoom out', 'Zoom in|Zoom in', 'Reset zoom|Reset zoom']);
    await open('docs/notes.md');
    assert.deepEqual(await page(d, `return [...document.querySelectorAll('.preview-host .viewer-notice')].map((n) => n.textContent);`),
      ['Images outside the workspace folder are not shown.']);
    const why = await inFrame(d, '.preview-host iframe', `return [document.documentElement.lang, ...[...document.querySelectorAll('.kd-held-why')].map((h) => h.textContent)];`);
    assert.deepEqual(why, ['en', 'Outside the workspace folder, not shown', 'Outside the workspace folder, not shown']);
    await saveScreenshot(d, 'viewers-held-images-en');
    await d.manage().window().setRect({ x: 0, y: 0, width: 900, height: 600 });
    await sleep(500);
    await saveScreenshot(d, 'viewers-markdown-900x600-en');
    await setLanguage(d, 'vi');
    await eventually(async () => (await page(d, `return document.querySelector('.preview-host .viewer-notice')?.textContent;`)) === 'Ảnh nằm ngoài thư mục làm việc không được hiển thị.', 10000, 'the notice in Vietnamese');
    await saveScreenshot(d, 'viewers-markdown-900x600-vi');
    await d.manage().window().setRect({ x: 0, y: 0, width: 1200, height: 760 });
  });
});
