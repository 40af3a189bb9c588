// Skills in the composer of the real window: "/" lists the user's and the
// workspace's skills from their SKILL.md files, the built-in bundle appears
// once the side panel enables it, and a chosen skill's instructions reach
// the agent stand-in with the request.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { By, Key } from 'selenium-webdriver';
import { eventually, saveScreenshot, startApp, withScreenshotOnFailure } from '../lib/harness.mjs';
import { DEMO, startStandins } from '../lib/standins.mjs';
import { openWorkbench, signIn } from '../lib/workspace.mjs';
import { page, promptTexts, setLanguage, standinBin, visible, waitIdle, writeScenario } from '../lib/conversation.mjs';

function skill(dir, id, text) {
  mkdirSync(join(dir, id), { recursive: true });
  writeFileSync(join(dir, id, 'SKILL.md'), text);
}

const pickerRows = (d) => page(d, `return [...document.querySelectorAll('.agent-panel .skill-picker:not([hidden]) .picker-row .picker-label')].map((e) => e.textContent);`);

async function shot(d, name) {
  await page(d, `await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`);
  await saveScreenshot(d, name);
}

describe('skills in the composer', () => {
  let peers;
  let app;
  let d;
  let ws;

  before(async () => {
    ws = mkdtempSync(join(tmpdir(), 'kd-e2e-skills-'));
    writeFileSync(join(ws, 'ghi-chu-thu-hai.md'), '# Họp thứ hai\n');
    skill(join(ws, '.kiro', 'skills'), 'bao-cao-tuan',
      '---\nname: Báo cáo tuần\ndescription: Viết báo cáo tuần từ các ghi chú\n---\nĐọc mọi ghi chú trong tuần và viết báo cáo một trang.\n');
    peers = await startStandins();
    app = await startApp({
      env: { ...peers.env, PATH: `${standinBin}:${process.env.PATH}` },
      prepare(h) {
        writeScenario(h, { uniqueSessions: true, turns: [[{ chunk: 'Đã viết báo cáo.' }]] });
        skill(join(h, '.kiro', 'skills'), 'tom-tat', '---\nname: Tóm tắt\ndescription: Tóm tắt tài liệu dài\n---\nTóm tắt thành năm ý.\n');
        // Hidden folders are no skills, whatever they hold.
        skill(join(h, '.kiro', 'skills'), '.nhap', '---\nname: Nháp\n---\nkhông hiện\n');
      },
    });
    d = app.driver;
    await d.manage().window().setRect({ width: 1200, height: 760 });
    await signIn(d, DEMO);
    await openWorkbench(d, ws);
    await eventually(() => visible(d, '.workspace-view .agent-panel .composer-input'), 60000, 'the composer');
  });

  after(async () => {
    if (app) await app.stop();
    if (peers) await peers.stop();
  });

  const step = (name, fn) => test(name, () => withScreenshotOnFailure(d, name, fn));
  const input = () => d.findElement(By.css('.agent-panel .composer-input'));

  step('"/" lists the user and workspace skills, in name order', async () => {
    await (await input()).sendKeys('/');
    await eventually(async () => (await pickerRows(d)).includes('Tóm tắt'), 20000, 'the skills in the picker');
    const rows = await pickerRows(d);
    assert.ok(rows.indexOf('Báo cáo tuần') >= 0 && rows.indexOf('Báo cáo tuần') < rows.indexOf('Tóm tắt'), rows.join(','));
    assert.equal(rows.includes('Nháp'), false);
    assert.equal(rows.includes('dunvikai-hyperframes-start'), false);
    await shot(d, 'skills-picker-vi');
    await (await input()).sendKeys(Key.ESCAPE);
    await page(d, `const i = document.querySelector('.agent-panel .composer-input'); i.value = ''; i.dispatchEvent(new Event('input'));`);
  });

  step('the built-in skills reach the picker once the side panel enables them', async () => {
    await (await d.findElement(By.css('.shell-addons'))).click();
    await (await eventually(async () => (await d.findElements(By.css('.side-tab[data-section="skills"]')))[0], 20000, 'the skills tab')).click();
    await eventually(() => page(d, `const s = document.querySelector('.skills-panel [data-skill]'); return !!s && !s.checked && !s.disabled;`),
      20000, 'the workspace switch');
    await (await d.findElement(By.css('.skills-panel [data-skill]'))).click();
    await eventually(() => page(d, `return document.querySelector('.skills-panel [data-skill]')?.checked === true;`), 20000, 'the bundle on');
    await (await d.findElement(By.css('.shell-addons'))).click();
    await (await input()).sendKeys('/hyper');
    await eventually(async () => (await pickerRows(d)).join(',') === 'dunvikai-hyperframes-resume,dunvikai-hyperframes-start', 20000,
      'the built-in skills');
    await (await input()).sendKeys(Key.ESCAPE);
    await page(d, `const i = document.querySelector('.agent-panel .composer-input'); i.value = ''; i.dispatchEvent(new Event('input'));`);
  });

  step('a chosen skill goes to the agent with the request', async () => {
    await (await input()).sendKeys('/báo');
    await eventually(async () => (await pickerRows(d)).join(',') === 'Báo cáo tuần', 20000, 'one match');
    await (await input()).sendKeys(Key.ENTER);
    await eventually(() => page(d, `return [...document.querySelectorAll('.agent-panel .composer-chips .chip, .agent-panel .composer-chips [class*=chip]')].some((c) => c.textContent.includes('Báo cáo tuần'));`),
      10000, 'the skill chip');
    await shot(d, 'skills-chip-vi');
    await (await input()).sendKeys('Tuần này có gì mới?', Key.ENTER);
    await waitIdle(d);
    const sent = promptTexts(app.home).at(-1);
    assert.match(sent, /The "Báo cáo tuần" skill is active for this request\. Follow its instructions:/);
    assert.match(sent, /Đọc mọi ghi chú trong tuần và viết báo cáo một trang\./);
    assert.match(sent, /User request:\nTuần này có gì mới\?$/);
  });

  step('the picker in English', async () => {
    await setLanguage(d, 'en');
    await eventually(() => visible(d, '.workspace-view .agent-panel .composer-input'), 20000, 'the composer');
    await (await input()).sendKeys('/');
    await eventually(async () => (await pickerRows(d)).length >= 4, 20000, 'the picker');
    await shot(d, 'skills-picker-en');
    await (await input()).sendKeys(Key.ESCAPE);
  });
});
