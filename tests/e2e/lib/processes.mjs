// Processes of a test's program, seen from /proc: to signal the program a
// session started and to see what it left behind.
import { readdirSync, readFileSync } from 'node:fs';

// Running, and not an ended orphan waiting for init to reap it.
export function alive(pid) {
  try {
    return !/^\S+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}

// The program of one session: the kelvra-dunvik process with that HOME.
export function programOf(home) {
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      if (readFileSync(`/proc/${pid}/comm`, 'utf8').trim() !== 'kelvra-dunvik') continue;
      if (readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`HOME=${home}`)) return Number(pid);
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return null;
}
