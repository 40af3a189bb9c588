// The outside services a signed-in session talks to, started on 127.0.0.1
// for one test file: the portal stand-in (demo account), the release channel
// of the agent CLI (over HTTPS with a throw-away CA) and, when asked, the
// loopback sshd. `env` points the program at them.
import { execFile, spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const run = promisify(execFile);
const peers = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'peers');

export const DEMO = { email: 'demo@kelvra.test', password: 'demo-password', referral: 'KELVRA-DEMO' };

function waitForLine(child, prefix, what) {
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`${what} did not start: ${out}`)), 20000);
    child.stdout.on('data', (d) => {
      out += d;
      const line = out.split('\n').find((l) => l.startsWith(prefix));
      if (line) {
        clearTimeout(timer);
        resolve(line.slice(prefix.length).trim());
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} exited with ${code}: ${out}`));
    });
  });
}

function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once('exit', resolve);
    child.kill('SIGTERM');
    setTimeout(() => child.kill('SIGKILL'), 3000).unref();
  });
}

export async function startStandins({ sshd = false } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'kd-e2e-peers-'));
  const children = [];
  const portal = spawn(process.execPath, [join(peers, 'portal', 'server.mjs')], { stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(portal);
  await run('sh', [join(peers, 'kiro-release', 'make-ca.sh'), join(dir, 'ca')]);
  const release = spawn(
    process.execPath,
    [join(peers, 'kiro-release', 'server.mjs'), '--cert', join(dir, 'ca', 'server.pem'), '--key', join(dir, 'ca', 'server-key.pem')],
    { stdio: ['ignore', 'pipe', 'inherit'] },
  );
  children.push(release);
  const portalUrl = await waitForLine(portal, 'PORTAL_URL=', 'the portal stand-in');
  const releaseUrl = await waitForLine(release, 'RELEASE_URL=', 'the release stand-in');
  const env = {
    KIRO_API_BASE_URL: portalUrl,
    KIRO_RELEASE_BASE_URL: releaseUrl,
    KIRO_INSTALL_BASE_URL: releaseUrl,
    KELVRA_DUNVIK_CA_FILE: join(dir, 'ca', 'ca.pem'),
    // The hosted services' hosts resolve to the loopback address (nothing
    // listens there unless a test starts the hosted stand-in).
    KELVRA_DUNVIK_HOSTED_DOMAIN: 'dunvikai.localhost',
  };
  let ssh = null;
  if (sshd) {
    const { stdout } = await run(join(peers, 'sshd', 'sshd-fixture'), ['start', join(dir, 'sshd')]);
    ssh = Object.fromEntries(stdout.trim().split('\n').map((l) => l.split('=')).map(([k, ...v]) => [k, v.join('=')]));
    ssh.config = readFileSync(join(ssh.KD_SSH_LOCAL_HOME, '.ssh', 'config'), 'utf8');
  }
  return {
    env,
    portalUrl,
    ssh,
    async portal(path, body) {
      const res = await fetch(portalUrl + path, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
      return res.json();
    },
    async stop() {
      if (ssh) await run(join(peers, 'sshd', 'sshd-fixture'), ['stop', join(dir, 'sshd')]).catch(() => undefined);
      await Promise.all(children.map(stopChild));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

/**
 * A server that accepts every connection and never answers: a portal that
 * has hung. Its connections stay open until `stop`.
 */
export async function startSilentServer() {
  const sockets = new Set();
  const server = createServer((socket) => {
    sockets.add(socket);
    socket.on('error', () => undefined);
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    connections: () => sockets.size,
    stop: () => {
      for (const s of sockets) s.destroy();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
