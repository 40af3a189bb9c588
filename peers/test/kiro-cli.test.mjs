import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const cli = new URL('../kiro-cli/kiro-cli', import.meta.url).pathname;

function run(home, args, key) {
  const env = { ...process.env, HOME: home };
  delete env.KIRO_API_KEY;
  if (key !== undefined) env.KIRO_API_KEY = key;
  return spawnSync(cli, args, { env, encoding: 'utf8' });
}
const runs = (home) => readFileSync(join(home, '.local/share/kiro-cli/runs.jsonl'), 'utf8').trim().split('\n').map(JSON.parse);

test('answers version, whoami and logout from its state folder', () => {
  const home = mkdtempSync(join(tmpdir(), 'kiro-cli-'));
  assert.match(run(home, ['--version']).stdout, /^kiro-cli \d+\.\d+\.\d+\n$/);
  assert.equal(run(home, ['whoami']).status, 1);
  const keyed = run(home, ['whoami'], 'ksk_1');
  assert.equal(keyed.status, 0);
  assert.match(keyed.stdout, /API key/);
  mkdirSync(join(home, '.local/share/kiro-cli'), { recursive: true });
  writeFileSync(join(home, '.local/share/kiro-cli/state.json'), JSON.stringify({ login: 'Builder ID' }));
  assert.doesNotMatch(run(home, ['whoami'], 'ksk_1').stdout, /api key/i);
  assert.equal(run(home, ['logout']).status, 0);
  assert.match(run(home, ['whoami'], 'ksk_1').stdout, /API key/);
  assert.equal(run(home, ['no-such-command']).status, 2);
  const log = runs(home);
  assert.equal(log[2].key_sha256, createHash('sha256').update('ksk_1').digest('hex'));
  assert.ok(!readFileSync(join(home, '.local/share/kiro-cli/runs.jsonl'), 'utf8').includes('ksk_1'));
});

test('chat sub-commands keep sessions per state folder', () => {
  const home = mkdtempSync(join(tmpdir(), 'kiro-cli-'));
  assert.equal(run(home, ['chat', '--list-sessions']).status, 1);  // not signed in
  assert.match(run(home, ['chat', '--list-sessions'], 'k').stdout, /No saved chat sessions/);
  assert.equal(run(home, ['chat', '--no-interactive', '--trust-tools=fs_read', 'hello'], 'k').status, 0);
  const listed = run(home, ['chat', '--list-sessions'], 'k').stdout;
  const id = /Chat SessionId: (\S+)/.exec(listed)[1];
  assert.equal(run(home, ['chat', '--delete-session', id], 'k').status, 0);
  assert.equal(run(home, ['chat', '--delete-session', id], 'k').status, 1);
  const models = JSON.parse(run(home, ['chat', '--list-models', '--format', 'json'], 'k').stdout);
  assert.ok(models.models.length > 0 && models.default_model);
});
