// The two update notices of a signed-in session, driven from the top bar of
// the real window: the agent CLI's notice runs the CLI's own update, and the
// program's notice asks, reports a package whose signature fails, and with a
// good package replaces the program, which starts again as the new version.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { eventually, saveScreenshot, startApp, withScreenshotOnFailure } from '../lib/harness.mjs';
import { startStandins } from '../lib/standins.mjs';
import { cliRuns } from '../lib/fixtures.mjs';
import { page, setLanguage, signIn, standinBin, text, visible } from '../lib/conversation.mjs';
import { pidOf, startUpdateService } from '../lib/updates.mjs';

// The top bar's notice whose label is `label`.
const notice = (label) => `[...document.querySelectorAll('.shell-topbar .update-btn')].find((b) => !b.hidden && b.textContent.trim() === ${JSON.stringify(label)})`;
const pressNotice = (d, label) => page(d, `const b = ${notice(label)}; if (!b) throw new Error('no notice'); b.click();`);
const hasNotice = (d, label) => page(d, `return !!(${notice(label)});`);
const pressDialog = (d, label) => page(d, `
  const b = [...document.querySelectorAll('.modal-actions button')].reverse().find((x) => x.textContent === args[0]);
  if (!b) throw new Error('no button ' + args[0]);
  b.click();`, label);

describe('the update notices', () => {
  const dir = mkdtempSync(join(tmpdir(), 'kd-e2e-updates-'));
  const exe = join(dir, 'bin', 'kelvra-dunvik');
  const savedApp = process.env.KD_APP;
  let peers;
  let service;
  let app;
  let d;
  let restartedPid = null;

  before(async () => {
    mkdirSync(join(dir, 'bin'));
    mkdirSync(join(dir, 'service'));
    service = await startUpdateService(join(dir, 'service'), 'bad-signature');
    peers = await startStandins();
    // One trust file for both stand-ins' throw-away CAs.
    const bundle = join(dir, 'ca-bundle.pem');
    writeFileSync(bundle, readFileSync(peers.env.KELVRA_DUNVIK_CA_FILE, 'utf8') + readFileSync(service.caFile, 'utf8'));
    // A copy the update may replace, with its window module beside it.
    copyFileSync(savedApp, exe);
    chmodSync(exe, 0o755);
    copyFileSync(join(dirname(savedApp), 'kelvra-dunvik-window.so'), join(dirname(exe), 'kelvra-dunvik-window.so'));
    process.env.KD_APP = exe;
    app = await startApp({
      env: { ...peers.env, ...service.env, KELVRA_DUNVIK_CA_FILE: bundle, PATH: `${standinBin}:${process.env.PATH}` },
      prepare(h) {
        // The installed agent CLI is older than the release channel's.
        mkdirSync(join(h, '.local', 'share', 'kiro-cli'), { recursive: true });
        writeFileSync(join(h, '.local', 'share', 'kiro-cli', 'state.json'), JSON.stringify({ version: '1.19.0', update: { to: '1.20.1' } }));
      },
    });
    d = app.driver;
    await d.manage().window().setRect({ width: 1200, height: 760 });
    await signIn(d);
  });

  after(async () => {
    process.env.KD_APP = savedApp;
    if (restartedPid) {
      try {
        process.kill(restartedPid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    if (app) await Promise.race([app.stop(), new Promise((r) => setTimeout(r, 15000))]);
    if (peers) await peers.stop();
    if (service) service.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  const step = (title, fn) => test(title, { timeout: 180000 }, () => withScreenshotOnFailure(d, title, fn));

  step('the agent CLI notice appears, asks, and runs the CLI update', async () => {
    // The first checks run 5 s after the shell starts.
    await eventually(() => hasNotice(d, 'Cập nhật AI agent'), 30000, 'the agent CLI notice');
    await saveScreenshot(d, 'agent-update-notice-vi');
    await setLanguage(d, 'en');
    assert.equal(await hasNotice(d, 'Update AI agent'), true);
    await setLanguage(d, 'vi');
    await pressNotice(d, 'Cập nhật AI agent');
    await eventually(() => visible(d, '.modal-actions'), 5000, 'the question');
    assert.equal(await text(d, '.modal-message'), 'Đã có phiên bản AI agent mới (1.20.1). Cập nhật ngay?');
    await pressDialog(d, 'Cập nhật');
    await eventually(async () => (await text(d, '.modal-title')) === 'Đã cập nhật AI agent', 60000, 'the done notice');
    assert.ok(cliRuns(app.home).some((r) => r.argv[0] === 'update'), JSON.stringify(cliRuns(app.home).map((r) => r.argv)));
    const state = JSON.parse(readFileSync(join(app.home, '.local', 'share', 'kiro-cli', 'state.json'), 'utf8'));
    assert.equal(state.version, '1.20.1');
    await saveScreenshot(d, 'agent-update-done-vi');
    await pressDialog(d, 'Đóng');
    assert.equal(await hasNotice(d, 'Cập nhật AI agent'), false);
  });

  step("the program's notice reports a bad signature, then installs a good package and the program comes back new", async () => {
    await eventually(() => hasNotice(d, 'Cập nhật'), 30000, 'the update notice');
    const before = readFileSync(exe);
    await pressNotice(d, 'Cập nhật');
    await eventually(() => visible(d, '.modal-actions'), 5000, 'the question');
    assert.equal(await text(d, '.modal-message'), 'Đã có phiên bản mới (9.0.0). Tải về và cài đặt ngay? Ứng dụng sẽ khởi động lại sau khi cập nhật.');
    await saveScreenshot(d, 'update-confirm-vi');
    await pressDialog(d, 'Cài đặt');
    await eventually(async () => (await text(d, '.modal-title')) === 'Không thể cập nhật', 60000, 'the failure');
    assert.match(await text(d, '.modal-message'), /^Cập nhật thất bại: .*signature does not verify/);
    assert.ok(readFileSync(exe).equals(before), 'the program file is unchanged');
    await saveScreenshot(d, 'update-failed-vi');
    await pressDialog(d, 'Để sau');

    await service.setMode('ok');
    const pid = pidOf(exe);
    assert.ok(pid, 'the program runs from its copy');
    await pressNotice(d, 'Cập nhật');
    await eventually(() => visible(d, '.modal-actions'), 5000, 'the question again');
    await pressDialog(d, 'Cài đặt').catch(() => undefined);
    await eventually(() => readFileSync(exe).indexOf(Buffer.from('KD-VERSION:9.0.0')) >= 0, 60000, 'the package in place');
    // The same process runs the new file: it started again.
    await eventually(() => {
      try {
        return readlinkSync(`/proc/${pid}/exe`) === exe;
      } catch {
        return false;
      }
    }, 30000, 'the program to start again');
    restartedPid = pid;
  });
});
