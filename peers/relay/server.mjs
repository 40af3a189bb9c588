#!/usr/bin/env node
// The relay stand-in as a process, on 127.0.0.1 (see relay.mjs).
//   node relay/server.mjs CERT_DIR [--token KEY] [--require-token] [--port N] [--port-file FILE]
// CERT_DIR holds server.pem and server.key (hosted-mcp/certs.mjs) or
// server-key.pem (kiro-release/make-ca.sh), signed by the throw-away CA.
// Prints "RELAY_URL=wss://127.0.0.1:PORT" and "RELAY_CONTROL=http://127.0.0.1:PORT"
// once listening (both lines also go to --port-file). Ends on SIGTERM.
// The control port (plain HTTP) takes:
//   GET  /rooms                         [{code, host, clients: [{clientId, joinedAt}]}]
//   GET  /log[?code=CODE]               [{at, code, dir, clientId, frame}]
//   POST /drop {code, who, closeCode?, reason?}   who: "host" or a client id;
//                                       without closeCode the connection is cut
//   POST /silent {code?, on}            no code: every room
//   POST /set {token?, requireToken?}
//   POST /reset-log
import { createServer } from 'node:http';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { RelayServer } from './relay.mjs';

const argv = process.argv.slice(2);
function arg(name, fallback = null) {
  const i = argv.indexOf(name);
  return i >= 0 && i + 1 < argv.length ? argv[i + 1] : fallback;
}
const certDir = argv[0];
if (!certDir || certDir.startsWith('--')) {
  process.stderr.write('usage: server.mjs CERT_DIR [--token KEY] [--require-token] [--port N] [--port-file FILE]\n');
  process.exit(2);
}
const keyFile = existsSync(join(certDir, 'server.key')) ? join(certDir, 'server.key') : join(certDir, 'server-key.pem');
const relay = new RelayServer({
  tls: { key: readFileSync(keyFile), cert: readFileSync(join(certDir, 'server.pem')) },
  token: arg('--token'),
  requireToken: argv.includes('--require-token'),
});
await relay.listen(Number(arg('--port', '0')));

function readJson(req) {
  return new Promise((resolve) => {
    let t = '';
    req.on('data', (c) => (t += c));
    req.on('end', () => {
      try {
        resolve(JSON.parse(t || '{}'));
      } catch {
        resolve({});
      }
    });
  });
}

const control = createServer(async (req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const body = req.method === 'POST' ? await readJson(req) : {};
  const json = (v, status = 200) => res.writeHead(status, { 'content-type': 'application/json' }).end(JSON.stringify(v));
  switch (`${req.method} ${url.pathname}`) {
    case 'GET /rooms':
      return json(relay.rooms());
    case 'GET /log':
      return json(relay.frames(url.searchParams.get('code')));
    case 'POST /drop':
      return json({ dropped: relay.drop(body.code, body.who, body.closeCode ?? null, body.reason ?? '') });
    case 'POST /silent':
      relay.setSilent(body.code ?? null, !!body.on);
      return json({ ok: true });
    case 'POST /set':
      relay.configure(body);
      return json({ ok: true });
    case 'POST /reset-log':
      relay.log.length = 0;
      return json({ ok: true });
    default:
      return json({ error: 'unknown control' }, 404);
  }
});
await new Promise((r) => control.listen(0, '127.0.0.1', r));

const lines = `RELAY_URL=${relay.url}\nRELAY_CONTROL=http://127.0.0.1:${control.address().port}\n`;
const portFile = arg('--port-file');
if (portFile) writeFileSync(portFile, lines);
process.stdout.write(lines);
process.on('SIGTERM', async () => {
  control.close();
  await relay.close();
  process.exit(0);
});
