// Helpers for driving the agent panel of a workspace tab: the ACP stand-in's
// scenario and what it received, sign-in, and the panel's own controls.
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { By, Key } from 'selenium-webdriver';
import { eventually, inPage } from './harness.mjs';
import { DEMO } from './standins.mjs';

const run = promisify(execFile);
export const standinBin = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'peers', 'kiro-cli');

export function writeScenario(home, scenario) {
  const dir = join(home, '.local', 'share', 'kiro-cli');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'acp-scenario.json'), JSON.stringify(scenario));
}

/** What the stand-in received, as {method, params} records. */
export function received(home, method) {
  const file = join(home, '.local', 'share', 'kiro-cli', 'acp-received.jsonl');
  if (!existsSync(file)) return [];
  const all = readFileSync(file, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
  return method ? all.filter((r) => r.method === method) : all;
}

export const promptTexts = (home) =>
  received(home, 'session/prompt').map((r) => r.params.prompt.filter((b) => b.type === 'text').map((b) => b.text).join('\n'));

export async function page(d, body, ...args) {
  const r = await inPage(d, body, ...args);
  if (!r.ok) throw new Error(r.v);
  return r.v;
}

export const count = (d, css) => page(d, `return document.querySelectorAll(args[0]).length;`, css);
export const text = (d, css) => page(d, `const el = document.querySelector(args[0]); return el ? el.textContent.trim() : null;`, css);
export const texts = (d, css) => page(d, `return [...document.querySelectorAll(args[0])].map((e) => e.textContent.trim());`, css);
export const visible = (d, css) =>
  page(d, `const el = document.querySelector(args[0]); return !!el && !el.closest('[hidden]') && el.getClientRects().length > 0;`, css);

/**
 * Reloads the page and waits until the new one shows `readyCss`: the old page
 * answers until the new one has replaced it, so its marker tells them apart.
 */
export async function reloadPage(d, readyCss, timeoutMs = 60000) {
  await page(d, `window.__kdBeforeReload = true; location.reload();`);
  await eventually(
    async () => (await page(d, `return !window.__kdBeforeReload;`).catch(() => false)) && visible(d, readyCss),
    timeoutMs,
    `the page again (${readyCss})`,
  );
}

export function x11Helper() {
  const helper = process.env.KD_E2E_X11;
  if (!helper) throw new Error('KD_E2E_X11 must name the kd-e2e-x11 helper');
  return helper;
}

export async function signIn(d) {
  await eventually(() => visible(d, '.login-card'), 60000, 'the sign-in card');
  const email = await d.findElement(By.css('#login-email'));
  await email.clear();
  await email.sendKeys(DEMO.email);
  const password = await d.findElement(By.css('#login-password'));
  await password.clear();
  await password.sendKeys(DEMO.password);
  await (await d.findElement(By.css('.login-submit'))).click();
  await eventually(() => visible(d, '.app-shell'), 120000, 'the shell');
}

/**
 * Clicks `buttonCss` once and picks `path` in the folder dialog it opens. Only
 * a lookup that lost its node is tried again: a click that was made is never
 * repeated (a second one would open a second dialog).
 */
export async function chooseThroughDialog(d, buttonCss, path) {
  for (let attempt = 0; ; attempt++) {
    try {
      await (await d.findElement(By.css(buttonCss))).click();
      break;
    } catch (err) {
      if (err.name !== 'StaleElementReferenceError' || attempt >= 4) throw err;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  await run(x11Helper(), ['choose', path], { timeout: 40000 });
}

/** Opens a local folder through the real folder dialog; resolves when its panel shows. */
export async function openLocalWorkspace(d, path) {
  await eventually(() => visible(d, '.home-open-local'), 20000, 'Home');
  await chooseThroughDialog(d, '.home-open-local', path);
  await eventually(() => visible(d, '.workspace-view .agent-panel .composer-input'), 30000, 'the agent panel');
}

/** Types into the composer with real keys and sends with Enter. */
export async function sendPrompt(d, text) {
  const input = await d.findElement(By.css('.agent-panel .composer-input'));
  await input.sendKeys(text);
  await input.sendKeys(Key.ENTER);
}

export const activePane = '.agent-panel .agent-pane:not([hidden])';

/** Waits until the active conversation has no turn running. */
export async function waitIdle(d, what = 'the turn to end', timeoutMs = 60000) {
  await eventually(
    () => page(d, `const s = document.querySelector('.agent-panel .composer-send'); return !!s && !s.hidden;`),
    timeoutMs,
    what,
  );
}

// Through the switcher in Home's account menu; the shown tab comes back.
export async function setLanguage(d, code) {
  await page(d, `
    const pick = () => [...document.querySelectorAll('.lang-option')].find((b) => b.title === (args[0] === 'en' ? 'English' : 'Tiếng Việt'));
    if (pick()) { pick().click(); return; }
    const shown = document.querySelector('.tab-strip [aria-selected=true]');
    document.querySelector('.tab-strip [data-tab-id=home]').click();
    const until = Date.now() + 5000;
    while (!pick() && Date.now() < until) {
      const account = document.querySelector('.home-account-btn');
      if (account && account.getAttribute('aria-expanded') !== 'true') account.click();
      await new Promise((r) => setTimeout(r, 100));
    }
    pick().click();
    shown.click();
    await new Promise((r) => setTimeout(r, 300));`, code);
  await eventually(async () => (await page(d, `return document.documentElement.lang;`)) === code, 5000, `language ${code}`);
}
