// bench/ipc: the command bridge of the real program against the stack's floor.
// Both run under WebKitWebDriver in automation mode and are measured by the
// same script inside their page: the round-trip median over batches of 100
// calls, large replies (10 MiB read_file_base64 and read_text_file for us, a
// 14 MiB string for the floor), and events per second into the page under a
// flood, with their order. Ours is kelvra-dunvik (KD_IPC_BENCH set, so the
// shell offers its event flood); the floor is bench/floor's bare_webview.
// Needs an X display (bench/ipc/run provides Xvfb) and env KD_APP, KD_FLOOR.
import { execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { inPage, startApp } from '../../tests/e2e/lib/harness.mjs';

const run = promisify(execFile);
const MiB = 1024 * 1024;
const EVENTS = 50000;

// The measuring script; `side` names the calls of the page it runs in.
const MEASURE = `
  const side = args[0];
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
  const timed = async (call, expect) => {
    const v = [];
    for (let i = 0; i < 5; i++) {
      const t = performance.now();
      const s = await call();
      v.push(performance.now() - t);
      if (typeof s !== 'string' || s.length !== expect) throw new Error('a reply of ' + (s && s.length) + ' characters');
    }
    return median(v);
  };
  const out = {};
  let seen = 0, ordered = true, done;
  const all = new Promise((r) => { done = r; });
  const count = (n) => { if (n !== seen) ordered = false; seen += 1; if (seen === side.events) done(); };
  if (side.kind === 'relay') {
    return { roundTripMs: await batches(() => window.floorRelay.postMessage('ping'), 40) };
  }
  if (side.kind === 'floor') {
    const h = window.webkit.messageHandlers.f;
    out.roundTripMs = await batches(() => h.postMessage('ping'), 40);
    out.bigMs = await timed(() => h.postMessage('big'), 14 * 1024 * 1024);
    window.ev = count;
    var start = performance.now();
    h.postMessage('flood:' + side.events);
  } else {
    const ipc = window.__KD_IPC__;
    // The boot screen's spinner is drawn in software under Xvfb, on the same
    // threads the bridge needs: it is paused, as the floor's page has none.
    for (const a of document.getAnimations()) a.pause();
    out.roundTripMs = await batches(() => ipc.invoke('agent_active_agents', {}), 40);
    out.asyncRoundTripMs = await batches(() => ipc.invoke('agent_status', { cwd: '/bench', sessionId: 'none' }).catch(() => {}), 20);
    const home = await ipc.invoke('plugin:path|home_dir', {});
    const read = (cmd, path) => () => ipc.invoke(cmd, { path: home + '/' + path, target: { kind: 'local' } });
    out.base64Ms = await timed(read('read_file_base64', 'big.bin'), Math.ceil(side.bytes / 3) * 4);
    const text = await read('read_text_file', 'big.txt')();
    out.textMs = await timed(read('read_text_file', 'big.txt'), text.length);
    ipc.listen('bench://event', (p) => count(p.seq));
    var start = performance.now();
    ipc.invoke('kd-bench:emit_events', { count: side.events });
  }
  await all;
  out.eventsPerSecond = side.events / ((performance.now() - start) / 1000);
  out.ordered = ordered;
  return out;`;

async function measure(binary, side, prepare, env = {}, scriptMs = 600000) {
  const saved = process.env.KD_APP;
  process.env.KD_APP = binary;
  const app = await startApp({ env: { KD_IPC_BENCH: '1', ...env }, prepare });
  process.env.KD_APP = saved;
  try {
    await app.driver.manage().setTimeouts({ script: scriptMs });
    const r = await inPage(app.driver, MEASURE, side);
    if (!r.ok) throw new Error(`${side.kind}: ${r.v}`);
    return r.v;
  } finally {
    await app.stop();
  }
}

const floor = () => measure(process.env.KD_FLOOR, { kind: 'floor', events: EVENTS });
// The floor reached through an isolated world as our bridge is (not the target's floor).
// A reference figure only: a run that does not finish within a minute is left out.
const relay = () =>
  measure(process.env.KD_FLOOR, { kind: 'relay' }, undefined, { KD_FLOOR_RELAY: '1' }, 60000).catch((err) => {
    console.error(`the relay floor gave no figure: ${err.message || err}`);
    return { roundTripMs: Infinity };
  });

const ours = () =>
  measure(process.env.KD_APP, { kind: 'ours', events: EVENTS, bytes: 10 * MiB }, (home) => {
    writeFileSync(join(home, 'big.bin'), randomBytes(10 * MiB));
    // Text with non-ASCII letters, as workspace files have.
    const line = 'Dòng văn bản số để đo — a line of text to measure with, 0123456789.\n';
    writeFileSync(join(home, 'big.txt'), Buffer.from(line.repeat(Math.ceil((10 * MiB) / Buffer.byteLength(line)))).subarray(0, 10 * MiB - 1000));
  });

const verdict = (ok) => (ok ? 'met' : 'missed');
// Alternated, so that both meet the same machine.
const f1 = await floor();
const o1 = await ours();
const r1 = await relay();
const f2 = await floor();
const o2 = await ours();
const r2 = await relay();
const best = (a, b) => Object.fromEntries(Object.keys(a).map((k) => [k, typeof a[k] === 'number' ? (k === 'eventsPerSecond' ? Math.max(a[k], b[k]) : Math.min(a[k], b[k])) : a[k] && b[k]]));
const f = best(f1, f2);
const o = best(o1, o2);
const { stdout: load } = await run('uptime', []);
const rt = o.roundTripMs / f.roundTripMs;
const b64 = o.base64Ms / f.bigMs;
const txt = o.textMs / f.bigMs;
console.log(`bench/ipc (each side the better of two alternated runs) — machine: ${load.trim()}`);
console.log(`round trip, median of 40 batches of 100 calls (agent_active_agents): ours ${o.roundTripMs.toFixed(3)} ms, ` +
  `floor ${f.roundTripMs.toFixed(3)} ms, ratio ${rt.toFixed(2)} (target <= 1.2): ${verdict(rt <= 1.2)}`);
const relayMs = Math.min(r1.roundTripMs, r2.roundTripMs);
if (relayMs !== Infinity) console.log(`  the floor through an isolated-world relay as ours (DOM event there, DOM event back): ${relayMs.toFixed(3)} ms, ` +
  `ratio ${(relayMs / f.roundTripMs).toFixed(2)}; ours to it ${(o.roundTripMs / relayMs).toFixed(2)}`);
console.log(`  an asynchronous command (agent_status, answered from a runtime thread): ${o.asyncRoundTripMs.toFixed(3)} ms, ` +
  `ratio ${(o.asyncRoundTripMs / f.roundTripMs).toFixed(2)}`);
console.log(`10 MiB read_file_base64: ours ${o.base64Ms.toFixed(1)} ms; floor's 14 MiB string ${f.bigMs.toFixed(1)} ms; ` +
  `ratio ${b64.toFixed(2)} (target <= 1.5): ${verdict(b64 <= 1.5)}`);
console.log(`10 MiB read_text_file:   ours ${o.textMs.toFixed(1)} ms; floor's 14 MiB string ${f.bigMs.toFixed(1)} ms; ` +
  `ratio ${txt.toFixed(2)} (target <= 1.5): ${verdict(txt <= 1.5)}`);
console.log(`events into the page (${EVENTS} in a flood): ours ${Math.round(o.eventsPerSecond)}/s, order kept: ${o.ordered} ` +
  `(target >= 50000/s in order): ${verdict(o.eventsPerSecond >= 50000 && o.ordered)}; ` +
  `floor (one script per event) ${Math.round(f.eventsPerSecond)}/s, order kept: ${f.ordered}`);
