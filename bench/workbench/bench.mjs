// Drives the real program (tests/e2e harness) and times, inside the page:
//   first paint  - from the click on the workspace tab until the frame after the workbench is on screen;
//   open 5 MB    - from a click on the file's row until the editor shows it, editable;
//   open 16 MB   - the same for a file just under the light view's size (the largest the editor takes);
//   show 50 MB   - from a click on the file's row until its first lines are on screen (read-only;
//                  the file comes in byte ranges, so the whole read is a floor it need not wait for);
//   with each opening, the longest the page's main thread was held from the click until the
//   file is settled (for 50 MB: every line end found);
//   10,000 rows  - from a click on the folder's row until its rows are painted.
// The floors are the same data's bare bridge round trips (read_text_file, list_dir).
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, closeSync, openSync } from 'node:fs';
import { availableParallelism, tmpdir } from 'node:os';
import { join } from 'node:path';
import { eventually, inPage, startApp } from '../../tests/e2e/lib/harness.mjs';
import { openWorkbench, signIn } from '../../tests/e2e/lib/workspace.mjs';
import { DEMO, startStandins } from '../../tests/e2e/lib/standins.mjs';

const runs = Number(process.argv[2] ?? 5);
const ws = mkdtempSync(join(tmpdir(), 'kd-bench-wb-'));
const line = 'Dòng văn bản mẫu cho bài đo: the quick brown fox jumps over the lazy dog 0123456789\n';
writeFileSync(join(ws, 'big.txt'), line.repeat(Math.ceil((5 * 1024 * 1024) / Buffer.byteLength(line))));
writeFileSync(join(ws, 'small.txt'), line);
// Just under 16 MiB, where the light view takes over.
writeFileSync(join(ws, 'large.txt'), line.repeat(Math.floor((16 * 1024 * 1024 - 1) / Buffer.byteLength(line))));
writeFileSync(join(ws, 'huge.txt'), line.repeat(Math.ceil((50 * 1024 * 1024) / Buffer.byteLength(line))));
mkdirSync(join(ws, 'many'));
for (let i = 0; i < 10000; i++) closeSync(openSync(join(ws, 'many', `file-${String(i).padStart(5, '0')}.txt`), 'w'));

// Figures move with what else the machine runs: its load is printed beside them.
const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const loadBefore = load();
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => `median ${median(xs).toFixed(1)} ms (min ${Math.min(...xs).toFixed(1)}, max ${Math.max(...xs).toFixed(1)})`;
const out = { paint: [], open: [], openStall: [], openFloor: [], large: [], largeStall: [], largeFloor: [], huge: [], hugeStall: [], hugeSettled: [], hugeFloor: [], hugeFloorStall: [], tree: [], treeFloor: [] };

// In the page: a heartbeat on a message channel (not clamped like timers)
// notes the longest gap between its beats, which is how long the main
// thread was held; STALL.stop() ends it and answers that gap.
const STALL = `
  const ch = new MessageChannel();
  let last = performance.now(), worst = 0, on = true;
  ch.port1.onmessage = () => { const now = performance.now(); worst = Math.max(worst, now - last); last = now; if (on) ch.port2.postMessage(0); };
  ch.port2.postMessage(0);
  const stall = { stop: () => { on = false; return Math.max(worst, performance.now() - last); } };`;

const peers = await startStandins();
const app = await startApp({ env: peers.env });
const d = app.driver;
try {
  await signIn(d, DEMO);
  for (let i = 0; i < runs; i++) {
    // Each run reloads the page, so every opening builds a fresh workbench.
    out.paint.push(await openWorkbench(d, ws));
    // A person reads the tree a moment before choosing a file: the editor loads in that idle time.
    await new Promise((r) => setTimeout(r, 1500));

    // A file opened to editable, beside its bare read.
    const openFile = async (name) => {
      const path = join(ws, name);
      const floor = await inPage(d, `const t = performance.now(); await kdIpc.invoke('read_text_file', { path: args[0], target: { kind: 'local' } }); return performance.now() - t;`, path);
      const open = await inPage(d, `${STALL}
        const t = performance.now();
        document.querySelector(\`.tree-row[data-path="\${args[0]}"]\`).click();
        const ready = () => document.querySelector('.file-label')?.textContent === args[1] &&
          document.querySelector('.editor-host .view-line') && !document.querySelector('.editor-host')?.hidden &&
          document.querySelector('.editor-host .monaco-editor:not(.read-only)');
        while (!ready()) await new Promise((r) => setTimeout(r, 1));
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const ms = performance.now() - t;
        // The editor's own work after the first paint (laying out, the first keystroke's readiness) counts as well.
        await new Promise((r) => setTimeout(r, 300));
        return { ms, stall: stall.stop() };`, path, name);
      if (!open.ok) throw new Error(`opening ${name}: ${open.v}`);
      return { floor: floor.v, ...open.v };
    };
    const big = await openFile('big.txt');
    out.openFloor.push(big.floor);
    out.open.push(big.ms);
    out.openStall.push(big.stall);
    const large = await openFile('large.txt');
    out.largeFloor.push(large.floor);
    out.large.push(large.ms);
    out.largeStall.push(large.stall);

    const listFloor = await inPage(d, `const t = performance.now(); await kdIpc.invoke('list_dir', { path: args[0], target: { kind: 'local' }, includeHidden: false }); return performance.now() - t;`, join(ws, 'many'));
    out.treeFloor.push(listFloor.v);
    const tree = await inPage(d, `
      const t = performance.now();
      document.querySelector(\`.tree-row[data-path="\${args[0]}"]\`).click();
      // The tree draws only the rows on screen; each carries the size of its folder.
      const listed = () => document.querySelector(\`.tree-row[data-parent="\${args[0]}"][aria-setsize="10000"]\`);
      while (!listed()) await new Promise((r) => setTimeout(r, 1));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return performance.now() - t;`, join(ws, 'many'));
    out.tree.push(tree.v);
  }
  // The 50 MB file in one page (a reload after it is slow to come back):
  // another file between two openings lets the light view and its text go.
  // The 10,000-entry folder closes first, so the files' rows are drawn.
  await inPage(d, `document.querySelector(\`.tree-row[data-path="\${args[0]}"]\`).click(); return true;`, join(ws, 'many'));
  for (let i = 0; i < Math.max(runs, 3); i++) {
    const small = await inPage(d, `
      document.querySelector(\`.tree-row[data-path="\${args[0]}"]\`).click();
      while (document.querySelector('.file-label')?.textContent !== 'small.txt' || document.querySelector('.editor-host .large-text-view')) await new Promise((r) => setTimeout(r, 5));
      await new Promise((r) => setTimeout(r, 500));
      return true;`, join(ws, 'small.txt'));
    if (!small.ok) throw new Error(`the small file: ${small.v}`);
    // The bare read holds the page too (its reply is one 50 MB text to take in): noted beside ours.
    const hugeFloor = await inPage(d, `${STALL} const t = performance.now(); await kdIpc.invoke('read_text_file', { path: args[0], target: { kind: 'local' } }); const ms = performance.now() - t; await new Promise((r) => setTimeout(r, 100)); return { ms, stall: stall.stop() };`, join(ws, 'huge.txt'));
    out.hugeFloor.push(hugeFloor.v.ms);
    out.hugeFloorStall.push(hugeFloor.v.stall);
    const huge = await inPage(d, `${STALL}
      const t = performance.now();
      document.querySelector(\`.tree-row[data-path="\${args[0]}"]\`).click();
      const view = () => (document.querySelector('.file-label')?.textContent === 'huge.txt' && document.querySelector('.editor-host .large-text-view')) || null;
      while (!view()?.querySelector('.ltv-line')) await new Promise((r) => setTimeout(r, 1));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const shown = performance.now() - t;
      while (view().dataset.indexed !== 'done') await new Promise((r) => setTimeout(r, 5));
      const settled = performance.now() - t;
      // A scroll to the end is drawn without holding the page either.
      view().scrollTop = view().scrollHeight;
      await new Promise((r) => setTimeout(r, 300));
      return { shown, settled, stall: stall.stop() };`, join(ws, 'huge.txt'));
    if (!huge.ok) throw new Error(`the 50 MB opening: ${huge.v}`);
    out.huge.push(huge.v.shown);
    out.hugeSettled.push(huge.v.settled);
    out.hugeStall.push(huge.v.stall);
  }
} finally {
  await app.stop();
  await peers.stop();
  rmSync(ws, { recursive: true, force: true });
}

console.log(`machine load (1, 5 and 15 minutes) on ${availableParallelism()} processors: ${loadBefore} before, ${load()} after`);
console.log(`workbench first paint after the tab opens:  ${fmt(out.paint)}`);
const ratio = median(out.open) / median(out.openFloor);
console.log(`open a 5 MB text file to editable:         ${fmt(out.open)}   floor (read_text_file round trip): ${fmt(out.openFloor)}   ${ratio.toFixed(2)}x the floor (target <= 2x)`);
console.log(`  longest main-thread stall while opening: ${fmt(out.openStall)}   (target: under 50 ms)`);
const largeRatio = median(out.large) / median(out.largeFloor);
console.log(`open a 16 MB text file to editable:        ${fmt(out.large)}   floor (read_text_file round trip): ${fmt(out.largeFloor)}   ${largeRatio.toFixed(2)}x the floor (target <= 2x)`);
console.log(`  longest main-thread stall while opening: ${fmt(out.largeStall)}   (target: under 50 ms)`);
console.log(`show a 50 MB text file (first lines):      ${fmt(out.huge)}   floor (read_text_file round trip of the whole file): ${fmt(out.hugeFloor)}   (target: at once, read in ranges)`);
console.log(`  every line end found:                    ${fmt(out.hugeSettled)}`);
console.log(`  longest main-thread stall, click to end: ${fmt(out.hugeStall)}   (target: none over 100 ms)   floor (the bare read's own): ${fmt(out.hugeFloorStall)}`);
console.log(`10,000-entry folder listed and painted:    ${fmt(out.tree)}   floor (list_dir round trip): ${fmt(out.treeFloor)}`);
