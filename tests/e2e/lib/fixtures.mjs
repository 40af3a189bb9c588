// Shared set-up of the workspace tests: the loopback sshd, a signed-in user's
// secrets store, the agent CLI stand-in on the user's PATH, and the terminal
// modal's screen as text.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Key, By } from 'selenium-webdriver';
import { deriveKey, saltLabel, seal, secretsJson } from '../../../peers/portal/seal.mjs';
import { eventually, inPage } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = join(here, '..', '..', '..');

/** Starts the loopback sshd; `stop()` ends it. */
export function startSshd(dir) {
  const out = execFileSync(join(repoRoot, 'peers/sshd/sshd-fixture'), ['start', dir], { encoding: 'utf8' });
  const vars = Object.fromEntries(out.trim().split('\n').map((l) => l.split('=')).map(([k, ...v]) => [k, v.join('=')]));
  return {
    alias: vars.KD_SSH_ALIAS,
    remoteHome: vars.KD_SSH_REMOTE_HOME,
    // Its ssh (reading the fixture's client configuration) goes first on PATH.
    path: `${join(dir, 'bin')}:${process.env.PATH}`,
    stop: () => execFileSync(join(repoRoot, 'peers/sshd/sshd-fixture'), ['stop', dir]),
  };
}

/** Writes the secrets store a signed-in user has, holding `key` as the agent CLI key. */
export function writeSignedInSecrets(home, key) {
  const machineId = readFileSync('/etc/machine-id', 'utf8').trim();
  const blob = seal(deriveKey(machineId, saltLabel()), secretsJson({ s1: key, s2: 'product-key', s3: null }));
  const dir = join(home, '.local/share/kelvra-dunvik');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'secrets.enc'), blob, { mode: 0o600 });
}

/** Puts the agent CLI stand-in where the installer would: ~/.local/bin/kiro-cli. */
export function installCliStandIn(home) {
  const bin = join(home, '.local/bin');
  mkdirSync(bin, { recursive: true });
  symlinkSync(join(repoRoot, 'peers/kiro-cli/kiro-cli'), join(bin, 'kiro-cli'));
}

export function cliRuns(home) {
  try {
    return readFileSync(join(home, '.local/share/kiro-cli/runs.jsonl'), 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
  } catch {
    return [];
  }
}

export async function pressTerminalShortcut(d) {
  await d.actions().keyDown(Key.CONTROL).sendKeys('`').keyUp(Key.CONTROL).perform();
}

/** The visible text of the terminal modal, one line per row. */
export async function terminalScreen(d) {
  const r = await inPage(d, `
    const rows = document.querySelector('.terminal-dialog .xterm-rows');
    return rows ? [...rows.children].map((r) => r.textContent.replace(/\\u00a0/g, ' ')).join('\\n') : null;`);
  return r.v;
}

export async function typeInTerminal(d, text) {
  const area = await d.findElement(By.css('.terminal-dialog .xterm-helper-textarea'));
  await area.sendKeys(text);
}

export async function waitForScreen(d, pattern, what, timeoutMs = 20000) {
  return eventually(async () => {
    const s = await terminalScreen(d);
    return s && (typeof pattern === 'string' ? s.includes(pattern) : pattern.test(s)) ? s : null;
  }, timeoutMs, what);
}
