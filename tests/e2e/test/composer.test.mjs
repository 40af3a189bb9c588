// The composer's pickers and the end of a crashed turn, in the real window
// with the ACP and CLI stand-ins: "/" picks a skill and an MCP server, an
// image pasted from the system clipboard becomes an attachment, the model
// pickers list the stand-in's models, switch a live session and keep the
// folder's choice over a restart, and a crashed turn shows its credits while
// the session is no longer listed as running.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { crc32, deflateSync } from 'node:zlib';
import { join } from 'node:path';
import { By, Key } from 'selenium-webdriver';
import { eventually, saveScreenshot, startApp, withScreenshotOnFailure } from '../lib/harness.mjs';
import { startStandins, DEMO } from '../lib/standins.mjs';
import { openWorkbench } from '../lib/workspace.mjs';
import {
  activePane,
  count,
  page,
  received,
  sendPrompt,
  setLanguage,
  signIn,
  standinBin,
  texts,
  visible,
  waitIdle,
  writeScenario,
  x11Helper,
} from '../lib/conversation.mjs';

// A 3 by 2 RGBA PNG.
function makePng() {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(3, 0);
  ihdr.writeUInt32BE(2, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  const rows = [];
  for (let y = 0; y < 2; y++) rows.push(Buffer.from([0, 200, 30, 30, 255, 30, 200, 30, 128, 30, 30, 200, 255]));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr), chunk('IDAT', deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]);
}
const PNG = makePng();

const SCENARIO = {
  uniqueSessions: true,
  loadAny: true,
  byPrompt: {
    'hỏng giữa chừng': [
      { markdown: 'Đang chép các tệp…', pieces: 2 },
      { toolCall: { toolCallId: 'tc-copy', title: 'Copy drafts/', kind: 'move', status: 'in_progress' } },
      { metadata: { meteringUsage: [{ unit: 'credit', value: 0.5 }], turnDurationMs: 1500 } },
      { crash: { stderr: 'panic: out of memory\n', code: 134 } },
    ],
  },
  turns: [[{ chunk: 'Đã nhận.' }]],
};

const MODELS = [
  { model_id: 'auto', model_name: 'Auto', description: 'Chọn mô hình phù hợp' },
  { model_id: 'claude-sonnet-4.6', model_name: 'Claude Sonnet 4.6', description: 'cân bằng' },
  { model_id: 'claude-opus-4.6', model_name: 'Claude Opus 4.6', description: 'mạnh nhất' },
];

const SKILL = `---
name: bao-cao-tuan
description: Viết báo cáo tuần từ các ghi chú
---
Gom các ghi chú trong tuần thành một báo cáo ngắn, chia theo dự án.
`;

/** Reads the IHDR of a PNG: width, height, bit depth and colour type. */
function pngHeader(bytes) {
  assert.equal(bytes.subarray(1, 4).toString(), 'PNG');
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20), depth: bytes[24], colour: bytes[25] };
}

describe('the composer and a crashed turn', () => {
  let peers;
  let app;
  let d;
  const ws = mkdtempSync(join(tmpdir(), 'kd-e2e-composer-'));
  // Kept over the restart of the last step.
  const home = mkdtempSync(join(tmpdir(), 'kd-e2e-composer-home-'));
  const env = () => ({ ...peers.env, PATH: `${standinBin}:${process.env.PATH}` });

  before(async () => {
    mkdirSync(join(ws, '.kiro', 'skills', 'bao-cao-tuan'), { recursive: true });
    writeFileSync(join(ws, '.kiro', 'skills', 'bao-cao-tuan', 'SKILL.md'), SKILL);
    mkdirSync(join(ws, '.kiro', 'settings'), { recursive: true });
    writeFileSync(join(ws, '.kiro', 'settings', 'mcp.json'), JSON.stringify({ mcpServers: { 'bang-tinh': { command: 'node', args: ['-e', ''] } } }));
    writeFileSync(join(ws, 'ghi-chu.md'), '# Tuần 12\n');
    writeFileSync(join(ws, 'anh.png'), PNG);
    peers = await startStandins();
    app = await startApp({
      env: env(),
      keepHome: home,
      prepare(h) {
        writeScenario(h, SCENARIO);
        // The CLI stand-in's model list (its state file), with models the picker shows.
        writeFileSync(join(h, '.local', 'share', 'kiro-cli', 'state.json'), JSON.stringify({ models: MODELS, default_model: 'auto' }));
      },
    });
    d = app.driver;
    await d.manage().window().setRect({ width: 1200, height: 800 });
    await signIn(d, DEMO);
    await openWorkbench(d, ws);
    await eventually(() => visible(d, '.agent-panel .composer-input'), 30000, 'the composer');
  });

  after(async () => {
    if (app) await app.stop();
    if (peers) await peers.stop();
    rmSync(ws, { recursive: true, force: true });
    try {
      rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
    } catch {
      // the program's last writes may still land; a leftover folder is no failure
    }
  });

  const step = (title, fn) => test(title, { timeout: 240000 }, () => withScreenshotOnFailure(d, title, fn));
  const lastPrompt = () => received(app.home, 'session/prompt').at(-1).params.prompt;
  const promptText = (blocks) => blocks.filter((b) => b.type === 'text').map((b) => b.text).join('\n');

  step('"/" lists the skills and MCP servers of the folder and puts the picked ones on the prompt', async () => {
    const input = await d.findElement(By.css('.agent-panel .composer-input'));
    await input.sendKeys('/');
    await eventually(async () => (await texts(d, '.skill-picker .picker-label')).length >= 2, 20000, 'the picker rows');
    const rows = await texts(d, '.skill-picker .picker-label');
    // The folder's skill first, then the servers (the hosted ones among them).
    assert.equal(rows[0], 'bao-cao-tuan');
    assert.ok(rows.includes('bang-tinh'), rows.join('|'));
    await saveScreenshot(d, 'composer-slash-vi');
    await input.sendKeys('bao', Key.ENTER);
    await eventually(async () => (await texts(d, '.agent-panel .composer-chips .chip-label')).includes('bao-cao-tuan'), 5000, 'the skill chip');
    assert.equal(await page(d, `return document.querySelector('.agent-panel .composer-input').value;`), '');
    await input.sendKeys('/bang');
    await eventually(async () => (await texts(d, '.skill-picker .picker-label')).join() === 'bang-tinh', 5000, 'the filtered row');
    await input.sendKeys(Key.ENTER);
    await eventually(async () => (await texts(d, '.agent-panel .composer-chips .chip-label')).includes('bang-tinh'), 5000, 'the server chip');
    // No match: the picker says so instead of closing silently.
    await input.sendKeys('/khongco');
    await eventually(() => visible(d, '.skill-picker .picker-empty'), 5000, 'the empty picker');
    await input.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
    await sendPrompt(d, 'Viết báo cáo tuần này');
    await waitIdle(d);
    const text = promptText(lastPrompt());
    assert.ok(text.includes('The "bao-cao-tuan" skill is active for this request.'), text);
    assert.ok(text.includes('Gom các ghi chú trong tuần thành một báo cáo ngắn'), text);
    assert.ok(text.includes('bang-tinh'), text);
    assert.ok(text.includes('Viết báo cáo tuần này'), text);
  });

  step('an image copied to the system clipboard is pasted into the composer as an attachment', async () => {
    const owner = spawn(x11Helper(), ['clipboard-image', join(ws, 'anh.png'), '60'], { stdio: ['ignore', 'pipe', 'inherit'] });
    try {
      await new Promise((resolve, reject) => {
        owner.stdout.on('data', (b) => String(b).includes('clipboard owned') && resolve());
        owner.once('exit', (code) => reject(new Error(`the clipboard helper ended with ${code}`)));
      });
      const input = await d.findElement(By.css('.agent-panel .composer-input'));
      await input.click();
      await d.actions().keyDown(Key.CONTROL).sendKeys('v').keyUp(Key.CONTROL).perform();
      await eventually(() => count(d, '.agent-panel .composer .chip-thumb').then((n) => n === 1), 20000, 'the pasted image chip');
    } finally {
      owner.kill();
    }
    await saveScreenshot(d, 'composer-pasted-image-vi');
    await sendPrompt(d, 'Xem ảnh này');
    await waitIdle(d);
    const image = lastPrompt().find((b) => b.type === 'image');
    assert.ok(image, JSON.stringify(lastPrompt()).slice(0, 300));
    assert.equal(image.mimeType, 'image/png');
    // Whatever target the clipboard offered, the agent gets an 8-bit RGBA PNG of the same size.
    assert.deepEqual(pngHeader(Buffer.from(image.data, 'base64')), { width: 3, height: 2, depth: 8, colour: 6 });
    assert.equal(await count(d, `${activePane} .bubble.user .bubble-image`), 1);
  });

  step('the model pickers list the stand-in models, and a pick switches the live session', async () => {
    const bar = `${activePane} .pane-bar .model-picker`;
    await eventually(() => visible(d, bar), 20000, 'the conversation model picker');
    await (await d.findElement(By.css(`${bar} .model-trigger`))).click();
    await eventually(() => visible(d, `${bar} .model-menu`), 5000, 'the model menu');
    assert.deepEqual(
      await page(d, `return [...document.querySelectorAll(args[0] + ' .model-option')].map((o) => o.dataset.modelId);`, bar),
      MODELS.map((m) => m.model_id),
    );
    await saveScreenshot(d, 'composer-models-vi');
    const sessionId = await page(d, `return document.querySelector(args[0]).dataset.sessionId;`, activePane);
    await (await d.findElement(By.css(`${bar} .model-option[data-model-id="claude-opus-4.6"]`))).click();
    await eventually(() => received(app.home, 'session/set_model').some((r) => r.params.modelId === 'claude-opus-4.6' && r.params.sessionId === sessionId), 20000, 'session/set_model at the agent');
    await eventually(async () => (await texts(d, `${bar} .model-trigger .model-name`)).join() === 'Claude Opus 4.6', 10000, 'the new model shown');
    await setLanguage(d, 'en');
    await saveScreenshot(d, 'composer-models-en');
    await setLanguage(d, 'vi');
  });

  step('a crashed turn shows its credits, and the session is no longer running when the panel hears of it', async () => {
    // What the panel would ask on the news of the crash, asked at the same moment.
    await page(d, `
      window.__kdCrashStatus = null;
      kdIpc.listen('agent://turn_done', (p) => {
        if (p.stopReason !== 'crashed') return;
        kdIpc.invoke('agent_status', { cwd: p.cwd, sessionId: p.sessionId }).then((s) => (window.__kdCrashStatus = s));
      });`);
    await sendPrompt(d, 'Chép bản nháp, hỏng giữa chừng');
    await eventually(() => page(d, `return !!document.querySelector(args[0] + ' .bubble.system button');`, activePane), 30000, 'the resend offer');
    await eventually(() => page(d, `return window.__kdCrashStatus;`), 10000, 'the status asked on the crash');
    assert.equal(await page(d, `return window.__kdCrashStatus;`), 'stopped');
    const lines = await texts(d, `${activePane} .bubble.system`);
    assert.ok(lines.some((l) => l.startsWith('Trợ lý đã dừng đột ngột') && l.includes('panic: out of memory')), lines.join('|'));
    assert.ok((await texts(d, `${activePane} .bubble.notice`)).includes('Kiro credits used: 0.50 · Thời gian: 1s'), (await texts(d, `${activePane} .bubble.notice`)).join('|'));
    // The tab's live-agent dots go with it.
    await eventually(async () => (await count(d, '.tab.is-active .tab-agent-dot')) === 0, 10000, 'the live dot to go');
    await saveScreenshot(d, 'composer-crash-credits-vi');
  });

  step("the folder's model choice survives a restart", async () => {
    await (await d.findElement(By.css('.agent-panel .agent-new'))).click();
    const picker = '.agent-panel .composer .model-picker';
    await eventually(() => visible(d, picker), 20000, 'the composer model picker');
    await (await d.findElement(By.css(`${picker} .model-trigger`))).click();
    await (await eventually(async () => (await d.findElements(By.css(`${picker} .model-option[data-model-id="claude-opus-4.6"]`)))[0], 5000, 'the option')).click();
    await eventually(async () => (await texts(d, `${picker} .model-trigger .model-name`)).join() === 'Claude Opus 4.6', 5000, 'the choice shown');
    const starts = received(home, 'initialize').length;
    // WebKit writes local storage to disk a moment later; the driver ends the program at once.
    await new Promise((r) => setTimeout(r, 2000));
    await app.stop();
    app = await startApp({ env: env(), keepHome: home });
    d = app.driver;
    await d.manage().window().setRect({ width: 1200, height: 800 });
    // The workspace tab comes back; its next conversation runs on the chosen model.
    await eventually(() => visible(d, '.app-shell .tab-strip'), 60000, 'the shell after the restart');
    await page(d, `document.querySelector('.tab-strip [data-tab-id^="ws:local::"]').click();`);
    await eventually(() => visible(d, '.agent-panel .composer-input'), 60000, 'the composer after the restart');
    await sendPrompt(d, 'Bắt đầu lại');
    await waitIdle(d);
    const bar = `${activePane} .pane-bar .model-picker`;
    await eventually(async () => (await texts(d, `${bar} .model-trigger .model-name`)).join() === 'Claude Opus 4.6', 20000, 'the chosen model on the new conversation');
    const agents = received(home, 'initialize').slice(starts).map((r) => r.params.argv);
    assert.ok(agents.length > 0 && agents.every((a) => a.includes('--model=claude-opus-4.6')), JSON.stringify(agents));
  });
});
