import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { deriveKey, open, seal } from '../portal/seal.mjs';

let child, base;
before(async () => {
  child = spawn(process.execPath, [new URL('../portal/server.mjs', import.meta.url).pathname], { stdio: ['ignore', 'pipe', 'inherit'] });
  base = await new Promise((resolve) => {
    child.stdout.on('data', (d) => {
      const m = /PORTAL_URL=(\S+)/.exec(d.toString());
      if (m) resolve(m[1]);
    });
  });
});
after(() => child.kill());

const post = (path, body, headers = {}) => fetch(base + path, { method: 'POST', body, headers });
const json = (o) => ({ body: JSON.stringify(o), headers: { 'content-type': 'application/json' } });

async function login(email = 'demo@kelvra.test', password = 'demo-password') {
  const { body, headers } = json({ email, password });
  return post('/api/desktop/login', body, headers);
}

test('the known-answer vector is what this portal seals', () => {
  const v = JSON.parse(readFileSync(new URL('../portal/known-answer.json', import.meta.url), 'utf8'));
  const key = deriveKey(v.machine_id, v.salt);
  assert.equal(key.toString('hex'), v.key_hex);
  assert.equal(seal(key, v.plaintext, Buffer.from(v.nonce_hex, 'hex')).toString('hex'), v.blob_hex);
  assert.equal(open(key, Buffer.from(v.blob_hex, 'hex')), v.plaintext);
});

test('sign-in answers by status', async () => {
  assert.equal((await login('demo@kelvra.test', 'wrong')).status, 401);
  assert.equal((await login('nobody@kelvra.test', 'x')).status, 401);
  const ok = await login(' Demo@kelvra.test ');
  assert.equal(ok.status, 200);
  const b = await ok.json();
  assert.equal(b.ok, true);
  assert.match(b.token, /^pt_/);
  assert.equal(b.email, 'demo@kelvra.test');
});

test('the account carries the keys sealed for the machine id it was given', async () => {
  const { token } = await (await login()).json();
  const auth = { authorization: `Bearer ${token}`, accept: 'application/json' };
  const r = await fetch(`${base}/api/desktop/account?os=linux&app_version=1.3.2&machine_id=m-1&package=deb`, { headers: auth });
  const b = await r.json();
  assert.equal(b.ok, true);
  const secrets = JSON.parse(open(deriveKey('m-1'), Buffer.from(b.secrets_blob, 'base64')));
  assert.deepEqual(secrets, { s1: 'ksk_demo_0123456789abcdef', s2: 'dvk_demo_fedcba9876543210', s3: null });
  assert.throws(() => open(deriveKey('another-machine'), Buffer.from(b.secrets_blob, 'base64')));
  assert.equal((await fetch(`${base}/api/desktop/account?machine_id=m-1`)).status, 401);

  const c = await (await fetch(`${base}/api/desktop/credits`, { headers: auth })).json();
  assert.deepEqual([c.ok, c.kiro_credits, c.kiro_credits_used, c.remaining], [true, 500, 120, 380]);
  const booking = json({ agent_type: 'kiro', credits: 2.0 });
  assert.equal((await post('/api/desktop/consume-agent-credits', booking.body, { ...booking.headers, ...auth })).status, 200);
  const after = await (await fetch(`${base}/api/desktop/credits`, { headers: auth })).json();
  assert.equal(after.used, 122);
  const zero = json({ agent_type: 'kiro', credits: 0 });
  assert.equal((await post('/api/desktop/consume-agent-credits', zero.body, { ...zero.headers, ...auth })).status, 422);

  const seen = await (await fetch(`${base}/__standin/requests`)).json();
  assert.ok(seen.some((q) => q.path === '/api/desktop/account' && q.query.machine_id === 'm-1' && q.headers.authorization === `Bearer ${token}`));
});

test('sign-up, verification mail and resend', async () => {
  const form = (o) => new URLSearchParams(o).toString();
  const h = { 'content-type': 'application/x-www-form-urlencoded' };
  assert.equal((await post('/signup', form({ email: 'n@kelvra.test', password: 'long-password', referral_code: 'KELVRA-DEMO' }), h)).status, 200);
  assert.equal((await post('/signup', form({ email: 'n@kelvra.test', password: 'long-password', referral_code: 'KELVRA-DEMO' }), h)).status, 409);
  assert.equal((await post('/signup', form({ email: 'm@kelvra.test', password: 'long-password', referral_code: 'WRONG' }), h)).status, 422);
  assert.equal((await login('n@kelvra.test', 'long-password')).status, 403);
  assert.equal((await post('/resend-verification', form({ email: 'n@kelvra.test' }), h)).status, 200);
  assert.equal((await post('/resend-verification', form({ email: 'x@kelvra.test' }), h)).status, 404);
  const mail = await (await fetch(`${base}/__standin/mail`)).json();
  assert.equal(mail.filter((m) => m.to === 'n@kelvra.test').length, 2);
  assert.equal((await fetch(base + mail[0].link)).status, 200);
  assert.equal((await login('n@kelvra.test', 'long-password')).status, 200);
});
