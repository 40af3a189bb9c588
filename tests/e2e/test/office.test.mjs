// The Office chain in the real window, through real processes: the agent
// stand-in starts the MCP servers its session/new names, among them the
// program's own `office-mcp` mode from an Office bridge's launch record; a
// tool call travels office-mcp -> the bridge listener -> the page's
// relay://office_command event -> the Office test client (peers/office-client,
// standing in for an add-in) -> relay_office_command_result -> back to the agent.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { eventually, startApp, withScreenshotOnFailure } from '../lib/harness.mjs';
import { startStandins } from '../lib/standins.mjs';
import { page, received, signIn, standinBin, writeScenario } from '../lib/conversation.mjs';
import { repoRoot } from '../lib/fixtures.mjs';
import { officeClientScript } from '../../../peers/office-client/client.mjs';

const call = (tool, args = {}) => ({ mcp: { call: { server: 'office-excel', tool, arguments: args } } });
const SCENARIO = {
  uniqueSessions: true,
  byPrompt: {
    'bảng tính': [
      { mcp: { started: true } },
      { mcp: { list: 'office-excel' } },
      call('read_range', { range: 'Sheet1!A1:B2', ignored: true }),
      call('list_sheets'),
      call('get_selection'),
    ],
    'chờ mãi': [call('get_workbook_info')],
  },
  turns: [[{ chunk: 'ok' }]],
};

// The office client's plan: one answer, one Office error, one late answer, one silence.
const PLAN = {
  read_range: { value: [[1, 'hai'], [3, null]] },
  list_sheets: { error: { code: 'permission_denied', message: 'người dùng từ chối' } },
  get_selection: { lateMs: 1500, value: { address: 'C3' } },
  get_workbook_info: { silent: true },
};

describe('an Office tool call from the agent to the test client and back', () => {
  let peers;
  let app;
  let d;
  let ws;

  before(async () => {
    peers = await startStandins();
    app = await startApp({
      env: { ...peers.env, PATH: `${standinBin}:${process.env.PATH}` },
      prepare(h) {
        writeScenario(h, SCENARIO);
        ws = join(h, 'work', 'so-lieu');
        mkdirSync(ws, { recursive: true });
      },
    });
    d = app.driver;
    await signIn(d);
  });

  after(async () => {
    if (app) await app.stop();
    if (peers) await peers.stop();
  });

  const step = (name, fn) => test(name, () => withScreenshotOnFailure(d, name, fn));

  // Starts a session with the record, sends `text`, and gathers the agent's
  // chunks in window.__officeTurn until the turn ends.
  const turn = (record, text) => page(d, `
    const [ws, record, text] = args;
    const ipc = kdIpc;
    const started = await ipc.invoke('agent_start', { cwd: ws, mcpServers: [record] });
    const sessionId = typeof started === 'string' ? started : started.sessionId;
    const chunks = [];
    const offChunk = ipc.listen('agent://chunk', (p) => { if (p.sessionId === sessionId) chunks.push(p.text); });
    window.__officeTurn = { sessionId, chunks, done: false };
    const offDone = ipc.listen('agent://turn_done', (p) => {
      if (p.sessionId !== sessionId) return;
      window.__officeTurn.done = true;
      window.__officeTurn.stopReason = p.stopReason;
      offChunk();
      offDone();
    });
    // Answered when the turn ends; the chunks and turn_done tell the rest.
    ipc.invoke('agent_prompt', { cwd: ws, sessionId, text }).catch(() => {});
    return sessionId;`, ws, record, text);
  const turnState = () => page(d, `return window.__officeTurn;`);

  let record;

  step('the test client and an Excel bridge are ready in the page', async () => {
    await page(d, officeClientScript(PLAN));
    // The add-in is a participant of the workspace's room: it joins, then gets its bridge.
    record = await page(d, `const who = { workspaceKey: 'local::' + args[0], clientId: 'addin-excel-1' };
      await kdIpc.invoke('relay_client_joined', { ...who, workspacePath: args[0], workspaceName: 'so-lieu', allowRemoteEdits: true });
      return await kdIpc.invoke('relay_office_bridge_start', { ...who, surface: 'excel' });`, ws);
    assert.equal(record.name, 'office-excel');
    assert.deepEqual(record.args, ['office-mcp']);
    assert.equal(record.reverseForward, undefined);
  });

  step('the agent lists the Excel tools and its calls are answered by the test client', async () => {
    await turn(record, 'Đọc bảng tính giúp tôi');
    await eventually(async () => (await turnState()).done, 60000, 'the turn to end');
    const { chunks, stopReason } = await turnState();
    assert.equal(stopReason, 'end_turn');

    // Started by session/new, beside the program's hosted-services bridge.
    const started = chunks[0].replace(/^started: /, '').split(',');
    assert.ok(started.includes('office-excel'), chunks[0]);
    assert.ok(started.includes('dunvikai'), chunks[0]);
    const golden = JSON.parse(readFileSync(join(repoRoot, 'tests/office_mcp/golden/tools_list_excel.jsonl'), 'utf8').split('\n')[0]);
    assert.equal(chunks[1], 'tools: ' + golden.result.tools.map((t) => t.name).join(','));
    assert.equal(chunks[2], JSON.stringify([[1, 'hai'], [3, null]]));
    assert.equal(chunks[3], 'permission_denied: người dùng từ chối');
    assert.equal(chunks[4], JSON.stringify({ address: 'C3' }));

    const got = await page(d, `return window.__officeTestClient.received;`);
    assert.deepEqual(got.map((e) => e.command.op), ['read_range', 'list_sheets', 'get_selection']);
    assert.deepEqual(got.map((e) => [e.clientId, e.surface]), Array(3).fill(['addin-excel-1', 'excel']));
    assert.equal(got[0].command.range, 'Sheet1!A1:B2');
    assert.equal('ignored' in got[0].command, false);
    assert.equal(new Set(got.map((e) => e.command.commandId)).size, 3);
    assert.deepEqual(await page(d, `return window.__officeTestClient.answered.map((a) => a.ok);`), [true, true, true]);

    const created = received(app.home, 'session/new').at(-1).params.mcpServers.find((s) => s.name === 'office-excel');
    assert.equal(created.command, record.command);
    assert.deepEqual(created.env.map((e) => e.name), ['OFFICE_BRIDGE_PORT', 'OFFICE_BRIDGE_TOKEN', 'OFFICE_SURFACE']);
  });

  step('a call left unanswered fails with its reply when the bridge stops', async () => {
    await turn(record, 'chờ mãi');
    await eventually(async () => (await page(d, `return window.__officeTestClient.received.length;`)) === 4, 30000,
      'the silent call').catch(async (e) => { throw new Error(`${e.message}: ${JSON.stringify(await turnState())}`); });
    await page(d, `await kdIpc.invoke('relay_office_bridge_stop', { workspaceKey: 'local::' + args[0], clientId: 'addin-excel-1' });`, ws);
    await eventually(async () => (await turnState()).done, 30000, 'the turn to end');
    assert.deepEqual((await turnState()).chunks, ['unknown: control connection closed']);
    // The stopped bridge's record is no longer accepted for a new session.
    const refused = await page(d, `
      try { await kdIpc.invoke('agent_start', { cwd: args[0], mcpServers: [args[1]] }); return 'started'; }
      catch (e) { return String(e?.message ?? e); }`, ws, record);
    assert.match(refused, /`office-excel` is not an Office bridge this application started/);
  });
});
