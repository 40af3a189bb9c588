// bench/ipc: the command bridge of the real program against the stack's floor.
// Both run under WebKitWebDriver in automation mode and are measured by the
// same script inside their page: the round-trip median over batches of 100
// calls (the sides open together, taking turns batch by batch), large replies
// (10 MiB read_file_base64 and read_text_file for us, a 14 MiB string for the
// floor), and events per second into the page under a flood, with their order.
// Ours is kelvra-dunvik (KD_IPC_BENCH set, so the shell offers its event
// flood); the floor is bench/floor's bare_webview.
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

// Round trips. SETUP readies a window once: the call to time, a settle, a
// warm-up. BATCH then times 100 calls of it and returns the mean per call.
const SETUP = `
  const side = args[0];
  let call;
  if (side.kind === 'relay') call = () => window.floorRelay.postMessage('ping');
  else if (side.kind === 'floor') { const h = window.webkit.messageHandlers.f; call = () => h.postMessage('ping'); }
  else {
    const ipc = kdIpc;
    call = () => ipc.invoke('agent_active_agents', {});
    window.__benchAsync = () => ipc.invoke('agent_status', { cwd: '/bench', sessionId: 'none' }).catch(() => {});
  }
  window.__benchCall = call;
  // What a start sets going in the background (caches opening, the first
  // screen's requests) is over before the clock starts.
  await new Promise((r) => setTimeout(r, side.settleMs || 0));
  if (side.kind === 'ours') {
    // The screens' spinners and the focused field's caret are drawn in
    // software under Xvfb, on the same processors the bridge needs: they are
    // stopped, as the floor's page has none. Only once the screen is up: the
    // sign-in screen focuses its first field when it first draws, and the
    // field's focus ring then fades out, so that fade is ended too.
    if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
    for (const a of document.getAnimations()) {
      if (Number.isFinite(a.effect?.getComputedTiming().endTime)) a.finish();
      else a.pause();
    }
    if (document.activeElement !== document.body) throw new Error('the page kept its focus on ' + document.activeElement?.tagName);
    for (let i = 0; i < 200; i++) await window.__benchAsync();
  }
  for (let i = 0; i < 500; i++) await call();
  return true;`;
const BATCH = `
  const call = args[0].async ? window.__benchAsync : window.__benchCall;
  const t = performance.now();
  for (let i = 0; i < 100; i++) await call();
  return (performance.now() - t) / 100;`;

// Large replies and the event flood, on one side at a time.
const REST = `
  const side = args[0];
  const median = (v) => { const s = [...v].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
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
  if (side.kind === 'floor') {
    const h = window.webkit.messageHandlers.f;
    out.bigMs = await timed(() => h.postMessage('big'), 14 * 1024 * 1024);
    window.ev = count;
    var start = performance.now();
    h.postMessage('flood:' + side.events);
  } else {
    const ipc = kdIpc;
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

async function open(binary, prepare, env = {}) {
  const saved = process.env.KD_APP;
  process.env.KD_APP = binary;
  try {
    const app = await startApp({ env: { KD_IPC_BENCH: '1', ...env }, prepare });
    await app.driver.manage().setTimeouts({ script: 600000 });
    return app;
  } finally {
    process.env.KD_APP = saved;
  }
}

async function script(app, body, side) {
  const r = await inPage(app.driver, body, side);
  if (!r.ok) throw new Error(`${side.kind}: ${r.v}`);
  return r.v;
}

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// The page's clock counts whole milliseconds, so a batch's mean comes in
// steps of 0.01 ms a call: 3% of a round trip. A plain median sticks to one
// of those steps; this is the median of data recorded in steps (each step
// taken as spread evenly across its width), which lands between them.
const BATCH_STEP = 1 / 100;
const batchMedian = (v) => {
  const k = v.map((x) => Math.round(x / BATCH_STEP)).sort((a, b) => a - b);
  const half = k.length / 2;
  const m = k[Math.min(k.length - 1, Math.floor(half))];
  const below = k.filter((x) => x < m).length;
  const inStep = k.filter((x) => x === m).length;
  return (m - 0.5 + (half - below) / inStep) * BATCH_STEP;
};

async function session(binary, prepare, env, body) {
  const app = await open(binary, prepare, env);
  try {
    return await body(app);
  } finally {
    await app.stop();
  }
}

const prepareOurs = (home) => {
  writeFileSync(join(home, 'big.bin'), randomBytes(10 * MiB));
  // Text with non-ASCII letters, as workspace files have.
  const line = 'Dòng văn bản số để đo — a line of text to measure with, 0123456789.\n';
  writeFileSync(join(home, 'big.txt'), Buffer.from(line.repeat(Math.ceil((10 * MiB) / Buffer.byteLength(line)))).subarray(0, 10 * MiB - 1000));
};

// Round trips: the floor, ours and the relay floor are open together and take
// turns, one batch each per round, the order reversed every other round; so
// what the host runs beside them from one second to the next falls on every
// side alike. (Started one window at a time instead, the floor against itself
// came out 0.80–1.38 from one pair of starts to the next.)
// The windows left idle meanwhile do nothing: no caret, no animation. Several
// starts of the three, each with ROUNDS rounds; a side's figure is the median
// over all its batches (`batchMedian`).
const STARTS = 3;
const ROUNDS = 40;
const SETTLE_MS = 2000;
const FLOOR = process.env.KD_FLOOR;
const APP = process.env.KD_APP;
const batches = { floor: [], ours: [], async: [], relay: [] };
const roundRatios = [];
let relayFailed = false;
for (let s = 0; s < STARTS; s++) {
  const sides = [];
  const opened = [];
  const add = (kind, app) => { opened.push(app); sides.push({ kind, app }); };
  try {
    add('floor', await open(FLOOR));
    add('ours', await open(APP));
    // A reference figure only, left out once its window fails to answer.
    if (!relayFailed) {
      try {
        const app = await open(FLOOR, undefined, { KD_FLOOR_RELAY: '1' });
        add('relay', app);
        await app.driver.manage().setTimeouts({ script: 60000 });
      } catch (err) {
        console.error(`the relay floor gave no figure: ${err.message || err}`);
        relayFailed = true;
      }
    }
    // The relay's window has now and then stopped answering: it is left out
    // then, and the run goes on without it.
    const dropRelay = (side, err) => {
      console.error(`the relay floor gave no figure: ${err.message || err}`);
      relayFailed = true;
      sides.splice(sides.indexOf(side), 1);
    };
    for (const side of [...sides]) {
      try {
        await script(side.app, SETUP, { kind: side.kind, settleMs: SETTLE_MS });
      } catch (err) {
        if (side.kind !== 'relay') throw err;
        dropRelay(side, err);
      }
    }
    for (let r = 0; r < ROUNDS; r++) {
      const got = {};
      for (const side of r % 2 ? [...sides].reverse() : [...sides]) {
        try {
          got[side.kind] = await script(side.app, BATCH, { kind: side.kind });
        } catch (err) {
          if (side.kind !== 'relay') throw err;
          dropRelay(side, err);
          continue;
        }
        batches[side.kind].push(got[side.kind]);
        if (side.kind === 'ours') batches.async.push(await script(side.app, BATCH, { kind: 'ours', async: true }));
      }
      roundRatios.push(got.ours / got.floor);
    }
  } finally {
    for (const app of opened) await app.stop();
  }
}

// Large replies and the flood: two starts of each side, one window at a time.
const rest = { floor: [], ours: [] };
for (let p = 0; p < 2; p++) {
  rest.floor.push(await session(FLOOR, undefined, {}, (app) => script(app, REST, { kind: 'floor', events: EVENTS })));
  rest.ours.push(await session(APP, prepareOurs, {}, (app) => script(app, REST, { kind: 'ours', events: EVENTS, bytes: 10 * MiB })));
}
const [f1, f2] = rest.floor;
const [o1, o2] = rest.ours;

const verdict = (ok) => (ok ? 'met' : 'missed');
const best = (a, b) => Object.fromEntries(Object.keys(a).map((k) => [k, typeof a[k] === 'number' ? (k === 'eventsPerSecond' ? Math.max(a[k], b[k]) : Math.min(a[k], b[k])) : a[k] && b[k]]));
const f = best(f1, f2);
const o = best(o1, o2);
const { stdout: load } = await run('uptime', []);
const floorMs = batchMedian(batches.floor);
const oursMs = batchMedian(batches.ours);
const rt = oursMs / floorMs;
const b64 = o.base64Ms / f.bigMs;
const txt = o.textMs / f.bigMs;
const sorted = [...roundRatios].sort((a, b) => a - b);
const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
console.log(`bench/ipc (round trips: ${STARTS} starts of the sides together, ${ROUNDS} rounds of one batch each; ` +
  `the rest the better of two starts) — machine: ${load.trim()}`);
console.log(`round trip, median of ${batches.ours.length} batches of 100 calls (agent_active_agents): ours ${oursMs.toFixed(3)} ms, ` +
  `floor ${floorMs.toFixed(3)} ms, ratio ${rt.toFixed(2)} (target <= 1.2): ${verdict(rt <= 1.2)}`);
console.log(`  per round, ours to the floor: median ${at(0.5).toFixed(2)}, middle half ${at(0.25).toFixed(2)}–${at(0.75).toFixed(2)}, ` +
  `${roundRatios.filter((x) => x <= 1.2).length} of ${roundRatios.length} rounds within 1.2`);
if (batches.relay?.length) {
  const relayMs = batchMedian(batches.relay);
  console.log(`  the floor through an isolated-world relay as ours (DOM event there, DOM event back): ${relayMs.toFixed(3)} ms, ` +
    `ratio ${(relayMs / floorMs).toFixed(2)}; ours to it ${(oursMs / relayMs).toFixed(2)}`);
}
console.log(`  an asynchronous command (agent_status, answered from a runtime thread): ${batchMedian(batches.async).toFixed(3)} ms, ` +
  `ratio ${(batchMedian(batches.async) / floorMs).toFixed(2)}`);
console.log(`10 MiB read_file_base64: ours ${o.base64Ms.toFixed(1)} ms; floor's 14 MiB string ${f.bigMs.toFixed(1)} ms; ` +
  `ratio ${b64.toFixed(2)} (target <= 1.5): ${verdict(b64 <= 1.5)}`);
console.log(`10 MiB read_text_file:   ours ${o.textMs.toFixed(1)} ms; floor's 14 MiB string ${f.bigMs.toFixed(1)} ms; ` +
  `ratio ${txt.toFixed(2)} (target <= 1.5): ${verdict(txt <= 1.5)}`);
console.log(`events into the page (${EVENTS} in a flood): ours ${Math.round(o.eventsPerSecond)}/s, order kept: ${o.ordered} ` +
  `(target >= 50000/s in order): ${verdict(o.eventsPerSecond >= 50000 && o.ordered)}; ` +
  `floor (one script per event) ${Math.round(f.eventsPerSecond)}/s, order kept: ${f.ordered}`);
// A driver that never answered a quit may still hold a handle open.
process.exit(process.exitCode ?? 0);
