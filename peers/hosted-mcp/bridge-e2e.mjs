// End to end: the SDK's own stdio client against the bridge, which talks to
// hosted-service stand-ins over HTTPS. The bridge's command line comes from
// KD_BRIDGE_CMD, a JSON array (e.g. ["/path/dunvikai-mcp"] or
// ["/path/kelvra-dunvik", "dunvikai-mcp"]). Run: node --test bridge-e2e.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { makeCertificates } from './certs.mjs';
import { HostedService, unreachablePort } from './hosted.mjs';

const bridgeCmd = JSON.parse(process.env.KD_BRIDGE_CMD ?? 'null');
const BEARER = 'sk-test-0123456789abcdef';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let dir;
let tls;
let caFile;
const live = [];

before(() => {
  assert.ok(Array.isArray(bridgeCmd) && bridgeCmd.length > 0, 'KD_BRIDGE_CMD must name the bridge');
  dir = mkdtempSync(join(tmpdir(), 'kd-bridge-e2e-'));
  ({ caFile, ...tls } = makeCertificates(join(dir, 'tls')));
});

after(async () => {
  for (const s of live) await s.close();
  rmSync(dir, { recursive: true, force: true });
});

async function service(name, options = {}) {
  const s = new HostedService({ name, bearer: BEARER, tls, ...options });
  await s.listen();
  live.push(s);
  return s;
}

let cacheCount = 0;
function freshCachePath() {
  return join(dir, `cache-${++cacheCount}`, 'dunvikai-tools.json');
}

// One bridge process with the SDK client connected to it.
async function bridge(services, { cache = freshCachePath(), bearer = BEARER } = {}) {
  const transport = new StdioClientTransport({
    command: bridgeCmd[0],
    args: bridgeCmd.slice(1),
    env: {
      PATH: process.env.PATH,
      HOME: dir,
      KELVRA_DUNVIK_CA_FILE: caFile,
      DUNVIKAI_MCP_SERVICES: JSON.stringify(services.map((s) => ({ name: s.name, url: s.url }))),
      DUNVIKAI_MCP_BEARER: bearer,
      DUNVIKAI_MCP_CACHE: cache,
    },
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (c) => (stderr += c));
  const client = new Client({ name: 'kd-e2e', version: '1.0.0' });
  await client.connect(transport);
  return {
    client,
    cache,
    stderr: () => stderr,
    async close() {
      await client.close();
    },
  };
}

const names = (listed) => listed.tools.map((t) => t.name).sort();
const text = (result) => result.content.map((c) => c.text).join('');
const dead = async (name) => ({ name, url: `https://127.0.0.1:${await unreachablePort()}/mcp` });

async function until(what, check, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

test('lists namespaced tools of every reachable service and writes the cache', async () => {
  const sse = await service('dunvikai-ocr', { tools: ['get_upload_url', 'extract_text'] });
  const json = await service('dunvikai-research', { tools: ['get_markdown_from_url'], json: true });
  const many = await service('dunvikai-slides');
  many.set({ manyTools: 250 });
  const b = await bridge([sse, json, many, await dead('dunvikai-reminder')]);
  try {
    await b.client.ping();
    const listed = await b.client.listTools();
    const expected = [
      'dunvikai-ocr__extract_text',
      'dunvikai-ocr__get_upload_url',
      'dunvikai-research__get_markdown_from_url',
      ...Array.from({ length: 250 }, (_, i) => `dunvikai-slides__tool_${String(i).padStart(4, '0')}`),
    ].sort();
    assert.deepEqual(names(listed), expected);
    const ocr = listed.tools.find((t) => t.name === 'dunvikai-ocr__extract_text');
    assert.equal(ocr.description, 'extract_text of dunvikai-ocr');
    assert.deepEqual(ocr.inputSchema, { type: 'object', properties: { text: { type: 'string' } } });

    const raw = readFileSync(b.cache, 'utf8');
    const cached = JSON.parse(raw);
    assert.deepEqual(Object.keys(cached), ['tools', 'fetched_at']);
    assert.ok(Number.isInteger(cached.fetched_at) && Math.abs(cached.fetched_at - Date.now() / 1000) < 60);
    assert.deepEqual(cached.tools.map((t) => t.name).sort(), expected);
    assert.equal(raw, JSON.stringify(cached), 'compact JSON');
    // The rename left no temporary file beside the cache.
    assert.deepEqual(readdirSync(dirname(b.cache)), ['dunvikai-tools.json']);
    assert.equal(b.stderr(), '');
  } finally {
    await b.close();
  }
});

test('routes calls to their service over one session and reports failures as tool errors', async () => {
  const sse = await service('a', { tools: ['echo'] });
  const json = await service('a__b', { tools: ['x'], json: true });
  const gone = await dead('gone');
  const b = await bridge([sse, json, gone]);
  try {
    // "a__b__x" belongs to "a", the first prefix that matches.
    const cases = [
      { name: 'a__echo', args: { text: 'hi' }, text: 'a/echo {"text":"hi"}', isError: undefined },
      { name: 'a__echo', args: undefined, text: 'a/echo {}', isError: undefined },
      { name: 'a__b__x', args: {}, error: /^tools\/call error: \{"code":-32602,"message":"[^"]*b__x not found"/ },
      { name: 'read_text', args: {}, exact: 'unknown tool: read_text' },
      { name: 'other__x', args: {}, exact: 'unknown tool: other__x' },
      { name: 'gone__x', args: {}, error: /^upstream transport error: / },
    ];
    for (const c of cases) {
      const r = await b.client.callTool({ name: c.name, arguments: c.args });
      if (c.text) {
        assert.equal(text(r), c.text, c.name);
        assert.equal(r.isError, c.isError, c.name);
      } else {
        assert.equal(r.isError, true, c.name);
        assert.equal(r.content.length, 1, c.name);
        if (c.exact) assert.equal(text(r), c.exact, c.name);
        else assert.match(text(r), c.error, c.name);
      }
    }
    // One session for both calls to "a": one initialize, then its id on every request.
    const posts = sse.log.filter((e) => e.method === 'POST');
    assert.deepEqual(posts.map((e) => e.body.method),
      ['initialize', 'notifications/initialized', 'tools/call', 'tools/call', 'tools/call']);
    const sid = posts[1].sessionId;
    assert.ok(sid);
    assert.ok(posts.slice(1).every((e) => e.sessionId === sid));
    assert.equal(posts[0].sessionId, null);
    assert.ok(posts.every((e) => e.authorization === `Bearer ${BEARER}`));

    assert.equal(json.log.length, 0);

    // A failing service answers with its HTTP status.
    sse.set({ failStatus: 503 });
    const failed = await b.client.callTool({ name: 'a__echo', arguments: {} });
    assert.equal(failed.isError, true);
    assert.match(text(failed), /^upstream HTTP 503: \{"jsonrpc":"2.0","error":\{"code":-32603,"message":"a is failing"\}/);
    assert.equal(b.stderr(), '');
  } finally {
    await b.close();
  }
});

test('reads the response from an event stream that sends a notification first', async () => {
  const s = await service('svc', { tools: ['slow_tool'] });
  s.set({ notifyFirst: true });
  const b = await bridge([s]);
  try {
    const r = await b.client.callTool({ name: 'svc__slow_tool', arguments: { text: 'x' } });
    assert.equal(text(r), 'svc/slow_tool {"text":"x"}');
  } finally {
    await b.close();
  }
});

test('a forgotten session is started again once and the call goes through', async () => {
  for (const json of [false, true]) {
    const s = await service(`forgetful${json ? '-json' : ''}`, { tools: ['echo'], json });
    const b = await bridge([s]);
    try {
      assert.equal(text(await b.client.callTool({ name: `${s.name}__echo`, arguments: { n: 1 } })), `${s.name}/echo {"n":1}`);
      const oldSid = s.log.at(-1).sessionId;
      s.forgetSessions();
      assert.equal(text(await b.client.callTool({ name: `${s.name}__echo`, arguments: { n: 2 } })), `${s.name}/echo {"n":2}`);
      const after = s.log.slice(3).map((e) => [e.body?.method, e.sessionId === oldSid]);
      assert.deepEqual(after, [
        ['tools/call', true], // refused with 404
        ['initialize', false],
        ['notifications/initialized', false],
        ['tools/call', false],
      ]);
      // The new session is kept for the next call.
      await b.client.callTool({ name: `${s.name}__echo`, arguments: {} });
      assert.equal(s.log.filter((e) => e.body?.method === 'initialize').length, 2);
    } finally {
      await b.close();
    }
  }
});

test('the key is refused without leaking and never follows a redirect to another host', async () => {
  const target = await service('target', { tools: ['echo'] });
  const mover = await service('mover', { tools: ['echo'] });
  mover.set({ redirectTo: `https://localhost:${target.port}/mcp` });
  const wrongKey = 'sk-wrong-key-that-must-not-show';
  const b = await bridge([target, mover]);
  const w = await bridge([target], { bearer: wrongKey });
  try {
    const moved = await b.client.callTool({ name: 'mover__echo', arguments: {} });
    assert.equal(moved.isError, true);
    assert.match(text(moved), /^upstream HTTP 401: /);
    const followed = target.log.filter((e) => e.host === `localhost:${target.port}`);
    assert.ok(followed.length > 0, 'the redirect was followed');
    assert.ok(followed.every((e) => e.authorization === null), 'no key on the other host');

    const refused = await w.client.callTool({ name: 'target__echo', arguments: {} });
    assert.equal(refused.isError, true);
    assert.match(text(refused), /^upstream HTTP 401: /);
    for (const t of [text(moved), text(refused), b.stderr(), w.stderr()]) {
      assert.ok(!t.includes(BEARER) && !t.includes(wrongKey));
    }
  } finally {
    await b.close();
    await w.close();
  }
});

test('a second bridge answers from the cache with every service stopped', async () => {
  const one = await service('one', { tools: ['t1', 't2'] });
  const two = await service('two', { tools: ['t3'], json: true });
  const cache = freshCachePath();
  const first = await bridge([one, two], { cache });
  const listed = names(await first.client.listTools());
  await first.close();
  assert.deepEqual(listed, ['one__t1', 'one__t2', 'two__t3']);
  const stamp = readFileSync(cache, 'utf8');
  await one.close();
  await two.close();

  const second = await bridge([one, two], { cache });
  try {
    assert.deepEqual(names(await second.client.listTools()), listed);
    assert.equal(readFileSync(cache, 'utf8'), stamp, 'a fresh cache is not rewritten');
    // Calls now fail as tool errors, the bridge lives on.
    const r = await second.client.callTool({ name: 'one__t1', arguments: {} });
    assert.equal(r.isError, true);
    assert.match(text(r), /^upstream transport error: /);
    await second.client.ping();
  } finally {
    await second.close();
  }
});

test('stale tools are served at once and replaced by a background refresh', async () => {
  const s = await service('svc', { tools: ['fresh_tool'] });
  const cache = freshCachePath();
  const stale = Math.floor(Date.now() / 1000) - 28801;
  const schema = { type: 'object' };
  const others = [{ name: 'elsewhere__kept', inputSchema: schema }, { name: 'plain', inputSchema: schema }];
  mkdirSync(dirname(cache), { recursive: true });
  const old = { tools: [{ name: 'svc__old_tool', inputSchema: schema }, ...others], fetched_at: stale };
  writeFileSync(cache, JSON.stringify(old));
  s.set({ delayMs: 300 });
  const b = await bridge([s], { cache });
  try {
    assert.deepEqual(names(await b.client.listTools()), ['svc__old_tool']);
    const merged = await until('the refreshed cache', () => {
      const c = JSON.parse(readFileSync(cache, 'utf8'));
      return c.fetched_at > stale ? c : null;
    });
    assert.deepEqual(merged.tools.map((t) => t.name), ['elsewhere__kept', 'plain', 'svc__fresh_tool']);
    assert.deepEqual(names(await b.client.listTools()), ['svc__fresh_tool']);
  } finally {
    await b.close();
  }
});

test('with nothing cached and every service failing the list is empty and no cache appears', async () => {
  const s = await service('down', { tools: ['x'] });
  s.set({ failStatus: 500 });
  const b = await bridge([s, await dead('gone')]);
  try {
    assert.deepEqual((await b.client.listTools()).tools, []);
    assert.equal(existsSync(b.cache), false);
  } finally {
    await b.close();
  }
});
