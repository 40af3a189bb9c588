#!/usr/bin/env node
// Stand-in of the Kiro CLI release channel, over HTTPS on 127.0.0.1.
//   node kiro-release/server.mjs --cert FILE --key FILE [--port-file FILE]
//        [--version V] [--no-digest] [--wrong-digest] [--script-fails]
//        [--broken-build]   (installs a CLI that cannot start on this host)
//        [--redirect-script URL]  (answers "/install" with a 302 to URL)
//        [--huge-manifest]  (a manifest of 11 MiB, sent in pieces)
// Serves "/stable/latest/manifest.json" (the release's version and, for the
// POSIX install script, its SHA-256) and "/install", a POSIX script that
// installs the kiro-cli stand-in as ~/.local/bin/kiro-cli of whoever runs it
// (a one-file Python stand-in where this machine's node is not at hand).
// Prints "RELEASE_URL=https://127.0.0.1:PORT" once listening. Received requests
// are listed at /__standin/requests.
import { createServer } from 'node:https';
import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const flag = (name) => process.argv.includes(name);

const version = arg('--version', '1.20.1');
const cliPath = fileURLToPath(new URL('../kiro-cli/kiro-cli.mjs', import.meta.url));
// Where this machine's node and stand-in are not (a sandbox's container), the
// script installs the one-file stand-in that needs only python3.
const pythonCli = readFileSync(fileURLToPath(new URL('../kiro-cli/kiro-cli-python.py', import.meta.url)), 'utf8')
  .replace('@VERSION@', version);

export function installScript() {
  const q = (s) => `'${String(s).replace(/'/g, `'\\''`)}'`;
  return `#!/bin/sh
# Kiro CLI installer
set -e
${flag('--script-fails') ? 'echo "error: this platform is not supported" >&2\nexit 1\n' : ''}bin="$HOME/.local/bin"
echo "Downloading kiro-cli ${version}..."
mkdir -p "$bin"
${flag('--broken-build') ? '' : `if [ ! -x ${q(process.execPath)} ] || [ ! -f ${q(cliPath)} ]; then
cat > "$bin/kiro-cli.tmp" <<'KIRO_EOF'
${pythonCli}KIRO_EOF
else
`}cat > "$bin/kiro-cli.tmp" <<'KIRO_EOF'
#!/bin/sh
${flag('--broken-build')
    ? 'echo "kiro-cli: error while loading shared libraries: libkiro.so.1: cannot open shared object file" >&2\nexit 127'
    : `exec ${q(process.execPath)} ${q(cliPath)} "$@"`}
KIRO_EOF
${flag('--broken-build') ? '' : 'fi\n'}chmod 755 "$bin/kiro-cli.tmp"
mv "$bin/kiro-cli.tmp" "$bin/kiro-cli"
echo "Installed kiro-cli to $bin/kiro-cli"
echo "kiro-cli ${version} installed successfully"
`;
}

const script = installScript();
const digest = createHash('sha256').update(flag('--wrong-digest') ? script + '#' : script).digest('hex');
const manifest = { version, packages: [
  { os: 'windows', architecture: 'x86_64', kind: 'msi', url: '/stable/latest/kiro-cli-x86_64-pc-windows-msvc.msi', sha256: '0'.repeat(64) },
  ...(flag('--no-digest') ? [] : [{ os: 'linux', architecture: 'x86_64', kind: 'install-script', url: '/install', sha256: digest }]),
] };

const requests = [];
const server = createServer({ cert: readFileSync(arg('--cert')), key: readFileSync(arg('--key')) }, (req, res) => {
  const path = new URL(req.url, 'https://127.0.0.1').pathname;
  if (path === '/__standin/requests') {
    res.writeHead(200, { 'content-type': 'application/json' });
    return res.end(JSON.stringify(requests));
  }
  requests.push({ method: req.method, path });
  if (req.method === 'GET' && path === '/stable/latest/manifest.json' && flag('--huge-manifest')) {
    // No length up front: only the reader's own count can stop it.
    res.writeHead(200, { 'content-type': 'application/json' });
    const piece = ' '.repeat(1024 * 1024);
    let sent = 0;
    const more = () => {
      while (sent < 11) {
        sent++;
        if (!res.write(piece)) return res.once('drain', more);
      }
      res.end(JSON.stringify(manifest));
    };
    res.on('error', () => {});
    return more();
  }
  if (req.method === 'GET' && path === '/stable/latest/manifest.json') {
    res.writeHead(200, { 'content-type': 'application/json' });
    return res.end(JSON.stringify(manifest));
  }
  if (req.method === 'GET' && path === '/install' && arg('--redirect-script')) {
    res.writeHead(302, { location: arg('--redirect-script') });
    return res.end();
  }
  if (req.method === 'GET' && path === '/install') {
    res.writeHead(200, { 'content-type': 'text/x-shellscript' });
    return res.end(script);
  }
  res.writeHead(404);
  res.end('not found');
});

server.listen(0, '127.0.0.1', () => {
  const url = `https://127.0.0.1:${server.address().port}`;
  const portFile = arg('--port-file');
  if (portFile) writeFileSync(portFile, url + '\n');
  process.stdout.write(`RELEASE_URL=${url}\n`);
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
