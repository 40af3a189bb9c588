// bench/relay: how long each hostile frame a device in the least mode can send
// holds the host's window, and a flood of 10,000 small frames from it and a
// storm of 60 joins once the pairing panel has 50 lines of history, beside
// the stack's floor.
//   window - the real program paired through the relay stand-in (TLS); a
//            participant sends the frame, then a ping, and the figure is the
//            longest gap of a 5 ms timer heartbeat in the page from before
//            the frame until 200 ms after the host's pong (the frame handled);
//            the flood and the storm are timed until the host has answered
//            all of them (tests/e2e/lib/relayLoad.mjs, as the e2e suite sends them);
//   floor  - bench/floor's bare web view, whose page only reads the frame's
//            length, receiving the text the host receives (the stand-in's
//            stamped copy) from a plain `ws` server, with the same heartbeat;
//            for the flood and the storm its page shows a list of 50 lines.
// The target is 100 ms. Medians over RUNS, and the machine's load around them.
// The floor's hold grows with the frame's size, about 1 ms a megabyte: before
// any page code runs, the web process copies the message into fresh memory on
// its main thread (a profile shows a memmove and the page faults of that
// memory), and no page code, binaryType or framing of the relay's changes it.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { cpus, loadavg, tmpdir } from 'node:os';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { Participant } from '../../peers/participants/participant.mjs';
import { floodFrames, hostileFrames } from '../../peers/relay/hostile-frames.mjs';
import { eventually, startApp } from '../../tests/e2e/lib/harness.mjs';
import { holdDuring } from '../../tests/e2e/lib/pageHold.mjs';
import { flood, FLOOD_FRAMES, HISTORY_LINES, refusedUploads, storm, STORM_JOINS } from '../../tests/e2e/lib/relayLoad.mjs';
import { startStandins } from '../../tests/e2e/lib/standins.mjs';
import { startRelay } from '../../tests/e2e/lib/relay.mjs';
import { openLocalWorkspace, page, signIn, standinBin, texts, visible } from '../../tests/e2e/lib/conversation.mjs';

// The stand-ins' own `ws`, the library the relay stand-in serves with.
const { WebSocketServer } = createRequire(new URL('../../peers/package.json', import.meta.url))('ws');

const runs = Number(process.argv[2] ?? 5);
const floorBin = process.env.KD_FLOOR;
const TARGET_MS = 100;
const frames = hostileFrames();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const load = () => loadavg().map((l) => l.toFixed(2)).join(' ');

// The text the stand-in hands the host: the frame written out again with its
// sender stamped, or for one too deep for that, the text as sent, stamped last.
function forwarded(text, clientId) {
  try {
    return JSON.stringify({ ...JSON.parse(text), _clientId: clientId });
  } catch {
    const body = text.slice(0, text.lastIndexOf('}')).trimEnd();
    return `${body}${body.endsWith('{') ? '' : ','}"_clientId":${JSON.stringify(clientId)}}`;
  }
}

// The loads after the single frames, with the texts the host receives of each, for the floor.
const stamp = (f, clientId) => JSON.stringify({ type: f.type, ...(f.data === undefined ? {} : { data: f.data }), timestamp: Date.now(), _clientId: clientId });
const loads = [
  { name: `flood of ${FLOOD_FRAMES.toLocaleString('en')} frames`, texts: () => floodFrames(FLOOD_FRAMES).map((f) => stamp(f, 'client-1-abcdef')) },
  {
    name: `${STORM_JOINS}-join storm`,
    texts: () => Array.from({ length: STORM_JOINS }, (_, i) => {
      const id = `client-${i + 2}-abcdef`;
      return [
        JSON.stringify({ type: 'client_joined', data: { clientId: id }, timestamp: Date.now() }),
        JSON.stringify({ type: 'room_info', data: { clientCount: i + 2 }, timestamp: Date.now() }),
        stamp({ type: 'set_name', data: { name: `Thiết bị ${i + 1}` } }, id),
      ];
    }).flat(),
  },
];
const rows = [...frames.map((f) => ({ name: f.name, note: f.oversized ? ' (dropped unread)' : '' })), ...loads.map((l) => ({ name: `${l.name} (${HISTORY_LINES} lines)`, note: '' }))];

async function windowFigures() {
  const out = rows.map(() => []);
  const peers = await startStandins();
  const relay = await startRelay(peers.env.KELVRA_DUNVIK_CA_FILE);
  const ws = mkdtempSync(join(tmpdir(), 'kd-bench-relay-'));
  const work = join(ws, 'ban-ghep');
  mkdirSync(work);
  writeFileSync(join(work, 'notes.md'), '# Ghi chú\n');
  const app = await startApp({ env: { ...peers.env, ...relay.env, PATH: `${standinBin}:${process.env.PATH}` } });
  const d = app.driver;
  let stranger;
  try {
    await d.manage().window().setRect({ width: 1200, height: 760 });
    await signIn(d);
    await openLocalWorkspace(d, work);
    await (await d.findElement({ css: '.shell-addons' })).click();
    await (await d.findElement({ css: '.side-tab[data-section="pairing"]' })).click();
    await eventually(() => visible(d, '.pairing-view .pairing-disabled'), 10000, 'the disabled view');
    await (await d.findElement({ css: '.pairing-disabled .btn' })).click();
    await eventually(async () => (await texts(d, '.pairing-status'))[0] === 'Đã kết nối', 20000, 'the connected status');
    const code = await page(d, `return Object.entries(localStorage).find(([k]) => k.startsWith('pairing_code:local:'))[1];`);
    stranger = new Participant({ url: relay.url, code, ca: relay.ca, name: 'Khách lạ' });
    await stranger.join();
    await eventually(async () => (await texts(d, '.pairing-device-name')).includes('Khách lạ'), 10000, 'the device row');
    for (let run = 0; run < runs; run++) {
      for (const [i, f] of frames.entries()) {
        out[i].push(
          await holdDuring(d, async () => {
            await sleep(50);
            stranger.conn.discard('pong');
            stranger.conn.ws.send(f.text);
            stranger.send('ping', {});
            await stranger.next('pong', 120000);
          }),
        );
        // What the frame left to collect is not the next frame's.
        await sleep(500);
      }
    }
    // The panel's history: the stranger's own refused uploads.
    refusedUploads(stranger);
    await eventually(async () => (await texts(d, '.pairing-activity-line')).filter((t) => t.includes('rac-')).length === HISTORY_LINES, 30000, 'a full history');
    const shown = (await texts(d, '.pairing-device-name')).length;
    for (let run = 0; run < runs; run++) {
      out[frames.length].push(await holdDuring(d, () => flood(stranger)));
      await sleep(500);
      let devices = [];
      out[frames.length + 1].push(await holdDuring(d, async () => (devices = await storm({ url: relay.url, code, ca: relay.ca }))));
      await Promise.all(devices.map((p) => p.leave()));
      await eventually(async () => (await texts(d, '.pairing-device-name')).length === shown, 30000, 'the storm gone');
      await sleep(500);
    }
  } finally {
    await stranger?.leave().catch(() => undefined);
    await app.stop();
    await relay.stop();
    await peers.stop();
    rmSync(ws, { recursive: true, force: true });
  }
  return out;
}

async function floorFigures() {
  const out = rows.map(() => []);
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  await new Promise((r) => wss.once('listening', r));
  const socket = new Promise((r) => wss.once('connection', (s) => s.once('message', () => r(s))));
  const view = spawn(floorBin, [], { env: { ...process.env, KD_FLOOR_WS: `ws://127.0.0.1:${wss.address().port}` }, stdio: 'ignore' });
  try {
    const s = await Promise.race([socket, sleep(30000).then(() => { throw new Error('the floor page did not connect'); })]);
    const texts_ = frames.map((f) => forwarded(f.text, 'client-1-abcdef'));
    for (let run = 0; run < runs; run++) {
      for (const [i, text] of texts_.entries()) {
        s.send('begin');
        await sleep(50);
        s.send(text);
        const answer = new Promise((r) => s.once('message', (m) => r(JSON.parse(String(m)))));
        s.send('end');
        out[i].push((await answer).worst);
        await sleep(500);
      }
    }
    s.send(`lines:${HISTORY_LINES}`);
    const loadTexts = loads.map((l) => l.texts());
    for (let run = 0; run < runs; run++) {
      for (const [i, batch] of loadTexts.entries()) {
        s.send('begin');
        await sleep(50);
        for (const text of batch) s.send(text);
        const answer = new Promise((r) => s.once('message', (m) => r(JSON.parse(String(m)))));
        s.send('end');
        out[frames.length + i].push((await answer).worst);
        await sleep(500);
      }
    }
  } finally {
    view.kill('SIGTERM');
    wss.close();
  }
  return out;
}

const before = load();
console.log(`bench/relay: ${runs} runs, ${cpus().length} cores, load average before ${before}`);
const ours = await windowFigures();
const floor = await floorFigures();
const after = load();
const cell = (xs) => `${median(xs).toFixed(0).padStart(5)} ms (${Math.min(...xs).toFixed(0)}–${Math.max(...xs).toFixed(0)})`;
console.log(`${'frame'.padEnd(34)} ${'window, median (min–max)'.padEnd(26)} ${'floor, median (min–max)'.padEnd(26)} target ${TARGET_MS} ms`);
for (const [i, row] of rows.entries()) {
  const ok = median(ours[i]) < TARGET_MS ? 'met' : 'missed';
  console.log(`${row.name.padEnd(34)} ${cell(ours[i]).padEnd(26)} ${cell(floor[i]).padEnd(26)} ${ok}${row.note}`);
}
console.log(`load average after ${after}`);
