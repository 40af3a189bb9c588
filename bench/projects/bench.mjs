// Drives the real program (tests/e2e harness) and times, inside the page:
//   open 30 slides - from a click on the project's card until the preview
//                    frame has loaded the deck assembled from deck.json;
//   deck change    - from the end of an agent turn that rewrote deck.json
//                    until the preview frame has loaded the new deck.
// "Loaded" is the moment the document's last script has run (the edit
// bridge, at the end of the body, says so). The floor of both is a bare
// sandboxed preview frame given the finished document, timed the same way.
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { eventually, inPage, startApp } from '../../tests/e2e/lib/harness.mjs';
import { openWorkbench, signIn } from '../../tests/e2e/lib/workspace.mjs';
import { DEMO, startStandins } from '../../tests/e2e/lib/standins.mjs';
import { sendPrompt, standinBin, waitIdle, writeScenario } from '../../tests/e2e/lib/conversation.mjs';

const runs = Number(process.argv[2] ?? 5);
const types = [
  (i) => ({ type: 'cover-title', id: `s${i}`, kicker: 'Quý 3', title: `Tiêu đề số ${i}`, subtitle: 'Một dòng tóm tắt' }),
  (i) => ({ type: 'bulleted-list', id: `s${i}`, title: `Danh sách ${i}`, bullets: ['Một', 'Hai', 'Ba', 'Bốn'] }),
  (i) => ({ type: 'two-column', id: `s${i}`, title: `So sánh ${i}`, left: { heading: 'Trước', body: 'Cách cũ' }, right: { heading: 'Sau', body: 'Cách mới' } }),
  (i) => ({ type: 'big-number-stat', id: `s${i}`, value: String(10 * i), suffix: '%', label: 'tăng trưởng' }),
  (i) => ({ type: 'quote', id: `s${i}`, quote: `Trích dẫn ${i}`, attribution: 'Ai đó' }),
  (i) => ({ type: 'section-divider', id: `s${i}`, kicker: 'Phần', title: `Chương ${i}` }),
];
const deck = (tag) => ({ style: 'minimalist', slides: Array.from({ length: 30 }, (_, i) => ({ ...types[i % types.length](i + 1), ...(i === 0 ? { title: tag } : {}) })) });

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => `median ${median(xs).toFixed(1)} ms (min ${Math.min(...xs).toFixed(1)}, max ${Math.max(...xs).toFixed(1)})`;
const out = { open: [], openFloor: [], change: [], changeFloor: [] };

const peers = await startStandins();
let ws;
const app = await startApp({
  env: { ...peers.env, PATH: `${standinBin}:${process.env.PATH}` },
  prepare(h) {
    writeScenario(h, { uniqueSessions: true, loadAny: true, byPrompt: { 'đổi tiêu đề': [{ projectSpec: { items: deck('CHANGED').slides } }] }, turns: [[{ chunk: 'ok' }]] });
    ws = join(h, 'bench-ws');
    mkdirSync(ws, { recursive: true });
    writeFileSync(join(ws, 'notes.md'), '# notes\n');
  },
});
const d = app.driver;
const project = join(ws, '.kelvra-dunvik', 'slides', 'bench');
// The session-to-paths memory of the stand-in, as a framed prompt would have left it.
const remember = (sessionId) => writeFileSync(join(app.home, '.local', 'share', 'kiro-cli', 'projects-state.json'),
  JSON.stringify({ [sessionId]: { kind: 'slides', spec: '.kelvra-dunvik/slides/bench/deck.json', delta: '.kelvra-dunvik/slides/bench/deck.delta.json', style: 'minimalist' } }));

// Time until a bare sandboxed preview frame has run `html` to its end (the floor).
const floor = (html) => inPage(d, `
  const f = document.createElement('iframe');
  f.setAttribute('sandbox', 'allow-scripts');
  f.style.cssText = 'position:fixed;left:0;top:0;width:800px;height:450px;opacity:0.01';
  const t = performance.now();
  const done = new Promise((r) => addEventListener('message', function on(e) { if (e.source === f.contentWindow && e.data === 'floor-ready') { removeEventListener('message', on); r(); } }));
  const at = args[0].lastIndexOf('</body>');
  const doc = args[0].slice(0, at) + '<script>parent.postMessage("floor-ready", "*")</script>' + args[0].slice(at);
  f.addEventListener('load', () => f.contentWindow.postMessage(doc, '*'), { once: true });
  f.src = '/__html-preview';
  document.body.append(f);
  await done;
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const ms = performance.now() - t;
  f.remove();
  return ms;`, html).then((r) => r.v);

// In the page: resolves when the edit bridge of `frame` reports that it ran.
// Listening starts before the action, so an early report is not missed.
const BRIDGE_READY = `const seen = [];
const onReady = (e) => { if (e.data && e.data.__slidesEdit === 'ready') seen.push(e.source); };
addEventListener('message', onReady);
const bridgeReady = async (frame) => {
  while (!seen.includes(frame.contentWindow)) await new Promise((r) => setTimeout(r, 1));
  removeEventListener('message', onReady);
};`;

try {
  await signIn(d, DEMO);
  await openWorkbench(d, ws);
  await inPage(d, `document.querySelector('.tab-strip [data-tab-id^="ws:"] .tab-mode').click();
    await new Promise((r) => setTimeout(r, 200));
    document.querySelectorAll('.context-menu:not([hidden]) .menu-item')[1].click();`);
  for (let i = 0; i < runs; i++) {
    mkdirSync(project, { recursive: true });
    // Kept across runs once the project's conversation is bound to it.
    if (i === 0) writeFileSync(join(project, 'config.json'), '{\n  "style": "minimalist",\n  "audience": "bench"\n}\n');
    writeFileSync(join(project, 'deck.json'), JSON.stringify(deck(`Lần ${i}`), null, 2));
    writeFileSync(join(project, 'index.html'), '<!doctype html><p>stale</p>');
    await eventually(() => inPage(d, `
      const back = document.querySelector('.project-back'); if (back) back.click();
      return !!document.querySelector('.project-card-open[data-project="bench"]');`).then((r) => r.v), 30000, 'the project card');
    const open = await inPage(d, `${BRIDGE_READY}
      const t = performance.now();
      document.querySelector('.project-card-open[data-project="bench"]').click();
      let f;
      while (!(f = document.querySelector('.project-preview-frame'))) await new Promise((r) => setTimeout(r, 1));
      await bridgeReady(f);
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return { ms: performance.now() - t, html: f.kdDocument };`);
    out.open.push(open.v.ms);
    out.openFloor.push(await floor(open.v.html));

    // The agent rewrites deck.json in a turn of the project's conversation.
    const sessionId = await eventually(async () => JSON.parse(readFileSync(join(project, 'config.json'), 'utf8')).sessionId, 1, 'a session').catch(() => null);
    if (!sessionId) {
      await sendPrompt(d, 'bắt đầu');
      await eventually(() => JSON.parse(readFileSync(join(project, 'config.json'), 'utf8')).sessionId, 30000, 'the bound session');
      await waitIdle(d);
      await eventually(() => inPage(d, `return !!document.querySelector('.project-preview-frame');`).then((r) => r.v), 30000, 'the preview');
    }
    remember(JSON.parse(readFileSync(join(project, 'config.json'), 'utf8')).sessionId);
    // One script arms the watch and sends, since the driver runs one command at a time.
    const change = await inPage(d, `${BRIDGE_READY}
      const old = document.querySelector('.project-preview-frame');
      const send = () => document.querySelector('.agent-panel .composer-send');
      const input = document.querySelector('.agent-panel .composer-input');
      input.value = 'đổi tiêu đề giúp tôi';
      input.dispatchEvent(new Event('input', { bubbles: true }));
      send().click();
      while (send() && !send().hidden) await new Promise((r) => setTimeout(r, 1));
      while (!send() || send().hidden) await new Promise((r) => setTimeout(r, 1));
      const t = performance.now();
      let f;
      while (!((f = document.querySelector('.project-preview-frame')) && f !== old && f.kdDocument.includes('CHANGED'))) await new Promise((r) => setTimeout(r, 1));
      await bridgeReady(f);
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return { ms: performance.now() - t, html: f.kdDocument };`);
    out.change.push(change.v.ms);
    out.changeFloor.push(await floor(change.v.html));
  }
} finally {
  await app.stop();
  await peers.stop();
  rmSync(ws, { recursive: true, force: true });
}

console.log(`bench/projects (${runs} runs, 30 slides, style minimalist)`);
console.log(`  open and assemble  ${fmt(out.open)}`);
console.log(`    floor (bare frame, same document)  ${fmt(out.openFloor)}`);
console.log(`  deck change → painted  ${fmt(out.change)}`);
console.log(`    floor (bare frame, same document)  ${fmt(out.changeFloor)}`);
