// The update service stand-in for one test file: a copy of the program whose
// version field says 9.0.0 as the package, served over HTTPS with a
// throw-away CA, a key pair the program is told to trust, and the service's
// mode (ok, bad-signature, ...) switchable while it runs.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { request as httpsRequest } from 'node:https';
import { dirname, join } from 'node:path';
import { appBinary } from './harness.mjs';

const peers = new URL('../../../peers/', import.meta.url).pathname;

/** The program's bytes with its version field set to `version`. */
export function stampedProgram(version) {
  const bytes = readFileSync(appBinary());
  const marker = Buffer.from('KD-VERSION:');
  const at = bytes.indexOf(marker);
  if (at < 0 || bytes.indexOf(marker, at + 1) >= 0) throw new Error('expected one version field in the program');
  const field = Buffer.alloc(32);
  Buffer.from(`KD-VERSION:${version}`).copy(field);
  field.copy(bytes, at);
  return bytes;
}

/**
 * Writes `dir`/package: an archive of the program stamped `version` and this
 * build's window module, with `moduleTrailer` after it to tell it apart (bytes
 * after an ELF file's end do not change what it loads).
 */
export function writeUpdatePackage(dir, version, moduleTrailer = Buffer.alloc(0)) {
  const stage = mkdtempSync(join(dir, 'stage-'));
  writeFileSync(join(stage, 'kelvra-dunvik'), stampedProgram(version), { mode: 0o755 });
  const module = readFileSync(join(dirname(appBinary()), 'kelvra-dunvik-window.so'));
  writeFileSync(join(stage, 'kelvra-dunvik-window.so'), Buffer.concat([module, moduleTrailer]), { mode: 0o755 });
  const tar = spawnSync('tar', ['-C', stage, '-cf', join(dir, 'package'), 'kelvra-dunvik', 'kelvra-dunvik-window.so']);
  rmSync(stage, { recursive: true });
  if (tar.status !== 0) throw new Error(`tar: ${tar.stderr}`);
}

/** Starts the service in `dir`; `env` points the program at it (its CA in `caFile`). */
export async function startUpdateService(dir, mode, version = '9.0.0', moduleTrailer = Buffer.alloc(0)) {
  spawnSync(join(peers, 'kiro-release/make-ca.sh'), [dir]);
  writeUpdatePackage(dir, version, moduleTrailer);
  const child = spawn(process.execPath, [join(peers, 'update-service/server.mjs'), '--cert', join(dir, 'server.pem'),
    '--key', join(dir, 'server-key.pem'), '--package', join(dir, 'package'), '--version', version, '--mode', mode,
    '--pubkey-out', join(dir, 'pubkey')], { stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      const m = /UPDATE_URL=(\S+)/.exec(String(d));
      if (m) resolve(m[1]);
    });
    child.once('exit', (code) => reject(new Error(`the update service ended with ${code}`)));
  });
  const caFile = join(dir, 'ca.pem');
  return {
    child,
    caFile,
    env: {
      KELVRA_DUNVIK_UPDATE_ENDPOINT: `${url}/kelvra-dunvik/{{target}}-{{arch}}/latest.json`,
      KELVRA_DUNVIK_UPDATE_PUBKEY: readFileSync(join(dir, 'pubkey'), 'utf8').trim(),
    },
    setMode(next) {
      const u = new URL(url);
      return new Promise((resolve, reject) => {
        const req = httpsRequest({ host: '127.0.0.1', port: u.port, path: '/__standin/mode', method: 'POST', ca: readFileSync(caFile) },
          (res) => {
            res.resume();
            res.on('end', resolve);
          });
        req.on('error', reject);
        req.end(JSON.stringify({ mode: next }));
      });
    },
    /** What the service was asked, in order: {path, accept, ...}. */
    requests() {
      const u = new URL(url);
      return new Promise((resolve, reject) => {
        const req = httpsRequest({ host: '127.0.0.1', port: u.port, path: '/__standin/requests', ca: readFileSync(caFile) }, (res) => {
          let body = '';
          res.on('data', (c) => (body += c));
          res.on('end', () => resolve(JSON.parse(body)));
        });
        req.on('error', reject);
        req.end();
      });
    },
    stop: () => child.kill(),
  };
}

/** The pid of the program started from `exe`, or null. */
export function pidOf(exe) {
  for (const p of readdirSync('/proc')) {
    if (!/^\d+$/.test(p)) continue;
    try {
      if (readFileSync(`/proc/${p}/cmdline`, 'utf8').split('\0')[0] === exe) return Number(p);
    } catch {
      // gone meanwhile
    }
  }
  return null;
}
