// bench/relay: how long each hostile frame a device in the least mode can send
// holds the host's window, beside the stack's floor.
//   window - the real program paired through the relay stand-in (TLS); a
//            participant sends the frame, then a ping, and the figure is the
//            longest gap of a 5 ms timer heartbeat in the page from before
//            the frame until 200 ms after the host's pong (the frame handled);
//   floor  - bench/floor's bare web view, whose page only reads the frame's
//            length, receiving the text the host receives (the stand-in's
//            stamped copy) from a plain `ws` server, with the same heartbeat.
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
import { hostileFrames } from '../../peers/relay/hostile-frames.mjs';
import { eventually, startApp } from '../../tests/e2e/lib/harness.mjs';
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

const HEARTBEAT = `window.__beat = { last: performance.now(), worst: 0, on: true };
  (function tick() { const now = performance.now(); window.__beat.worst = Math.max(window.__beat.worst, now - window.__beat.last);
    window.__beat.last = now; if (window.__beat.on) setTimeout(tick, 5); })();`;
const STOP = `window.__beat.on = false; return Math.max(window.__beat.worst, performance.now() - window.__beat.last);`;

async function windowFigures() {
  const out = frames.map(() => []);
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
        await page(d, HEARTBEAT);
        await sleep(50);
        stranger.conn.discard('pong');
        stranger.conn.ws.send(f.text);
        stranger.send('ping', {});
        await stranger.next('pong', 120000);
        await sleep(200);
        out[i].push(await page(d, STOP));
        // What the frame left to collect is not the next frame's.
        await sleep(500);
      }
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
  const out = frames.map(() => []);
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
console.log(`${'frame'.padEnd(30)} ${'window, median (min–max)'.padEnd(26)} ${'floor, median (min–max)'.padEnd(26)} target ${TARGET_MS} ms`);
for (const [i, f] of frames.entries()) {
  const ok = median(ours[i]) < TARGET_MS ? 'met' : 'missed';
  console.log(`${f.name.padEnd(30)} ${cell(ours[i]).padEnd(26)} ${cell(floor[i]).padEnd(26)} ${ok}${f.oversized ? ' (dropped unread)' : ''}`);
}
console.log(`load average after ${after}`);
