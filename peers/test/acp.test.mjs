import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const cli = new URL('../kiro-cli/kiro-cli', import.meta.url).pathname;

// Drives the stand-in with raw JSON-RPC lines, as the desktop program does.
function startAgent(scenario) {
  const dir = mkdtempSync(join(tmpdir(), 'acp-standin-'));
  const scenarioPath = join(dir, 'scenario.json');
  writeFileSync(scenarioPath, JSON.stringify(scenario));
  const child = spawn(process.execPath, [cli, 'acp'], {
    env: { ...process.env, HOME: dir, KIRO_STANDIN_ACP_SCENARIO: scenarioPath, KIRO_API_KEY: 'sk-test' },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const waiting = [];
  const inbox = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    const msg = JSON.parse(line);
    const w = waiting.findIndex((x) => x.pred(msg));
    if (w >= 0) waiting.splice(w, 1)[0].resolve(msg);
    else inbox.push(msg);
  });
  let nextId = 0;
  return {
    dir,
    child,
    send(msg) { child.stdin.write(JSON.stringify({ jsonrpc: '2.0', ...msg }) + '\n'); },
    request(method, params) {
      const id = nextId++;
      this.send({ id, method, params });
      return this.next((m) => m.id === id && !m.method);
    },
    next(pred) {
      const i = inbox.findIndex(pred);
      if (i >= 0) return Promise.resolve(inbox.splice(i, 1)[0]);
      return new Promise((resolve) => waiting.push({ pred, resolve }));
    },
    received() {
      return readFileSync(join(dir, 'acp-received.jsonl'), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    },
  };
}

const init = { protocolVersion: 1, clientCapabilities: { fs: { readTextFile: false, writeTextFile: false }, terminal: false } };

test('acp stand-in plays a turn with a permission and records what it received', async () => {
  const agent = startAgent({
    sessionId: 's-1',
    turns: [[
      { chunk: 'hi' },
      { permission: { toolCall: { toolCallId: 't', title: 'Run' }, options: [{ optionId: 'y', name: 'Yes', kind: 'allow_once' }] } },
      { metadata: { meteringUsage: [{ unit: 'credit', value: 1 }] } },
      { stop: 'max_tokens' },
    ]],
  });
  const i = await agent.request('initialize', init);
  assert.equal(i.result.agentCapabilities.promptCapabilities.image, true);
  assert.equal((await agent.request('session/new', { cwd: '/w', mcpServers: [] })).result.sessionId, 's-1');
  const done = agent.request('session/prompt', { sessionId: 's-1', prompt: [{ type: 'text', text: 'go' }] });
  const chunk = await agent.next((m) => m.method === 'session/update');
  assert.equal(chunk.params.update.content.text, 'hi');
  const ask = await agent.next((m) => m.method === 'session/request_permission');
  agent.send({ id: ask.id, result: { outcome: { outcome: 'selected', optionId: 'y' } } });
  const meta = await agent.next((m) => m.method === '_kiro.dev/metadata');
  assert.equal(meta.params.meteringUsage[0].value, 1);
  assert.equal((await done).result.stopReason, 'max_tokens');
  const got = agent.received();
  assert.deepEqual(got.map((r) => r.method), ['initialize', 'session/new', 'session/prompt', 'permission_outcome']);
  assert.equal(got[0].params.keySha256.length, 64);
  assert.equal(JSON.stringify(got).includes('sk-test'), false);
  assert.deepEqual(got[3].params.outcome, { outcome: 'selected', optionId: 'y' });
  agent.child.stdin.end();
  await new Promise((r) => agent.child.on('exit', r));
});

test('acp stand-in answers an unknown session on load and stops a cancelled turn', async () => {
  const agent = startAgent({ sessions: { known: { generate: 3 } }, turns: [[{ chunk: 'a' }, { waitCancel: true }]] });
  await agent.request('initialize', init);
  const missing = await agent.request('session/load', { sessionId: 'nope', cwd: '/w', mcpServers: [] });
  assert.match(missing.error.message, /Session not found/);
  const loaded = agent.request('session/load', { sessionId: 'known', cwd: '/w', mcpServers: [] });
  for (const kind of ['user_message_chunk', 'agent_message_chunk', 'user_message_chunk']) {
    assert.equal((await agent.next((m) => m.method === 'session/update')).params.update.sessionUpdate, kind);
  }
  assert.ok((await loaded).result);
  const done = agent.request('session/prompt', { sessionId: 'known', prompt: [{ type: 'text', text: 'x' }] });
  await agent.next((m) => m.method === 'session/update');
  agent.send({ method: 'session/cancel', params: { sessionId: 'known' } });
  assert.equal((await done).result.stopReason, 'cancelled');
  agent.child.stdin.end();
  await new Promise((r) => agent.child.on('exit', r));
});

test('acp stand-in starts the MCP servers of session/new before any turn and keeps them for its steps', async () => {
  const stdio = new URL('../mcp-fixtures/stdio-server.mjs', import.meta.url).pathname;
  const agent = startAgent({
    sessionId: 's-mcp',
    turns: [[{ mcp: { started: true } }, { mcp: { list: 'notes' } }, { mcp: { call: { server: 'notes', tool: 'echo', arguments: { text: 'hi' } } } },
      { mcp: { list: 'absent' } }]],
  });
  const marker = join(agent.dir, 'started');
  await agent.request('initialize', init);
  await agent.request('session/new', {
    cwd: '/w',
    mcpServers: [
      { name: 'notes', command: '/bin/sh', args: ['-c', `echo x >> "$MARK"; exec "${process.execPath}" "${stdio}" notes`], env: [{ name: 'MARK', value: marker }] },
      { name: 'broken', command: '/nonexistent/server', args: [], env: [] },
    ],
  });
  // Started by session/new itself, once, with no turn asking for it yet.
  for (let i = 0; i < 200 && !existsSync(marker); i++) await new Promise((r) => setTimeout(r, 25));
  assert.equal(readFileSync(marker, 'utf8'), 'x\n');
  const texts = [];
  const done = agent.request('session/prompt', { sessionId: 's-mcp', prompt: [{ type: 'text', text: 'go' }] });
  for (let i = 0; i < 4; i++) texts.push((await agent.next((m) => m.method === 'session/update')).params.update.content.text);
  assert.equal((await done).result.stopReason, 'end_turn');
  assert.deepEqual(texts, ['started: notes', 'tools: echo', 'notes: hi', 'mcp error: no MCP server named absent']);
  assert.equal(readFileSync(marker, 'utf8'), 'x\n');
  agent.child.stdin.end();
  await new Promise((r) => agent.child.on('exit', r));
});

test('acp stand-in sends only what changed in a tool call update, or every field when asked', async () => {
  const turn = [
    { toolCall: { toolCallId: 't', title: 'Read a.txt', kind: 'read', status: 'pending', locations: [{ path: 'a.txt' }] } },
    { toolCallUpdate: { toolCallId: 't', status: 'in_progress' } },
    { toolCallUpdate: { toolCallId: 't', content: [{ type: 'content', content: { type: 'text', text: 'x' } }] } },
  ];
  for (const [fullToolUpdates, expected] of [
    [false, [['status', 'toolCallId'], ['content', 'toolCallId']]],
    [true, [['kind', 'locations', 'status', 'title', 'toolCallId'], ['content', 'kind', 'locations', 'status', 'title', 'toolCallId']]],
  ]) {
    const agent = startAgent({ sessionId: 's-1', fullToolUpdates, turns: [turn] });
    await agent.request('initialize', init);
    await agent.request('session/new', { cwd: '/w', mcpServers: [] });
    const done = agent.request('session/prompt', { sessionId: 's-1', prompt: [{ type: 'text', text: 'go' }] });
    const fields = [];
    for (let i = 0; i < 2; i++) {
      const u = await agent.next((m) => m.method === 'session/update' && m.params.update.sessionUpdate === 'tool_call_update');
      fields.push(Object.keys(u.params.update).filter((k) => k !== 'sessionUpdate').sort());
      if (fullToolUpdates) assert.equal(u.params.update.title, 'Read a.txt');
    }
    assert.deepEqual(fields, expected, `fullToolUpdates ${fullToolUpdates}`);
    await done;
    agent.child.stdin.end();
    await new Promise((r) => agent.child.on('exit', r));
  }
});
