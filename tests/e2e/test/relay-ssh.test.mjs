// Pairing an SSH workspace tab against the loopback sshd: the participant's
// folder tree lists the host's files, its upload lands on the host, an Office
// add-in's bridge reaches the host through a reverse forward, and the
// program's exit leaves no forward behind, also when a SIGTERM ends it.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Participant } from '../../../peers/participants/participant.mjs';
import { FakeExcel } from '../../../peers/participants/office.mjs';
import { eventually, saveScreenshot, startApp, withScreenshotOnFailure } from '../lib/harness.mjs';
import { startStandins } from '../lib/standins.mjs';
import { startRelay } from '../lib/relay.mjs';
import { alive, programOf } from '../lib/processes.mjs';
import { page, signIn, standinBin, texts, visible } from '../lib/conversation.mjs';

describe('pairing an SSH workspace', () => {
  let peers;
  let relay;
  let app;
  let d;
  let project;
  let phone;
  let code;
  let excel;

  // The pids of reverse-forward ssh processes on this machine.
  const forwards = () => {
    try {
      return execFileSync('pgrep', ['-f', '--', '-R 0:127[.]0[.]0[.]1:'], { encoding: 'utf8' }).split('\n').filter(Boolean);
    } catch {
      return []; // pgrep found none
    }
  };

  const launch = async () => {
    app = await startApp({
      env: { ...peers.env, ...relay.env, PATH: `${peers.ssh.KD_SSH_BIN}:${standinBin}:${process.env.PATH}` },
      prepare(h) {
        mkdirSync(join(h, '.ssh'), { recursive: true });
        writeFileSync(join(h, '.ssh', 'config'), peers.ssh.config);
      },
    });
    d = app.driver;
    await d.manage().window().setRect({ width: 1200, height: 760 });
  };

  // Signs in, opens the project on the SSH host in a tab and turns pairing on; answers the code.
  async function pairSshTab() {
    await signIn(d);
    const alias = peers.ssh.KD_SSH_ALIAS;
    await eventually(() => visible(d, `.host-tile[data-host="${alias}"]`), 30000, 'the host tile');
    await page(d, `document.querySelector('.host-tile[data-host="${alias}"]').click();`);
    await eventually(() => page(d, `return [...document.querySelectorAll('.folder-browser .folder-row')].some((r) => r.title === 'du-an-xa');`), 120000, 'the remote folders');
    await page(d, `[...document.querySelectorAll('.folder-browser .folder-row')].find((r) => r.title === 'du-an-xa').click();`);
    await eventually(() => page(d, `return (document.querySelector('.folder-browser .folder-path') || {}).textContent.endsWith('du-an-xa');`), 30000, 'the project folder');
    await eventually(() => page(d, `const b = document.querySelector('.folder-browser .modal-actions .btn--primary'); return !!b && !b.disabled;`), 30000, 'the open button');
    await page(d, `document.querySelector('.folder-browser .modal-actions .btn--primary').click();`);
    await eventually(() => visible(d, '.workspace-view .agent-panel'), 60000, 'the workspace tab');
    await (await d.findElement({ css: '.shell-addons' })).click();
    await (await d.findElement({ css: '.side-tab[data-section="pairing"]' })).click();
    await (await d.findElement({ css: '.pairing-disabled .btn' })).click();
    await eventually(async () => (await texts(d, '.pairing-status'))[0] === 'Đã kết nối', 20000, 'connected');
    return page(d, `return Object.entries(localStorage).find(([k]) => k.startsWith('pairing_code:ssh:'))[1];`);
  }

  // An add-in joins and its bridge's reverse forward opens; answers the forward's new pids.
  async function openForward(name) {
    const before = forwards();
    excel = FakeExcel({ url: relay.url, code, ca: relay.ca, name });
    await excel.join();
    await eventually(async () => (await texts(d, '.pairing-device .badge')).some((t) => t === 'Excel sẵn sàng'), 10000, 'the Excel badge');
    await eventually(() => forwards().some((p) => !before.includes(p)), 180000, 'the reverse forward');
    return forwards().filter((p) => !before.includes(p));
  }

  before(async () => {
    peers = await startStandins({ sshd: true });
    relay = await startRelay(peers.env.KELVRA_DUNVIK_CA_FILE);
    project = join(peers.ssh.KD_SSH_REMOTE_HOME, 'du-an-xa');
    mkdirSync(join(project, 'tai-lieu'), { recursive: true });
    writeFileSync(join(project, 'so-lieu.csv'), 'q,a\n');
    writeFileSync(join(project, 'tai-lieu', 'ke-hoach.md'), '# Kế hoạch\n');
    await launch();
  });

  after(async () => {
    if (phone) await phone.leave().catch(() => undefined);
    if (excel) await excel.leave().catch(() => undefined);
    if (app) await app.stop();
    if (relay) await relay.stop();
    if (peers) await peers.stop();
  });

  const step = (name, fn) => test(name, () => withScreenshotOnFailure(d, name, fn));

  step('the SSH tab pairs once turned on', async () => {
    code = await pairSshTab();
    phone = new Participant({ url: relay.url, code, ca: relay.ca, name: 'Laptop ở nhà' });
    const welcome = await phone.join();
    assert.equal(welcome.workspaceName, 'du-an-xa');
    await eventually(async () => (await texts(d, '.pairing-device-name')).includes('Laptop ở nhà'), 10000, 'the device');
  });

  step('the folder tree is the host\'s, and a granted upload is written there', async () => {
    const tree = await phone.folderTree();
    assert.equal(tree.rootName, 'du-an-xa');
    const byName = Object.fromEntries(tree.tree.map((n) => [n.name, n]));
    assert.equal(byName['so-lieu.csv']?.type, 'file');
    assert.deepEqual(byName['tai-lieu']?.children?.map((c) => c.name), ['ke-hoach.md']);
    await (await d.findElement({ css: '#pairing-allow-edits' })).click();
    await eventually(() => page(d, `return !document.querySelector('.pairing-grant').disabled;`), 5000, 'the grant select');
    await page(d, `const s = document.querySelector('.pairing-grant'); s.value = 'approve'; s.dispatchEvent(new Event('change'));`);
    await eventually(() => phone.toolMode?.allowedModes?.includes('approve'), 10000, 'the grant');
    phone.upload('ghi-chu.txt', 'từ thiết bị khác', 'tai-lieu');
    await eventually(() => existsSync(join(project, 'tai-lieu', 'ghi-chu.txt')), 30000, 'the upload on the host');
    assert.equal(readFileSync(join(project, 'tai-lieu', 'ghi-chu.txt'), 'utf8'), 'từ thiết bị khác');
    await page(d, `await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`);
    await saveScreenshot(d, 'relay-pairing-ssh-vi');
  });

  step('an Office add-in gets its bridge on the host, and the program\'s exit ends its forward', async () => {
    const opened = await openForward('Bảng tính xa');
    await app.stop();
    app = null;
    await eventually(() => opened.every((p) => !forwards().includes(p)), 15000, 'no forward left after the exit');
  });

  step('a program ended by SIGTERM goes the same way out, and its forward with it', async () => {
    await excel.leave().catch(() => undefined);
    await launch();
    code = await pairSshTab();
    const opened = await openForward('Bảng tính xa');
    const program = programOf(app.home);
    assert.ok(program, 'the program\'s process');
    process.kill(program, 'SIGTERM');
    await eventually(() => !alive(program), 15000, 'the program gone');
    // The program's output reaches this suite through the driver, which may pass it on late.
    await eventually(() => /signal 15: ending/.test(app.log()), 10000, 'the way out taken');
    await eventually(() => opened.every((p) => !forwards().includes(p)), 15000, 'no forward left after the signal');
    const stopping = app;
    app = null;
    await stopping.stop({ ended: true });
  });
});
