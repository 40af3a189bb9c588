// SSH pieces for window tests: a host that never answers, and a program
// started with an ssh that reads the test home's own config.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp } from './harness.mjs';

/** A host that accepts connections and never says a word. */
export async function silentHost() {
  const sockets = [];
  // Its connections never keep this process alive: ssh clients the program
  // left behind may hold them open after it is gone.
  const server = createServer((sock) => {
    sock.unref();
    sockets.push(sock);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  server.unref();
  return {
    port: server.address().port,
    close() {
      server.close();
      for (const sock of sockets) sock.destroy();
    },
  };
}

/**
 * Starts the program in a fresh home whose ~/.ssh/config is `sshConfig`.
 * ssh reads its user config from the password database's home, not $HOME,
 * so the program gets an ssh first on its PATH that reads the test home's.
 */
export async function startAppWithSsh({ env = {}, sshConfig, prepare, prefix = 'kd-e2e-ssh-' }) {
  const home = mkdtempSync(join(tmpdir(), prefix));
  const bin = join(home, 'test-bin');
  mkdirSync(bin, { recursive: true });
  const config = join(home, '.ssh', 'config');
  const realSsh = execFileSync('sh', ['-c', 'command -v ssh'], { encoding: 'utf8' }).trim();
  writeFileSync(join(bin, 'ssh'), `#!/bin/sh\nexec '${realSsh}' -F '${config}' "$@"\n`, { mode: 0o755 });
  return startApp({
    env: { ...env, PATH: `${bin}:${env.PATH ?? process.env.PATH}` },
    keepHome: home,
    prepare(h) {
      mkdirSync(join(h, '.ssh'), { recursive: true });
      writeFileSync(config, sshConfig);
      prepare?.(h);
    },
  });
}
