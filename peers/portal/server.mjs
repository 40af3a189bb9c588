#!/usr/bin/env node
// Stand-in of the maker's account portal on 127.0.0.1.
//   node portal/server.mjs [--fixture FILE] [--port-file FILE]
// Prints "PORTAL_URL=http://127.0.0.1:PORT" once listening (and writes the URL
// to --port-file). Serves the desktop API (sign-in, account with the sealed
// keys, credits, credit booking), the web sign-up and the verification mail.
// Stand-in controls live under /__standin/ (received requests, sent mail,
// account changes) for tests and the demo.
import { createServer } from 'node:http';
import { readFileSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { deriveKey, seal, secretsJson } from './seal.mjs';

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const fixturePath = arg('--fixture', new URL('./fixture.json', import.meta.url).pathname);
const fixture = JSON.parse(readFileSync(fixturePath, 'utf8'));
const accounts = new Map(fixture.accounts.map((a) => [a.email.toLowerCase(), { ...a }]));
const referralCodes = new Set(fixture.referral_codes ?? []);
const tokens = new Map(); // token -> e-mail
const requests = [];
const mail = [];

function send(res, status, body) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'content-type': typeof body === 'string' ? 'text/plain; charset=utf-8' : 'application/json' });
  res.end(text);
}

function bearerAccount(req) {
  const h = req.headers.authorization ?? '';
  if (!h.startsWith('Bearer ')) return null;
  const email = tokens.get(h.slice(7));
  return email ? accounts.get(email) : null;
}

function sendVerification(account) {
  mail.push({ to: account.email, subject: 'Xác minh tài khoản Kelvra Dunvik', link: `/verify?token=${account.verify_token}` });
}

function parseJson(text) {
  try { return JSON.parse(text); } catch { return undefined; }
}

const routes = {
  'POST /api/desktop/login': (req, res, body) => {
    const b = parseJson(body);
    if (!b || typeof b.email !== 'string' || typeof b.password !== 'string')
      return send(res, 400, { ok: false, message: 'Yêu cầu không hợp lệ.' });
    const a = accounts.get(b.email.trim().toLowerCase());
    if (!a || a.password !== b.password) return send(res, 401, { ok: false, error: 'invalid_credentials' });
    if (!a.verified) return send(res, 403, { ok: false, error: 'email_not_verified' });
    const token = 'pt_' + randomBytes(18).toString('hex');
    tokens.set(token, a.email.toLowerCase());
    send(res, 200, { ok: true, token, email: a.email });
  },
  'POST /signup': (req, res, body) => {
    const f = new URLSearchParams(body);
    const email = (f.get('email') ?? '').trim(), password = f.get('password') ?? '', code = (f.get('referral_code') ?? '').trim();
    if (!/^[^@\s]+@[^@\s]+$/.test(email) || password.length < 8 || !referralCodes.has(code))
      return send(res, 422, 'invalid sign-up');
    if (accounts.has(email.toLowerCase())) return send(res, 409, 'email taken');
    const a = {
      email, password, verified: false, agent_type: 'kiro', verify_token: randomBytes(8).toString('hex'),
      api_key: 'ksk_' + randomBytes(12).toString('hex'), dunvik_api_key: 'dvk_' + randomBytes(12).toString('hex'),
      kiro_credits: 100, kiro_credits_used: 0, banner: null, disable_agent_update: false,
    };
    accounts.set(email.toLowerCase(), a);
    sendVerification(a);
    send(res, 200, 'ok');
  },
  'POST /resend-verification': (req, res, body) => {
    const email = (new URLSearchParams(body).get('email') ?? '').trim().toLowerCase();
    const a = accounts.get(email);
    if (!a) return send(res, 404, 'not found');
    if (!a.verified) {
      a.verify_token ??= randomBytes(8).toString('hex');
      sendVerification(a);
    }
    send(res, 200, 'ok');
  },
  'GET /verify': (req, res, body, url) => {
    const t = url.searchParams.get('token');
    for (const a of accounts.values()) if (t && a.verify_token === t) { a.verified = true; return send(res, 200, 'verified'); }
    send(res, 404, 'unknown token');
  },
  'GET /api/desktop/account': (req, res, body, url) => {
    const a = bearerAccount(req);
    if (!a) return send(res, 401, { ok: false, message: 'unauthorized' });
    const machineId = url.searchParams.get('machine_id');
    // Without a machine id (the agent-update check) the account comes without its keys.
    if (!machineId && url.searchParams.get('os') === null)
      return send(res, 400, { ok: false, message: 'Thiếu machine_id.' });
    const reply = { ok: true, email: a.email, agent_type: a.agent_type, disable_agent_update: a.disable_agent_update ?? false };
    if (machineId)
      reply.secrets_blob = seal(deriveKey(machineId), secretsJson({ s1: a.api_key, s2: a.dunvik_api_key, s3: null })).toString('base64');
    if (a.banner) reply.banner = a.banner;
    send(res, 200, reply);
  },
  'GET /api/desktop/credits': (req, res) => {
    const a = bearerAccount(req);
    if (!a) return send(res, 401, { ok: false, message: 'unauthorized' });
    send(res, 200, { ok: true, kiro_credits: a.kiro_credits, kiro_credits_used: a.kiro_credits_used,
      total: a.kiro_credits, used: a.kiro_credits_used, remaining: a.kiro_credits - a.kiro_credits_used });
  },
  'POST /api/desktop/consume-agent-credits': (req, res, body) => {
    const a = bearerAccount(req);
    if (!a) return send(res, 401, { ok: false, message: 'unauthorized' });
    const b = parseJson(body);
    if (!b || typeof b.credits !== 'number' || !(b.credits > 0) || typeof b.agent_type !== 'string')
      return send(res, 422, { ok: false, message: 'Yêu cầu không hợp lệ.' });
    a.kiro_credits_used += b.credits;
    send(res, 200, { ok: true });
  },
  // Stand-in controls.
  'GET /__standin/requests': (req, res) => send(res, 200, requests),
  'GET /__standin/mail': (req, res) => send(res, 200, mail),
  'POST /__standin/account': (req, res, body) => {
    const b = parseJson(body) ?? {};
    const a = accounts.get(String(b.email ?? '').toLowerCase());
    if (!a) return send(res, 404, { ok: false });
    Object.assign(a, b.set ?? {});
    send(res, 200, { ok: true });
  },
  'POST /__standin/reset-requests': (req, res) => { requests.length = 0; send(res, 200, { ok: true }); },
};

const server = createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    const url = new URL(req.url, 'http://127.0.0.1');
    if (!url.pathname.startsWith('/__standin/'))
      requests.push({ method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams),
        headers: { authorization: req.headers.authorization ?? null, accept: req.headers.accept ?? null,
          'content-type': req.headers['content-type'] ?? null }, body });
    const route = routes[`${req.method} ${url.pathname}`];
    if (!route) return send(res, 404, { ok: false, message: 'not found' });
    route(req, res, body, url);
  });
});

server.listen(0, '127.0.0.1', () => {
  const url = `http://127.0.0.1:${server.address().port}`;
  const portFile = arg('--port-file');
  if (portFile) writeFileSync(portFile, url + '\n');
  process.stdout.write(`PORTAL_URL=${url}\n`);
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
