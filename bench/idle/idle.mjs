// Drives the real program and the stack's floor (bench/floor's bare web view)
// under WebKitWebDriver and measures what each costs while nothing happens:
// the floor with its one page, ours signed in with a workspace open (its tree
// polled every 2 s, an agent warmed for it). Over the same window on each side
// it reads, from /proc, the processor time and the wakeups (voluntary context
// switches: each is a sleep that ended) of every thread of the program and of
// its web processes, grouped by the threads' names; in our page it notes the
// timers, frames and idle callbacks set, with where they were set from, the
// animations running and the DOM changes; and from the shell (its bench hooks)
// the commands the page called and the events sent to it, by name. The tree's
// 2 s poll runs on the native side (its own thread, kd-tree-poll, listing on
// the blocking pool) and the page hears only of a change: one poll's cost is
// those threads' time over the window per poll, on the program's side only;
// a change told costs both sides the page's listing again, timed by repeating
// that call.
//   node bench/idle/idle.mjs [SECONDS]   (env KD_APP, KD_FLOOR; an X display)
import { readFileSync, readdirSync, rmSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { inPage, startApp } from '../../tests/e2e/lib/harness.mjs';
import { programOf } from '../../tests/e2e/lib/processes.mjs';
import { fixtureWorkspace, openWorkbench, signIn } from '../../tests/e2e/lib/workspace.mjs';
import { DEMO, startStandins } from '../../tests/e2e/lib/standins.mjs';

const SECONDS = Number(process.argv[2] ?? 60);
// What start-up set going (caches, the agent's warm start, the editor's
// preload) is over by then.
const SETTLE_MS = Number(process.env.KD_IDLE_SETTLE_MS ?? 45000);
const TARGET_RATIO = 2;
const POLLS = 100;
const TREE_POLL_MS = 2000;

const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const read = (path) => {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return null;
  }
};

/** The process and every descendant, from /proc. */
function processTree(root) {
  const children = new Map();
  for (const p of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    const stat = read(`/proc/${p}/stat`);
    if (!stat) continue;
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(p));
  }
  const out = [];
  const walk = (p) => {
    out.push(p);
    for (const c of children.get(p) ?? []) walk(c);
  };
  walk(root);
  return out;
}

/**
 * Every thread of the processes: its name, processor time (ns, from
 * schedstat) and voluntary switches. A thread's name loses its number, so
 * that a pool's threads count together.
 */
function threads(pids) {
  const out = new Map();
  for (const pid of pids) {
    const comm = read(`/proc/${pid}/comm`)?.trim() ?? '?';
    let tids = [];
    try {
      tids = readdirSync(`/proc/${pid}/task`);
    } catch {
      continue;
    }
    for (const tid of tids) {
      const sched = read(`/proc/${pid}/task/${tid}/schedstat`);
      const status = read(`/proc/${pid}/task/${tid}/status`);
      if (!sched || !status) continue;
      const name = (read(`/proc/${pid}/task/${tid}/comm`)?.trim() ?? '?').replace(/[-:]?\d+$/, '');
      out.set(`${pid}/${tid}`, {
        process: comm,
        pid,
        name: Number(tid) === pid ? `${name} (main)` : name,
        ns: Number(sched.split(' ')[0]),
        wakeups: Number(/voluntary_ctxt_switches:\s*(\d+)/.exec(status)?.[1] ?? 0),
      });
    }
  }
  return out;
}

/** Processor time and wakeups between two readings, by process and by thread name. */
function difference(before, after) {
  const byProcess = new Map();
  for (const [key, t] of after) {
    const b = before.get(key) ?? { ns: 0, wakeups: 0 };
    const p = byProcess.get(t.pid) ?? { name: t.process, ms: 0, wakeups: 0, threads: new Map() };
    const ms = (t.ns - b.ns) / 1e6;
    const wakeups = t.wakeups - b.wakeups;
    p.ms += ms;
    p.wakeups += wakeups;
    const th = p.threads.get(t.name) ?? { ms: 0, wakeups: 0, count: 0 };
    th.ms += ms;
    th.wakeups += wakeups;
    th.count += 1;
    p.threads.set(t.name, th);
    byProcess.set(t.pid, p);
  }
  return byProcess;
}

// The program and WebKit's processes are counted; anything else it started
// (the agent) is another program, shown apart.
const counted = (name) => /^(kelvra-dunvik|bare_webview|WebKit)/.test(name);

function report(title, byProcess) {
  let total = 0;
  const lines = [];
  for (const [pid, p] of [...byProcess].sort((a, b) => b[1].ms - a[1].ms)) {
    const own = counted(p.name);
    if (own) total += p.ms;
    lines.push(`    ${p.name} (${pid})${own ? '' : ', not counted'}: ${p.ms.toFixed(1)} ms, ${p.wakeups} wakeups`);
    for (const [name, t] of [...p.threads].sort((a, b) => b[1].ms - a[1].ms || b[1].wakeups - a[1].wakeups)) {
      if (t.ms < 1 && t.wakeups < 10) continue;
      lines.push(`        ${name}${t.count > 1 ? ` (${t.count} threads)` : ''}: ${t.ms.toFixed(1)} ms, ${t.wakeups} wakeups`);
    }
  }
  console.log(`${title}: ${total.toFixed(1)} ms of processor time over ${SECONDS} s (${((total / SECONDS) * 60 / 1000).toFixed(3)} s a minute)`);
  for (const l of lines) console.log(l);
  return total;
}

// WebKit's web process measures its own memory by reading /proc/self/smaps
// whole, every 30 s by default and every 300 s in ours: the read's share in
// the kernel, timed here on each side, grows with the page's memory.
const MEMORY_POLL_S = { floor: 30, ours: 300 };
function memoryPoll(pid, side) {
  const web = processTree(pid).find((p) => read(`/proc/${p}/comm`)?.startsWith('WebKitWebProces'));
  if (!web) return;
  const t = process.hrtime.bigint();
  const text = read(`/proc/${web}/smaps`) ?? '';
  const ms = Number(process.hrtime.bigint() - t) / 1e6;
  console.log(`  WebKit's memory measurement in the web process (reads /proc/self/smaps, ${(text.length / 1e6).toFixed(1)} MB of text): ` +
    `every ${MEMORY_POLL_S[side]} s, the kernel's share of one ${ms.toFixed(1)} ms (its parse in the web process comes on top)`);
}

async function measure(pid) {
  const pids = processTree(pid);
  const before = threads(pids);
  await sleep(SECONDS * 1000);
  return difference(before, threads(processTree(pid)));
}

// In our page: every timer, frame and idle callback set once the page is up
// is noted with where it was set from (the first frames of the stack); while
// the window is measured it counts which of them ran, and the DOM changes and
// animations running. Installed before signing in, so the workspace's own
// timers are seen; one a reload of the page set up again is seen only from
// the window on.
const PAGE_WATCH = `
  if (window.__idleWatch) return true;
  let counting = false;
  const fired = new Map();
  const seen = new Map();
  const from = () => (new Error().stack || '').split('\\n').slice(2, 4)
    .map((l) => l.replace(/(?:[a-z-]+:\\/\\/[^/]*)?\\/(?:assets\\/)?/g, '').replace(/-[A-Za-z0-9_]{8}\\.js/, '.js').trim()).join(' < ');
  const note = (kind, ms) => {
    const k = kind + (ms === undefined ? '' : ' ' + ms + ' ms') + ' from ' + from();
    if (counting) seen.set(k, (seen.get(k) ?? 0) + 1);
    return k;
  };
  const counted = (k, f) => typeof f !== 'function' ? f : function (...a) { if (counting) fired.set(k, (fired.get(k) ?? 0) + 1); return f.apply(this, a); };
  const saved = { setTimeout, setInterval, requestAnimationFrame, requestIdleCallback: window.requestIdleCallback };
  window.setTimeout = function (f, ms, ...a) { return saved.setTimeout.call(window, counted(note('timeout', ms ?? 0), f), ms, ...a); };
  window.setInterval = function (f, ms, ...a) { return saved.setInterval.call(window, counted(note('interval', ms ?? 0), f), ms, ...a); };
  window.requestAnimationFrame = function (f) { return saved.requestAnimationFrame.call(window, counted(note('frame'), f)); };
  if (saved.requestIdleCallback) window.requestIdleCallback = function (f, o) { return saved.requestIdleCallback.call(window, counted(note('idle callback'), f), o); };
  const changed = new Map();
  const observer = new MutationObserver((list) => {
    for (const m of list) {
      const el = m.target.nodeType === 1 ? m.target : m.target.parentElement;
      const k = (el?.className || el?.tagName || '?') + ' ' + m.type;
      changed.set(k, (changed.get(k) ?? 0) + 1);
    }
  });
  window.__idleWatch = {
    begin() {
      counting = true;
      observer.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
    },
    stop() {
      counting = false;
      Object.assign(window, saved);
      observer.disconnect();
      return {
        timers: [...seen].sort((a, b) => b[1] - a[1]),
        fired: [...fired].sort((a, b) => b[1] - a[1]),
        changes: [...changed].sort((a, b) => b[1] - a[1]),
        animations: document.getAnimations().map((a) => (a.animationName || a.constructor.name) + ' on ' + (a.effect?.target?.className || a.effect?.target?.tagName) + ' (' + a.playState + ')'),
        focus: document.activeElement ? document.activeElement.tagName.toLowerCase() + (document.activeElement.className ? '.' + document.activeElement.className : '') : 'none',
        hidden: document.visibilityState,
      };
    },
  };
  return true;`;

const loadBefore = load();
console.log(`machine load (1, 5 and 15 minutes) on ${availableParallelism()} processors: ${loadBefore} at the start`);

// The floor: the bare web view with its page, under the same driver.
let floorMs;
{
  const saved = process.env.KD_APP;
  process.env.KD_APP = process.env.KD_FLOOR;
  const app = await startApp({});
  process.env.KD_APP = saved;
  try {
    const pid = processTree(process.pid).find((p) => read(`/proc/${p}/comm`)?.trim() === 'bare_webview');
    if (!pid) throw new Error('the floor process was not found');
    await sleep(SETTLE_MS);
    floorMs = report('the floor, a bare web view with one page, idle', await measure(pid));
    memoryPoll(pid, 'floor');
  } finally {
    await app.stop();
  }
}

// Ours: signed in, a workspace open, nothing happening.
const peers = await startStandins();
const app = await startApp({ env: { ...peers.env, KD_IPC_BENCH: '1' } });
const ws = fixtureWorkspace();
const d = app.driver;
try {
  const watching = await inPage(d, PAGE_WATCH);
  if (!watching.ok) throw new Error(`watching the page: ${watching.v}`);
  await signIn(d, DEMO);
  await openWorkbench(d, ws);
  const pid = programOf(app.home);
  if (!pid) throw new Error('the program was not found');
  await sleep(SETTLE_MS);
  await inPage(d, `return kdIpc.invoke('kd-bench:counts', {});`);
  const again = await inPage(d, PAGE_WATCH);
  if (!again.ok) throw new Error(`watching the page: ${again.v}`);
  await inPage(d, `window.__idleWatch.begin(); return true;`);
  const ours = await measure(pid);
  const page = await inPage(d, `return window.__idleWatch.stop();`);
  const bridge = await inPage(d, `return kdIpc.invoke('kd-bench:counts', {});`);
  const oursMs = report('ours, signed in with a workspace open, idle', ours);
  memoryPoll(pid, 'ours');
  console.log(`  what woke the page over ${SECONDS} s (focus on ${page.v.focus}, page ${page.v.hidden}):`);
  const timers = page.v.timers;
  const ran = page.v.fired;
  if (ran.length === 0) console.log('    timers, frames and idle callbacks that ran: none');
  for (const [k, n] of ran) console.log(`    ran ${n}x: ${k}`);
  for (const [k, n] of timers) console.log(`    set ${n}x: ${k}`);
  console.log(`    animations running: ${page.v.animations.length === 0 ? 'none' : page.v.animations.join('; ')}`);
  console.log(`    DOM changes: ${page.v.changes.length === 0 ? 'none' : page.v.changes.map(([k, n]) => `${n}x ${k}`).join('; ')}`);
  const fmtCounts = (o) => Object.entries(o).sort((a, b) => b[1] - a[1]).map(([k, n]) => `${n}x ${k}`).join(', ') || 'none';
  console.log(`    commands the page called: ${fmtCounts(bridge.v.commands)}`);
  console.log(`    events sent to the page: ${fmtCounts(bridge.v.events)}`);

  // One tree poll on each side: the poll's call (the root and its open
  // folders in one list_dirs), POLLS times 20 ms apart, less the same time idle.
  const paths = [ws];
  const timed = async (script) => {
    const pids = processTree(pid);
    const before = threads(pids);
    const r = await inPage(d, script, paths, POLLS);
    if (!r.ok) throw new Error(`timing the poll: ${r.v}`);
    return difference(before, threads(processTree(pid)));
  };
  const idleRun = await timed(`for (let i = 0; i < args[1]; i++) await new Promise((r) => setTimeout(r, 20)); return true;`);
  const pollRun = await timed(`for (let i = 0; i < args[1]; i++) { await kdIpc.invoke('list_dirs', { paths: args[0], target: { kind: 'local' }, includeHidden: false }); await new Promise((r) => setTimeout(r, 20)); } return true;`);
  const side = (run, match) => [...run].filter(([, p]) => match(p.name)).reduce((s, [, p]) => s + p.ms, 0);
  const perPoll = (match) => ((side(pollRun, match) - side(idleRun, match)) / POLLS).toFixed(2);
  console.log(`  one change told to the page (its list_dirs of the root again, ${POLLS} in a row): program ${perPoll((n) => n === 'kelvra-dunvik')} ms, web process ${perPoll((n) => n.startsWith('WebKitWebProces'))} ms of processor time`);

  // The native poll's own threads over the idle window: what one poll costs
  // when nothing changed (the page is not woken).
  const pollThreads = (name) => /^kd-(tree-poll|blocking)/.test(name);
  let pollMs = 0;
  let pollWakeups = 0;
  for (const [, p] of ours) {
    if (p.name !== 'kelvra-dunvik') continue;
    for (const [name, t] of p.threads) if (pollThreads(name)) {
      pollMs += t.ms;
      pollWakeups += t.wakeups;
    }
  }
  const polls = Math.floor((SECONDS * 1000) / TREE_POLL_MS);
  console.log(`  one tree poll with nothing changed (native, every ${TREE_POLL_MS} ms, ${polls} in the window): program ${(pollMs / polls).toFixed(2)} ms and ${(pollWakeups / polls).toFixed(1)} wakeups (kd-tree-poll and kd-blocking threads), web process 0 (not woken; ${bridge.v.events['fs://tree_changed'] ?? 0} changes told)`);

  const ratio = oursMs / floorMs;
  console.log(`machine load: ${loadBefore} at the start, ${load()} at the end`);
  console.log(`idle with a workspace open: ${(oursMs / 1000).toFixed(3)} s of processor time over ${SECONDS} s, floor (bare web view) ${(floorMs / 1000).toFixed(3)} s: ${ratio.toFixed(2)}x the floor (target <= ${TARGET_RATIO}x)`);
} finally {
  await app.stop();
  await peers.stop();
  rmSync(ws, { recursive: true, force: true });
}
