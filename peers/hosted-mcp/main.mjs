// Runs a set of hosted-service stand-ins for tests and benchmarks in other
// languages. Usage:
//   node main.mjs CERT_DIR CONFIG_JSON
// CONFIG_JSON: {"bearer": "...", "services": [{"name", "tools"?, "json"?}] or "all"}.
// "all" starts the ten hosted services with their tool lists, each reached
// by its own host under the test domain; the line then also holds "hosts",
// {id: "host:port"} (what KELVRA_DUNVIK_HOSTED_HOSTS takes).
// CERT_DIR holds server.pem and server.key (see certs.mjs). Prints one line,
// {"control": port, "services": [{"name", "url"}]}, once everything listens.
// The control server (plain HTTP on 127.0.0.1) takes POST /set {"service",
// ...settings}, POST /forget {"service"}, POST /stop {"service"} and
// GET /log?service=NAME (the requests that service received, as JSON).
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { HostedService } from './hosted.mjs';
import { HOSTED_SERVICES, hostedHost } from './services.mjs';

const [certDir, configText] = process.argv.slice(2);
const config = JSON.parse(configText);
const tls = { key: readFileSync(join(certDir, 'server.key')), cert: readFileSync(join(certDir, 'server.pem')) };

const services = new Map();
const wanted = config.services === 'all'
  ? HOSTED_SERVICES.map((s) => ({ name: s.id, tools: s.tools, host: hostedHost(s.id) }))
  : config.services;
for (const s of wanted) {
  const svc = new HostedService({
    name: s.name, bearer: config.bearer ?? '', tools: s.tools, json: !!s.json, tls, host: s.host ?? '',
  });
  if (s.manyTools) svc.set({ manyTools: s.manyTools });
  await svc.listen();
  services.set(s.name, svc);
}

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
  const svc = services.get(body.service ?? url.searchParams.get('service'));
  if (!svc) {
    res.writeHead(404).end('no such service');
    return;
  }
  const { service, ...settings } = body;
  if (url.pathname === '/set') svc.set(settings);
  else if (url.pathname === '/forget') svc.forgetSessions();
  else if (url.pathname === '/stop') await svc.close();
  else if (url.pathname === '/log') {
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(svc.log));
    return;
  } else {
    res.writeHead(404).end('unknown control');
    return;
  }
  res.writeHead(200).end('ok');
});
await new Promise((r) => control.listen(0, '127.0.0.1', r));

process.stdout.write(
  JSON.stringify({
    control: control.address().port,
    services: [...services.values()].map((s) => ({ name: s.name, url: s.url })),
    hosts: Object.fromEntries([...services.values()].filter((s) => s.host).map((s) => [s.name, `${s.host}:${s.port}`])),
  }) + '\n',
);
// Ends with its parent: when standard input closes.
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
