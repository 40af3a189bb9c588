// The hosted-service stand-in speaks what a hosted MCP service speaks: raw
// requests over HTTPS (trusting only the throw-away CA) see the key check,
// the Host check, the session 404 and both reply forms.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { request } from 'node:https';
import { makeCertificates } from '../hosted-mcp/certs.mjs';
import { HostedService } from '../hosted-mcp/hosted.mjs';

let dir;
let tls;
let ca;
const KEY = 'stand-in-key';

before(() => {
  dir = mkdtempSync(join(tmpdir(), 'kd-hosted-'));
  const made = makeCertificates(join(dir, 'tls'));
  tls = { key: made.key, cert: made.cert };
  ca = readFileSync(made.caFile);
});
after(() => rmSync(dir, { recursive: true, force: true }));

function post(url, body, headers = {}) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    const req = request(
      {
        host: '127.0.0.1',
        port: u.port,
        path: u.pathname,
        method: 'POST',
        ca,
        servername: 'localhost',
        headers: {
          Accept: 'application/json, text/event-stream',
          'Content-Type': 'application/json',
          ...headers,
        },
      },
      (res) => {
        let text = '';
        res.on('data', (c) => (text += c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
      },
    );
    req.on('error', reject);
    req.end(JSON.stringify(body));
  });
}

const init = {
  jsonrpc: '2.0',
  id: 1,
  method: 'initialize',
  params: { protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 't', version: '1' } },
};
const auth = { Authorization: `Bearer ${KEY}` };

async function withService(options, fn) {
  const s = new HostedService({ name: 'svc', bearer: KEY, tls, tools: ['echo'], ...options });
  await s.listen();
  try {
    await fn(s);
  } finally {
    await s.close();
  }
}

test('requests are refused by key, Host header and unknown session', async () => {
  await withService({}, async (s) => {
    const cases = [
      { what: 'no key', headers: {}, status: 401 },
      { what: 'wrong key', headers: { Authorization: 'Bearer nope' }, status: 401 },
      { what: 'foreign Host', headers: { ...auth, Host: 'evil.example' }, status: 403 },
      { what: 'forgotten session', headers: { ...auth, 'Mcp-Session-Id': 'no-such-session' }, status: 404 },
      { what: 'no session, not initialize', headers: auth, body: { jsonrpc: '2.0', id: 2, method: 'tools/list' }, status: 400 },
    ];
    for (const c of cases) {
      const r = await post(s.url, c.body ?? init, c.headers);
      assert.equal(r.status, c.status, c.what);
    }
  });
});

test('answers as an event stream or as JSON, and a forgotten session gets 404', async () => {
  for (const json of [false, true]) {
    await withService({ json }, async (s) => {
      const r = await post(s.url, init, auth);
      assert.equal(r.status, 200);
      assert.match(r.headers['content-type'], json ? /^application\/json/ : /^text\/event-stream/);
      const sid = r.headers['mcp-session-id'];
      const h = { ...auth, 'Mcp-Session-Id': sid };
      assert.equal((await post(s.url, { jsonrpc: '2.0', method: 'notifications/initialized' }, h)).status, 202);
      const listed = await post(s.url, { jsonrpc: '2.0', id: 2, method: 'tools/list', params: {} }, h);
      const message = json ? JSON.parse(listed.text) : JSON.parse(listed.text.split('\n').find((l) => l.startsWith('data:')).slice(5));
      assert.deepEqual(message.result.tools.map((t) => t.name), ['echo']);
      s.set({ manyTools: 500 });
      const many = await post(s.url, { jsonrpc: '2.0', id: 4, method: 'tools/list', params: {} }, h);
      assert.equal(many.text.match(/"name":"tool_\d{4}"/g).length, 500);
      s.forgetSessions();
      assert.equal((await post(s.url, { jsonrpc: '2.0', id: 3, method: 'tools/list', params: {} }, h)).status, 404);
    });
  }
});

test('a call told to notify first sends the notification before its result on the same stream', async () => {
  await withService({}, async (s) => {
    s.set({ notifyFirst: true });
    const r = await post(s.url, init, auth);
    const h = { ...auth, 'Mcp-Session-Id': r.headers['mcp-session-id'] };
    await post(s.url, { jsonrpc: '2.0', method: 'notifications/initialized' }, h);
    const call = await post(s.url, { jsonrpc: '2.0', id: 7, method: 'tools/call', params: { name: 'echo', arguments: {} } }, h);
    const frames = call.text.split('\n').filter((l) => l.startsWith('data:')).map((l) => JSON.parse(l.slice(5)));
    assert.deepEqual(frames.map((f) => f.method ?? f.id), ['notifications/message', 7]);
  });
});
