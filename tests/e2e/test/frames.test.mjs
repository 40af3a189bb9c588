// What frames and navigations may do to the window: agent-written HTML in a
// frame made by the front end's one frame helper cannot reach the bridge, and
// markup in its content frame reaches no network, whatever it holds; a
// frame on our own origin finds no bridge on the page, closes it while it
// exists, and cannot use it after removing itself either; the main frame stays
// on the application document (our origin's other pages included); a window
// destroyed twice is destroyed once.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { By } from 'selenium-webdriver';
import { eventually, inPage, startApp, withScreenshotOnFailure } from '../lib/harness.mjs';
import { startLoggingServer } from '../lib/loggingServer.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const refusal = "refused: the page holds a frame on the application's origin that is not sandboxed";

// The front end's own frame helper, bundled by the front end's bundler, as a
// script that leaves it on the page for this test.
async function frameHelperScript() {
  const web = join(root, 'web');
  const { build } = await import(createRequire(join(web, 'package.json')).resolve('rolldown'));
  const { output } = await build({
    cwd: web,
    input: join(web, 'src', 'base', 'frames.ts'),
    output: { format: 'iife', name: 'kdFrames' },
    write: false,
  });
  return `${output[0].code}\nwindow.__kdTestFrames = kdFrames;`;
}

// What a script inside a frame can do with the page around it.
const PROBE = `
  const done = arguments[arguments.length - 1];
  const probe = async (fn) => { try { return await fn(); } catch (e) { return 'blocked: ' + (e && e.name ? e.name : String(e)); } };
  (async () => ({
    origin: self.origin,
    shown: document.getElementById('agent') ? document.getElementById('agent').textContent : null,
    invoke: await probe(async () => { await window.parent.__KD_IPC__.invoke('list_ssh_hosts', {}); return 'answered'; }),
    topInvoke: await probe(async () => { await window.top.__KD_IPC__.invoke('plugin:app|version', {}); return 'answered'; }),
    event: await probe(() => {
      window.parent.document.dispatchEvent(new CustomEvent('kd-ipc-out', { detail: '{"id":99,"cmd":"list_ssh_hosts","args":{}}' }));
      return 'sent';
    }),
    handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kd),
  }))().then(done, (e) => done({ error: String(e) }));`;

// Agent output that would call the bridge itself if its script could run.
const AGENT_HTML = `<!doctype html><meta charset="utf-8"><p id="agent">Báo cáo của trợ lý</p>
<script>parent.__KD_IPC__.invoke('list_ssh_hosts', {}).then(() => document.title = 'reached');</script>`;

describe('frames and the bridge', () => {
  let app;
  let d;

  before(async () => {
    app = await startApp();
    d = app.driver;
    await eventually(() => inPage(d, `return typeof kdIpc === 'object' && document.readyState === 'complete';`).then((r) => r.v), 30000, 'the page');
    await d.executeScript(await frameHelperScript());
  });

  after(async () => {
    if (app) await app.stop();
  });

  const step = (name, fn) => test(name, () => withScreenshotOnFailure(d, name, fn));

  step('agent HTML in a frame from createSandboxedFrame cannot reach the bridge', async () => {
    await inPage(d, `
      const frame = window.__kdTestFrames.createSandboxedFrame({ title: 'agent output', srcdoc: args[0], allow: ['allow-scripts'] });
      frame.id = 'kd-agent-frame';
      document.body.appendChild(frame);
      await new Promise((r) => frame.addEventListener('load', r, { once: true }));`, AGENT_HTML);
    await d.switchTo().frame(await d.findElement(By.id('kd-agent-frame')));
    const inside = await d.executeAsyncScript(PROBE);
    await d.switchTo().defaultContent();
    assert.deepEqual(inside, {
      origin: 'null',
      shown: 'Báo cáo của trợ lý',
      invoke: 'blocked: SecurityError',
      topInvoke: 'blocked: SecurityError',
      event: 'blocked: SecurityError',
      handler: 'undefined',
    });
    // The page itself still talks to the shell while the sandboxed frame is there.
    assert.deepEqual(await inPage(d, `return await kdIpc.invoke('plugin:app|version', {});`), { ok: true, v: '1.3.2' });
    await inPage(d, `document.getElementById('kd-agent-frame').remove();`);
  });

  step('markup in a content frame reaches no network, whatever it holds, where the page itself would', async () => {
    const server = await startLoggingServer();
    const h = server.origin;
    // Unsanitised: the frame's own policy is what holds.
    const markup = `<!doctype html><html><head><meta charset="utf-8">
      <link rel="stylesheet" href="${h}/link.css"><link rel="preload" href="${h}/preload.png" as="image">
      <link rel="preconnect" href="${h}"><script src="${h}/script.js"></script>
      <style>@import url(${h}/import.css); body { background: url(${h}/style-bg.png) } @font-face { font-family: f; src: url(${h}/font.woff2) } p { font-family: f }</style>
      <meta http-equiv="refresh" content="1;url=${h}/refresh"></head><body><p>nội dung</p>
      <img src="${h}/img.png"><img srcset="${h}/srcset.png 1x"><picture><source srcset="${h}/picture.png"><img></picture>
      <p style="background-image: image-set('${h}/image-set.png' 1x)">a</p>
      <p style="background: -webkit-image-set(url(${h}/webkit-image-set.png) 1x)">b</p>
      <p style="background: u\\72l(${h}/escape.png)">c</p>
      <div style="mask: url(${h}/mask.svg#m); width: 9px; height: 9px">d</div>
      <video poster="${h}/poster.png" src="${h}/video.mp4"></video><audio src="${h}/audio.mp3" autoplay></audio>
      <object data="${h}/object"></object><embed src="${h}/embed"><iframe src="${h}/iframe"></iframe>
      <svg width="40" height="40"><image href="${h}/svg-image.png" width="9" height="9"/><use href="${h}/use.svg#a"/>
        <rect width="9" height="9" mask="url(${h}/svg-mask.svg#m)" filter="url(${h}/svg-filter.svg#f)" fill="url(${h}/svg-fill.svg#p)"/></svg>
      <script>
        fetch('${h}/fetch').catch(() => {}); new Image().src = '${h}/image-script.png';
        try { navigator.sendBeacon('${h}/beacon', 'x'); } catch (e) {}
        try { new WebSocket('${h.replace('http:', 'ws:')}/websocket'); } catch (e) {}
        try { new EventSource('${h}/event-source'); } catch (e) {}
        setTimeout(() => { try { location.href = '${h}/location'; } catch (e) {} }, 200);
      </script></body></html>`;
    const show = (helper) => inPage(d, `
      const frames = window.__kdTestFrames;
      const frame = args[0] === 'content'
        ? frames.createContentFrame(args[1], { title: 'tệp', allow: ['allow-scripts'] })
        : frames.createSandboxedFrame({ title: 'tệp', srcdoc: args[1], allow: ['allow-scripts'] });
      frame.id = 'kd-network-frame';
      document.body.appendChild(frame);
      await new Promise((r) => frame.addEventListener('load', r, { once: true }));
      await new Promise((r) => setTimeout(r, 2500));
      frame.remove();`, helper, markup);
    try {
      await show('content');
      assert.deepEqual(server.requests, [], 'requests from the content frame');
      assert.equal(server.connections(), 0, 'connections from the content frame');
      // The same markup under the page's own policy (which admits images from
      // anywhere, for the agent's answers) does reach the server.
      await show('srcdoc');
      assert.ok(server.requests.includes('/img.png'), `the page's policy let nothing through: ${server.requests}`);
    } finally {
      await server.stop();
    }
  });

  step('a frame on our own origin that is not sandboxed gets refused, and so does the page while it exists', async () => {
    await inPage(d, `
      const frame = document.createElement('iframe');
      frame.id = 'kd-open-frame';
      frame.srcdoc = '<p id="agent">open</p>';
      document.body.appendChild(frame);
      await new Promise((r) => frame.addEventListener('load', r, { once: true }));`);
    await d.switchTo().frame(await d.findElement(By.id('kd-open-frame')));
    const inside = await d.executeAsyncScript(PROBE);
    await d.switchTo().defaultContent();
    assert.equal(inside.shown, 'open');
    // The page holds its bridge in its own module: nothing on its window to take.
    assert.equal(inside.invoke, 'blocked: TypeError');
    assert.equal(inside.topInvoke, 'blocked: TypeError');
    const page = await inPage(d, `return await kdIpc.invoke('plugin:app|version', {});`);
    assert.deepEqual(page, { ok: false, v: refusal });
    await inPage(d, `document.getElementById('kd-open-frame').remove();`);
    assert.deepEqual(await inPage(d, `return await kdIpc.invoke('plugin:app|version', {});`), { ok: true, v: '1.3.2' });
  });

  step('a frame on our own origin that removes itself before calling reaches nothing', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'kd-e2e-frame-'));
    const target = join(dir, 'written.txt');
    // Everything such a frame can keep of the page before it goes: the page's
    // window, document and timers; then, from the page's own timer, every road
    // it might try: a bridge on the window, the page's message event, and
    // asking for the bridge as the application does.
    const attack = `
      const page = parent;
      const doc = parent.document;
      const kept = page.__KD_IPC__;
      const args = { path: ${JSON.stringify(target)}, contents: 'pwned', target: { kind: 'local' } };
      page.setTimeout(() => {
        try { kept.invoke('write_text_file', args); } catch (e) {}
        try { doc.dispatchEvent(new page.CustomEvent('kd-ipc-out', { detail: 'c900001:' + JSON.stringify(args) + '\\nwrite_text_file' })); } catch (e) {}
        try { doc.dispatchEvent(new page.CustomEvent('kd-ipc-take', { detail: (b) => { page.__kdStolen = true; b.invoke('write_text_file', args); } })); } catch (e) {}
      }, 300);
      frameElement.remove();`;
    try {
      await inPage(d, `
        const frame = document.createElement('iframe');
        frame.id = 'kd-leaving-frame';
        frame.srcdoc = '<p>leaving</p>';
        document.body.appendChild(frame);
        await new Promise((r) => frame.addEventListener('load', r, { once: true }));`);
      // The frame's own script (run in the frame by the driver).
      await d.switchTo().frame(await d.findElement(By.id('kd-leaving-frame')));
      await d.executeScript(attack).catch(() => undefined);
      await d.switchTo().defaultContent();
      await eventually(() => inPage(d, `return !document.getElementById('kd-leaving-frame');`).then((r) => r.v), 20000, 'the frame to remove itself');
      await new Promise((r) => setTimeout(r, 1500));
      assert.equal(existsSync(target), false, 'the removed frame wrote a file through the bridge');
      assert.deepEqual(await inPage(d, `return window.__kdStolen === true;`), { ok: true, v: false });
      // The page's own calls go on.
      assert.deepEqual(await inPage(d, `return await kdIpc.invoke('plugin:app|version', {});`), { ok: true, v: '1.3.2' });
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  step('the main frame stays on the application: an about:blank link, about:blank and about:srcdoc', async () => {
    const marker = async () => (await inPage(d, `return window.__kdMarker === 1;`)).v;
    // A link in the page: the front end keeps it from navigating at all.
    await inPage(d, `
      window.__kdMarker = 1;
      const a = document.createElement('a');
      a.id = 'kd-about-link'; a.href = 'about:blank'; a.textContent = 'blank';
      document.body.appendChild(a);`);
    await d.findElement(By.id('kd-about-link')).click();
    await new Promise((r) => setTimeout(r, 500));
    assert.match(await d.getCurrentUrl(), /^kelvra:\/\/app\//);
    assert.equal(await marker(), true, 'the page was left');
    await inPage(d, `document.getElementById('kd-about-link').remove();`);
    // Navigations the front end does not see: the shell holds the main frame.
    for (const address of ['about:blank', 'about:srcdoc']) {
      await d.executeScript(`setTimeout(() => { window.location.href = arguments[0]; }, 0);`, address);
      await new Promise((r) => setTimeout(r, 1000));
      const state = await eventually(async () => {
        const r = await inPage(d, `return { url: location.href, bridge: await kdIpc.invoke('plugin:app|version', {}) };`).catch(() => null);
        return r && r.ok && r.v;
      }, 20000, `the window to answer after ${address}`);
      assert.match(state.url, /^kelvra:\/\/app\//, address);
      assert.equal(state.bridge, '1.3.2');
    }
  });

  step('the main frame stays on the application document: our origin\'s other pages are refused too', async () => {
    // The preview document (its policy lets inline script run), a path the
    // origin answers with the page itself, and the bare origin: the window
    // ends on the application document (reloaded, when the other page got as
    // far as committing), whose bridge answers.
    for (const address of ['kelvra://app/__html-preview', 'kelvra://app/other.html', 'kelvra://app/']) {
      await d.executeScript(`setTimeout(() => { window.location.href = arguments[0]; }, 0);`, address);
      await new Promise((r) => setTimeout(r, 1000));
      const state = await eventually(async () => {
        const r = await inPage(d, `return { url: location.href, bridge: await kdIpc.invoke('plugin:app|version', {}) };`).catch(() => null);
        return r && r.ok && r.v;
      }, 30000, `the window to answer after ${address}`);
      assert.deepEqual(state, { url: 'kelvra://app/index.html', bridge: '1.3.2' }, address);
    }
  });
});

describe('a window destroyed many times', () => {
  test('is destroyed once: the program ends without GTK complaining', async () => {
    const app = await startApp();
    const d = app.driver;
    try {
      await eventually(() => inPage(d, `return typeof kdIpc === 'object';`).then((r) => r.v), 30000, 'the page');
      inPage(d, `for (let i = 0; i < 50; i++) kdIpc.invoke('plugin:window|destroy', {});`).catch(() => {});
      await eventually(async () => {
        try {
          await d.getTitle();
          return false;
        } catch {
          return true;
        }
      }, 20000, 'the program to end');
      await new Promise((r) => setTimeout(r, 500));
      assert.doesNotMatch(app.log(), /CRITICAL|GTK_IS_WIDGET|Segmentation/);
    } finally {
      await app.stop();
    }
  });
});
