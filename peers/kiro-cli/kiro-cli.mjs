#!/usr/bin/env node
// Stand-in of the Kiro CLI. Its state lives in $HOME/.local/share/kiro-cli
// (state.json: its own sign-in, version, chat sessions and models; runs.jsonl:
// one line per run with the arguments, the folder and whether KIRO_API_KEY was
// set, with the key's SHA-256 rather than the key).
//   kiro-cli --version | whoami | logout | update | chat ... | acp
// The one-shot chat answers live in ./chat.mjs.
import { appendFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { join } from 'node:path';
import { chat, updateCli, versionLine } from './chat.mjs';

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
      console.log(versionLine(state));
      return 0;
    case 'update':
      return updateCli(state, saveState);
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
      return chat(state, rest, key, saveState);
    case undefined:
      console.error('error: interactive mode needs a terminal');
      return 1;
    default:
      console.error(`error: unrecognized subcommand '${cmd}'`);
      return 2;
  }
}
