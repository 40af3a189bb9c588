// Terminal floods in the real window: 100 MB through `head -c` in the terminal
// modal, of `yes` (lines of one character) and of lines of 80 columns (a build
// log, a big file), each timed from the command to its last line on screen,
// with the peak memory of the program and of its web process, the longest the
// page's main thread was held meanwhile, and how soon Ctrl+C in an endless
// flood shows the prompt. Beside each, its floors: the same `head -c` into
// /dev/null, and the same flood read straight from a pseudo-terminal (a bare
// reader that does nothing with it: the kernel's share, which every terminal
// pays, and most of it for `yes`, whose every second byte is a line end the
// kernel turns into two); and the peer a user would pick, a classic terminal
// emulator (xterm) under the same display, beside ours: on the 80-column
// flood whole, on a `yes` flood it finishes in a minute.
//   node terminal-flood.mjs [RUNS]      (XTERM_MB: the peer's `yes` flood, default 5)
import { execFileSync, spawnSync } from 'node:child_process';
import { readFileSync, readdirSync, readlinkSync, writeFileSync } from 'node:fs';
import { eventually, inPage, startApp } from '../../tests/e2e/lib/harness.mjs';
import { pressTerminalShortcut, terminalScreen, typeInTerminal } from '../../tests/e2e/lib/fixtures.mjs';

const MB = 1_000_000;
const BYTES = 100 * MB;
// The peer's share of each flood: of `yes`, what xterm finishes in a minute.
const FLOODS = [
  { name: '`yes`', command: 'yes', peerBytes: Number(process.env.XTERM_MB ?? 5) * MB },
  { name: '80-column lines', command: `yes ${'0123456789'.repeat(8).slice(0, 79)}`, peerBytes: BYTES },
];
const TARGET_MS = 10_000;
const runs = Number(process.argv[2] ?? 3);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const ms = (t) => Number(process.hrtime.bigint() - t) / 1e6;
const rate = (bytes, t) => `${(bytes / MB / (t / 1000)).toFixed(1)} MB/s`;

function procs() {
  return readdirSync('/proc').filter((p) => /^\d+$/.test(p)).map(Number);
}
function stat(pid) {
  try {
    const s = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return { ppid: Number(s.slice(s.lastIndexOf(')') + 2).split(' ')[1]) };
  } catch {
    return null;
  }
}
// The program of this session (its HOME) and the web process it started.
function sessionPids(home) {
  const app = procs().find((pid) => {
    try {
      return readlinkSync(`/proc/${pid}/exe`) === process.env.KD_APP &&
        readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`HOME=${home}`);
    } catch {
      return false;
    }
  });
  const web = procs().find((pid) => {
    try {
      return stat(pid)?.ppid === app && readlinkSync(`/proc/${pid}/exe`).endsWith('WebKitWebProcess');
    } catch {
      return false;
    }
  });
  return { app, web };
}
// Peak resident memory since the last reset, in MB; the reset starts a new peak.
const peakMb = (pid) => Number(/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
const resetPeak = (pid) => writeFileSync(`/proc/${pid}/clear_refs`, '5');

// The flood read from a pseudo-terminal by a bare reader, as a terminal's shell
// would run it (the terminal's line discipline adds a carriage return to each
// line, as it does for every terminal).
const PTY_READER = `
import os, pty, sys
pid, fd = pty.fork()
if pid == 0:
    os.execvp('sh', ['sh', '-c', sys.argv[1]])
while True:
    try:
        if not os.read(fd, 65536): break
    except OSError:
        break
os.waitpid(pid, 0)`;

for (const f of FLOODS) {
  f.floor = [];
  f.ptyFloor = [];
  f.shown = [];
  for (let i = 0; i < runs; i++) {
    let t = process.hrtime.bigint();
    execFileSync('sh', ['-c', `${f.command} | head -c ${BYTES} > /dev/null`]);
    f.floor.push(ms(t));
    t = process.hrtime.bigint();
    execFileSync('python3', ['-c', PTY_READER, `${f.command} | head -c ${BYTES}`]);
    f.ptyFloor.push(ms(t));
  }
}

// The peer: xterm runs the flood and notes when it has written its last byte
// (xterm has then read all but what the pseudo-terminal still holds).
function xtermFlood(command, bytes) {
  const out = `/tmp/kd-bench-xterm-${process.pid}`;
  const line = `t=$(date +%s%N); ${command} | head -c ${bytes}; echo; echo $(( ($(date +%s%N) - t) / 1000000 )) > ${out}`;
  const r = spawnSync('xterm', ['-geometry', '100x30', '-e', 'sh', '-c', line], { stdio: 'ignore', timeout: 900_000 });
  if (r.error) return null;
  try {
    return Number(readFileSync(out, 'utf8'));
  } catch {
    return null;
  }
}
const hasXterm = spawnSync('sh', ['-c', 'command -v xterm']).status === 0;
// Each flood's peer: xterm's time for its share of it, and ours on the same.
for (const f of FLOODS) f.peer = hasXterm ? xtermFlood(f.command, f.peerBytes) : null;

// In the page: how late a 5 ms timer fires at worst, which is how long the
// main thread was held. Re-armed from a message, so timers never nest.
const BLOCK_PROBE = `
  const ch = new MessageChannel();
  let worst = 0;
  let over = 0;
  window.__kdBlock = { on: true, worst: () => ({ worst, over }) };
  const arm = () => {
    const due = performance.now() + 5;
    setTimeout(() => {
      const late = performance.now() - due;
      worst = Math.max(worst, late);
      if (late >= 50) over++;
      if (window.__kdBlock.on) ch.port2.postMessage(0);
    }, 5);
  };
  ch.port1.onmessage = arm;
  arm();`;
const BLOCK_STOP = `window.__kdBlock.on = false; return window.__kdBlock.worst();`;

// Ctrl+C typed into the emulator during an endless flood, to the prompt on
// screen, timed in the page (a row holding only the prompt, looked for each frame).
const CTRL_C = `
  const area = document.querySelector('.terminal-dialog .xterm-helper-textarea');
  const rows = document.querySelector('.terminal-dialog .xterm-rows');
  area.focus();
  const t0 = performance.now();
  area.dispatchEvent(new KeyboardEvent('keydown', { key: 'c', code: 'KeyC', keyCode: 67, ctrlKey: true, bubbles: true, cancelable: true }));
  return await new Promise((resolve) => {
    const look = () => {
      if ([...rows.children].some((r) => /^\\$\\s*$/.test(r.textContent.replace(/\\u00a0/g, ' ')))) return resolve(performance.now() - t0);
      if (performance.now() - t0 > 20000) return resolve(-1);
      requestAnimationFrame(look);
    };
    look();
  });`;

const app = await startApp({ env: { SHELL: '/bin/sh', PS1: '$ ' } });
const d = app.driver;
const blocks = [];
const overs = [];
const ctrlC = [];
const peaks = { app: [], web: [] };
let marker = 0;
const flood = async (command, bytes) => {
  const want = `FLOOD-END-${42 + ++marker}`;
  const t = Date.now();
  await typeInTerminal(d, `${command} | head -c ${bytes}; echo; echo FLOOD-END-$((6*7+${marker}))\n`);
  await eventually(async () => (await terminalScreen(d))?.includes(want), 900000, 'the last line');
  return Date.now() - t;
};
try {
  await eventually(() => inPage(d, `return document.querySelector('#app')?.children.length > 0;`).then((r) => r.v), 30000, 'the first screen');
  const { app: appPid, web: webPid } = sessionPids(app.home);
  if (!appPid || !webPid) throw new Error(`the program's processes were not found (${appPid}, ${webPid})`);
  await pressTerminalShortcut(d);
  await eventually(() => inPage(d, `return !!document.querySelector('.terminal-dialog .xterm-rows');`).then((r) => r.v), 20000, 'the terminal');
  for (let i = 0; i < runs; i++) {
    for (const f of FLOODS) {
      await typeInTerminal(d, 'clear\n');
      await new Promise((r) => setTimeout(r, 500));
      resetPeak(appPid);
      resetPeak(webPid);
      await inPage(d, BLOCK_PROBE);
      f.shown.push(await flood(f.command, BYTES));
      const block = (await inPage(d, BLOCK_STOP)).v;
      blocks.push(block.worst);
      overs.push(block.over);
      peaks.app.push(peakMb(appPid));
      peaks.web.push(peakMb(webPid));
    }

    await typeInTerminal(d, 'clear; yes\n');
    await new Promise((r) => setTimeout(r, 2000));
    ctrlC.push((await inPage(d, CTRL_C)).v);
  }
  for (const f of FLOODS) {
    if (f.peer === null) continue;
    if (f.peerBytes === BYTES) {
      f.ours = median(f.shown);
      continue;
    }
    await typeInTerminal(d, 'clear\n');
    f.ours = await flood(f.command, f.peerBytes);
  }
} finally {
  await app.stop();
}
for (const f of FLOODS) {
  const m = median(f.shown);
  console.log(`terminal flood, 100 MB of ${f.name} through head -c, to the last line shown: median ${m.toFixed(0)} ms, ${rate(BYTES, m)} (runs ${f.shown.join(', ')})   target: ${TARGET_MS} ms`);
  console.log(`  floors: head -c into /dev/null median ${median(f.floor).toFixed(0)} ms (${(m / median(f.floor)).toFixed(0)}x);` +
    ` read straight from a pseudo-terminal median ${median(f.ptyFloor).toFixed(0)} ms (${rate(BYTES, median(f.ptyFloor))}; ours ${(m / median(f.ptyFloor)).toFixed(2)}x)`);
  console.log(f.peer === null
    ? '  peer: xterm is not installed (scripts/install-deps installs it)'
    : `  peer: xterm under the same display, ${f.peerBytes / MB} MB: ${f.peer} ms (${rate(f.peerBytes, f.peer)}); ours on the same flood ${f.ours} ms (${rate(f.peerBytes, f.ours)}, ${(f.ours / f.peer).toFixed(3)}x)`);
}
console.log(`  Ctrl+C in an endless flood to the prompt shown: median ${median(ctrlC).toFixed(0)} ms (runs ${ctrlC.map((x) => x.toFixed(0)).join(', ')})   target: 200 ms`);
console.log(`  longest main-thread block during each flood: median ${median(blocks).toFixed(0)} ms (runs ${blocks.map((x) => x.toFixed(0)).join(', ')}; blocks of 50 ms or more: ${overs.join(', ')})   target: 50 ms`);
const mbs = (xs) => xs.map((x) => x.toFixed(0)).join(', ');
console.log(`  peak memory during each flood: program median ${median(peaks.app).toFixed(0)} MB (${mbs(peaks.app)}), web process median ${median(peaks.web).toFixed(0)} MB (${mbs(peaks.web)})   (load ${load()})`);
