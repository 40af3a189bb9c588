// Drives the agent panel in the real window (see run). The panel is mounted
// alone from its own module, so the figures are the conversation's and not
// the shell's.
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { eventually, inPage, startApp } from '../../tests/e2e/lib/harness.mjs';
import { floodChunks } from '../../peers/kiro-cli/conversations.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const chunks = Number(process.argv[2] ?? 50000);
const prompts = Number(process.argv[3] ?? 10);
const BLOCK_LIMIT_MS = 50;

const chunkFile = readdirSync(join(root, 'web', 'dist', 'assets')).find((f) => /^agentPanel-.*\.js$/.test(f));
if (!chunkFile) throw new Error('the agent panel module is not in web/dist (build first)');

// Long shapes with no blank line for a long way, each streamed in 256 pieces
// as fast as the connection takes them.
const tableRow = (i) => `| ${i} | Sản phẩm số ${i} | ${(i * 7919) % 100000} | ${i % 2 ? 'còn hàng' : 'hết hàng'} |`;
const shapeText = {
  table: (() => {
    const rows = ['| # | Tên | Giá | Trạng thái |', '|---|---|---:|---|'];
    for (let i = 0; rows.join('\n').length < 32 * 1024; i++) rows.push(tableRow(i));
    return rows.join('\n');
  })(),
  code: (() => {
    const lines = ['```python'];
    for (let i = 0; lines.join('\n').length < 128 * 1024; i++) lines.push(`total_${i} = sum(row["amount"] for row in rows[${i}:])  # bước ${i}`);
    return `${lines.join('\n')}\n\`\`\``;
  })(),
  line: (() => {
    const words = [];
    for (let i = 0, n = 0; n < 1024 * 1024; i++) { words.push(`từ${i}`); n += `từ${i}`.length + 1; }
    return words.join(' ');
  })(),
};
const SHAPES = [
  ['a 32 KB table', 'bảng', shapeText.table],
  ['a 128 KB code block', 'mã', shapeText.code],
  ['a 1 MB line', 'dòng', shapeText.line],
];

// Conversations to reopen, by their number of cached turns (a question and an
// answer each), which the agent replays once so that the cache holds them.
const REOPEN_TURNS = [100, 1000, 10000];
const REOPEN_ROUNDS = 3;
// Each long shape is streamed this many times: one stream's figures move by half between two like it.
const SHAPE_STREAMS = 3;
const reopenAnswer = (i) => `Câu trả lời số ${i}: **đã xong** phần việc, với \`mã\` và [một liên kết](https://example.com/${i}).`;

const scenario = {
  uniqueSessions: true,
  sessions: Object.fromEntries(REOPEN_TURNS.map((n) => [`reopen-${n}`, {
    updates: Array.from({ length: 2 * n }, (_, i) => ({
      sessionUpdate: i % 2 ? 'agent_message_chunk' : 'user_message_chunk',
      content: { type: 'text', text: i % 2 ? reopenAnswer(i) : `Câu hỏi số ${i}?` },
    })),
  }])),
  byPrompt: {
    flood: [{ flood: chunks }],
    ping: [{ chunk: 'pong' }],
    ...Object.fromEntries(SHAPES.map(([, word, text]) => [`shape-${word}`, [{ markdown: text, pieces: 256 }]])),
  },
};

// Figures move with what else the machine runs: its load is printed beside them.
const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const loadBefore = load();

// Mounts the agent panel alone in the page: args module file, folder.
const MOUNT_BODY = `const { AgentPanel } = await import('/assets/' + args[0]);
     const box = document.createElement('div');
     box.style.cssText = 'position:fixed;inset:0;z-index:5000;background:var(--color-bg);display:flex';
     document.body.append(box);
     const panel = new AgentPanel(args[1], { kind: 'local' }, {});
     box.append(panel.element);
     panel.init();
     window.__bench = { panel, AgentPanel, box };
     return true;`;

// The flood, watched by a long-task observer where the web view has one,
// and always by a heartbeat whose gaps are the main thread's blocks.
const FLOOD_BODY = `const panel = window.__bench.panel;
     const count = args[0];
     let longTasks = null;
     let observer = null;
     try {
       if (PerformanceObserver.supportedEntryTypes && PerformanceObserver.supportedEntryTypes.includes('longtask')) {
         longTasks = [];
         observer = new PerformanceObserver((list) => { for (const e of list.getEntries()) longTasks.push(e.duration); });
         observer.observe({ type: 'longtask' });
       }
     } catch (e) { longTasks = null; }
     let maxGap = 0;
     let maxGapAt = 0;
     const t0 = performance.now();
     let gaps = 0;
     let last = performance.now();
     let beating = true;
     // What each long block held: the deliveries from native (messages, their
     // size, the chunk events in them), the span from the first to the last
     // chunk handled inside it, and the panel's own time in it.
     let msgs = 0, bytes = 0, maxMsgBytes = 0, spanFirst = null, spanLast = null;
     const seen = { msgs: 0, bytes: 0, raw: 0, panel: 0 };
     const blocks = [];
     const onIn = (e) => { if (typeof e.detail === 'string' && e.detail.charCodeAt(0) !== 114) { msgs += 1; bytes += e.detail.length; maxMsgBytes = Math.max(maxMsgBytes, e.detail.length); } };
     window.addEventListener('kd-ipc-in', onIn, true);
     // Drawing: from a frame's callbacks to the next task is the engine's own style, layout and paint.
     const drawing = { frames: 0, total: 0, max: 0 };
     // Both probes post window messages to the page itself. A message port of
     // this engine goes through another process (about 0.2 ms a hop against
     // 0.01 ms for a window message), so a beat on a port waited on that
     // process too and counted its delays as the page's blocks.
     const FRAME_MARK = 'kd-bench-frame', BEAT_MARK = 'kd-bench-beat';
     let frameAt = 0;
     const onFrameDrawn = () => { const ms = performance.now() - frameAt; drawing.frames += 1; drawing.total += ms; drawing.max = Math.max(drawing.max, ms); };
     const frame = () => { if (!beating) return; frameAt = performance.now(); window.postMessage(FRAME_MARK, '*'); requestAnimationFrame(frame); };
     ${process.env.KD_BENCH_VERBOSE ? 'requestAnimationFrame(frame);' : ''}
     const onBeat = () => {
       const now = performance.now();
       const gap = now - last;
       if (gap > maxGap) { maxGap = gap; maxGapAt = now - t0; }
       if (gap > ${BLOCK_LIMIT_MS}) {
         gaps += 1;
         blocks.push({ gap, at: last - t0, msgs: msgs - seen.msgs, kb: (bytes - seen.bytes) / 1024, events: rawCount - seen.raw,
           span: spanFirst === null ? 0 : spanLast - spanFirst, panel: panelMs - seen.panel });
       }
       Object.assign(seen, { msgs, bytes, raw: rawCount, panel: panelMs });
       spanFirst = null;
       last = now;
       if (beating) setTimeout(() => window.postMessage(BEAT_MARK, '*'), 0);
     };
     const onMessage = (e) => {
       if (e.source !== window) return;
       if (e.data === BEAT_MARK) onBeat();
       else if (e.data === FRAME_MARK) onFrameDrawn();
     };
     window.addEventListener('message', onMessage);
     window.postMessage(BEAT_MARK, '*');
     let rawCount = 0;
     let rawFirst = null;
     let rawLast = null;
     const off = kdIpc.listen('agent://chunk', () => {
       const now = performance.now();
       if (rawFirst === null) rawFirst = now;
       rawLast = now;
       rawCount += 1;
       if (spanFirst === null) spanFirst = now;
       spanLast = now;
     });
     let done = null;
     const offDone = kdIpc.listen('agent://turn_done', () => { done = performance.now(); });
     // The panel's own share: time spent appending chunks to the transcript.
     let panelMs = 0;
     const transcript = panel.fresh.transcript;
     const append = transcript.appendChunk.bind(transcript);
     let panelMax = 0;
     let panelMaxIn = '';
     const timed = (name, fn) => (...a) => { const s = performance.now(); fn(...a); const ms = performance.now() - s; panelMs += ms; if (ms > panelMax) { panelMax = ms; panelMaxIn = name; } };
     transcript.appendChunk = timed('appending', append);
     transcript.renderNow = timed('drawing', transcript.renderNow.bind(transcript));
     transcript.freezeSlices = ((f) => (...a) => { const s = performance.now(); const r = f(...a); const ms = performance.now() - s; if (ms > panelMax) { panelMax = ms; panelMaxIn = 'a drawing step'; } return r; })(transcript.freezeSlices.bind(transcript));
     transcript.finalizeTurn = timed('finishing', transcript.finalizeTurn.bind(transcript));
     // The end of the stream: what was still to draw when the turn ended, and
     // how long that took to be shown.
     const end = { finalizeAt: null, backlog: null, slices: 0, closedAt: null, paintedAt: null, onPainted: null };
     transcript.finalizeTurn = ((f) => (...a) => {
       const s = transcript.streaming;
       if (end.finalizeAt === null) { end.finalizeAt = performance.now(); end.backlog = s ? s.buffer.length - s.frozenUpTo : 0; }
       return f(...a);
     })(transcript.finalizeTurn);
     // A drawing step freezes one slice or more: each is a block of its own.
     transcript.freezeSlices = ((f) => (s, ...a) => { const n = s.ready.length; const r = f(s, ...a); if (end.finalizeAt !== null) end.slices += Math.max(0, s.ready.length - n); return r; })(transcript.freezeSlices);
     const closing = new MutationObserver(() => {
       if (end.finalizeAt !== null && end.closedAt === null && ![...transcript.element.querySelectorAll('.bubble.agent')].some((b) => b.getAttribute('aria-busy') === 'true')) {
         end.closedAt = performance.now();
         // Painted: the end of the first frame after the task that drew the
         // end (a message posted from its callback runs once it is drawn).
         requestAnimationFrame(() => window.postMessage(PAINTED_MARK, '*'));
       }
     });
     const PAINTED_MARK = 'kd-bench-flood-painted';
     const onPainted = (e) => {
       if (e.data !== PAINTED_MARK) return;
       window.removeEventListener('message', onPainted);
       end.paintedAt = performance.now();
       end.onPainted?.();
     };
     window.addEventListener('message', onPainted);
     closing.observe(transcript.element, { attributes: true, subtree: true, attributeFilter: ['aria-busy'] });
     const id = await panel.sendComposed('flood', 'flood');
     while (done === null && performance.now() - t0 < 600000) await new Promise((r) => setTimeout(r, 50));
     if (done === null) { beating = false; throw 'no turn end after ' + rawCount + ' chunk events'; }
     // A burst is drawn in slices after the turn ends: wait for the last one
     // to be painted. Timed where it happens, not when a poll here notices.
     await new Promise((r) => {
       if (end.paintedAt !== null) r();
       else end.onPainted = r;
     });
     const painted = end.paintedAt;
     closing.disconnect();
     beating = false;
     off();
     offDone();
     if (observer) observer.disconnect();
     window.removeEventListener('kd-ipc-in', onIn, true);
     window.removeEventListener('message', onMessage);
     const bubbles = [...document.querySelectorAll('.agent-pane:not([hidden]) .bubble.agent .bubble-body')];
     const shown = bubbles.map((b) => b.textContent).join('');
     return {
       id, rawCount, panelMs, panelMax, panelMaxIn, bridgeMs: rawLast - rawFirst, renderMs: painted - (rawFirst ?? t0),
       maxGap, maxGapAt, gaps, firstAt: rawFirst - t0, doneAt: done - t0, longTasks: longTasks === null ? null : { count: longTasks.filter((x) => x > ${BLOCK_LIMIT_MS}).length, max: Math.max(0, ...longTasks) },
       drawing, msgs, kb: bytes / 1024, maxMsgKb: maxMsgBytes / 1024, blocks: blocks.sort((a, b) => b.gap - a.gap).slice(0, 12),
       shown,
       end: { lastChunk: rawLast - t0, turnDone: done - t0, finalize: end.finalizeAt === null ? null : end.finalizeAt - t0, backlog: end.backlog,
         slices: end.slices, closed: end.closedAt === null ? null : end.closedAt - t0, painted: painted - t0 },
     };`;

const app = await startApp({
  env: { PATH: `${join(root, 'peers', 'kiro-cli')}:${process.env.PATH}` },
  prepare(home) {
    mkdirSync(join(home, '.local/share/kiro-cli'), { recursive: true });
    writeFileSync(join(home, '.local/share/kiro-cli/acp-scenario.json'), JSON.stringify(scenario));
    mkdirSync(join(home, 'work'), { recursive: true });
  },
});
const d = app.driver;
const cwd = join(app.home, 'work');
let floodRate = NaN;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (x) => (Number.isFinite(x) ? x.toFixed(1) : '-');

try {
  await eventually(() => inPage(d, `return document.readyState === 'complete' && !!kdIpc;`).then((r) => r.v), 30000, 'the page');
  const mounted = await inPage(d, MOUNT_BODY, chunkFile, cwd);
  if (!mounted.ok) throw new Error(`mounting the panel failed: ${mounted.v}`);

  // Where the time from delivery to paint goes, for the first chunk of a turn:
  // the transcript's own steps are timed where they run, and the paint is
  // the end of the first frame after the text landed (a message posted from
  // that frame's callback runs once the frame is drawn).
  const probed = await inPage(
    d,
    `const T = Object.getPrototypeOf(window.__bench.panel.fresh.transcript);
     const probe = { on: false };
     window.__probe = probe;
     const append = T.appendChunk, render = T.renderNow;
     T.appendChunk = function (...a) { if (probe.on && probe.append === undefined) probe.append = performance.now(); return append.apply(this, a); };
     T.renderNow = function (...a) {
       const first = probe.on && probe.renderStart === undefined && probe.append !== undefined;
       const start = performance.now();
       const r = render.apply(this, a);
       if (first) {
         probe.renderStart = start;
         probe.renderEnd = performance.now();
         requestAnimationFrame(() => { probe.frame = performance.now(); window.postMessage('kd-bench-painted', '*'); });
       }
       return r;
     };
     window.addEventListener('message', (e) => { if (e.data === 'kd-bench-painted' && probe.on && probe.painted === undefined) probe.painted = performance.now(); });
     return true;`,
  );
  if (!probed.ok) throw new Error(`probing the transcript failed: ${probed.v}`);

  // Prompt submitted -> first chunk painted, and the bridge's own delivery of that chunk.
  const firsts = [];
  const bridgeFirsts = [];
  const splits = [];
  for (let i = 0; i < prompts + 1; i++) {
    const r = await inPage(
      d,
      `const panel = window.__bench.panel;
       const log = () => document.querySelector('.agent-pane:not([hidden]) .transcript');
       let raw = null;
       // Delivered to the page: the message that carries the chunk arrives
       // (before the bridge parses it and hands it to the listeners).
       let arrived = null;
       const onIn = (e) => { if (arrived === null && typeof e.detail === 'string' && e.detail.includes('"agent://chunk"')) arrived = performance.now(); };
       window.addEventListener('kd-ipc-in', onIn, true);
       const off = kdIpc.listen('agent://chunk', () => { if (raw === null) raw = performance.now(); });
       const before = document.querySelectorAll('.bubble.agent').length;
       const probe = window.__probe;
       for (const k of ['append', 'renderStart', 'renderEnd', 'frame', 'painted']) delete probe[k];
       probe.on = true;
       const t0 = performance.now();
       let sent;
       if (args[0] === 0) sent = panel.sendComposed('ping 0', 'ping 0');
       else {
         const input = document.querySelector('.composer-input');
         input.value = 'ping ' + args[0];
         input.dispatchEvent(new Event('input'));
         input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
         sent = Promise.resolve();
       }
       let painted = null;
       await new Promise((resolve, reject) => {
         const until = t0 + 30000;
         const poll = () => {
           const bubbles = document.querySelectorAll('.bubble.agent');
           if (bubbles.length > before && bubbles[bubbles.length - 1].textContent.includes('pong') && probe.painted !== undefined) {
             painted = probe.painted;
             resolve();
           } else if (performance.now() > until) reject('no first chunk');
           else requestAnimationFrame(poll);
         };
         poll();
       });
       await Promise.race([sent, new Promise((_, reject) => setTimeout(() => reject('the prompt was not acknowledged'), 30000))]);
       const ends = performance.now() + 30000;
       while (document.querySelector('.composer-send').hidden) {
         if (performance.now() > ends) throw 'the turn did not end (chunk events ' + (raw === null ? 'none' : 'seen') + ')';
         await new Promise((r) => setTimeout(r, 10));
       }
       off();
       window.removeEventListener('kd-ipc-in', onIn, true);
       probe.on = false;
       if (arrived === null) arrived = raw;
       return { painted: painted - t0, bridge: arrived - t0,
         split: { dispatch: probe.append - arrived, timer: probe.renderStart - probe.append, parse: probe.renderEnd - probe.renderStart,
           frameWait: probe.frame - probe.renderEnd, layout: probe.painted - probe.frame } };`,
      i,
    );
    if (!r.ok) throw new Error(`prompt ${i}: ${r.v}`);
    // The first round also starts the agent process: reported apart.
    if (i === 0) console.log(`cold start (agent process started): first chunk painted ${fmt(r.v.painted)} ms, bridge ${fmt(r.v.bridge)} ms`);
    else {
      firsts.push(r.v.painted);
      bridgeFirsts.push(r.v.bridge);
      splits.push(r.v.split);
    }
    await new Promise((res) => setTimeout(res, 300));
  }

  // The flood, watched by a long-task observer where the web view has one,
  // and always by a heartbeat whose gaps are the main thread's blocks.
  const flood = await inPage(d, FLOOD_BODY, chunks);
  if (!flood.ok) throw new Error(`flood: ${flood.v}`);

  // The long shapes, each in a conversation of its own, watched by the same
  // kind of heartbeat as the flood.
  const shapes = [];
  for (const [name, word, text] of SHAPES) {
    const streams = [];
    for (let k = 0; k < SHAPE_STREAMS; k++) {
      const r = await inPage(
        d,
        `const panel = window.__bench.panel;
         const prompt = 'shape-' + args[0];
         panel.newConversation();
         await new Promise((r) => setTimeout(r, 300));
         const BEAT = 'kd-bench-shape-beat';
         let maxGap = 0, gaps = 0, beating = true, last = performance.now();
         // The turn's end redraws what the stream left: its blocks are those that end after it.
         let endGap = 0;
         const onMessage = (e) => {
           if (e.source !== window || e.data !== BEAT) return;
           const now = performance.now();
           const gap = now - last;
           if (gap > maxGap) maxGap = gap;
           if (done !== null && now > done && gap > endGap) endGap = gap;
           if (gap > ${BLOCK_LIMIT_MS}) gaps += 1;
           if (lastPiece !== null && gap > 8) trace.after.push([last, gap]);
           last = now;
           if (beating) setTimeout(() => window.postMessage(BEAT, '*'), 0);
         };
         window.addEventListener('message', onMessage);
         let first = null, lastPiece = null, done = null, count = 0;
         const offChunk = kdIpc.listen('agent://chunk', () => { lastPiece = performance.now(); if (first === null) first = lastPiece; count += 1; });
         const offDone = kdIpc.listen('agent://turn_done', () => { done = performance.now(); });
         // Where the time after the last piece went (printed when verbose): the
         // turn's end, what was still to draw then, the bubble closed, and the
         // page's blocks and frames in between.
         const transcript = panel.fresh.transcript;
         const trace = { finalize: null, backlog: null, closed: null, after: [], frames: [] };
         const finalize = transcript.finalizeTurn;
         transcript.finalizeTurn = function (...a) {
           const st = transcript.streaming;
           if (trace.finalize === null) { trace.finalize = performance.now(); trace.backlog = st ? st.buffer.length - st.frozenUpTo : 0; }
           return finalize.apply(this, a);
         };
         const closing = new MutationObserver(() => {
           if (trace.closed === null && done !== null && ![...transcript.element.querySelectorAll('.bubble.agent')].some((b) => b.getAttribute('aria-busy') === 'true')) trace.closed = performance.now();
         });
         closing.observe(transcript.element, { attributes: true, subtree: true, attributeFilter: ['aria-busy'] });
         const frame = () => { if (!beating) return; trace.frames.push(performance.now()); requestAnimationFrame(frame); };
         ${process.env.KD_BENCH_VERBOSE ? 'requestAnimationFrame(frame);' : ''}
         try {
           const t0 = performance.now();
           const sent = panel.sendComposed(prompt, prompt);
           // The beat starts with the stream, not during the agent's start-up.
           while (first === null && performance.now() - t0 < 60000) await new Promise((r) => setTimeout(r, 2));
           last = performance.now();
           window.postMessage(BEAT, '*');
           await sent;
           while (done === null && performance.now() - t0 < 600000) await new Promise((r) => setTimeout(r, 50));
           if (done === null) throw 'no turn end after ' + count + ' chunk events';
           const busy = () => [...document.querySelectorAll('.agent-pane:not([hidden]) .bubble.agent')].some((b) => b.getAttribute('aria-busy') === 'true');
           while (busy()) await new Promise((r) => setTimeout(r, 5));
           await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
           const end = performance.now();
           const shown = [...document.querySelectorAll('.agent-pane:not([hidden]) .bubble.agent .bubble-body')].pop();
           const body = shown ? shown.cloneNode(true) : null;
           if (body) for (const bar of body.querySelectorAll('.code-block-bar')) bar.remove();
           const since = (t) => (t === null ? null : t - lastPiece);
           const traced = { done: since(done), finalize: since(trace.finalize), backlog: trace.backlog, closed: since(trace.closed), end: since(end),
             blocks: trace.after.filter(([at]) => at >= lastPiece - 100).map(([at, gap]) => [since(at), gap]),
             frames: trace.frames.filter((t) => t >= lastPiece).map(since) };
           return { maxGap, endGap, gaps, ms: end - first, delivered: done - first, afterLast: end - lastPiece, count, traced,
             squeezed: (body?.textContent ?? '').replace(/\\s+/g, ''), rows: body ? body.querySelectorAll('tr').length : 0 };
         } finally {
           beating = false;
           transcript.finalizeTurn = finalize;
           closing.disconnect();
           window.removeEventListener('message', onMessage);
           offChunk();
           offDone();
         }`,
        word,
      );
      if (!r.ok) throw new Error(`${name}: ${r.v}`);
      streams.push(r.v);
    }
    shapes.push([name, text, streams]);
  }
  // Reopening: the newest page of a conversation of N cached turns, from its
  // arrival (the panel has the page and starts to paint it) to the first frame
  // drawn after that, beside the page's own read from the cache.
  const reopens = [];
  for (const n of REOPEN_TURNS) {
    const id = `reopen-${n}`;
    const filled = await inPage(
      d,
      `await kdIpc.invoke('agent_resume', { cwd: args[0], sessionId: args[1] });
       await kdIpc.invoke('agent_stop', { cwd: args[0], sessionId: args[1] });
       const page = await kdIpc.invoke('agent_read_cache_page', { cwd: args[0], sessionId: args[1], beforeSeq: null, limit: 1 });
       return page.total;`,
      cwd,
      id,
    );
    if (!filled.ok) throw new Error(`filling ${id}: ${filled.v}`);
    const rounds = [];
    for (let round = 0; round < REOPEN_ROUNDS; round++) {
      const r = await inPage(
        d,
        `const { AgentPanel, box } = window.__bench;
         // The floor: the same page read straight from the cache.
         const r0 = performance.now();
         await kdIpc.invoke('agent_read_cache_page', { cwd: args[0], sessionId: args[1], beforeSeq: null, limit: 100 });
         const read = performance.now() - r0;
         window.__bench.panel.element.hidden = true;
         const panel = new AgentPanel(args[0], { kind: 'local' }, {});
         box.append(panel.element);
         const T = Object.getPrototypeOf(panel.fresh.transcript);
         // Markdown parses: one a drawing, and one a text of the finished bubbles drawn together.
         const paint = T.paint, paintMany = T.paintMany;
         let parses = 0;
         T.paint = function (...a) { parses += 1; return paint.apply(this, a); };
         T.paintMany = function (els, sources) { parses += sources.length; return paintMany.call(this, els, sources); };
         // Arrived: the panel has the page in hand and starts to paint it.
         let arrived = null;
         const replay = T.paintReplay;
         T.paintReplay = function (...a) { if (arrived === null) arrived = performance.now(); return replay.apply(this, a); };
         const PAINTED = 'kd-bench-reopen-painted';
         let painted = null;
         const seen = new Promise((resolve) => {
           const onMsg = (e) => { if (e.data === PAINTED) { window.removeEventListener('message', onMsg); painted = performance.now(); resolve(); } };
           window.addEventListener('message', onMsg);
           const watch = new MutationObserver(() => {
             if (!panel.element.querySelector('.agent-pane:not([hidden]) .bubble')) return;
             watch.disconnect();
             // The first frame drawn after the task that painted the page.
             requestAnimationFrame(() => window.postMessage(PAINTED, '*'));
           });
           watch.observe(panel.element, { childList: true, subtree: true });
         });
         try {
           await panel.openSession(args[1]);
           await Promise.race([seen, new Promise((_, reject) => setTimeout(() => reject('nothing painted'), 30000))]);
           // The older bubbles of the page are drawn after the first frame: counted once the log is no longer busy.
           const busy = () => panel.element.querySelector('.agent-pane:not([hidden]) .transcript[aria-busy="true"]');
           for (let i = 0; busy() && i < 3000; i++) await new Promise((r) => setTimeout(r, 10));
           if (busy()) throw new Error('the page never finished drawing');
           const whole = performance.now() - arrived;
           const bubbles = panel.element.querySelectorAll('.agent-pane:not([hidden]) .bubble.agent, .agent-pane:not([hidden]) .bubble.user').length;
           return { read, painted: painted - arrived, whole, parses, bubbles };
         } finally {
           T.paint = paint;
           T.paintMany = paintMany;
           T.paintReplay = replay;
           panel.dispose();
           window.__bench.panel.element.hidden = false;
         }`,
        cwd,
        id,
      );
      if (!r.ok) throw new Error(`reopening ${id}: ${r.v}`);
      rounds.push(r.v);
    }
    reopens.push({ n, total: filled.v, rounds });
  }

  const loadAfter = load();
  const f = flood.v;
  const expected = floodChunks(chunks).join('');
  const norm = (t) => t.replace(/\s+/g, ' ').trim();
  const equal = norm(f.shown) === norm(expected);

  console.log(`machine load (1, 5 and 15 minutes) on ${availableParallelism()} processors: ${loadBefore} before, ${loadAfter} after the flood and the shapes`);
  console.log(`prompt submitted -> first chunk painted: median ${fmt(median(firsts))} ms over ${firsts.length} prompts (min ${fmt(Math.min(...firsts))}, max ${fmt(Math.max(...firsts))})`);
  console.log(`  event bridge, same prompts: first chunk delivered to the page at median ${fmt(median(bridgeFirsts))} ms (the floor)`);
  const part = (k) => fmt(median(splits.map((x) => x[k])));
  console.log(`  delivered -> painted: median ${fmt(median(firsts.map((x, i) => x - bridgeFirsts[i])))} ms (target: one frame, so that the whole is at most 35 ms) = ` +
    `to the panel ${part('dispatch')} + refresh timer ${part('timer')} + first-block Markdown parse ${part('parse')} + wait for the frame ${part('frameWait')} + style, layout and paint ${part('layout')} ms (medians)`);
  const rendered = chunks / (f.renderMs / 1000);
  floodRate = rendered;
  const delivered = f.rawCount / (f.bridgeMs / 1000);
  console.log(`flood of ${chunks} chunks: ${fmt(rendered)} chunks/s rendered (${fmt(f.renderMs)} ms from first chunk to the last one painted), ` +
    `${(rendered / delivered).toFixed(3)}x the bridge's rate (target: at least 0.95x)`);
  console.log(`  event bridge, same flood: ${f.rawCount} chunk events delivered in ${fmt(f.bridgeMs)} ms = ${fmt(delivered)} events/s (the floor)`);
  console.log(`  the panel's own work on the chunks (appending, drawing, finishing): ${fmt(f.panelMs)} ms in all, ${fmt((f.panelMs * 1000) / chunks)} µs a chunk, longest single step ${fmt(f.panelMax)} ms (${f.panelMaxIn})`);
  console.log(`  main thread: longest block ${fmt(f.maxGap)} ms (heartbeat; target under ${BLOCK_LIMIT_MS} ms), ${f.gaps} blocks over ${BLOCK_LIMIT_MS} ms` +
    (f.longTasks ? `; long-task observer: ${f.longTasks.count} tasks over ${BLOCK_LIMIT_MS} ms, longest ${fmt(f.longTasks.max)} ms` : '; this web view has no long-task observer'));
  if (process.env.KD_BENCH_VERBOSE) {
    console.log(`  (longest block at ${fmt(f.maxGapAt)} ms; first chunk at ${fmt(f.firstAt)} ms, turn end at ${fmt(f.doneAt)} ms)`);
    const e = f.end;
    console.log(`  the stream's end: last chunk at ${fmt(e.lastChunk)} ms, turn end ${fmt(e.turnDone)}, finalised ${fmt(e.finalize)} with ${e.backlog} characters not yet drawn, ` +
      `drawn in ${e.slices} slices by ${fmt(e.closed)}, painted ${fmt(e.painted)} ms`);
    console.log(`  engine drawing: ${f.drawing.frames} frames, ${fmt(f.drawing.total)} ms in all, longest ${fmt(f.drawing.max)} ms`);
    console.log(`  deliveries from native: ${f.msgs} messages, ${fmt(f.kb)} KiB, largest ${fmt(f.maxMsgKb)} KiB, ${fmt(f.rawCount / Math.max(1, f.msgs))} events a message`);
    for (const b of f.blocks) {
      console.log(`    block ${fmt(b.gap)} ms at ${fmt(b.at)} ms: ${b.msgs} messages (${fmt(b.kb)} KiB), ${b.events} chunks handled over ${fmt(b.span)} ms, panel ${fmt(b.panel)} ms`);
    }
  }
  console.log(`  text shown equals the text sent: ${equal ? 'yes' : 'NO'} (${expected.length} characters)`);
  console.log('  (the events cache is on: the answer streaming is written as it grows, at most 250 ms behind what the page was sent)');
  for (const { n, total, rounds } of reopens) {
    const med = (k) => median(rounds.map((r) => r[k]));
    const once = rounds.every((r) => r.parses === r.bubbles);
    console.log(`reopening a conversation of ${n} cached turns (${total} rows): first page painted ${fmt(med('painted'))} ms after its cache page arrived ` +
      `(median of ${rounds.length}, max ${fmt(Math.max(...rounds.map((r) => r.painted)))}; target at most 50 ms); ` +
      `the cache page read ${fmt(med('read'))} ms (the floor); the whole page drawn by ${fmt(med('whole'))} ms; Markdown parsed ${rounds[0].parses} times for ${rounds[0].bubbles} bubbles (${once ? 'once each' : 'NOT once each'})`);
    if (!once) process.exitCode = 1;
  }
  if (!equal || f.rawCount !== chunks) process.exitCode = 1;
  for (const [name, text, streams] of shapes) {
    // What the page shows is the text without its Markdown marks.
    const marks = name.includes('table') ? /[|\-:#\s]/g : name.includes('code') ? /(```python|```|\s)/g : /\s/g;
    const want = text.replace(marks, '').replace(/[|\-:#]/g, '');
    const unshown = streams.map((r) => r.squeezed.replace(/[|\-:#]/g, '')).find((got) => got !== want);
    const whole = unshown === undefined;
    let at = 0;
    while (!whole && at < unshown.length && unshown[at] === want[at]) at++;
    const of = (key) => streams.map((r) => r[key]);
    const spread = (xs) => `median ${fmt(median(xs))}, min ${fmt(Math.min(...xs))}, max ${fmt(Math.max(...xs))}`;
    const painted = of('afterLast');
    const within = painted.filter((x) => x <= 100).length;
    console.log(`${name} in 256 pieces, streamed ${streams.length} times: longest main-thread block ${fmt(Math.max(...of('maxGap')))} ms (${spread(of('maxGap'))}; target under ${BLOCK_LIMIT_MS} ms), ` +
      `${of('gaps').reduce((a, b) => a + b, 0)} blocks over ${BLOCK_LIMIT_MS} ms in all; ` +
      `${fmt(median(of('ms')))} ms from first chunk to the last one painted (delivered in ${fmt(median(of('delivered')))} ms, the floor; medians), ` +
      `painted whole ${fmt(median(painted))} ms after the last piece (${spread(painted)}; target within 100 ms: ${within} of ${streams.length}); ` +
      `the turn's end redrawn with a longest block of ${fmt(Math.max(...of('endGap')))} ms (target under ${BLOCK_LIMIT_MS} ms); text shown whole: ${whole ? 'yes' : 'NO'}` +
      (whole ? '' : ` (first difference at ${at} of ${want.length}: shown "${unshown.slice(Math.max(0, at - 20), at + 40)}", sent "${want.slice(Math.max(0, at - 20), at + 40)}")`));
    if (!whole) process.exitCode = 1;
    if (process.env.KD_BENCH_VERBOSE) {
      for (const r of streams) {
        const t = r.traced;
        const at = (x) => (x === null ? '-' : fmt(x));
        console.log(`  after the last piece: turn end ${at(t.done)} ms, finalised ${at(t.finalize)} with ${t.backlog} characters not yet drawn, bubble closed ${at(t.closed)}, painted ${at(t.end)} ms`);
        console.log(`    blocks over 8 ms from 100 ms before it: ${t.blocks.map(([a, g]) => `${fmt(g)} at ${fmt(a)}`).join(', ') || 'none'}`);
        console.log(`    frames after it at: ${t.frames.map(fmt).join(', ')}`);
      }
    }
  }
} finally {
  await app.stop();
}

// The same flood in a program whose events cache is off (a folder stands where
// its file would be), so that nothing is written: the figure beside which the
// written-as-it-grows record's cost shows.
if (process.exitCode !== 1) {
  const off = await startApp({
    env: { PATH: `${join(root, 'peers', 'kiro-cli')}:${process.env.PATH}` },
    prepare(home) {
      mkdirSync(join(home, '.local/share/kiro-cli'), { recursive: true });
      writeFileSync(join(home, '.local/share/kiro-cli/acp-scenario.json'), JSON.stringify({ uniqueSessions: true, byPrompt: scenario.byPrompt }));
      mkdirSync(join(home, 'work'), { recursive: true });
      mkdirSync(join(home, '.config/kelvra-dunvik/session_cache.sqlite3'), { recursive: true });
    },
  });
  try {
    const d2 = off.driver;
    await eventually(() => inPage(d2, `return document.readyState === 'complete' && !!kdIpc;`).then((r) => r.v), 30000, 'the page');
    const mounted = await inPage(d2, MOUNT_BODY, chunkFile, join(off.home, 'work'));
    if (!mounted.ok) throw new Error(`mounting the panel failed: ${mounted.v}`);
    const r = await inPage(d2, FLOOD_BODY, chunks);
    if (!r.ok) throw new Error(`flood with the cache off: ${r.v}`);
    const rate = chunks / (r.v.renderMs / 1000);
    const bridge = r.v.rawCount / (r.v.bridgeMs / 1000);
    console.log(`the same flood with the events cache off (nothing written): ${fmt(rate)} chunks/s rendered, ${(rate / bridge).toFixed(3)}x its bridge's ${fmt(bridge)} events/s; ` +
      `with the durable writes the flood ran at ${(floodRate / rate).toFixed(3)}x this rate (machine load now ${load()})`);
  } finally {
    await off.stop();
  }
}
