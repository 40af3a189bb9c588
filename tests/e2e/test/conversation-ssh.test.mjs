// The same conversation on an SSH workspace tab against the loopback sshd:
// the agent runs on the host, and the auto-approve switch is hidden (the
// host side grants one-time permissions itself).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By } from 'selenium-webdriver';
import { eventually, saveScreenshot, startApp, withScreenshotOnFailure } from '../lib/harness.mjs';
import { startStandins } from '../lib/standins.mjs';
import { activePane, count, page, received, sendPrompt, signIn, standinBin, visible, waitIdle, writeScenario } from '../lib/conversation.mjs';

describe('a conversation in an SSH workspace tab', () => {
  let peers;
  let app;
  let d;
  let remoteHome;

  before(async () => {
    peers = await startStandins({ sshd: true });
    remoteHome = peers.ssh.KD_SSH_REMOTE_HOME;
    writeScenario(remoteHome, { uniqueSessions: true, byPrompt: { 'doanh thu': [{ script: 'showcase' }], 'Ghi báo cáo': [{ script: 'permission' }] } });
    mkdirSync(join(remoteHome, 'remote-project'), { recursive: true });
    writeFileSync(join(remoteHome, 'remote-project', 'sales.csv'), 'q,a\n');
    app = await startApp({
      // The fixture's ssh first: it reads the loopback host's client configuration.
      env: { ...peers.env, PATH: `${peers.ssh.KD_SSH_BIN}:${standinBin}:${process.env.PATH}` },
      prepare(h) {
        mkdirSync(join(h, '.ssh'), { recursive: true });
        writeFileSync(join(h, '.ssh', 'config'), peers.ssh.config);
      },
    });
    d = app.driver;
    await d.manage().window().setRect({ width: 1200, height: 800 });
  });

  after(async () => {
    if (app) await app.stop();
    if (peers) await peers.stop();
  });

  const step = (name, fn) => test(name, () => withScreenshotOnFailure(d, name, fn));

  step('an SSH host folder opens as a workspace tab with the agent panel', async () => {
    await signIn(d);
    await eventually(() => visible(d, `.host-tile[data-host="${peers.ssh.KD_SSH_ALIAS}"]`), 30000, 'the host tile');
    // Through the page: Home may re-render between finding the tile and clicking it.
    await page(d, `document.querySelector('.host-tile[data-host="${peers.ssh.KD_SSH_ALIAS}"]').click();`);
    await eventually(() => page(d, `return [...document.querySelectorAll('.folder-browser .folder-row')].some((r) => r.title === 'remote-project');`), 120000, 'the remote folders');
    await page(d, `[...document.querySelectorAll('.folder-browser .folder-row')].find((r) => r.title === 'remote-project').click();`);
    await eventually(() => page(d, `return (document.querySelector('.folder-browser .folder-path') || {}).textContent.endsWith('remote-project');`), 30000, 'the project folder');
    await eventually(() => page(d, `const b = document.querySelector('.folder-browser .modal-actions .btn--primary'); return !!b && !b.disabled;`), 30000, 'the open button');
    await page(d, `document.querySelector('.folder-browser .modal-actions .btn--primary').click();`);
    await eventually(() => visible(d, '.workspace-view .agent-panel .composer-input'), 60000, 'the agent panel');
    assert.equal(await visible(d, '.agent-panel .auto-approve'), false);
  });

  step('a prompt on the SSH tab is answered by the agent and the turn ends', async () => {
    await sendPrompt(d, 'Tổng hợp doanh thu');
    await waitIdle(d, 'the answer', 120000);
    assert.ok((await count(d, `${activePane} .bubble.agent`)) >= 1);
    // The host's stand-in played the scripted answer, in the remote folder.
    await eventually(() => visible(d, `${activePane} .diagram svg`), 30000, 'the diagram');
    assert.equal(received(remoteHome, 'initialize')[0].params.cwd, join(remoteHome, 'remote-project'));
    assert.equal(await visible(d, '.agent-panel .auto-approve'), false);
    await saveScreenshot(d, 'conversation-ssh-vi');
  });

  step('on the SSH tab the host side grants the tool its one-time permission: no question, no switch', async () => {
    await sendPrompt(d, 'Ghi báo cáo');
    await waitIdle(d, 'the turn', 60000);
    assert.equal(await count(d, `${activePane} .bubble.permission`), 0);
    assert.deepEqual(received(remoteHome, 'permission_outcome').at(-1).params.outcome, { outcome: 'selected', optionId: 'allow-once' });
    await saveScreenshot(d, 'conversation-ssh-permission-vi');
  });
});
