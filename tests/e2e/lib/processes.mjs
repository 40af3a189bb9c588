// Processes of a test's program, seen from /proc: to signal the program a
// session started and to see what it left behind.
import { readdirSync, readFileSync } from 'node:fs';

// Running, and not an ended orphan waiting for init to reap it.
// A process as /proc tells it: pid, state, parent, process group and command line.
export function describeProcess(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const [state, ppid, pgrp] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').join(' ').trim();
    return `${pid} ${state} ppid ${ppid} pgrp ${pgrp}: ${cmd}`;
  } catch {
    return `${pid} gone`;
  }
}

export function alive(pid) {
  try {
    return !/^\S+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}

// The program of one session: the kelvra-dunvik process with that HOME.
// The same binary also runs as the agent's helper servers (a mode word first,
// "dunvikai-mcp", "office-mcp"), with the same HOME: those are not the program,
// and once pids wrap one of them may come first in /proc.
export function programOf(home) {
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      if (readFileSync(`/proc/${pid}/comm`, 'utf8').trim() !== 'kelvra-dunvik') continue;
      const first = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[1] ?? '';
      if (first !== '' && !first.startsWith('-')) continue;
      if (readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`HOME=${home}`)) return Number(pid);
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return null;
}
