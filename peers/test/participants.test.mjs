// Scripted participants and fake add-ins: the documents carry out the Office
// commands (or refuse them in the add-ins' error shape), and over the relay
// stand-in they speak the frames a host expects.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { makeCertificates } from '../hosted-mcp/certs.mjs';
import { RelayServer } from '../relay/relay.mjs';
import { connectRelay } from '../participants/socket.mjs';
import { Participant } from '../participants/participant.mjs';
import { ExcelDocument, WordDocument, PowerPointDocument, FakeExcel, execute } from '../participants/office.mjs';

test('the fake documents carry out their operations and refuse the others', () => {
  const excel = () => new ExcelDocument({ sheets: { Sheet1: [['a', 'b'], [1, 2]], Data: [] } });
  const word = () => new WordDocument({ paragraphs: ['Hello world', { text: 'Second hello', style: 'Heading 1' }] });
  const ppt = () => new PowerPointDocument({ slides: [['Title'], []] });
  const cases = [
    { doc: excel(), cmd: { op: 'read_range', range: 'Sheet1!A1:B2' }, value: { address: 'Sheet1!A1:B2', values: [['a', 'b'], [1, 2]] } },
    {
      doc: excel(),
      steps: [{ op: 'set_range', range: 'Data!B2:C2', values: [[3, 'x']] }],
      cmd: { op: 'read_used_range', sheet: 'Data' },
      value: { address: 'Data!B2:C2', values: [[3, 'x']] },
    },
    { doc: excel(), steps: [{ op: 'clear_range', range: 'A2:B2' }], cmd: { op: 'read_used_range' }, value: { address: 'Sheet1!A1:B1', values: [['a', 'b']] } },
    { doc: excel(), cmd: { op: 'set_range', range: 'A1:B1', values: [[1]] }, error: 'invalid_argument' },
    { doc: excel(), cmd: { op: 'read_range', range: 'Nope!A1' }, error: 'not_found' },
    { doc: excel(), cmd: { op: 'add_chart', dataRange: 'A1:B2', chartType: 'Pie' }, error: 'invalid_op' },
    { doc: word(), cmd: { op: 'search', query: 'HELLO' }, value: { matches: [{ paragraph: 0, offset: 0, text: 'Hello' }, { paragraph: 1, offset: 7, text: 'hello' }], total: 2 } },
    {
      doc: word(),
      steps: [{ op: 'replace_text', query: 'hello', replacement: 'bye' }, { op: 'insert_paragraph', text: 'Top', anchor: 'body-start' }],
      cmd: { op: 'read_document' },
      value: { text: 'Top\nHello world\nSecond bye' },
    },
    { doc: word(), cmd: { op: 'read_paragraph', index: 1 }, value: { index: 1, text: 'Second hello', style: 'Heading 1' } },
    { doc: word(), cmd: { op: 'insert_html', html: '<b>x</b>' }, error: 'invalid_op' },
    { doc: ppt(), steps: [{ op: 'add_slide' }, { op: 'delete_slide', slide: 0 }], cmd: { op: 'list_slides' }, value: { slides: [{ id: '258', index: 0, shapeCount: 0 }, { id: '259', index: 1, shapeCount: 0 }] } },
    { doc: ppt(), steps: [{ op: 'add_text_box', slide: 1, text: 'Hi' }], cmd: { op: 'read_slide', slide: 1 }, value: { id: '258', index: 1, shapes: [{ id: '259', name: 'TextBox 259', type: 'TextBox', text: 'Hi' }] } },
    { doc: ppt(), cmd: { op: 'read_slide', slide: 7 }, error: 'not_found' },
    { doc: ppt(), cmd: { op: 'add_shape', slide: 0, shapeType: 'Rectangle' }, error: 'invalid_op' },
  ];
  for (const [i, c] of cases.entries()) {
    for (const step of c.steps ?? []) assert.equal(execute(c.doc, { ...step, commandId: 's' }).ok, true, `case ${i}: ${step.op}`);
    const r = execute(c.doc, { ...c.cmd, commandId: `c${i}` });
    assert.equal(r.commandId, `c${i}`);
    if (c.error) {
      assert.equal(r.ok, false, `case ${i} fails`);
      assert.equal(r.error.code, c.error, `case ${i}: ${r.error.message}`);
      assert.equal(typeof r.error.message, 'string');
    } else assert.deepEqual(r, { commandId: `c${i}`, ok: true, value: c.value }, `case ${i}`);
  }
  const unsupported = execute(word(), { op: 'format_text', commandId: 'f', format: { bold: true } });
  assert.deepEqual(unsupported, { commandId: 'f', ok: false, error: { code: 'invalid_op', message: 'Unsupported operation: format_text', officeCode: 'NotImplemented' } });
});

test('a batch is one step: undone on the first failure unless told to go on', () => {
  const doc = new ExcelDocument({ sheets: { Sheet1: [['keep']] } });
  const commands = [
    { op: 'set_range', range: 'A1', values: [['changed']] },
    { op: 'add_chart', dataRange: 'A1', chartType: 'Pie' },
    { op: 'set_range', range: 'A2', values: [['after']] },
  ];
  const atomic = execute(doc, { op: 'batch', commandId: 'b1', commands });
  assert.equal(atomic.ok, false);
  assert.match(atomic.error.message, /batch step 2 \(add_chart\) failed/);
  assert.deepEqual(doc.run({ op: 'read_range', range: 'A1:A2' }).values, [['keep'], ['']]);
  const onward = execute(doc, { op: 'batch', commandId: 'b2', commands, continueOnError: true });
  assert.equal(onward.ok, true);
  assert.deepEqual(onward.value.results.map((r) => r.ok), [true, false, true]);
  assert.deepEqual(doc.run({ op: 'read_range', range: 'A1:A2' }).values, [['changed'], ['after']]);
  assert.equal(execute(doc, { op: 'batch', commandId: 'b3' }).error.code, 'invalid_argument');
});

let dir;
let ca;
let relay;
before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'kd-participants-'));
  const made = makeCertificates(join(dir, 'tls'));
  ca = readFileSync(made.caFile);
  relay = new RelayServer({ tls: { key: made.key, cert: made.cert } });
  await relay.listen();
});
after(async () => {
  await relay.close();
  rmSync(dir, { recursive: true, force: true });
});

// The host's part, played by the test: welcome on join.
async function hostRoom(code) {
  const host = await connectRelay(relay.url, { role: 'host', code }, { ca });
  host.onFrame = (f) => {
    if (f.type === 'client_joined') {
      host.send({ type: 'welcome', data: { clientId: f.data.clientId, workspaceName: 'ws', kiroStatus: 'stopped', toolMode: 'read-only', allowedToolModes: ['read-only'], allowRemoteEdits: false }, _targetClientId: f.data.clientId });
    }
  };
  return host;
}

test('a fake add-in reports its surface and answers each command to the host', async () => {
  const host = await hostRoom('ADDIN1');
  const excel = FakeExcel({ url: relay.url, code: 'ADDIN1', ca, name: 'Excel on laptop', document: { sheets: { Sheet1: [['x']] } } });
  const welcome = await excel.join();
  const id = welcome.clientId;
  assert.deepEqual((await host.next('set_name')).data, { name: 'Excel on laptop' });
  const caps = await host.next('client_capabilities');
  assert.equal(caps._clientId, id);
  assert.deepEqual(caps.data, { surface: 'excel', excelAvailable: true, wordAvailable: false, powerpointAvailable: false, excelProtocolVersion: 1 });

  host.send({ type: 'excel_command', data: { op: 'read_range', commandId: 'k1', range: 'A1' }, _targetClientId: id, timestamp: 1 });
  const result = await host.next('excel_result');
  assert.deepEqual(result.data, { commandId: 'k1', ok: true, value: { address: 'Sheet1!A1', values: [['x']] } });
  assert.equal(result._clientId, id);

  excel.silent = true;
  host.send({ type: 'excel_command', data: { op: 'list_sheets', commandId: 'k2' }, _targetClientId: id, timestamp: 2 });
  for (let i = 0; i < 500 && excel.commands.length < 2; i++) await new Promise((r) => setImmediate(r));
  assert.deepEqual(excel.commands.map((c) => c.commandId), ['k1', 'k2'], 'the silent add-in got the command');
  // Sent after the command arrived, so a result would come before it.
  excel.setAvailable(false);
  assert.equal((await host.next('client_capabilities')).data.excelAvailable, false);
  assert.equal(host.drain().filter((f) => f.type === 'excel_result').length, 0, 'and never answered it');
  await excel.leave();
  assert.equal((await host.next('client_left')).data.clientId, id);
  host.close(1000);
});

test('a chat participant prompts, gathers the turn and answers permissions by its policy', async () => {
  const host = await hostRoom('CHAT01');
  const p = new Participant({ url: relay.url, code: 'CHAT01', ca, permissionPolicy: 'allow' });
  const { clientId } = await p.join();
  const turn = p.prompt('hello');
  const prompt = await host.next('send_prompt');
  assert.deepEqual([prompt._clientId, prompt.data], [clientId, { text: 'hello' }]);
  const to = { _targetClientId: clientId, timestamp: 3 };
  host.send({ type: 'permission_request', data: { requestId: 'r1', toolCallId: 't', title: 'Write', kind: 'edit', options: [{ optionId: 'no', name: 'No', kind: 'reject_once' }, { optionId: 'yes', name: 'Yes', kind: 'allow_once' }] }, ...to });
  assert.deepEqual((await host.next('permission_response')).data, { requestId: 'r1', outcome: { outcome: 'selected', optionId: 'yes' } });
  host.send({ type: 'ping', ...to });
  assert.equal((await host.next('pong'))._clientId, clientId);
  for (const data of ['Hel', 'lo']) host.send({ type: 'agent_output', data, ...to });
  host.send({ type: 'tool_call', data: { toolCallId: 't', title: 'Write', kind: 'edit', status: 'pending', locations: [] }, ...to });
  host.send({ type: 'turn_done', data: { stopReason: 'end_turn' }, ...to });
  const done = await turn;
  assert.deepEqual([done.stopReason, done.output, done.toolCalls.map((t) => t.toolCallId)], ['end_turn', 'Hello', ['t']]);

  host.send({ type: 'tool_mode', data: { mode: 'read-only', allowedModes: ['read-only'], allowRemoteEdits: false, rejected: { mode: 'trust-all', reason: 'x' } }, ...to });
  assert.equal((await p.setToolMode('trust-all')).rejected.mode, 'trust-all');
  assert.deepEqual((await host.next('set_tool_mode')).data, { mode: 'trust-all' });
  p.upload('a.txt', 'hi', 'docs');
  assert.deepEqual((await host.next('upload_file')).data, { fileName: 'a.txt', content: 'aGk=', targetPath: 'docs' });
  await p.leave();
  host.close(1000);
});

test('joining a room nobody hosts fails with the close code', async () => {
  const p = new Participant({ url: relay.url, code: 'NOHOST', ca });
  await assert.rejects(p.join(), (e) => e.closeCode === 4004);
});

test('a participant runs as a process driven by lines of JSON', async () => {
  const { spawn } = await import('node:child_process');
  const { writeFileSync } = await import('node:fs');
  const host = await hostRoom('PROC01');
  const caFile = join(dir, 'ca-for-process.pem');
  writeFileSync(caFile, ca);
  const child = spawn(process.execPath, [new URL('../participants/main.mjs', import.meta.url).pathname,
    '--url', relay.url, '--code', 'PROC01', '--ca', caFile, '--kind', 'word', '--document', JSON.stringify({ paragraphs: ['Xin chào'] })],
  { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  const waitFor = (pred) => new Promise((resolve) => {
    const check = () => {
      const hit = lines.find(pred);
      if (hit) resolve(hit);
      else child.stdout.once('data', check);
    };
    check();
  });
  let buf = '';
  child.stdout.on('data', (d) => {
    buf += d;
    for (let nl = buf.indexOf('\n'); nl >= 0; nl = buf.indexOf('\n')) {
      lines.push(JSON.parse(buf.slice(0, nl)));
      buf = buf.slice(nl + 1);
    }
  });
  const { joined } = await waitFor((l) => l.joined);
  assert.equal((await host.next('client_capabilities')).data.wordAvailable, true);
  host.send({ type: 'word_command', data: { op: 'read_document', commandId: 'w1' }, _targetClientId: joined.clientId });
  assert.deepEqual((await host.next('word_result')).data, { commandId: 'w1', ok: true, value: { text: 'Xin chào' } });
  child.stdin.write(JSON.stringify({ prompt: 'từ tiến trình' }) + '\n');
  assert.deepEqual((await host.next('send_prompt')).data, { text: 'từ tiến trình' });
  assert.ok(lines.some((l) => l.frame?.type === 'word_command'));
  child.stdin.end();
  assert.equal((await waitFor((l) => l.closed)).closed.code, 1000);
  assert.equal((await host.next('client_left')).data.clientId, joined.clientId);
  host.close(1000);
});
