// The real program in its real window: boot, the command bridge, events, and
// what an iframe or a foreign page can (not) reach.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { By } from 'selenium-webdriver';
import { eventually, inPage, saveScreenshot, startApp, withScreenshotOnFailure } from '../lib/harness.mjs';
import { decodePng, distinctColours } from '../lib/png.mjs';

const run = promisify(execFile);

function x11Helper() {
  const helper = process.env.KD_E2E_X11;
  if (!helper) throw new Error('KD_E2E_X11 must name the kd-e2e-x11 helper');
  return helper;
}

describe('main window', () => {
  let app;
  let d;
  let home;
  let server;
  let serverHits = 0;
  let serverPort;

  before(async () => {
    server = createServer((req, res) => {
      serverHits += 1;
      res.setHeader('Content-Type', 'text/html');
      res.end('<!doctype html><title>foreign</title><script>window.__KD_IPC__ && window.__KD_IPC__.invoke("list_ssh_hosts", {})</script>');
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    serverPort = server.address().port;
    app = await startApp({
      prepare(h) {
        mkdirSync(join(h, '.ssh'), { recursive: true });
        writeFileSync(join(h, '.ssh', 'config'), 'Host alpha\n  HostName 127.0.0.1\nHost beta\n  HostName beta.example\n');
      },
    });
    d = app.driver;
    home = app.home;
  });

  after(async () => {
    if (app) await app.stop();
    if (server) server.close();
  });

  const step = (name, fn) => test(name, () => withScreenshotOnFailure(d, name, fn));

  step('the boot screen renders', async () => {
    assert.equal(await d.getTitle(), 'Kelvra Dunvik');
    assert.match(await d.getCurrentUrl(), /^kelvra:\/\/app\//);
    await eventually(() => inPage(d, `return document.querySelector('#app') && document.querySelector('#app').children.length > 0;`).then((r) => r.v), 30000, 'the front end to build its first screen');
    // Let fonts and the first frame settle, then keep the picture.
    await new Promise((r) => setTimeout(r, 500));
    const file = await saveScreenshot(d, 'boot-screen');
    // A drawn screen, not an empty or single-colour picture.
    const colours = distinctColours(decodePng(readFileSync(file)));
    assert.ok(colours > 1, `the boot screen picture holds ${colours} colour(s)`);
    const visible = await d.findElement(By.css('#app > *')).isDisplayed();
    assert.equal(visible, true);
  });

  step('commands round-trip, on the main thread and from the runtime', async () => {
    const hosts = await inPage(d, `return await kdIpc.invoke('list_ssh_hosts', {});`);
    assert.equal(hosts.ok, true, hosts.v);
    assert.deepEqual(hosts.v, [
      { name: 'alpha', hostname: '127.0.0.1' },
      { name: 'beta', hostname: 'beta.example' },
    ]);
    // An asynchronous command answers from a runtime thread.
    const session = await inPage(d, `return await kdIpc.invoke('get_session', {});`);
    assert.equal(session.ok, true, session.v);
    assert.equal(session.v.authenticated, false);
    assert.deepEqual(session.v.target, { kind: 'local' });
  });

  step('an event emitted from a runtime thread reaches every listener until it unlistens', async () => {
    const r = await inPage(d, `
      const seen = [];
      const offA = kdIpc.listen('agent://status', (p) => seen.push(['a', p]));
      const offB = kdIpc.listen('agent://status', (p) => seen.push(['b', p]));
      kdIpc.listen('agent://other', () => seen.push(['wrong name']));
      await kdIpc.invoke('agent_stop', { cwd: '/w/e2e', sessionId: 's-e2e' });
      const until = Date.now() + 15000;
      while (seen.length < 2 && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
      offA();
      offA();
      await kdIpc.invoke('agent_stop', { cwd: '/w/e2e', sessionId: 's-e2e-2' });
      const until2 = Date.now() + 15000;
      while (seen.length < 3 && Date.now() < until2) await new Promise((r) => setTimeout(r, 20));
      await new Promise((r) => setTimeout(r, 200));
      offB();
      return seen;`);
    assert.equal(r.ok, true, r.v);
    assert.deepEqual(r.v, [
      ['a', { cwd: '/w/e2e', sessionId: 's-e2e', status: 'stopped' }],
      ['b', { cwd: '/w/e2e', sessionId: 's-e2e', status: 'stopped' }],
      ['b', { cwd: '/w/e2e', sessionId: 's-e2e-2', status: 'stopped' }],
    ]);
  });

  step('an unknown command is refused by name', async () => {
    const r = await inPage(d, `return await kdIpc.invoke('no_such_command', {});`);
    assert.deepEqual(r, { ok: false, v: 'Command no_such_command not found' });
    const bad = await inPage(d, `return await kdIpc.invoke('agent_cancel', { cwd: 5 });`);
    assert.equal(bad.ok, false);
    assert.match(bad.v, /^invalid args `cwd` for command `agent_cancel`/);
  });

  step('arguments JSON cannot carry are refused in the page, and the calls after them are answered', async () => {
    const r = await inPage(
      d,
      `const out = [];
       for (const args of [{ n: 1n }, (() => { const a = {}; a.self = a; return a; })()]) {
         try { await kdIpc.invoke('list_ssh_hosts', args); out.push('resolved'); }
         catch (e) { out.push(typeof e); }
       }
       const [hosts, session] = await Promise.all([
         kdIpc.invoke('list_ssh_hosts', {}),
         kdIpc.invoke('get_session', {}),
       ]);
       out.push(hosts.length, session.authenticated);
       return out;`,
    );
    assert.deepEqual(r, { ok: true, v: ['string', 'string', 2, false] });
  });

  step('an error text reaches the page whole, so its marker is found', async () => {
    const r = await inPage(
      d,
      `try { await kdIpc.invoke('agent_cancel', { cwd: '/nowhere', sessionId: 's-1' }); return 'resolved'; }
       catch (e) { return { type: typeof e, marker: String(e).includes('no live agent'), text: String(e) }; }`,
    );
    assert.equal(r.ok, true);
    assert.equal(r.v.type, 'string');
    assert.equal(r.v.marker, true, r.v.text);
  });

  step('facility calls are checked against the grant', async () => {
    const version = await inPage(d, `return await kdIpc.invoke('plugin:app|version', {});`);
    assert.deepEqual(version, { ok: true, v: '1.3.2' });
    const homeDir = await inPage(d, `return await kdIpc.invoke('plugin:path|home_dir', {});`);
    assert.deepEqual(homeDir, { ok: true, v: home });
    const minimise = await inPage(d, `return await kdIpc.invoke('plugin:window|minimize', {});`);
    assert.equal(minimise.ok, false);
    assert.match(minimise.v, /plugin:window\|minimize/);
    const file = await inPage(d, `return await kdIpc.invoke('plugin:opener|open_url', { url: 'file:///etc/passwd' });`);
    assert.equal(file.ok, false);
    assert.match(file.v, /file:\/\/\/etc\/passwd/);
    // Page zoom shows in the layout viewport: 1.25 leaves 1/1.25 of the CSS width.
    const zoom = await inPage(d, `
      const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const before = window.innerWidth;
      await kdIpc.invoke('plugin:webview|set_zoom', { factor: 1.25 });
      await frame();
      const zoomed = window.innerWidth;
      await kdIpc.invoke('plugin:webview|set_zoom', { factor: 1 });
      await frame();
      return { before, zoomed, after: window.innerWidth };`);
    assert.equal(zoom.ok, true, zoom.v);
    assert.ok(Math.abs(zoom.v.before / zoom.v.zoomed - 1.25) < 0.02, JSON.stringify(zoom.v));
    assert.equal(zoom.v.after, zoom.v.before);
  });

  step('an iframe or a foreign page cannot reach the bridge', async () => {
    // The page's own world holds no message handler: only the bridge's isolated world does.
    const top = await inPage(d, `return { ipc: typeof kdIpc, raw: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kd) };`);
    assert.deepEqual(top.v, { ipc: 'object', raw: 'undefined' });

    await inPage(d, `
      const f = document.createElement('iframe');
      f.id = 'kd-preview'; f.setAttribute('sandbox', 'allow-scripts'); f.srcdoc = '<p>preview</p>';
      document.body.appendChild(f);
      const g = document.createElement('iframe');
      // Sandboxed as every frame of the front end is (an unsandboxed frame on
      // our origin closes the bridge: frames.test.mjs).
      g.id = 'kd-foreign'; g.setAttribute('sandbox', 'allow-scripts'); g.src = 'http://127.0.0.1:' + args[0] + '/frame.html';
      document.body.appendChild(g);
      await new Promise((r) => setTimeout(r, 500));`, serverPort);
    await d.switchTo().frame(await d.findElement(By.id('kd-preview')));
    const inside = await d.executeScript(`
      const probe = (fn) => { try { return fn(); } catch (e) { return 'blocked'; } };
      return {
        ipc: typeof window.__KD_IPC__,
        raw: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kd),
        parentIpc: probe(() => typeof window.parent.__KD_IPC__),
        parentEvent: probe(() => { window.parent.document.dispatchEvent(new CustomEvent('kd-ipc-out', { detail: '{"id":1,"cmd":"list_ssh_hosts","args":{}}' })); return 'sent'; }),
      };`);
    await d.switchTo().defaultContent();
    assert.deepEqual(inside, { ipc: 'undefined', raw: 'undefined', parentIpc: 'blocked', parentEvent: 'blocked' });
    assert.equal(serverHits, 0, 'the policy keeps foreign frames from loading');

    // Navigating the window itself away from the application is refused.
    await d.manage().setTimeouts({ pageLoad: 3000 });
    try {
      await d.get(`http://127.0.0.1:${serverPort}/`);
    } catch {
      // the driver may report the refused navigation
    }
    assert.match(await d.getCurrentUrl(), /^kelvra:\/\/app\//);
    assert.equal(serverHits, 0);
    const still = await inPage(d, `return await kdIpc.invoke('plugin:app|version', {});`);
    assert.deepEqual(still, { ok: true, v: '1.3.2' });
    await inPage(d, `document.getElementById('kd-preview').remove(); document.getElementById('kd-foreign').remove();`);
  });

  step('a file dropped from outside reaches the page with its path and position', async () => {
    const file = join(home, 'bản đồ.txt');
    writeFileSync(file, 'x');
    await inPage(d, `
      window.__drops = [];
      for (const name of ['window://drag_enter', 'window://drag_over', 'window://drag_drop', 'window://drag_leave'])
        kdIpc.listen(name, (p) => window.__drops.push({ name, p }));`);
    await run(x11Helper(), ['drop', file, '640', '400'], { timeout: 20000 });
    const drops = await eventually(async () => {
      const r = await inPage(d, `return window.__drops;`);
      return r.v.some((e) => e.name === 'window://drag_drop') && r.v;
    }, 20000, 'the drop event');
    const names = drops.map((e) => e.name);
    assert.equal(names[0], 'window://drag_enter');
    assert.equal(names.at(-1), 'window://drag_drop');
    assert.ok(!names.includes('window://drag_leave'), 'a drop is not also a leave');
    const dropped = drops.at(-1).p;
    assert.deepEqual(dropped.paths, [file]);
    assert.ok(Math.abs(dropped.position.x - 640) <= 2 && Math.abs(dropped.position.y - 400) <= 2, JSON.stringify(dropped.position));
  });
});

describe('closing the window', () => {
  test('a close request reaches its listener, which may cancel it, and destroy ends the program', async () => {
    const app = await startApp();
    const d = app.driver;
    try {
      await withScreenshotOnFailure(d, 'close-request', async () => {
        await inPage(d, `window.__closes = 0; kdIpc.listen('window://close_requested', () => { window.__closes += 1; });`);
        await run(x11Helper(), ['close', 'Kelvra Dunvik'], { timeout: 10000 });
        await eventually(async () => (await inPage(d, `return window.__closes;`)).v === 1, 20000, 'the close request');
        // The listener kept the window: it still answers.
        assert.deepEqual(await inPage(d, `return await kdIpc.invoke('plugin:app|version', {});`), { ok: true, v: '1.3.2' });
        inPage(d, `kdIpc.invoke('plugin:window|destroy', {});`).catch(() => {});
        await eventually(async () => {
          try {
            await d.getTitle();
            return false;
          } catch {
            return true;
          }
        }, 20000, 'the program to end');
      });
    } finally {
      await app.stop();
    }
  });
});

describe('a normal start', () => {
  test('serves no automation or inspector even when the inspector address is set', async () => {
    const { spawn } = await import('node:child_process');
    const { createServer: netServer, connect } = await import('node:net');
    const { mkdtempSync, rmSync } = await import('node:fs');
    const { tmpdir } = await import('node:os');
    const port = await new Promise((resolve) => {
      const s = netServer();
      s.listen(0, '127.0.0.1', () => {
        const p = s.address().port;
        s.close(() => resolve(p));
      });
    });
    const home = mkdtempSync(join(tmpdir(), 'kd-e2e-plain-'));
    const app = spawn(process.env.KD_APP, [], {
      env: { ...process.env, HOME: home, KD_STARTUP_TRACE: '1', WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${port}` },
      stdio: ['ignore', 'ignore', 'pipe'],
      detached: true,
    });
    let err = '';
    app.stderr.on('data', (c) => (err += c));
    try {
      await eventually(() => err.includes('[shell] first command answered'), 30000, 'the front end to boot');
      const reached = await new Promise((resolve) => {
        const sock = connect(port, '127.0.0.1');
        sock.once('connect', () => { sock.destroy(); resolve(true); });
        sock.once('error', () => resolve(false));
      });
      assert.equal(reached, false, 'nothing listens on the inspector address');
    } finally {
      try { process.kill(-app.pid, 'SIGKILL'); } catch { /* already gone */ }
      await new Promise((r) => (app.exitCode !== null || app.signalCode !== null ? r() : app.once('exit', r)));
      try { rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 }); } catch { /* leftovers are fine */ }
    }
  });
});

describe('a flood of events', () => {
  let app;
  before(async () => {
    app = await startApp({ env: { KD_IPC_BENCH: '1' } });
    await eventually(() => inPage(app.driver, `return document.readyState === 'complete' && !!kdIpc;`).then((r) => r.v), 30000, 'the page');
  });
  after(async () => {
    if (app) await app.stop();
  });

  // Events emitted from a runtime thread, faster than the page takes them: it
  // gets them in slices, and must still see every one, in order, each with
  // its microtask turn, and the command's reply only after the events it
  // emitted.
  test('arrives whole and in order, with the reply after its events', async () => {
    const r = await inPage(
      app.driver,
      `const count = 40000;
       const seqs = [];
       let turns = 0;
       let afterTurn = true;
       const off = kdIpc.listen('bench://event', (p) => {
         if (!afterTurn) turns += 1;
         afterTurn = false;
         seqs.push(p.seq);
         Promise.resolve().then(() => { afterTurn = true; });
       });
       const first = kdIpc.invoke('kd-bench:emit_events', { count }).then((n) => ({ n, seen: seqs.length }));
       const a = await first;
       off();
       let ordered = seqs.length === count;
       for (let i = 0; ordered && i < count; i++) ordered = seqs[i] === i;
       return { n: a.n, seenAtReply: a.seen, ordered, missedTurns: turns };`,
    );
    assert.ok(r.ok, r.v);
    assert.equal(r.v.n, 40000);
    assert.equal(r.v.seenAtReply, 40000, 'every event was handled before the reply');
    assert.equal(r.v.ordered, true);
    assert.equal(r.v.missedTurns, 0, 'a microtask turn after every event');
  });
});
