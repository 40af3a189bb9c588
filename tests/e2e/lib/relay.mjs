// The relay stand-in for one test file, over TLS with the stand-ins'
// throw-away CA, and the settings that point the program at it: its endpoint
// (which the page's policy then admits alone) and its certificate, which the
// web view accepts for that host only.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const peers = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'peers');

export async function startRelay(caFile) {
  const certDir = dirname(caFile);
  const child = spawn(process.execPath, [join(peers, 'relay', 'server.mjs'), certDir], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`the relay stand-in did not start: ${out}`)), 20000);
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('RELAY_CONTROL=')) {
        clearTimeout(timer);
        resolve(Object.fromEntries(out.trim().split('\n').map((l) => l.split('=')).map(([k, ...v]) => [k, v.join('=')])));
      }
    });
    child.once('exit', (code) => reject(new Error(`the relay stand-in exited with ${code}: ${out}`)));
  });
  const control = lines.RELAY_CONTROL;
  return {
    url: lines.RELAY_URL,
    ca: readFileSync(caFile),
    env: { KELVRA_DUNVIK_RELAY_URL: lines.RELAY_URL, KELVRA_DUNVIK_RELAY_CERT_FILE: join(certDir, 'server.pem') },
    async get(path) {
      return (await fetch(control + path)).json();
    },
    async post(path, body) {
      return (await fetch(control + path, { method: 'POST', body: JSON.stringify(body ?? {}) })).json();
    },
    stop() {
      if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
      return new Promise((resolve) => {
        child.once('exit', resolve);
        child.kill('SIGTERM');
        setTimeout(() => child.kill('SIGKILL'), 3000).unref();
      });
    },
  };
}
