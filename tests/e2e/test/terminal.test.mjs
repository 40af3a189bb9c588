// The terminal modal in the real window with a real pseudo-terminal: the
// shortcut before any sign-in, Vietnamese in and out, the last row inside the
// dialog, resizing, a flood and Ctrl+C in it, the agent CLI through the
// key-free launcher, an exit closing the terminal, an SSH terminal on the
// loopback host, and a child that stops reading.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, readdirSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { eventually, inPage, saveScreenshot, startApp, withScreenshotOnFailure } from '../lib/harness.mjs';
import {
  cliRuns,
  installCliStandIn,
  pressTerminalShortcut,
  startSshd,
  terminalScreen,
  typeInTerminal,
  waitForScreen,
  writeSignedInSecrets,
} from '../lib/fixtures.mjs';

const KEY = 'kd-e2e-user-key-41';

// Whether a `sleep <seconds>` started by this run's terminals still runs: only
// processes with this run's HOME count, as other runs of the suite may share
// the machine.
function sleeping(seconds, home) {
  return readdirSync('/proc').filter((p) => /^\d+$/.test(p)).some((pid) => {
    try {
      return readFileSync(`/proc/${pid}/cmdline`, 'utf8') === `sleep\0${seconds}\0` &&
        !/^\S+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8')) &&
        readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`HOME=${home}`);
    } catch {
      return false; // gone meanwhile
    }
  });
}

describe('terminal modal', () => {
  let app;
  let d;
  let sshd;

  before(async () => {
    sshd = startSshd(mkdtempSync(join(tmpdir(), 'kd-e2e-sshd-')));
    app = await startApp({
      env: { SHELL: '/bin/sh', PS1: '$ ', PATH: sshd.path },
      prepare(home) {
        writeSignedInSecrets(home, KEY);
        installCliStandIn(home);
      },
    });
    d = app.driver;
    await eventually(() => inPage(d, `return document.querySelector('#app')?.children.length > 0;`).then((r) => r.v), 30000, 'the first screen');
  });

  after(async () => {
    if (app) await app.stop();
    sshd?.stop();
  });

  const step = (name, fn) => test(name, () => withScreenshotOnFailure(d, name, fn));

  step('Ctrl+` opens a local shell on the first screen and Vietnamese prints intact', async () => {
    await pressTerminalShortcut(d);
    await eventually(() => inPage(d, `return !!document.querySelector('.terminal-dialog .xterm-rows');`).then((r) => r.v), 20000, 'the terminal');
    await typeInTerminal(d, 'echo "X$((1+1)) ĐƯỢC"\n');
    const screen = await waitForScreen(d, 'X2 ĐƯỢC', 'the echoed text');
    assert.ok(!screen.includes('\uFFFD'));
    // Long output crossing many reads: no replacement character anywhere.
    await typeInTerminal(d, "clear; i=0; while [ $i -lt 2500 ]; do printf 'Được việc '; i=$((i+1)); done; echo END$((2*3))\n");
    const long = await waitForScreen(d, 'END6', 'the long output');
    assert.ok(long.includes('Được việc'));
    assert.ok(!long.includes('\uFFFD'), 'no U+FFFD in the output');
    await saveScreenshot(d, 'terminal-vi');
  });

  // The emulator's rows end inside the dialog, at the default size and at the
  // smallest window the program supports.
  step('the last row is whole inside the dialog', async () => {
    const rect = await d.manage().window().getRect();
    for (const size of [null, { width: 900, height: 600 }]) {
      if (size) await d.manage().window().setRect(size);
      await new Promise((r) => setTimeout(r, 800));
      const r = await inPage(d, `
        const dialog = document.querySelector('.terminal-dialog').getBoundingClientRect();
        const screen = document.querySelector('.terminal-dialog .xterm-screen').getBoundingClientRect();
        return { screen: screen.bottom, dialog: dialog.bottom };`);
      assert.ok(r.v.screen <= r.v.dialog - 1, `rows end at ${r.v.screen}, the dialog at ${r.v.dialog} (${JSON.stringify(size)})`);
    }
    await typeInTerminal(d, 'clear; echo BOTTOM-$((6*7))\n');
    await waitForScreen(d, 'BOTTOM-42', 'the prompt');
    await saveScreenshot(d, 'terminal-900x600');
    await d.manage().window().setRect(rect);
    await new Promise((r) => setTimeout(r, 800));
  });

  step('a flood reaches its last line and Ctrl+C stops an endless one at once', async () => {
    await typeInTerminal(d, 'clear; yes | head -c 30000000; echo; echo FLOOD-END-$((6*7))\n');
    await waitForScreen(d, 'FLOOD-END-42', 'the flood\'s last line', 180000);
    await typeInTerminal(d, 'clear; yes\n');
    await waitForScreen(d, /^y$/m, 'the endless flood');
    const t = Date.now();
    await typeInTerminal(d, '\u0003');
    await typeInTerminal(d, 'clear; echo STOPPED-$((6*7))\n');
    await waitForScreen(d, 'STOPPED-42', 'the prompt after Ctrl+C', 30000);
    assert.ok(Date.now() - t < 5000, `Ctrl+C took ${Date.now() - t} ms to show the prompt`);
  });

  step('resizing the window resizes the pseudo-terminal', async () => {
    await typeInTerminal(d, "clear; stty size | sed 's/^/SZ=/'\n");
    const before = (await waitForScreen(d, /SZ=\d+ \d+/, 'the first size')).match(/SZ=(\d+) (\d+)/);
    const rect = await d.manage().window().getRect();
    await d.manage().window().setRect({ width: rect.width - 300, height: rect.height - 200 });
    await new Promise((r) => setTimeout(r, 800));
    await typeInTerminal(d, "clear; stty size | sed 's/^/SZ=/'\n");
    const after = await eventually(async () => {
      const m = (await terminalScreen(d))?.match(/SZ=(\d+) (\d+)/);
      return m && (m[1] !== before[1] || m[2] !== before[2]) ? m : null;
    }, 20000, 'a new size');
    assert.ok(Number(after[2]) < Number(before[2]), `columns shrank: ${before[0]} -> ${after[0]}`);
    await d.manage().window().setRect(rect);
  });

  step('kiro-cli runs the agent CLI through the launcher with the user key', async () => {
    await typeInTerminal(d, 'clear; command -v kiro-cli; kiro-cli --version; echo "K=${KIRO_API_KEY:-none}"\n');
    // The echo comes last: wait for it, so the screen holds every line.
    const screen = await waitForScreen(d, /^K=/m, 'the key line');
    assert.match(screen, /kiro-cli \d+\.\d+\.\d+/);
    assert.match(screen, /kiro-shim\/kiro-cli/);
    assert.match(screen, /K=none/); // the shell itself never holds the key
    const launcher = readFileSync(join(app.home, '.local/share/kelvra-dunvik/kiro-shim/kiro-cli'), 'utf8');
    assert.ok(!launcher.includes(KEY));
    // The last run: the launcher's own probe of the CLI comes first, without a key.
    const run = cliRuns(app.home).filter((r) => r.argv.includes('--version')).at(-1);
    assert.ok(run, 'the stand-in recorded the run');
    const hash = createHash('sha256').update(KEY).digest('hex');
    assert.ok(JSON.stringify(run).includes(hash), `the run had the user's key: ${JSON.stringify(run)}`);
  });

  step('a child that stops reading never freezes the window', async () => {
    await typeInTerminal(d, 'clear; sleep 20\n');
    const r = await inPage(d, `
      const ids = [];
      const t0 = performance.now();
      const id = await kdIpc.invoke('term_open', { cwd: '', rows: 24, cols: 80, target: { kind: 'local' } });
      await kdIpc.invoke('term_write', { id, data: 'sleep 30\\n' });
      const chunk = 'x'.repeat(256 * 1024);
      for (let i = 0; i < 12; i++) await kdIpc.invoke('term_write', { id, data: chunk });
      const spent = performance.now() - t0;
      await kdIpc.invoke('term_close', { id });
      return spent;`);
    assert.equal(r.ok, true, String(r.v));
    assert.ok(r.v < 5000, `writes returned in ${r.v} ms`);
    // The window still answers at once.
    const t = Date.now();
    await inPage(d, `return 1;`);
    assert.ok(Date.now() - t < 2000);
  });

  step('exit with a job holding the terminal closes the modal and ends the job', async () => {
    await typeInTerminal(d, '\u0003');
    await typeInTerminal(d, 'sleep 321 & exit\n');
    await eventually(() => inPage(d, `return !document.querySelector('.terminal-overlay');`).then((r) => r.v), 10000, 'the modal to close');
    await eventually(() => !sleeping('321', app.home), 10000, 'the job to end');
    await pressTerminalShortcut(d);
    await eventually(() => inPage(d, `return !!document.querySelector('.terminal-dialog .xterm-rows');`).then((r) => r.v), 20000, 'a new terminal');
    await typeInTerminal(d, '(sleep 322 &); echo JOB-$((6*7))\n');
    await waitForScreen(d, 'JOB-42', 'the job started');
    assert.ok(sleeping('322', app.home));
    await pressTerminalShortcut(d);
    await eventually(() => inPage(d, `return !document.querySelector('.terminal-overlay');`).then((r) => r.v), 10000, 'the modal to close');
    await eventually(() => !sleeping('322', app.home), 10000, 'the job left by a closed terminal to end');
  });

  step('the English texts', async () => {
    await d.executeScript(`localStorage.setItem('kelvra.lang', 'en'); window.__kdOldPage = true;`);
    await d.navigate().refresh();
    await eventually(() => inPage(d, `return !window.__kdOldPage && document.querySelector('#app')?.children.length > 0;`).then((r) => r.v).catch(() => false), 30000, 'the reload');
    await pressTerminalShortcut(d);
    await eventually(() => inPage(d, `return !!document.querySelector('.terminal-dialog .xterm-rows');`).then((r) => r.v), 20000, 'the terminal');
    await typeInTerminal(d, 'echo "hello $((20+22))"\n');
    await waitForScreen(d, 'hello 42', 'the output');
    const title = await inPage(d, `return document.querySelector('.terminal-title').textContent;`);
    assert.equal(title.v, 'Terminal');
    await saveScreenshot(d, 'terminal-en');
    await pressTerminalShortcut(d);
  });

  step('an SSH terminal on the loopback host runs hostname', async () => {
    const r = await inPage(d, `
      let out = '';
      const off = kdIpc.listen('term://data', (p) => { out += p.data; });
      const id = await kdIpc.invoke('term_open', { cwd: '/', rows: 24, cols: 80, target: { kind: 'ssh', host: args[0] } });
      await kdIpc.invoke('term_write', { id, data: 'echo "H=$(hostname)"; exit\\n' });
      const until = Date.now() + 30000;
      while (!/H=\\S+\\r?\\n/.test(out.replace(/echo "H=\\$\\(hostname\\)"/g, '')) && Date.now() < until) await new Promise((r) => setTimeout(r, 100));
      off();
      await kdIpc.invoke('term_close', { id });
      return out;`, sshd.alias);
    assert.equal(r.ok, true, String(r.v));
    const host = (await import('node:os')).hostname();
    assert.match(r.v, new RegExp(`H=${host}`));
  });
});
