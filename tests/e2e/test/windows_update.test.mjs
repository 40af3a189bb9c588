// Extra windows and the self-update, in the real program: new_window opens
// win-1, win-2 with the front end and closing one leaves the others; an update
// whose signature fails leaves the program and its window module as they were,
// and a good one replaces both and the program starts again as the new version
// with the new module.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, mkdtempSync, readFileSync, readlinkSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { eventually, inPage, saveScreenshot, startApp, withScreenshotOnFailure } from '../lib/harness.mjs';
import { pidOf, startUpdateService } from '../lib/updates.mjs';

const frontEndBuilt = (d) =>
  inPage(d, `return !!(kdIpc && document.querySelector('#app') && document.querySelector('#app').children.length > 0);`)
    .then((r) => r.ok && r.v);

describe('extra windows', () => {
  let app;
  before(async () => {
    app = await startApp();
  });
  after(async () => app && (await app.stop()));
  const step = (name, fn) => test(name, () => withScreenshotOnFailure(app.driver, name, fn));

  step('new_window opens numbered windows with the front end; closing one leaves the others', async () => {
    const d = app.driver;
    const main = await d.getWindowHandle();
    await eventually(() => frontEndBuilt(d), 30000, 'the main window');
    for (let i = 0; i < 2; i += 1) {
      const r = await inPage(d, `return await kdIpc.invoke('new_window', {});`);
      assert.equal(r.ok, true, r.v);
      assert.equal(r.v, null);
    }
    const handles = await eventually(async () => {
      const h = await d.getAllWindowHandles();
      return h.length === 3 ? h : null;
    }, 20000, 'three windows');
    const extra = handles.filter((h) => h !== main);
    for (const h of extra) {
      await d.switchTo().window(h);
      await eventually(() => frontEndBuilt(d), 30000, 'an extra window to build its front end');
      assert.equal(await d.getTitle(), 'Kelvra Dunvik');
      const size = await inPage(d, `return [window.innerWidth, window.innerHeight];`);
      assert.deepEqual(size.v, [1280, 800]);
    }
    await new Promise((r) => setTimeout(r, 500));
    await saveScreenshot(d, 'extra-window');
    // Close the first extra window the way its page does once it may close:
    // the main one and the other stay and answer.
    await d.switchTo().window(extra[0]);
    await inPage(d, `kdIpc.invoke('plugin:window|destroy', {}); return null;`).catch(() => {});
    const left = await eventually(async () => {
      const h = await d.getAllWindowHandles();
      return h.length === 2 ? h : null;
    }, 20000, 'two windows left');
    assert.deepEqual(left.sort(), [main, extra[1]].sort());
    for (const h of left) {
      await d.switchTo().window(h);
      const s = await inPage(d, `return await kdIpc.invoke('get_session', {});`);
      assert.equal(s.ok, true, s.v);
    }
  });
});

// The module the package carries: this build's, with a trailer that tells it
// apart (bytes after an ELF file's end do not change what it loads).
const moduleTrailer = Buffer.from('KD-E2E-WINDOW-MODULE-9.0.0');


describe('self-update', () => {
  const dir = mkdtempSync(join(tmpdir(), 'kd-e2e-update-'));
  const exe = join(dir, 'kelvra-dunvik');
  const module = join(dir, 'kelvra-dunvik-window.so');
  let service;
  let app;
  let restartedPid = null;
  const savedApp = process.env.KD_APP;

  before(async () => {
    service = await startUpdateService(dir, 'bad-signature', '9.0.0', moduleTrailer);
    copyFileSync(savedApp, exe);
    chmodSync(exe, 0o755);
    // The windowed mode loads its module from beside the executable.
    copyFileSync(join(dirname(savedApp), 'kelvra-dunvik-window.so'), module);
    process.env.KD_APP = exe;  // the harness starts the copy, which the update may replace
    app = await startApp({ env: { ...service.env, KELVRA_DUNVIK_CA_FILE: service.caFile } });
  });
  after(async () => {
    process.env.KD_APP = savedApp;
    // The restarted program has no automation session left to end it.
    if (restartedPid) {
      try {
        process.kill(restartedPid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    if (app) await Promise.race([app.stop(), new Promise((r) => setTimeout(r, 15000))]);
    if (service) service.stop();
  });
  const step = (name, fn) => test(name, () => withScreenshotOnFailure(app.driver, name, fn));

  step('a bad signature changes nothing; a good package comes back as the new version and module', async () => {
    const d = app.driver;
    await eventually(() => frontEndBuilt(d), 30000, 'the front end');
    const before = readFileSync(exe);
    const moduleBefore = readFileSync(module);
    const offered = await inPage(d, `return await kdIpc.invoke('check_for_updates', {});`);
    assert.deepEqual(offered, { ok: true, v: '9.0.0' });
    const refused = await inPage(d, `return await kdIpc.invoke('install_update', {});`);
    assert.equal(refused.ok, false);
    assert.match(refused.v, /signature does not verify/);
    assert.ok(readFileSync(exe).equals(before), 'the program file is unchanged');
    assert.ok(readFileSync(module).equals(moduleBefore), 'the window module is unchanged');
    const installed = () => readdirSync(dir).filter((f) => f.includes('kelvra-dunvik')).sort();
    assert.deepEqual(installed(), ['kelvra-dunvik', 'kelvra-dunvik-window.so']);

    await service.setMode('ok');
    const pid = pidOf(exe);
    assert.ok(pid, 'the program runs from its copy');
    // The command never answers on success: the process starts anew.
    inPage(d, `return await kdIpc.invoke('install_update', {});`).catch(() => {});
    await eventually(() => readFileSync(exe).indexOf(Buffer.from('KD-VERSION:9.0.0')) >= 0, 30000, 'the package in place');
    // The same process now runs the new file, with the same arguments.
    await eventually(() => {
      try {
        // Before the restart the process still runs the replaced, deleted file.
        return readlinkSync(`/proc/${pid}/exe`) === exe;
      } catch {
        return false;
      }
    }, 30000, 'the program to start again');
    restartedPid = pid;
    assert.deepEqual(readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').slice(0, 2), [exe, '--automation']);
    // The module came with it, and the new program runs on the new module.
    const m = readFileSync(module);
    assert.ok(m.subarray(m.length - moduleTrailer.length).equals(moduleTrailer), 'the package\'s window module in place');
    assert.deepEqual(installed(), ['kelvra-dunvik', 'kelvra-dunvik-window.so'], 'no staged file left');
    await eventually(() => {
      const maps = readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n').filter((l) => l.includes('kelvra-dunvik-window.so'));
      return maps.length > 0 && maps.every((l) => l.endsWith(module));
    }, 30000, 'the restarted program to map the new module');
  });
});
