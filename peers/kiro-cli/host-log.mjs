// One line per ACP start in acp-runs.jsonl beside the scenario: the host the
// stand-in runs on and its folder, so a test can tell where the agent ran
// (a sandbox's container answers with its own host name).
import { appendFileSync, mkdirSync } from 'node:fs';
import { hostname } from 'node:os';
import { join } from 'node:path';

export function logAcpStart(dir) {
  try {
    mkdirSync(dir, { recursive: true });
    appendFileSync(join(dir, 'acp-runs.jsonl'), JSON.stringify({ host: hostname(), cwd: process.cwd(), pid: process.pid }) + '\n');
  } catch {
    // best effort, like the other records
  }
}
