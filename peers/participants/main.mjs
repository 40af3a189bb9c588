#!/usr/bin/env node
// One scripted participant as a process, for the demo and for harnesses that
// are not written in JavaScript.
//   node participants/main.mjs --url wss://127.0.0.1:PORT --code CODE --ca CA_FILE
//        [--kind chat|excel|word|powerpoint] [--name NAME] [--policy allow|reject|none]
//        [--document JSON]   (the fake add-in's initial document)
// Standard output, one JSON object a line: {"joined": <welcome data>} or
// {"refused": <close code>}, then {"frame": <frame>} for every frame received,
// and {"closed": {code, reason}} at the end.
// Standard input, one JSON object a line: {"send": TYPE, "data": ...},
// {"prompt": TEXT}, {"available": BOOL}, {"silent": BOOL}, {"leave": true}.
// It ends when the relay closes it or its input ends.
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { Participant } from './participant.mjs';
import { OfficeAddin } from './office.mjs';

const argv = process.argv.slice(2);
const arg = (name, fallback = null) => {
  const i = argv.indexOf(name);
  return i >= 0 && i + 1 < argv.length ? argv[i + 1] : fallback;
};
const out = (v) => process.stdout.write(JSON.stringify(v) + '\n');

const kind = arg('--kind', 'chat');
const options = {
  url: arg('--url'),
  code: arg('--code'),
  ca: arg('--ca') ? readFileSync(arg('--ca')) : undefined,
  name: arg('--name'),
  permissionPolicy: arg('--policy', 'none'),
};
const p = kind === 'chat' ? new Participant(options) : new OfficeAddin({ ...options, surface: kind, document: JSON.parse(arg('--document', '{}')) });

try {
  out({ joined: await p.join() });
} catch (e) {
  out({ refused: e.closeCode ?? null, error: String(e.message) });
  process.exit(1);
}
p.on((frame) => out({ frame }));
p.conn.closed.then((closed) => {
  out({ closed });
  process.exit(0);
});

const input = createInterface({ input: process.stdin });
input.on('line', (line) => {
  let cmd;
  try {
    cmd = JSON.parse(line);
  } catch {
    return;
  }
  if (cmd.send) p.send(cmd.send, cmd.data);
  else if (typeof cmd.prompt === 'string') p.send('send_prompt', { text: cmd.prompt });
  else if (typeof cmd.available === 'boolean' && p.setAvailable) p.setAvailable(cmd.available);
  else if (typeof cmd.silent === 'boolean') p.silent = cmd.silent;
  else if (cmd.leave) p.leave();
});
input.on('close', () => p.leave());
