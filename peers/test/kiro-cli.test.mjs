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
  const id = /Chat SessionId: (\S+)/.exec(listed.replace(/\x1b\[[0-9;]*m/g, ''))[1];
  assert.equal(run(home, ['chat', '--delete-session', id], 'k').status, 0);
  assert.equal(run(home, ['chat', '--delete-session', id], 'k').status, 1);
  const models = JSON.parse(run(home, ['chat', '--list-models', '--format', 'json'], 'k').stdout);
  assert.ok(models.models.length > 0 && models.default_model);
});

test('update moves the version and answers the version line', () => {
  const home = mkdtempSync(join(tmpdir(), 'kiro-cli-'));
  mkdirSync(join(home, '.local/share/kiro-cli'), { recursive: true });
  const state = join(home, '.local/share/kiro-cli/state.json');
  writeFileSync(state, JSON.stringify({ version: '1.4.2', update: { to: '1.5.0' } }));
  const up = run(home, ['update']);
  assert.equal(up.status, 0);
  assert.match(up.stdout, /Updated kiro-cli to 1\.5\.0/);
  assert.equal(run(home, ['--version']).stdout, 'kiro-cli 1.5.0\n');
  writeFileSync(state, JSON.stringify({ update: { fails: 'no network' } }));
  const failed = run(home, ['update']);
  assert.equal(failed.status, 1);
  assert.match(failed.stderr, /no network/);
});

test('a one-shot chat names its session, and a prompt after -- may begin with a dash', () => {
  const home = mkdtempSync(join(tmpdir(), 'kiro-cli-'));
  const out = run(home, ['chat', '--no-interactive', '--trust-tools=fs_read', '--', '-v please'], 'k').stdout;
  const plain = out.replace(/\x1b\[[0-9;]*m/g, '');
  const id = /Chat SessionId: (\S+)/.exec(plain)[1];
  assert.ok(JSON.parse(/\[[\s\S]*\]/.exec(plain.split('\n').slice(1).join('\n'))[0]).length === 2);
  assert.equal(JSON.parse(readFileSync(join(home, '.local/share/kiro-cli/state.json'), 'utf8')).last_prompt, '-v please');
  assert.match(run(home, ['chat', '--list-sessions'], 'k').stdout, new RegExp(id));
  assert.match(run(home, ['chat', '--no-interactive', '/usage'], 'k').stdout, /Credits.*\(12\.5 of 50/);
});
