import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const fixture = fileURLToPath(new URL('../sshd/sshd-fixture', import.meta.url));

// Files in the system's SSH settings that name this fixture's aliases (other
// processes on the machine may add files of their own meanwhile).
function systemSettingsFor(alias) {
  const dir = '/etc/ssh/ssh_config.d';
  return existsSync(dir) ? readdirSync(dir).filter((f) => f.startsWith(alias)) : [];
}

test('the sshd fixture keeps to its folder and serves its three users', () => {
  const dir = mkdtempSync(join(tmpdir(), 'kd-sshd-'));
  const out = execFileSync(fixture, ['start', dir], { encoding: 'utf8' });
  try {
    const vars = Object.fromEntries(out.trim().split('\n').map((l) => l.split(/=(.*)/s).slice(0, 2)));
    assert.deepEqual(systemSettingsFor(vars.KD_SSH_ALIAS), [], 'nothing is written to the system SSH settings');
    const ssh = join(vars.KD_SSH_BIN, 'ssh');
    const run = (alias, line) => execFileSync(ssh, ['-o', 'BatchMode=yes', alias, line], { encoding: 'utf8' });
    assert.equal(run(vars.KD_SSH_ALIAS, 'printf %s "$HOME"'), vars.KD_SSH_REMOTE_HOME);
    assert.equal(run(vars.KD_SSH_ALIAS, 'printf %s "$TMPDIR"'), vars.KD_SSH_REMOTE_TMP);
    assert.equal(run(vars.KD_SSH_ZSH_ALIAS, 'printf %s "$ZSH_NAME:$HOME"'), `zsh:${vars.KD_SSH_ZSH_HOME}`);
    assert.equal(run(vars.KD_SSH_PLAIN_ALIAS, 'id -u; printf %s "$HOME"'), `${vars.KD_SSH_PLAIN_UID}\n${vars.KD_SSH_PLAIN_HOME}`);
  } finally {
    execFileSync(fixture, ['stop', dir]);
    rmSync(dir, { recursive: true, force: true });
  }
});
