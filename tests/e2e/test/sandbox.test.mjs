// Container sandboxes in the real window against the machine's Podman: Home's
// card creates one (name rules), stops and starts it; connecting opens the
// shared-folder picker, a folder of this machine is shared through the real
// folder dialog, and a conversation with the ACP stand-in runs inside the
// container while the file tree shows the container's files; then the
// sandbox is deleted after confirming. Run as an ordinary account with
// rootless Podman (tests/sandbox/rootless-e2e), a file the sandbox's user
// writes into the shared folder is that account's. Its own label and image tag
// keep the machine's sandboxes out of sight.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { chmodSync, mkdirSync, readFileSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { eventually, saveScreenshot, startApp, withScreenshotOnFailure } from '../lib/harness.mjs';
import { startStandins } from '../lib/standins.mjs';
import { page, sendPrompt, setLanguage, signIn, standinBin, visible, waitIdle, x11Helper } from '../lib/conversation.mjs';

const run = promisify(execFile);
const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const peersDir = join(root, 'peers');
const name = `kde2e${process.pid}`;
const label = `test.kelvra.dunvik.e2e${process.pid}`;
const image = `localhost/kelvra-dunvik-e2e:${process.pid}`;
// A base of its own that no one has made: the first create makes it as an
// installed program would (the machine's cached base stays for the others).
// KD_E2E_SANDBOX_BASE=cached takes the cached one instead (the rootless run
// inside the whole test run, where the root run makes one already).
const base = process.env.KD_E2E_SANDBOX_BASE === 'cached' ? null : `localhost/kelvra-dunvik-e2e-base:${process.pid}`;

async function podman(env, ...args) {
  const { stdout } = await run('podman', args, { env: { ...process.env, ...env }, timeout: 120000 });
  return stdout;
}

describe('container sandboxes from Home', () => {
  let peers;
  let app;
  let d;
  let engineEnv;
  let project;

  before(async () => {
    const { stdout } = await run(join(root, 'scripts', 'podman-setup'), [], { timeout: 900000 });
    const conf = stdout.match(/export CONTAINERS_CONF=(.*)/)[1].trim();
    engineEnv = { CONTAINERS_CONF: conf };
    peers = await startStandins();
    app = await startApp({
      env: {
        ...peers.env,
        ...engineEnv,
        KELVRA_DUNVIK_SANDBOX_ENGINE: 'podman',
        KELVRA_DUNVIK_SANDBOX_LABEL: label,
        KELVRA_DUNVIK_SANDBOX_IMAGE: image,
        ...(base ? { KELVRA_DUNVIK_SANDBOX_BASE: base } : {}),
        PATH: `${join(process.env.TMPDIR ?? '/tmp', `kd-e2e-sandbox-bin-${process.pid}`)}:${standinBin}:${process.env.PATH}`,
      },
      prepare(h) {
        // ssh reads "~" from the passwd entry; this one points it at the test's HOME.
        const bin = join(process.env.TMPDIR ?? '/tmp', `kd-e2e-sandbox-bin-${process.pid}`);
        mkdirSync(bin, { recursive: true });
        rmSync(join(bin, 'ssh'), { force: true });
        symlinkSync(join(root, 'scripts', 'ssh-in-home'), join(bin, 'ssh'));
        project = join(h, 'work', 'project');
        mkdirSync(project, { recursive: true });
        writeFileSync(join(project, 'notes.md'), '# Ghi chú\n');
        // The sandbox's user is not this account: the shared folder is readable.
        for (const p of [join(h, 'work'), project]) chmodSync(p, 0o755);
        chmodSync(join(project, 'notes.md'), 0o644);
      },
    });
    d = app.driver;
    await d.manage().window().setRect({ width: 1200, height: 800 });
  });

  after(async () => {
    if (app) await app.stop();
    if (peers) await peers.stop();
    rmSync(join(process.env.TMPDIR ?? '/tmp', `kd-e2e-sandbox-bin-${process.pid}`), { recursive: true, force: true });
    if (engineEnv) {
      await podman(engineEnv, 'rm', '-f', name).catch(() => undefined);
      await podman(engineEnv, 'volume', 'rm', '-f', `${name}-home`, `${name}-hostkeys`).catch(() => undefined);
      await podman(engineEnv, 'rmi', '-f', image).catch(() => undefined);
      if (base) await podman(engineEnv, 'rmi', '-f', base).catch(() => undefined);
    }
  });

  // A snapshot once finite animations (a dialog's fade-in; not spinners) are over and the frame is painted.
  const shot = async (file) => {
    await page(d, `const finite = document.getAnimations().filter((a) => a.effect && a.effect.getComputedTiming().iterations !== Infinity);
      await Promise.all(finite.map((a) => a.finished.catch(() => undefined)));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`);
    await saveScreenshot(d, file);
  };
  const step = (title, fn) => test(title, () => withScreenshotOnFailure(d, title, fn));
  const row = `.sandbox-row[data-sandbox="${name}"]`;
  const rowState = () => page(d, `const r = document.querySelector(args[0]); return r ? r.querySelector('.sandbox-state').textContent : null;`, row);
  // Home refreshes the card when shown again: each click waits for a settled
  // card and happens in the same turn as the look-up.
  const menu = async (item) => {
    await eventually(() => page(d, `
      const card = document.querySelector('.sandbox-card');
      const r = document.querySelector(args[0]);
      if (!r || card.getAttribute('aria-busy') === 'true') return false;
      const open = document.querySelector('.sandbox-menu');
      if (!open) r.parentElement.querySelector('.sandbox-menu-btn').click();
      const it = document.querySelector('.sandbox-menu ' + args[1]);
      if (!it) return false;
      it.click();
      return true;`, row, item), 60000, `the row menu's ${item}`);
  };

  step('the card creates a sandbox with a valid name only, making the base image first', async () => {
    if (base) assert.equal((await podman(engineEnv, 'images', '-q', base)).trim(), '', 'no base before the first create');
    await signIn(d);
    await eventually(() => visible(d, '.sandbox-card .sandbox-create'), 60000, 'the create button');
    await page(d, `document.querySelector('.sandbox-card .sandbox-create').click();`);
    await eventually(() => page(d, `return (document.querySelector('.sandbox-name') || {}).value || '';`).then((v) => v.startsWith('kelvra-dunvik')), 20000, 'the proposed name');
    await page(d, `const i = document.querySelector('.sandbox-name'); i.value = 'bad name'; i.dispatchEvent(new Event('input')); document.querySelector('.sandbox-create-submit').click();`);
    await eventually(() => visible(d, '.sandbox-card .sandbox-error'), 5000, 'the name error');
    assert.equal(await page(d, `return document.querySelector('.sandbox-card .sandbox-error').textContent;`), 'Dùng 1–63 ký tự: chữ, số, dấu chấm, gạch dưới hoặc gạch nối.');
    await shot('sandbox-create-invalid-vi');
    await page(d, `const i = document.querySelector('.sandbox-name'); i.value = args[0]; i.dispatchEvent(new Event('input')); document.querySelector('.sandbox-create-submit').click();`, name);
    await eventually(() => visible(d, '.sandbox-card .sandbox-progress'), 10000, 'the creating state');
    if (base) {
      // No registry is reachable here: the base is made from the Debian archive.
      await eventually(() => page(d, `return (document.querySelector('.sandbox-progress') || {}).dataset?.step === 'base-build';`), 60000, 'the base-making step');
      assert.equal(await page(d, `return document.querySelector('.sandbox-progress').textContent;`), 'Đang dựng hệ thống nền của sandbox từ kho Debian — lần đầu mất vài phút…');
      await shot('sandbox-creating-vi');
    }
    // A create that failed says so on the card: no use waiting out the time.
    await eventually(async () => {
      const failed = await page(d, `const e = document.querySelector('.sandbox-card .sandbox-error'); return e ? e.textContent : null;`);
      if (failed) throw new Error(`the create failed: ${failed}`);
      return (await rowState()) === 'Đang chạy';
    }, 600000, 'the running sandbox row');
    await page(d, `document.activeElement && document.activeElement.blur();`);
    await shot('sandbox-card-vi');
  });

  step('the row menu stops and starts it', async () => {
    await menu('.sandbox-stop');
    await eventually(() => rowState().then((s) => s === 'Đã dừng'), 120000, 'the stopped row');
    await menu('.sandbox-start');
    await eventually(() => rowState().then((s) => s === 'Đang chạy'), 120000, 'the running row');
    await setLanguage(d, 'en');
    await eventually(() => rowState().then((s) => s === 'Running'), 20000, 'the English row');
    await eventually(() => page(d, `
      const r = document.querySelector(args[0]);
      if (!r || document.querySelector('.sandbox-card').getAttribute('aria-busy') === 'true') return false;
      if (!document.querySelector('.sandbox-menu')) r.parentElement.querySelector('.sandbox-menu-btn').click();
      return !!document.querySelector('.sandbox-menu .sandbox-stop');`, row), 20000, 'the row menu');
    await shot('sandbox-card-menu-en');
    await page(d, `document.querySelector('.sandbox-menu .sandbox-stop').click();`);
    await eventually(() => rowState().then((s) => s === 'Stopped'), 120000, 'the stopped row');
    await menu('.sandbox-start');
    await eventually(() => rowState().then((s) => s === 'Running'), 120000, 'the running row again');
    await setLanguage(d, 'vi');
  });

  step('connecting shares a folder and a conversation runs inside the container', async () => {
    // The agent inside the container is the CLI its image installed: the
    // release stand-in's one-file stand-in, as this machine's node is not there.
    // Nothing outside the home is shared, the machine's own files least of all.
    const refused = await page(d, `return await kdIpc.invoke('sandbox_add_mount', { host: args[0], hostPath: args[1], vmPath: null }).then(() => 'shared', (e) => String(e.message ?? e));`, name, peersDir);
    assert.equal(refused, `Only folders inside your home folder can be shared: ${peersDir}`);
    await eventually(() => page(d, `
      const r = document.querySelector(args[0]);
      if (!r || r.disabled || document.querySelector('.sandbox-card').getAttribute('aria-busy') === 'true') return false;
      r.click();
      return true;`, row), 60000, 'the sandbox row');
    await eventually(() => visible(d, '.sandbox-picker'), 60000, 'the shared-folder picker');
    const listed = await page(d, `return [...document.querySelectorAll('.sandbox-picker .sandbox-folder')].map((b) => b.dataset.vmPath);`);
    assert.deepEqual(listed, []);
    await shot('sandbox-picker-vi');
    await page(d, `document.querySelector('.sandbox-picker .sandbox-add-folder').click();`);
    await run(x11Helper(), ['choose', project], { timeout: 30000 });
    await eventually(() => page(d, `return document.querySelectorAll('.modal-overlay').length === 2;`), 20000, 'the share confirmation');
    await shot('sandbox-share-confirm-vi');
    await page(d, `[...document.querySelectorAll('.modal-overlay')].pop().querySelector('.btn--primary').click();`);
    await eventually(() => visible(d, '.workspace-view'), 300000, 'the sandbox workspace');
    await eventually(() => visible(d, '.tree-row[data-path="/home/ubuntu/project/notes.md"]'), 60000, "the container's file in the tree");
    if (process.getuid() !== 0) {
      // Rootless, this account is the sandbox's user: a file written over the
      // workspace's own SSH road lands in the shared folder as this account's.
      const wrote = await page(d, `return await kdIpc.invoke('write_text_file', { path: '/home/ubuntu/project/from-sandbox.md', contents: args[1], target: { kind: 'ssh', host: args[0] } }).then(() => 'ok', (e) => String(e.message ?? e));`, name, 'Viết trong sandbox\n');
      assert.equal(wrote, 'ok');
      const made = statSync(join(project, 'from-sandbox.md'));
      assert.deepEqual([made.uid, made.gid], [process.getuid(), process.getgid()]);
      assert.equal(readFileSync(join(project, 'from-sandbox.md'), 'utf8'), 'Viết trong sandbox\n');
      // The folder itself is as it was: nothing chowned it to make that work.
      const folder = statSync(project);
      assert.deepEqual([folder.uid, folder.mode & 0o7777], [process.getuid(), 0o755]);
      const inside = await podman(engineEnv, 'exec', '--user', 'ubuntu', name, 'stat', '-c', '%U %a', '/home/ubuntu/project', '/home/ubuntu/project/from-sandbox.md');
      assert.equal(inside, 'ubuntu 755\nubuntu 644\n');
    }

    await eventually(() => visible(d, '.workspace-view .agent-panel .composer-input'), 120000, 'the agent panel');
    await sendPrompt(d, 'Xin chào');
    await waitIdle(d, 'the answer', 120000);
    const runs = await podman(engineEnv, 'exec', name, 'cat', '/home/ubuntu/.local/share/kiro-cli/acp-runs.jsonl');
    const starts = runs.trim().split('\n').map((l) => JSON.parse(l));
    assert.ok(starts.length > 0, runs);
    assert.ok(starts.every((r) => r.host === name), runs);
    const received = await podman(engineEnv, 'exec', name, 'cat', '/home/ubuntu/.local/share/kiro-cli/acp-received.jsonl');
    assert.match(received, /Xin chào/);
    // The image holds what it holds for users: no node came with the stand-in.
    const cli = await podman(engineEnv, 'exec', name, 'sh', '-c', 'head -n 1 "$(readlink -f /usr/local/bin/kiro-cli)"; command -v node || echo no-node');
    assert.equal(cli.trim(), '#!/usr/bin/env python3\nno-node');
    await shot('sandbox-workspace-vi');
  });

  step('deleting asks first, then removes the sandbox', async () => {
    await page(d, `document.querySelector('.tab-strip [data-tab-id=home]').click();`);
    await eventually(() => visible(d, row), 60000, 'the row on Home');
    await menu('.sandbox-delete');
    await eventually(() => visible(d, '.modal .btn--danger'), 10000, 'the delete confirmation');
    assert.match(await page(d, `return document.querySelector('.modal-message').textContent;`), new RegExp(name));
    await shot('sandbox-delete-confirm-vi');
    await page(d, `document.querySelector('.modal .btn--danger').click();`);
    await eventually(() => page(d, `return !document.querySelector(args[0]) && !!document.querySelector('.sandbox-card .sandbox-create');`, row), 120000, 'the row to go');
    const left = await podman(engineEnv, 'ps', '-a', '--filter', `name=^${name}$`, '--format', '{{.Names}}');
    assert.equal(left.trim(), '');
  });
});
