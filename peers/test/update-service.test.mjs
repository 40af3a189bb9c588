import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Agent, fetch } from 'undici';

const dir = mkdtempSync(join(tmpdir(), 'update-service-'));
spawnSync(new URL('../kiro-release/make-ca.sh', import.meta.url).pathname, [dir]);
const dispatcher = new Agent({ connect: { ca: readFileSync(join(dir, 'ca.pem')) } });

async function start(mode) {
  const pkg = join(dir, 'pkg');
  writeFileSync(pkg, 'package bytes');
  const child = spawn(process.execPath, [new URL('../update-service/server.mjs', import.meta.url).pathname,
    '--cert', join(dir, 'server.pem'), '--key', join(dir, 'server-key.pem'), '--package', pkg,
    '--version', '2.0.0', '--mode', mode, '--pubkey-out', join(dir, 'pub')]);
  const url = await new Promise((resolve) => child.stdout.on('data', (d) => resolve(/UPDATE_URL=(\S+)/.exec(String(d))[1])));
  return { child, url };
}

test('offers a signed package and plays its failure modes', async () => {
  const { child, url } = await start('ok');
  try {
    const offer = await (await fetch(`${url}/kelvra-dunvik/linux-x86_64/latest.json`, { dispatcher })).json();
    assert.equal(offer.version, '2.0.0');
    const sig = Buffer.from(offer.signature, 'base64').toString('utf8').split('\n');
    assert.match(sig[0], /^untrusted comment:/);
    assert.equal(Buffer.from(sig[1], 'base64').subarray(0, 2).toString(), 'ED');
    assert.match(sig[2], /^trusted comment: timestamp:\d+\tfile:kelvra-dunvik$/);
    assert.equal(await (await fetch(offer.url, { dispatcher })).text(), 'package bytes');
    const pub = Buffer.from(readFileSync(join(dir, 'pub'), 'utf8'), 'base64').toString('utf8');
    assert.match(pub, /^untrusted comment: minisign public key [0-9A-F]{16}\n[A-Za-z0-9+/=]{56}\n$/);
    for (const [mode, check] of [['404', async () => (await fetch(offer.url, { dispatcher })).status === 404],
      ['none', async () => (await fetch(`${url}/x/latest.json`, { dispatcher })).status === 204],
      ['garbage', async () => (await (await fetch(`${url}/x/latest.json`, { dispatcher })).text()).startsWith('<html>')]]) {
      await fetch(`${url}/__standin/mode`, { method: 'POST', body: JSON.stringify({ mode }), dispatcher });
      assert.ok(await check(), mode);
    }
  } finally {
    child.kill();
  }
});
