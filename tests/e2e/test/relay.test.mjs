// Pairing in the real window with the real native side, the relay stand-in
// over TLS and scripted participants: pairing off until the user turns it on,
// a participant's conversation with its own agent session, permissions within
// the grant the host gives in the pairing tab, the Office loop through the
// fake Excel add-in (writes through approve and trust-all), hostile frames,
// a flood and a storm of joins that must not hold the window, the host's recovery (4002, 4004 and
// "online"), removal for good, and the pairing tab in both languages.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Participant } from '../../../peers/participants/participant.mjs';
import { FakeExcel } from '../../../peers/participants/office.mjs';
import { connectRelay } from '../../../peers/participants/socket.mjs';
import { hostileFrames } from '../../../peers/relay/hostile-frames.mjs';
import { eventually, saveScreenshot, startApp, withScreenshotOnFailure } from '../lib/harness.mjs';
import { startStandins } from '../lib/standins.mjs';
import { startRelay } from '../lib/relay.mjs';
import { alive, describeProcess, programOf } from '../lib/processes.mjs';
import { holdDuring, leastHold } from '../lib/pageHold.mjs';
import { flood, HISTORY_LINES, refusedUploads, storm, STORM_JOINS } from '../lib/relayLoad.mjs';
import { openLocalWorkspace, page, received, sendPrompt, setLanguage, signIn, standinBin, texts, visible, waitIdle, writeScenario } from '../lib/conversation.mjs';

const WRITE_CALL = { toolCallId: 'tc-write', title: 'Write report.md', kind: 'edit', status: 'pending', locations: [{ path: 'report.md' }] };
const OPTIONS = [
  { optionId: 'allow', name: 'Allow', kind: 'allow_once' },
  { optionId: 'reject', name: 'Reject', kind: 'reject_once' },
];
const SCENARIO = {
  uniqueSessions: true,
  // Agents that outlive the end of their input: only the program's way out ends them.
  lingers: true,
  byPrompt: {
    'xin chào': [
      { chunk: 'Chào bạn, ' },
      { toolCall: { toolCallId: 'tc-read', title: 'Read notes.md', kind: 'read', status: 'completed', locations: [] } },
      { chunk: 'tôi đã đọc notes.md.' },
    ],
    'ghi báo cáo': [{ toolCall: WRITE_CALL }, { permission: { toolCall: WRITE_CALL, options: OPTIONS } }, { chunk: 'Đã xử lý quyền.' }],
    'đọc bảng': [{ mcp: { call: { server: 'office-excel', tool: 'read_range', arguments: { range: 'A1:B2' } } } }],
    'ghi bảng': [{ mcp: { call: { server: 'office-excel', tool: 'set_range', arguments: { range: 'C1', values: [[7]] } } } }],
  },
  turns: [[{ chunk: 'Đã nhận.' }]],
};

const setGrant = (d, name, grant) =>
  page(d, `const row = [...document.querySelectorAll('.pairing-device')].find((r) => r.textContent.includes(args[0]));
    const s = row.querySelector('.pairing-grant'); s.value = args[1]; s.dispatchEvent(new Event('change'));`, name, grant);
const activityLines = (d) => page(d, `return [...document.querySelectorAll('.pairing-activity-line')].map((l) => [l.dataset.kind, l.textContent]);`);
const storedCode = (d, ws) => page(d, `return localStorage.getItem('pairing_code:local::' + args[0]);`, ws);
const deviceNames = (d) => texts(d, '.pairing-view .pairing-device-name');

// The switch sits below the devices and the history: brought into view first, as a user scrolls to it.
async function toggleEdits(d) {
  await page(d, `document.querySelector('#pairing-allow-edits').scrollIntoView({ block: 'center' });`);
  await (await d.findElement({ css: '#pairing-allow-edits' })).click();
}

// The pairing tab; a visit to Home (where the language is chosen) leaves the side panel closed.
async function openPairing(d) {
  if (!(await visible(d, '.side-panel'))) await (await d.findElement({ css: '.shell-addons' })).click();
  await (await d.findElement({ css: '.side-tab[data-section="pairing"]' })).click();
  await eventually(() => visible(d, '.pairing-view'), 10000, 'the pairing tab');
}

async function shot(d, name, inView = null) {
  if (inView) await page(d, `document.querySelector(args[0]).scrollIntoView({ block: 'start' });`, inView);
  await page(d, `await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`);
  await new Promise((r) => setTimeout(r, 400));
  await saveScreenshot(d, name);
}

describe('pairing a workspace through the relay', () => {
  let peers;
  let relay;
  let app;
  let d;
  let work;
  let code;
  const people = [];
  const this_ = {};
  const join_ = async (p) => {
    people.push(p);
    return p.join();
  };

  before(async () => {
    peers = await startStandins();
    relay = await startRelay(peers.env.KELVRA_DUNVIK_CA_FILE);
    app = await startApp({
      env: { ...peers.env, ...relay.env, PATH: `${standinBin}:${process.env.PATH}`, KD_SHELL_CONSOLE: '1' },
      prepare(h) {
        writeScenario(h, SCENARIO);
        work = join(h, 'work', 'ban-ghep');
        mkdirSync(work, { recursive: true });
        writeFileSync(join(work, 'notes.md'), '# Ghi chú\n');
      },
    });
    d = app.driver;
    await d.manage().window().setRect({ width: 1200, height: 760 });
  });

  after(async () => {
    for (const p of people) await p.leave().catch(() => undefined);
    if (app) await app.stop();
    if (relay) await relay.stop();
    if (peers) await peers.stop();
    if (this_.outside) rmSync(this_.outside, { recursive: true, force: true });
  });

  const step = (name, fn) => test(name, () => withScreenshotOnFailure(d, name, fn));
  step('a shown workspace stays off the relay until pairing is turned on', async () => {
    await signIn(d);
    await openLocalWorkspace(d, work);
    // The relay admits only the account's key from now on.
    const key = await page(d, `return await kdIpc.invoke('get_api_key', { workspace: null });`);
    assert.ok(typeof key === 'string' && key.length > 0);
    this_.key = key;
    await relay.post('/set', { token: key, requireToken: true });
    await openPairing(d);
    await eventually(() => visible(d, '.pairing-view .pairing-disabled'), 10000, 'the disabled view');
    code = await storedCode(d, work);
    assert.match(code, /^[A-HJ-NP-Z2-9]{6}$/);
    assert.deepEqual(await relay.get('/rooms'), []);
    // Nobody gets in with the stored code while pairing is off.
    const early = new Participant({ url: relay.url, code, ca: relay.ca });
    await assert.rejects(join_(early), (err) => err.closeCode === 4004);
    await shot(d, 'relay-pairing-off-vi');
  });

  step('turned on, the host joins its room with the key as token; a participant is shown at once', async () => {
    await (await d.findElement({ css: '.pairing-disabled .btn' })).click();
    await eventually(async () => (await texts(d, '.pairing-status'))[0] === 'Đã kết nối', 20000, 'the connected status');
    assert.equal((await texts(d, '.pairing-code'))[0], '••••••');
    const rooms = await relay.get('/rooms');
    assert.deepEqual(rooms.map((r) => [r.code, r.host]), [[code, true]]);
    const phone = new Participant({ url: relay.url, code, ca: relay.ca, name: 'Điện thoại của An', permissionPolicy: 'none' });
    const welcome = await join_(phone);
    assert.deepEqual(welcome.allowedToolModes, ['read-only']);
    assert.equal(welcome.workspaceName, 'ban-ghep');
    await eventually(async () => (await deviceNames(d)).includes('Điện thoại của An'), 10000, 'the device row');
    // The log names the endpoint; the key never appears.
    assert.ok(app.log().includes(relay.url), 'the endpoint is logged');
    assert.ok(!app.log().includes(this_.key), 'the key is never logged');
    this_.phone = phone;
  });

  step('the participant converses with its own agent session', async () => {
    const from = this_.phone.frames.length;
    const turn = await this_.phone.prompt('xin chào trợ lý');
    assert.equal(turn.stopReason, 'end_turn');
    assert.equal(turn.output, 'Chào bạn, tôi đã đọc notes.md.');
    assert.deepEqual(turn.toolCalls.map((t) => [t.toolCallId, t.title]), [['tc-read', 'Read notes.md']]);
    // The native side's acceptance of the prompt may reach the page after a fast turn's end.
    await eventually(() => this_.phone.frames.slice(from).some((f) => f.type === 'prompt_received'), 5000, 'prompt_received');
    // The host's own panel does not show the participant's conversation.
    assert.equal(await page(d, `return document.querySelector('.agent-panel').textContent.includes('tôi đã đọc notes.md');`), false);
  });

  step('a participant cannot raise its own ceiling; the host grants approve, and the answer reaches the agent', async () => {
    const phone = this_.phone;
    assert.deepEqual((await phone.setToolMode('trust-all')).rejected, { mode: 'trust-all', reason: 'remote_edits_disabled' });
    await toggleEdits(d);
    await eventually(() => page(d, `return !document.querySelector('.pairing-grant').disabled;`), 5000, 'the grant select');
    assert.deepEqual((await phone.next('tool_mode')).data, { mode: 'read-only', allowedModes: ['read-only'], allowRemoteEdits: true });
    // Edits on for the workspace, but not yet granted to this device.
    assert.deepEqual((await phone.setToolMode('approve')).rejected, { mode: 'approve', reason: 'not_granted' });
    await page(d, `const s = document.querySelector('.pairing-grant'); s.value = 'approve'; s.dispatchEvent(new Event('change'));`);
    assert.deepEqual((await phone.next('tool_mode')).data.allowedModes, ['read-only', 'approve']);
    assert.deepEqual((await phone.setToolMode('trust-all')).rejected, { mode: 'trust-all', reason: 'not_granted' });
    const mode = await phone.setToolMode('approve');
    assert.equal(mode.mode, 'approve');
    assert.equal(mode.rejected, undefined);

    phone.send('send_prompt', { text: 'ghi báo cáo' });
    const ask = await phone.next('permission_request', 20000);
    assert.equal(ask.data.title, 'Write report.md');
    phone.respondPermission(ask.data.requestId, { outcome: 'selected', optionId: 'allow' });
    assert.deepEqual((await phone.next('permission_resolved')).data.outcome, { kind: 'selected', optionId: 'allow' });
    await phone.next('turn_done', 20000);
    const outcomes = received(app.home, 'permission_outcome');
    assert.deepEqual(outcomes.at(-1).params.outcome, { outcome: 'selected', optionId: 'allow' });
    await page(d, `document.querySelector('.pairing-view [data-focus="reveal"]').click();`);
    await shot(d, 'relay-pairing-devices-vi');
    await setLanguage(d, 'en');
    await openPairing(d);
    await eventually(async () => (await texts(d, '.pairing-status'))[0] === 'Connected', 10000, 'English');
    await shot(d, 'relay-pairing-devices-en');
    await setLanguage(d, 'vi');
    await openPairing(d);
  });

  step('a granted device uploads into the workspace: dot folders and links out are refused, names never replaced', async () => {
    const phone = this_.phone;
    const outside = mkdtempSync(join(tmpdir(), 'kd-e2e-outside-'));
    this_.outside = outside;
    symlinkSync(outside, join(work, 'ra-ngoai'));
    const failures = () => (app.log().match(/upload failed:/g) ?? []).length;
    const before = failures();
    phone.upload('mcp.json', '{"mcpServers":{}}', '.kiro/settings');
    phone.upload('thoat.txt', 'x', 'ra-ngoai');
    await eventually(() => failures() === before + 2, 20000, 'two refusals');
    phone.upload('notes.md', '# Mới\n');
    phone.upload('bao-cao.txt', 'xin chào');
    await eventually(() => existsSync(join(work, 'bao-cao.txt')) && existsSync(join(work, 'notes (1).md')), 20000, 'the uploads');
    assert.equal(readFileSync(join(work, 'notes.md'), 'utf8'), '# Ghi chú\n');
    assert.equal(readFileSync(join(work, 'notes (1).md'), 'utf8'), '# Mới\n');
    assert.equal(existsSync(join(work, '.kiro', 'settings', 'mcp.json')), false);
    assert.deepEqual(readdirSync(outside), []);
    const tree = await phone.folderTree();
    assert.equal(tree.rootName, 'ban-ghep');
    const names = tree.tree.map((n) => n.name);
    assert.ok(names.includes('notes.md') && names.includes('bao-cao.txt'), names.join(','));
    assert.ok(!names.some((n) => n.startsWith('.')), 'no hidden entries');
    // The host sees each upload, written or refused, in the pairing tab.
    await eventually(async () => (await activityLines(d)).length === 4, 10000, 'four upload lines');
    const lines = await activityLines(d);
    assert.deepEqual(lines.map(([kind]) => kind).sort(), ['upload_refused', 'upload_refused', 'uploaded', 'uploaded']);
    assert.ok(lines.some(([kind, text]) => kind === 'uploaded' && text.includes('Điện thoại của An') && text.includes(join(work, 'bao-cao.txt'))));
    // Each refusal says why in the interface's language, whatever the native side's own words.
    const refused = lines.filter(([kind]) => kind === 'upload_refused').map(([, text]) => text);
    assert.ok(refused.some((t) => t.includes('mcp.json bị từ chối và không được lưu. Không nhận tên ẩn như “.kiro”.')), refused.join(' | '));
    assert.ok(refused.some((t) => t.includes('thoat.txt bị từ chối và không được lưu. “ra-ngoai” là một liên kết')), refused.join(' | '));
    // A file too large for one frame is dropped before it is read, and is a line naming the device too.
    phone.upload('phim.mp4', Buffer.alloc(12.5 * 1024 * 1024, 7));
    await eventually(async () => (await activityLines(d)).some(([kind, text]) => kind === 'too_large' && text.includes('Điện thoại của An: tệp phim.mp4 (12,5 MB)')), 20000, 'the too-large line');
    assert.equal(existsSync(join(work, 'phim.mp4')), false);
    await shot(d, 'relay-pairing-too-large-vi', '.pairing-activity-section');

    // Edits switched off take uploads away too, whatever the grant.
    await toggleEdits(d);
    await eventually(() => phone.toolMode?.allowRemoteEdits === false, 10000, 'edits off at the device');
    phone.upload('sau-khi-tat.txt', 'không được ghi');
    await eventually(() => failures() === before + 3, 20000, 'the refusal');
    assert.equal(existsSync(join(work, 'sau-khi-tat.txt')), false);
    await toggleEdits(d);
    await eventually(() => phone.toolMode?.allowRemoteEdits === true, 10000, 'edits on again');
  });

  step('the Office loop: the agent reads and writes the add-in\'s sheet, one result per command', async () => {
    const excel = FakeExcel({ url: relay.url, code, ca: relay.ca, name: 'Bảng tính', permissionPolicy: 'allow', document: { sheets: { Sheet1: [['Tháng', 'Doanh thu'], ['1', 120]] } } });
    await join_(excel);
    await eventually(async () => (await texts(d, '.pairing-device .badge')).some((t) => t === 'Excel sẵn sàng'), 10000, 'the Excel badge');
    const read = await excel.prompt('đọc bảng', { timeoutMs: 60000 });
    assert.match(read.output, /Doanh thu/);
    assert.deepEqual(excel.commands.map((c) => c.op), ['read_range']);
    // A write in read-only mode never reaches the add-in.
    const write = await excel.prompt('ghi bảng', { timeoutMs: 60000 });
    assert.match(write.output, /permission_denied/);
    assert.deepEqual(excel.commands.map((c) => c.op), ['read_range']);

    // Granted approve, the device is asked and its "allow" lets the write through.
    await eventually(async () => (await deviceNames(d)).includes('Bảng tính'), 10000, 'the add-in row');
    await setGrant(d, 'Bảng tính', 'approve');
    await eventually(() => excel.toolMode?.allowedModes?.includes('approve'), 10000, 'the approve grant');
    assert.equal((await excel.setToolMode('approve')).mode, 'approve');
    const asked = excel.frames.length;
    await excel.prompt('ghi bảng', { timeoutMs: 60000 });
    assert.ok(excel.frames.slice(asked).some((f) => f.type === 'permission_request' && f.data.kind === 'excel_write'), 'asked first');
    assert.deepEqual(excel.commands.map((c) => c.op), ['read_range', 'set_range']);
    assert.equal(excel.doc.sheets.get('Sheet1').get('1,3'), 7);

    // Trust-all: the write goes out without a question.
    await setGrant(d, 'Bảng tính', 'trust-all');
    await eventually(() => excel.toolMode?.allowedModes?.includes('trust-all'), 10000, 'the trust-all grant');
    assert.equal((await excel.setToolMode('trust-all')).mode, 'trust-all');
    const quiet = excel.frames.length;
    await excel.prompt('ghi bảng', { timeoutMs: 60000 });
    assert.ok(!excel.frames.slice(quiet).some((f) => f.type === 'permission_request'), 'not asked');
    assert.deepEqual(excel.commands.map((c) => c.op), ['read_range', 'set_range', 'set_range']);
    this_.excel = excel;
  });

  step('a device in the least mode cannot hold the window with any frame it sends', async () => {
    const shown = (await deviceNames(d)).length;
    const stranger = new Participant({ url: relay.url, code, ca: relay.ca, name: 'Khách lạ' });
    await join_(stranger);
    await eventually(async () => (await deviceNames(d)).includes('Khách lạ'), 10000, 'the stranger row');
    // Every frame the page reads keeps the window under 100 ms. The
    // oversized one is dropped unread, but the engine copies it into the
    // page's process on the window's thread first (about 1 ms a megabyte,
    // more on a loaded machine), which no page code can cut: its bound only
    // catches the page reading it (5-7 s before). bench/relay gives the
    // figures beside a bare web view's.
    const boundOf = (frame) => (frame.oversized ? 1000 : 100);
    // From before the frame until the host has handled it: it answers the ping only then.
    const holdOf = (frame) =>
      holdDuring(d, async () => {
        stranger.conn.discard('pong');
        stranger.conn.ws.send(frame.text);
        stranger.send('ping', {});
        await stranger.next('pong', 60000);
      });
    const logged = app.log().length;
    const held = [];
    try {
      // A frame past its bound is sent again, up to three times, and its least hold counts.
      for (const frame of hostileFrames()) {
        const { least, runs } = await leastHold(boundOf(frame), 3, () => holdOf(frame));
        held.push([frame, least, runs]);
      }
      const figures = held.map(([frame, worst]) => `${frame.name}: ${Math.round(worst)} ms`).join(', ');
      for (const [frame, worst] of held) {
        assert.ok(worst < boundOf(frame), `${frame.name} held the window for ${Math.round(worst)} ms (bound ${boundOf(frame)} ms; ${figures})`);
      }
      // The console lines reach the driver's output a little after the page wrote them.
      await eventually(() => /over the limit/.test(app.log().slice(logged)), 10000, 'the oversized frame dropped');
      // So are the frames of 100,000 members and of millions of elements.
      const wide = held.filter(([frame]) => frame.wide).reduce((n, [, , sent]) => n + sent, 0);
      await eventually(() => (app.log().slice(logged).match(/tokens — dropped unread/g) ?? []).length === wide, 10000, 'the wide frames dropped');
      await eventually(async () => (await deviceNames(d)).some((n) => n.startsWith('xxx')), 30000, 'the long name');
      assert.ok(!existsSync(join(work, 'nhieu-khoa.txt')));
      // The device's name stays one the panel can show.
      assert.ok((await deviceNames(d)).every((n) => n.length <= 80));
    } finally {
      await stranger.leave();
    }
    // It renamed itself: its row is found by the count.
    await eventually(async () => (await deviceNames(d)).length === shown, 10000, 'the stranger gone');
  });

  step('a flood from one device cannot hold the window once the pairing panel has history', async () => {
    const shown = (await deviceNames(d)).length;
    const stranger = new Participant({ url: relay.url, code, ca: relay.ca, name: 'Khách lạ' });
    await join_(stranger);
    await eventually(async () => (await deviceNames(d)).includes('Khách lạ'), 10000, 'the stranger row');
    // Its own refused uploads give the panel its history, even in the least mode.
    refusedUploads(stranger);
    await eventually(async () => (await activityLines(d)).filter(([, text]) => text.includes('rac-')).length === HISTORY_LINES, 20000, 'a full history');
    await d.manage().window().setRect({ width: 900, height: 600 });
    await shot(d, 'relay-pairing-history-vi', '.pairing-activity-section');
    await setLanguage(d, 'en');
    await openPairing(d);
    await shot(d, 'relay-pairing-history-en', '.pairing-activity-section');
    await setLanguage(d, 'vi');
    await openPairing(d);
    await d.manage().window().setRect({ width: 1200, height: 760 });
    try {
      // 10,000 pings, folder-tree requests and renames; each run past the bound goes again, up to three.
      const { least, runs } = await leastHold(100, 3, () => holdDuring(d, () => flood(stranger)));
      assert.ok(least < 100, `the flood held the window for ${Math.round(least)} ms (least of ${runs} runs; bound 100 ms)`);
      // What it changed is on screen.
      await eventually(async () => (await deviceNames(d)).some((n) => /^Khách lạ \d$/.test(n)), 10000, 'the last name');
    } finally {
      await stranger.leave();
    }
    await eventually(async () => (await deviceNames(d)).length === shown, 10000, 'the stranger gone');
  });

  step('a storm of 60 joins cannot hold the window', async () => {
    const shown = (await deviceNames(d)).length;
    const joined = async () => (await deviceNames(d)).filter((n) => n.startsWith('Thiết bị ')).length;
    let first = true;
    const { least, runs } = await leastHold(100, 3, async () => {
      let devices = [];
      const held = await holdDuring(d, async () => {
        devices = await storm({ url: relay.url, code, ca: relay.ca });
        people.push(...devices);
      });
      await eventually(async () => (await joined()) === STORM_JOINS, 20000, 'every row');
      if (first) await shot(d, 'relay-pairing-storm-vi');
      first = false;
      await Promise.all(devices.map((p) => p.leave()));
      await eventually(async () => (await deviceNames(d)).length === shown, 20000, 'the storm gone');
      return held;
    });
    assert.ok(least < 100, `60 joins held the window for ${Math.round(least)} ms (least of ${runs} runs; bound 100 ms)`);
  });

  step('an add-in that leaves fails its pending command with "client left"', async () => {
    const silent = FakeExcel({ url: relay.url, code, ca: relay.ca, silent: true });
    await join_(silent);
    await eventually(async () => (await deviceNames(d)).length === 3, 10000, 'three devices');
    silent.send('send_prompt', { text: 'đọc bảng' });
    await eventually(() => silent.commands.length === 1, 30000, 'the command at the add-in');
    await silent.leave();
    // The session ends with its participant, so the program's own log shows the one answer.
    await eventually(() => /\[excel\] command \S+ answered office_unavailable: client left/.test(app.log()), 20000, 'the failed command');
    assert.equal(app.log().match(/answered office_unavailable: client left/g).length, 1);
    await eventually(async () => (await deviceNames(d)).length === 2, 10000, 'the row gone');
  });

  step('a second host on the code gets 4002 and the program makes a new code; 4004 waits for "online"', async () => {
    const before = await storedCode(d, work);
    // Cut the program's socket and take its room before its back-off ends.
    await relay.post('/drop', { code: before, who: 'host' });
    const squatter = await connectRelay(relay.url, { role: 'host', code: before, token: await page(d, `return await kdIpc.invoke('get_api_key', { workspace: null });`) }, { ca: relay.ca });
    await eventually(async () => (await storedCode(d, work)) !== before, 20000, 'a new code');
    const fresh = await storedCode(d, work);
    await eventually(async () => (await relay.get('/rooms')).some((r) => r.code === fresh && r.host), 20000, 'the new room');
    await eventually(async () => (await texts(d, '.pairing-status'))[0] === 'Đã kết nối', 10000, 'connected again');
    await squatter.close(1000, 'done');
    code = fresh;

    await relay.post('/drop', { code, who: 'host', closeCode: 4004, reason: 'refused' });
    await eventually(async () => (await texts(d, '.pairing-status'))[0] === 'Chưa kết nối', 10000, 'disconnected');
    // Longer than the first back-off step: no retry came.
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal((await relay.get('/rooms')).find((r) => r.code === code)?.host ?? false, false);
    await page(d, `window.dispatchEvent(new Event('online'));`);
    await eventually(async () => (await texts(d, '.pairing-status'))[0] === 'Đã kết nối', 10000, 'back after online');
  });

  step('the host removes a device, and turning pairing off closes the room', async () => {
    const tablet = new Participant({ url: relay.url, code, ca: relay.ca, name: 'Máy tính bảng' });
    await join_(tablet);
    await eventually(async () => (await deviceNames(d)).includes('Máy tính bảng'), 10000, 'the tablet row');
    await shot(d, 'relay-pairing-joined-vi');
    await page(d, `[...document.querySelectorAll('.pairing-device')].find((r) => r.textContent.includes('Máy tính bảng')).querySelector('.pairing-remove').click();`);
    const told = await tablet.next('error', 10000);
    assert.equal(told.data.code, 'removed_by_host');
    await eventually(async () => !(await deviceNames(d)).includes('Máy tính bảng'), 10000, 'the row removed');
    // For good: the room moved to a new code, and the old one lets nobody back in.
    await eventually(async () => (await storedCode(d, work)) !== code, 10000, 'a new code');
    const fresh = await storedCode(d, work);
    await eventually(async () => (await relay.get('/rooms')).some((r) => r.code === fresh && r.host), 20000, 'the new room');
    const again = new Participant({ url: relay.url, code, ca: relay.ca, name: 'Máy tính bảng' });
    await assert.rejects(join_(again), (err) => err.closeCode === 4004);
    await new Promise((r) => setTimeout(r, 500));
    assert.ok(!(await deviceNames(d)).includes('Máy tính bảng'), 'not back');
    code = fresh;
    await (await d.findElement({ css: '.pairing-disable' })).click();
    await eventually(async () => !(await relay.get('/rooms')).some((r) => r.host), 10000, 'the room closed');
    assert.equal(await visible(d, '.pairing-view .pairing-disabled'), true);
  });

  step('a signal ends the program through its way out: no agent outlives it', async () => {
    // The host's own agent, which lingers past the end of its input.
    await sendPrompt(d, 'kết thúc');
    await eventually(() => page(d, `return document.querySelector('.agent-panel').textContent.includes('Đã nhận.');`), 60000, 'the answer');
    await waitIdle(d);
    const agents = received(app.home, 'initialize').map((r) => r.params.pid);
    assert.ok(agents.some(alive), 'an agent is running');
    const program = programOf(app.home);
    assert.ok(program, 'the program\'s process');
    process.kill(program, 'SIGTERM');
    await eventually(() => !alive(program), 15000, 'the program gone');
    await eventually(() => !agents.some(alive), 5000, 'every agent gone with it', () => [program, ...agents.filter(alive)].map(describeProcess).join('; ') + ' | ' + app.log().slice(-3000));
    // The program's output reaches this suite through the driver, which may pass it on late.
    await eventually(() => /signal 15: ending/.test(app.log()), 10000, 'the way out taken');
    const stopping = app;
    app = null;
    await stopping.stop({ ended: true });
  });
});
