// Starts the relay stand-in as its own process for a test or the demo, with
// a fresh throw-away CA unless given a certificate folder, and hands back
// its address, the CA to trust and the controls of server.mjs.
//   const relay = await startRelay({ token: 'key' });
//   relay.url, relay.caFile, await relay.rooms(), await relay.drop(code, 'host', 4004),
//   await relay.silent(code, true), await relay.stop()
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeCertificates } from '../hosted-mcp/certs.mjs';

const serverPath = fileURLToPath(new URL('./server.mjs', import.meta.url));

export async function startRelay({ certDir = null, token = null, requireToken = false, port = 0 } = {}) {
  const own = certDir ? null : mkdtempSync(join(tmpdir(), 'kd-relay-'));
  const dir = certDir ?? join(own, 'tls');
  if (!certDir) makeCertificates(dir);
  const args = [serverPath, dir, '--port', String(port)];
  if (token) args.push('--token', token);
  if (requireToken) args.push('--require-token');
  const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`the relay stand-in did not start: ${out}`)), 20000);
    child.stdout.on('data', (d) => {
      out += d;
      if (!out.includes('RELAY_CONTROL=')) return;
      clearTimeout(timer);
      resolve(Object.fromEntries(out.trim().split('\n').map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)])));
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the relay stand-in exited with ${code}: ${out}`));
    });
  });
  const control = async (path, body) => {
    const res = await fetch(lines.RELAY_CONTROL + path, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
    return res.json();
  };
  return {
    url: lines.RELAY_URL,
    controlUrl: lines.RELAY_CONTROL,
    caFile: join(dir, 'ca.pem'),
    rooms: () => control('/rooms'),
    log: (code) => control(code ? `/log?code=${encodeURIComponent(code)}` : '/log'),
    drop: (code, who, closeCode, reason) => control('/drop', { code, who, closeCode, reason }),
    silent: (code, on) => control('/silent', { code, on }),
    configure: (settings) => control('/set', settings),
    resetLog: () => control('/reset-log', {}),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        await new Promise((resolve) => {
          child.once('exit', resolve);
          child.kill('SIGTERM');
          setTimeout(() => child.kill('SIGKILL'), 3000).unref();
        });
      }
      if (own) rmSync(own, { recursive: true, force: true });
    },
  };
}
