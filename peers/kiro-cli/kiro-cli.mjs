#!/usr/bin/env node
// Stand-in of the Kiro CLI. Its state lives in $HOME/.local/share/kiro-cli
// (state.json: its own sign-in, version, chat sessions and models; runs.jsonl:
// one line per run with the arguments, the folder and whether KIRO_API_KEY was
// set, with the key's SHA-256 rather than the key).
//   kiro-cli --version | whoami | logout | chat ... | acp
import { appendFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { join } from 'node:path';

const args = process.argv.slice(2);

if (args[0] === 'acp') {
  await import('./acp.mjs');
} else {
  const code = await main(args);
  process.exitCode = code;
}

function stateDir() {
  return join(process.env.HOME ?? '.', '.local', 'share', 'kiro-cli');
}

function loadState() {
  try {
    return JSON.parse(readFileSync(join(stateDir(), 'state.json'), 'utf8'));
  } catch {
    return {};
  }
}

function saveState(s) {
  mkdirSync(stateDir(), { recursive: true });
  writeFileSync(join(stateDir(), 'state.json'), JSON.stringify(s, null, 2));
}

function record(extra = {}) {
  const key = process.env.KIRO_API_KEY;
  mkdirSync(stateDir(), { recursive: true });
  appendFileSync(join(stateDir(), 'runs.jsonl'), JSON.stringify({
    argv: args, cwd: process.cwd(), key_seen: key !== undefined && key !== '',
    key_sha256: key ? createHash('sha256').update(key).digest('hex') : null, ...extra,
  }) + '\n');
}

async function main(argv) {
  const state = loadState();
  record();
  const key = process.env.KIRO_API_KEY;
  const [cmd, ...rest] = argv;
  switch (cmd) {
    case '--version':
    case '-V':
      console.log(`kiro-cli ${state.version ?? '1.20.1'}`);
      return 0;
    case 'whoami':
      // The CLI's own sign-in wins over a key in the environment.
      if (state.login) {
        console.log(`Logged in with ${state.login}`);
        if (state.login_email) console.log(`Email: ${state.login_email}`);
        return 0;
      }
      if (key) {
        console.log('Logged in with API key');
        return 0;
      }
      console.error('error: Not logged in');
      return 1;
    case 'logout':
      delete state.login;
      delete state.login_email;
      saveState(state);
      console.log('You are now logged out');
      return 0;
    case 'chat':
      return chat(state, rest, key);
    case undefined:
      console.error('error: interactive mode needs a terminal');
      return 1;
    default:
      console.error(`error: unrecognized subcommand '${cmd}'`);
      return 2;
  }
}

function chat(state, rest, key) {
  if (!key && !state.login) {
    console.error('error: You are not logged in, please log in with kiro-cli login');
    return 1;
  }
  const sessions = state.sessions ?? [];
  if (rest.includes('--list-sessions')) {
    if (sessions.length === 0) console.log('No saved chat sessions for this directory.');
    for (const s of sessions) console.log(`Chat SessionId: ${s.id}\n  ${s.updated ?? ''} | ${s.title ?? ''} | ${s.messages ?? 0} msgs`);
    return 0;
  }
  const del = rest.indexOf('--delete-session');
  if (del >= 0) {
    const id = rest[del + 1];
    const before = sessions.length;
    state.sessions = sessions.filter((s) => s.id !== id);
    saveState(state);
    if (state.sessions.length === before) {
      console.error(`error: session ${id} not found`);
      return 1;
    }
    console.log(`Deleted chat session ${id}`);
    return 0;
  }
  if (rest.includes('--list-models')) {
    const models = state.models ?? [
      { model_id: 'claude-sonnet-4.5', model_name: 'Claude Sonnet 4.5', description: 'default' },
      { model_id: 'claude-haiku-4.5', model_name: 'Claude Haiku 4.5', description: 'fast' },
    ];
    const def = state.default_model ?? models[0]?.model_id ?? null;
    if (rest.includes('json')) console.log(JSON.stringify({ models, default_model: def }));
    else for (const m of models) console.log(`${m.model_id === def ? '* ' : '  '}${m.model_id}`);
    return 0;
  }
  if (rest.includes('--no-interactive')) {
    const prompt = rest.filter((a) => !a.startsWith('--')).pop() ?? '';
    if (prompt === '/usage') {
      console.log(`Credits used: ${state.credits_used ?? 0}`);
      return 0;
    }
    const id = `s-${Date.now().toString(36)}`;
    state.sessions = [...sessions, { id, title: prompt.slice(0, 40), messages: 2 }];
    saveState(state);
    console.log(state.answer ?? `> ${prompt}\n\nĐã nhận.`);
    return 0;
  }
  console.error('error: interactive chat needs a terminal');
  return 1;
}
