// A terminal flood in the real window: 100 MB of `yes` through `head -c` in
// the terminal modal, timed from the command to its last line on screen, with
// the peak memory of the program and of its web process during the flood;
// beside the same `head -c` into /dev/null, the floor.
import { execFileSync, execSync } from 'node:child_process';
import { readFileSync, readdirSync, readlinkSync, writeFileSync } from 'node:fs';
import { eventually, inPage, startApp } from '../../tests/e2e/lib/harness.mjs';
import { pressTerminalShortcut, terminalScreen, typeInTerminal } from '../../tests/e2e/lib/fixtures.mjs';

const BYTES = 100_000_000;
const runs = Number(process.argv[2] ?? 3);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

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

const floor = [];
for (let i = 0; i < runs; i++) {
  const t = process.hrtime.bigint();
  execSync(`yes | head -c ${BYTES} > /dev/null`, { shell: '/bin/sh' });
  floor.push(Number(process.hrtime.bigint() - t) / 1e6);
}

const app = await startApp({ env: { SHELL: '/bin/sh', PS1: '$ ' } });
const d = app.driver;
const shown = [];
const peaks = { app: [], web: [] };
try {
  await eventually(() => inPage(d, `return document.querySelector('#app')?.children.length > 0;`).then((r) => r.v), 30000, 'the first screen');
  const { app: appPid, web: webPid } = sessionPids(app.home);
  if (!appPid || !webPid) throw new Error(`the program's processes were not found (${appPid}, ${webPid})`);
  await pressTerminalShortcut(d);
  await eventually(() => inPage(d, `return !!document.querySelector('.terminal-dialog .xterm-rows');`).then((r) => r.v), 20000, 'the terminal');
  for (let i = 0; i < runs; i++) {
    await typeInTerminal(d, 'clear\n');
    await new Promise((r) => setTimeout(r, 500));
    resetPeak(appPid);
    resetPeak(webPid);
    const t = Date.now();
    await typeInTerminal(d, `yes | head -c ${BYTES}; echo; echo FLOOD-END-$((6*7+${i}))\n`);
    const want = `FLOOD-END-${42 + i}`;
    await eventually(async () => (await terminalScreen(d))?.includes(want), 600000, 'the last line');
    shown.push(Date.now() - t);
    peaks.app.push(peakMb(appPid));
    peaks.web.push(peakMb(webPid));
  }
} finally {
  await app.stop();
}
const load = execFileSync('cat', ['/proc/loadavg'], { encoding: 'utf8' }).split(' ').slice(0, 3).join(' ');
console.log(`terminal flood, 100 MB through head -c, to the last line shown: median ${median(shown).toFixed(0)} ms (runs ${shown.join(', ')})` +
  `   floor (head -c into /dev/null): median ${median(floor).toFixed(0)} ms`);
console.log(`  peak memory during the flood: program ${median(peaks.app).toFixed(0)} MB, web process ${median(peaks.web).toFixed(0)} MB (load ${load})`);
