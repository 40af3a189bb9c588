// Opens a workspace's workbench in the real window and reads its state.
import { cpSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { By } from 'selenium-webdriver';
import { eventually, inPage } from './harness.mjs';
import { repoRoot } from './fixtures.mjs';

/** A fresh copy of the fixture workspace (every viewer kind) in a temporary folder. */
export function fixtureWorkspace() {
  const dir = mkdtempSync(join(tmpdir(), 'kd-e2e-ws-'));
  cpSync(join(repoRoot, 'tests/e2e/fixtures/workspace'), dir, { recursive: true });
  return dir;
}

// The page opens a workbench through window.__kdDevWorkbench(workspace, target)
// (a development mount, kept out of the product) until the app shell's
// workspace tabs are on this branch; then this is the one place to change.
export const UNREACHABLE = 'no way to open a workspace tab in this build (the app shell is not on this branch)';

export async function canOpenWorkbench(d) {
  return (await inPage(d, `return typeof window.__kdDevWorkbench === 'function';`)).v === true;
}

export async function openWorkbench(d, workspace, target = { kind: 'local' }) {
  const r = await inPage(d, `return await window.__kdDevWorkbench(args[0], args[1]);`, workspace, target);
  if (!r.ok) throw new Error(r.v);
  await eventually(() => inPage(d, `return document.querySelectorAll('.workbench .tree-row').length > 0;`).then((x) => x.v), 20000, 'the tree');
}

export async function treeNames(d) {
  const r = await inPage(d, `return [...document.querySelectorAll('.tree-row')].filter((r) => !r.closest('[hidden]')).map((r) => r.querySelector('.tree-name').textContent);`);
  return r.v;
}

export const row = (d, path) => d.findElement(By.css(`.tree-row[data-path="${path}"]`));
