// Drives the real program (tests/e2e harness) and times, inside the page:
//   first paint  - from the click on the workspace tab until the frame after the workbench is on screen;
//   open 5 MB    - from a click on the file's row until the editor shows it, editable;
//   10,000 rows  - from a click on the folder's row until its rows are painted.
// The floors are the same data's bare bridge round trips (read_text_file, list_dir).
import { mkdirSync, mkdtempSync, rmSync, writeFileSync, closeSync, openSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { eventually, inPage, startApp } from '../../tests/e2e/lib/harness.mjs';
import { openWorkbench, signIn } from '../../tests/e2e/lib/workspace.mjs';
import { DEMO, startStandins } from '../../tests/e2e/lib/standins.mjs';

const runs = Number(process.argv[2] ?? 5);
const ws = mkdtempSync(join(tmpdir(), 'kd-bench-wb-'));
const line = 'Dòng văn bản mẫu cho bài đo: the quick brown fox jumps over the lazy dog 0123456789\n';
writeFileSync(join(ws, 'big.txt'), line.repeat(Math.ceil((5 * 1024 * 1024) / Buffer.byteLength(line))));
mkdirSync(join(ws, 'many'));
for (let i = 0; i < 10000; i++) closeSync(openSync(join(ws, 'many', `file-${String(i).padStart(5, '0')}.txt`), 'w'));

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => `median ${median(xs).toFixed(1)} ms (min ${Math.min(...xs).toFixed(1)}, max ${Math.max(...xs).toFixed(1)})`;
const out = { paint: [], open: [], openFloor: [], tree: [], treeFloor: [] };

const peers = await startStandins();
const app = await startApp({ env: peers.env });
const d = app.driver;
try {
  await signIn(d, DEMO);
  for (let i = 0; i < runs; i++) {
    // Each run reloads the page, so every opening builds a fresh workbench.
    out.paint.push(await openWorkbench(d, ws));

    const floor = await inPage(d, `const t = performance.now(); await kdIpc.invoke('read_text_file', { path: args[0], target: { kind: 'local' } }); return performance.now() - t;`, join(ws, 'big.txt'));
    out.openFloor.push(floor.v);
    const open = await inPage(d, `
      const t = performance.now();
      document.querySelector(\`.tree-row[data-path="\${args[0]}"]\`).click();
      const ready = () => document.querySelector('.file-label')?.textContent === 'big.txt' &&
        document.querySelector('.editor-host .view-line') && !document.querySelector('.editor-host')?.hidden &&
        document.querySelector('.editor-host .monaco-editor:not(.read-only)');
      while (!ready()) await new Promise((r) => setTimeout(r, 1));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return performance.now() - t;`, join(ws, 'big.txt'));
    out.open.push(open.v);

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
} finally {
  await app.stop();
  await peers.stop();
  rmSync(ws, { recursive: true, force: true });
}

console.log(`workbench first paint after the tab opens:  ${fmt(out.paint)}`);
console.log(`open a 5 MB text file to editable:         ${fmt(out.open)}   floor (read_text_file round trip): ${fmt(out.openFloor)}`);
console.log(`10,000-entry folder listed and painted:    ${fmt(out.tree)}   floor (list_dir round trip): ${fmt(out.treeFloor)}`);
