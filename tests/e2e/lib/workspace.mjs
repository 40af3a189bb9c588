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

// Signs in with the demo account of the portal stand-in (startStandins):
// the sign-in screen's own fields, until the shell shows.
export async function signIn(d, account) {
  await eventually(async () => (await d.findElements(By.css('#login-email'))).length > 0, 60000, 'the sign-in screen');
  for (const [css, value] of [['#login-email', account.email], ['#login-password', account.password]]) {
    const el = await d.findElement(By.css(css));
    await el.clear();
    await el.sendKeys(value);
  }
  await (await d.findElement(By.css('.login-submit'))).click();
  await eventually(() => inPage(d, `return !!document.querySelector('.app-shell');`).then((r) => r.v), 180000, 'the shell');
}

/**
 * Opens the workspace as the shell's only workspace tab: the stored tab state
 * the shell restores at start, then a reload and a click on the tab (an SSH
 * tab comes back inactive until chosen).
 */
export async function openWorkbench(d, workspace, target = { kind: 'local' }) {
  const id = `ws:${target.kind === 'ssh' ? `ssh:${target.host}` : 'local'}::${workspace}`;
  const title = workspace.split('/').filter(Boolean).pop();
  await d.executeScript(
    `localStorage.setItem('kelvra.tabs', JSON.stringify({ tabs: [{ id: 'home', kind: 'home' }, { id: arguments[0], kind: 'workspace', target: arguments[1], workspace: arguments[2], title: arguments[3] }], activeId: arguments[0] }));
     window.__kdOldPage = true;`,
    id, target, workspace, title,
  );
  await d.navigate().refresh();
  await eventually(() => inPage(d, `return !window.__kdOldPage && !!document.querySelector(\`.tab-strip [data-tab-id="\${args[0]}"]\`);`, id).then((r) => r.v).catch(() => false), 60000, 'the workspace tab');
  // Resolves with the time from the click to the frame after the workbench is on screen.
  const paint = await inPage(d, `
    const t = performance.now();
    document.querySelector(\`.tab-strip [data-tab-id="\${args[0]}"]\`).click();
    const shown = () => { const w = document.querySelector('.workbench'); return w && w.getClientRects().length > 0; };
    while (!shown()) await new Promise((r) => setTimeout(r, 1));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return performance.now() - t;`, id);
  await eventually(() => inPage(d, `return document.querySelectorAll('.workbench .tree-row').length > 0;`).then((x) => x.v), 60000, 'the tree');
  return paint.v;
}

export async function treeNames(d) {
  const r = await inPage(d, `return [...document.querySelectorAll('.tree-row')].filter((r) => !r.closest('[hidden]')).map((r) => r.querySelector('.tree-name').textContent);`);
  return r.v;
}

export const row = (d, path) => d.findElement(By.css(`.tree-row[data-path="${path}"]`));

// Runs `body` inside the frame `css` names (once its document is filled) and comes back out.
export async function inFrame(d, css, body) {
  await eventually(async () => {
    await d.switchTo().frame(await d.findElement(By.css(css)));
    const filled = await d.executeScript(`return !!document.body && document.body.children.length > 0;`).catch(() => false);
    await d.switchTo().defaultContent();
    return filled;
  }, 20000, `${css} filled`);
  await d.switchTo().frame(await d.findElement(By.css(css)));
  try {
    return await d.executeScript(body);
  } finally {
    await d.switchTo().defaultContent();
  }
}
