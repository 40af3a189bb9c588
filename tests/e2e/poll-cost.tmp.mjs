// Scratch: the cost of one tree poll (list_dirs of the root) with and without the open files' identities.
import { mkdirSync, mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir, loadavg } from 'node:os';
import { join } from 'node:path';
import { inPage, startApp } from './lib/harness.mjs';
import { startSshd } from './lib/fixtures.mjs';
import { DEMO, startStandins } from './lib/standins.mjs';
import { signIn } from './lib/workspace.mjs';
const sshd = startSshd(mkdtempSync(join(tmpdir(), 'kd-poll-sshd-')));
const local = mkdtempSync(join(tmpdir(), 'kd-poll-'));
const remote = join(sshd.remoteHome, 'ws');
for (const ws of [local, remote]) {
  mkdirSync(ws, { recursive: true });
  for (let i = 0; i < 30; i++) writeFileSync(join(ws, `f${i}.md`), `# ${i}\n`);
}
const peers = await startStandins();
const app = await startApp({ env: { ...peers.env, PATH: sshd.path } });
const d = app.driver;
try {
  await signIn(d, DEMO);
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  for (const [name, ws, target] of [['local', local, { kind: 'local' }], ['ssh', remote, { kind: 'ssh', host: sshd.alias }]]) {
    for (const n of [0, 1, 5, 20]) {
      const files = Array.from({ length: n }, (_, i) => join(ws, `f${i}.md`));
      const r = await inPage(d, `const out = []; for (let i = 0; i < 15; i++) { const t = performance.now(); await kdIpc.invoke('list_dirs', { paths: [args[0]], target: args[1], includeHidden: false, ...(args[2].length ? { files: args[2] } : {}) }); out.push(performance.now() - t); } return out;`, ws, target, files);
      console.log(`${name} poll, ${n} open files: median ${median(r.v).toFixed(1)} ms (min ${Math.min(...r.v).toFixed(1)})   load ${loadavg().map((x) => x.toFixed(1)).join(' ')}`);
    }
  }
} finally {
  await app.stop(); await peers.stop(); sshd.stop(); rmSync(local, { recursive: true, force: true });
}
