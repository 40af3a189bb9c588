// bench/ipc: the command bridge of the real program against the stack's floor.
// Starts kelvra-dunvik through WebKitWebDriver (automation mode, KD_IPC_BENCH
// set so the shell offers its event flood) and measures from inside the page:
// the round-trip median over batches of 100 calls, 10 MiB read_file_base64 and
// read_text_file, and events per second under a flood with their order. The
// floor is bench/floor's bare_webview, measuring the same shapes. Needs an X
// display (bench/ipc/run provides Xvfb) and env KD_APP, KD_FLOOR.
import { execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { inPage, startApp } from '../../tests/e2e/lib/harness.mjs';

const run = promisify(execFile);
const MiB = 1024 * 1024;
const EVENTS = 50000;

async function floor() {
  const { stdout } = await run(process.env.KD_FLOOR, ['ipc'], { timeout: 300000, maxBuffer: 1 << 20 });
  const r = JSON.parse(stdout.trim().split('\n').pop());
  if (r.error) throw new Error(`floor: ${r.error}`);
  return r;
}

async function ours() {
  const app = await startApp({
    env: { KD_IPC_BENCH: '1' },
    prepare(home) {
      writeFileSync(join(home, 'big.bin'), randomBytes(10 * MiB));
      // Text with non-ASCII letters, as workspace files have.
      const line = 'Dòng văn bản số để đo — a line of text to measure with, 0123456789.\n';
      writeFileSync(join(home, 'big.txt'), line.repeat(Math.ceil((10 * MiB) / Buffer.byteLength(line))).slice(0, 10 * MiB));
    },
  });
  try {
    await app.driver.manage().setTimeouts({ script: 600000 });
    const r = await inPage(app.driver, `
      const ipc = window.__KD_IPC__;
      const median = (v) => { const s = [...v].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
      const batches = async (call, n) => {
        for (let i = 0; i < 500; i++) await call();
        const out = [];
        for (let b = 0; b < n; b++) {
          const t = performance.now();
          for (let i = 0; i < 100; i++) await call();
          out.push((performance.now() - t) / 100);
        }
        return median(out);
      };
      const roundTripMs = await batches(() => ipc.invoke('agent_active_agents', {}), 40);
      const asyncRoundTripMs = await batches(() => ipc.invoke('agent_status', { cwd: '/bench', sessionId: 'none' }).catch(() => {}), 20);
      const timed = async (cmd, path, expect) => {
        const v = [];
        for (let i = 0; i < 5; i++) {
          const t = performance.now();
          const s = await ipc.invoke(cmd, { path, target: { kind: 'local' } });
          v.push(performance.now() - t);
          if (typeof s !== 'string' || s.length !== expect) throw new Error(cmd + ' gave ' + (s && s.length));
        }
        return median(v);
      };
      const home = await ipc.invoke('plugin:path|home_dir', {});
      const base64Ms = await timed('read_file_base64', home + '/big.bin', Math.ceil(args[0] / 3) * 4);
      const text = await ipc.invoke('read_text_file', { path: home + '/big.txt', target: { kind: 'local' } });
      const textMs = await timed('read_text_file', home + '/big.txt', text.length);
      let seen = 0, ordered = true, done;
      const all = new Promise((r) => { done = r; });
      const off = ipc.listen('bench://event', (p) => {
        if (p.seq !== seen) ordered = false;
        seen += 1;
        if (seen === args[1]) done();
      });
      const t = performance.now();
      const answered = ipc.invoke('kd-bench:emit_events', { count: args[1] });
      await all;
      const floodMs = performance.now() - t;
      await answered;
      off();
      return { roundTripMs, asyncRoundTripMs, base64Ms, textMs, eventsPerSecond: args[1] / (floodMs / 1000), ordered };`,
      10 * MiB, EVENTS);
    if (!r.ok) throw new Error(`page: ${r.v}`);
    return r.v;
  } finally {
    await app.stop();
  }
}

const verdict = (ok) => (ok ? 'met' : 'missed');
const f = await floor();
const o = await ours();
const { stdout: load } = await run('uptime', []);
const rt = o.roundTripMs / f.roundTripMs;
const b64 = o.base64Ms / f.bigStringMs;
const txt = o.textMs / f.bigStringMs;
console.log(`bench/ipc — machine: ${load.trim()}`);
console.log(`round trip, median of 40 batches of 100 calls (agent_active_agents): ours ${o.roundTripMs.toFixed(3)} ms, ` +
  `floor ${f.roundTripMs.toFixed(3)} ms, ratio ${rt.toFixed(2)} (target <= 1.2): ${verdict(rt <= 1.2)}`);
console.log(`  an asynchronous command (agent_status, answered from a runtime thread): ${o.asyncRoundTripMs.toFixed(3)} ms, ` +
  `ratio ${(o.asyncRoundTripMs / f.roundTripMs).toFixed(2)}`);
console.log(`10 MiB read_file_base64: ours ${o.base64Ms.toFixed(1)} ms; floor's 14 MiB string ${f.bigStringMs.toFixed(1)} ms; ` +
  `ratio ${b64.toFixed(2)} (target <= 1.5): ${verdict(b64 <= 1.5)}`);
console.log(`10 MiB read_text_file:   ours ${o.textMs.toFixed(1)} ms; floor's 14 MiB string ${f.bigStringMs.toFixed(1)} ms; ` +
  `ratio ${txt.toFixed(2)} (target <= 1.5): ${verdict(txt <= 1.5)}`);
console.log(`events into the page (${EVENTS} in a flood): ours ${Math.round(o.eventsPerSecond)}/s, order kept: ${o.ordered} ` +
  `(target >= 50000/s in order): ${verdict(o.eventsPerSecond >= 50000 && o.ordered)}; ` +
  `floor (one script per event) ${Math.round(f.eventsPerSecond)}/s, order kept: ${f.ordered}`);
