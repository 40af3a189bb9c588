import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { request } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const dir = mkdtempSync(join(tmpdir(), 'kiro-release-'));
let child, base;
before(async () => {
  execFileSync(new URL('../kiro-release/make-ca.sh', import.meta.url).pathname, [dir]);
  child = spawn(process.execPath, [new URL('../kiro-release/server.mjs', import.meta.url).pathname,
    '--cert', join(dir, 'server.pem'), '--key', join(dir, 'server-key.pem')], { stdio: ['ignore', 'pipe', 'inherit'] });
  base = await new Promise((resolve) => child.stdout.on('data', (d) => {
    const m = /RELEASE_URL=(\S+)/.exec(d.toString());
    if (m) resolve(m[1]);
  }));
});
after(() => child.kill());

function get(path, ca) {
  return new Promise((resolve, reject) => {
    request(base + path, { ca }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
    }).on('error', reject).end();
  });
}

test('served over TLS that only the test CA vouches for', async () => {
  await assert.rejects(get('/stable/latest/manifest.json', undefined));
  const r = await get('/stable/latest/manifest.json', readFileSync(join(dir, 'ca.pem')));
  assert.equal(r.status, 200);
});

test('the manifest gives the install script digest and the script installs the stand-in', async () => {
  const ca = readFileSync(join(dir, 'ca.pem'));
  const manifest = JSON.parse((await get('/stable/latest/manifest.json', ca)).body);
  const script = (await get('/install', ca)).body;
  const entry = manifest.packages.find((p) => p.os === 'linux' && p.kind === 'install-script');
  assert.equal(entry.sha256, createHash('sha256').update(script).digest('hex'));
  const home = mkdtempSync(join(tmpdir(), 'kiro-home-'));
  const run = spawnSync('sh', ['-c', script], { env: { ...process.env, HOME: home }, encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  const v = spawnSync(join(home, '.local/bin/kiro-cli'), ['--version'], { env: { ...process.env, HOME: home }, encoding: 'utf8' });
  assert.equal(v.stdout, `kiro-cli ${manifest.version}\n`);
});
