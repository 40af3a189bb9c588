// The relay stand-in keeps rooms as the desktop program relies on: one host
// per code, refusals by close code, participants announced by id, frames
// stamped and routed, and the controls tests use to break a connection.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import WebSocket from 'ws';
import { makeCertificates } from '../hosted-mcp/certs.mjs';
import { RelayServer } from '../relay/relay.mjs';
import { connectRelay } from '../participants/socket.mjs';

let dir;
let tls;
let ca;
let relay;
const KEY = 'relay-test-key';

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'kd-relay-'));
  const made = makeCertificates(join(dir, 'tls'));
  tls = { key: made.key, cert: made.cert };
  ca = readFileSync(made.caFile);
  relay = new RelayServer({ tls, token: KEY });
  await relay.listen();
});
after(async () => {
  await relay.close();
  rmSync(dir, { recursive: true, force: true });
});

let codes = 0;
const freshCode = () => `ROOM${++codes}`;
const open = (query) => connectRelay(relay.url, query, { ca });
const host = (code, token = KEY) => open({ role: 'host', code, ...(token === null ? {} : { token }) });
const participant = (code) => open({ role: 'client', code });

async function until(check) {
  for (let i = 0; i < 500 && !check(); i++) await new Promise((r) => setImmediate(r));
  assert.ok(check(), 'the relay did not get there');
}

test('a stranger is refused by its close code', async () => {
  const code = freshCode();
  const first = await host(code);
  await first.next('room_info');
  const cases = [
    { what: 'a second host of the same code', query: { role: 'host', code, token: KEY }, close: 4002 },
    { what: 'a host with a wrong token', query: { role: 'host', code: freshCode(), token: 'nope' }, close: 4004 },
    { what: 'a participant of a room nobody hosts', query: { role: 'client', code: freshCode() }, close: 4004 },
    { what: 'no code', query: { role: 'host', token: KEY }, close: 4004 },
    { what: 'an unknown role', query: { role: 'admin', code }, close: 4004 },
  ];
  for (const c of cases) {
    const s = await open(c.query);
    const closed = await s.closed;
    assert.equal(closed.code, c.close, c.what);
  }
  // The first host was not disturbed by the refused second one.
  first.send({ type: 'ping', timestamp: 1 });
  await first.next('pong');
  relay.configure({ requireToken: true });
  try {
    assert.equal((await (await host(freshCode(), null)).closed).code, 4004, 'no token while one is required');
  } finally {
    relay.configure({ requireToken: false });
  }
  const tokenless = await host(freshCode(), null);
  await tokenless.next('room_info');
  tokenless.close();
  first.close();
});

test('participants are announced by id and frames are stamped and routed', async () => {
  const code = freshCode();
  const h = await host(code);
  await h.next('room_info');
  const a = await participant(code);
  const joinedA = await h.next('client_joined');
  const b = await participant(code);
  const joinedB = await h.next('client_joined');
  const idA = joinedA.data.clientId;
  const idB = joinedB.data.clientId;
  assert.notEqual(idA, idB);
  assert.equal(joinedA._clientId, undefined, 'the relay announces in its own name; `_clientId` marks participants');
  const counts = [(await h.next('room_info')).data.clientCount, (await h.next('room_info')).data.clientCount];
  assert.deepEqual(counts, [1, 2], 'room_info after each join');

  // A participant cannot pass itself off as another one.
  a.send({ type: 'send_prompt', data: { text: 'hi' }, _clientId: idB, timestamp: 5 });
  const prompt = await h.next('send_prompt');
  assert.deepEqual(prompt, { type: 'send_prompt', data: { text: 'hi' }, _clientId: idA, timestamp: 5 });

  h.send({ type: 'agent_output', data: 'for b', _targetClientId: idB, timestamp: 6 });
  h.send({ type: 'tool_mode', data: { allowRemoteEdits: false }, timestamp: 7 });
  assert.deepEqual(await b.next('agent_output'), { type: 'agent_output', data: 'for b', timestamp: 6 });
  assert.equal((await a.next()).type, 'tool_mode', 'a saw nothing addressed to b, then the broadcast');
  assert.equal((await b.next('tool_mode')).timestamp, 7);

  b.close();
  assert.equal((await h.next('client_left')).data.clientId, idB);
  assert.equal((await h.next('room_info')).data.clientCount, 1);
  h.close();
  assert.equal((await a.closed).code, 4003, 'a host leaving on purpose closes its room');
  assert.deepEqual(relay.rooms().filter((r) => r.code === code), []);
});

test('a hostile frame a participant sends leaves the relay serving the room', async () => {
  const code = freshCode();
  const h = await host(code);
  const p = await participant(code);
  const id = (await h.next('client_joined')).data.clientId;
  // About 5,000 levels are past what the engine can write out again: the
  // relay passes the text on as it came, stamped, whatever the sender claimed.
  p.ws.send(`{"type":"deep","_clientId":"someone-else","data":${'['.repeat(5000)}${']'.repeat(5000)}}`);
  p.send({ type: 'send_prompt', data: { text: 'still here' }, timestamp: 1 });
  assert.equal((await h.next('deep'))._clientId, id);
  const prompt = await h.next('send_prompt');
  assert.deepEqual([prompt._clientId, prompt.data], [id, { text: 'still here' }]);
  assert.ok(relay.frames(code).some((e) => e.dir === 'to-host-as-sent' && e.clientId === id));
  h.close();
});

test('a host that comes back hears of the participants still in the room', async () => {
  const code = freshCode();
  const h1 = await host(code);
  const p = await participant(code);
  const id = (await h1.next('client_joined')).data.clientId;
  assert.ok(relay.drop(code, 'host'));
  assert.equal((await h1.closed).code, 1006, 'cut without a close frame');
  const h2 = await host(code);
  assert.equal((await h2.next('client_joined')).data.clientId, id);
  assert.equal((await h2.next('room_info')).data.clientCount, 1);
  assert.ok(relay.drop(code, id, 4100, 'test'));
  assert.deepEqual(await p.closed, { code: 4100, reason: 'test' });
  assert.equal((await h2.next('client_left')).data.clientId, id);
  h2.close();
});

test('a silent room delivers nothing and answers no ping until it speaks again', async () => {
  const code = freshCode();
  const h = await host(code);
  const p = await participant(code);
  await h.next('client_joined');
  await h.next('room_info');
  await h.next('room_info');
  relay.setSilent(code, true);
  h.send({ type: 'ping', timestamp: 1 });
  p.send({ type: 'send_prompt', data: { text: 'lost' } });
  h.send({ type: 'agent_output', data: 'lost too' });
  await until(() => relay.frames(code).filter((e) => e.dir === 'silenced').length === 3);
  relay.setSilent(code, false);
  h.send({ type: 'ping', timestamp: 2 });
  h.send({ type: 'agent_output', data: 'after' });
  p.send({ type: 'send_prompt', data: { text: 'after' } });
  assert.equal((await h.next()).type, 'pong', 'the silent ping went unanswered');
  assert.deepEqual((await h.next()).data, { text: 'after' }, 'the silent prompt never arrived');
  assert.equal((await p.next()).data, 'after', 'the silent output never arrived');
  assert.equal(h.ws.readyState, WebSocket.OPEN);
  h.close();
});

test('the relay process prints its addresses and obeys its control port', async () => {
  const { startRelay } = await import('../relay/start.mjs');
  const proc = await startRelay({ token: KEY });
  try {
    const code = freshCode();
    const h = await connectRelay(proc.url, { role: 'host', code, token: KEY }, { ca: readFileSync(proc.caFile) });
    await h.next('room_info');
    assert.deepEqual(await proc.rooms(), [{ code, host: true, clients: [] }]);
    assert.deepEqual(await proc.silent(code, true), { ok: true });
    h.send({ type: 'ping', timestamp: 1 });
    let dirs = [];
    for (let i = 0; i < 200 && !dirs.includes('silenced'); i++) dirs = (await proc.log(code)).map((e) => e.dir);
    assert.deepEqual(dirs, ['host-joined', 'to-host', 'silenced']);
    await proc.silent(code, false);
    assert.deepEqual(await proc.drop(code, 'host', 4004, 'gone'), { dropped: true });
    assert.deepEqual(await h.closed, { code: 4004, reason: 'gone' });
  } finally {
    await proc.stop();
  }
});
