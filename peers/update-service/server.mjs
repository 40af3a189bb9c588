#!/usr/bin/env node
// Stand-in of the program's update service, over HTTPS on 127.0.0.1 with the
// throw-away CA of kiro-release/make-ca.sh.
//   node update-service/server.mjs --cert FILE --key FILE --package FILE
//        [--version V] [--mode M] [--pubkey-out FILE] [--port-file FILE]
// It makes a throw-away minisign key pair at start and writes the public key
// (Base64 of the public-key file, the form the program's setting takes) to
// --pubkey-out. "GET .../latest.json" answers the offer of version V with the
// package's address and its minisign signature; "GET /download/kelvra-dunvik"
// serves the package. Modes (also settable by POST /__standin/mode {"mode"}):
//   ok             the offer with a good signature (default)
//   none           no update (204)
//   bad-signature  the signature is of other bytes
//   404            the download answers 404
//   truncated      the download ends half way (the length promised in full)
//   garbage        the check answers something that is not JSON
// Prints "UPDATE_URL=https://127.0.0.1:PORT"; requests at /__standin/requests.
import { createServer } from 'node:https';
import { readFileSync, writeFileSync } from 'node:fs';
import { minisignKeyPair } from './minisign.mjs';

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const version = arg('--version', '9.0.0');
let mode = arg('--mode', 'ok');
const packagePath = arg('--package');
const keys = minisignKeyPair();
const pubkeyOut = arg('--pubkey-out');
if (pubkeyOut) writeFileSync(pubkeyOut, Buffer.from(keys.publicKeyFile).toString('base64') + '\n');

let pkg = Buffer.alloc(0);
let signature = '';
function load() {
  pkg = packagePath ? readFileSync(packagePath) : Buffer.from('no package');
  const signed = mode === 'bad-signature' ? Buffer.concat([pkg, Buffer.from('tampered')]) : pkg;
  signature = Buffer.from(keys.sign(signed, 'file:kelvra-dunvik')).toString('base64');
}
load();

const requests = [];
let base = '';
const server = createServer({ cert: readFileSync(arg('--cert')), key: readFileSync(arg('--key')) }, (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const url = new URL(req.url, 'https://127.0.0.1');
    const path = url.pathname;
    if (path === '/__standin/requests') {
      res.writeHead(200, { 'content-type': 'application/json' });
      return res.end(JSON.stringify(requests));
    }
    if (req.method === 'POST' && path === '/__standin/mode') {
      mode = JSON.parse(Buffer.concat(chunks).toString('utf8')).mode;
      load();
      res.writeHead(200, { 'content-type': 'application/json' });
      return res.end('{"ok":true}');
    }
    requests.push({ method: req.method, path, accept: req.headers.accept ?? null });
    if (req.method === 'GET' && path.endsWith('/latest.json')) {
      if (mode === 'none') {
        res.writeHead(204);
        return res.end();
      }
      if (mode === 'garbage') {
        res.writeHead(200, { 'content-type': 'text/html' });
        return res.end('<html><body>Bad gateway</body></html>');
      }
      res.writeHead(200, { 'content-type': 'application/json' });
      return res.end(JSON.stringify({ version, notes: 'Bản cập nhật thử nghiệm', pub_date: new Date().toISOString(),
        url: `${base}/download/kelvra-dunvik`, signature }));
    }
    if (req.method === 'GET' && path === '/download/kelvra-dunvik') {
      if (mode === '404') {
        res.writeHead(404);
        return res.end('not found');
      }
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': pkg.length });
      if (mode === 'truncated') {
        res.write(pkg.subarray(0, Math.floor(pkg.length / 2)));
        return setTimeout(() => res.socket.destroy(), 50);
      }
      return res.end(pkg);
    }
    res.writeHead(404);
    res.end('not found');
  });
});

server.listen(0, '127.0.0.1', () => {
  base = `https://127.0.0.1:${server.address().port}`;
  const portFile = arg('--port-file');
  if (portFile) writeFileSync(portFile, base + '\n');
  process.stdout.write(`UPDATE_URL=${base}\n`);
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
