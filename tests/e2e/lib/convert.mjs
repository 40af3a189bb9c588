// The conversion and render stand-in (peers/convert) in front of a running
// portal stand-in, for window tests that export or preview documents. Call it
// with what startStandins() returned; merge `env` over its env. The stand-in
// reuses the release channel's throw-away CA, which the program already trusts.
import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const peers = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'peers');

export async function startConvertServices(standins) {
  const child = spawn(process.execPath, [join(peers, 'convert', 'server.mjs'), dirname(standins.env.KELVRA_DUNVIK_CA_FILE),
    '', '--fixture', join(peers, 'portal', 'fixture.json'), '--upstream', standins.portalUrl],
  { stdio: ['pipe', 'pipe', 'inherit'] });
  const ready = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`the conversion stand-in did not start: ${out}`)), 20000);
    child.stdout.on('data', (d) => {
      out += d;
      if (!out.includes('\n')) return;
      clearTimeout(timer);
      resolve(JSON.parse(out.split('\n')[0]));
    });
    child.once('exit', (code) => reject(new Error(`the conversion stand-in exited with ${code}`)));
  });
  const control = `http://127.0.0.1:${ready.control}`;
  return {
    env: { KIRO_API_BASE_URL: ready.base, KIRO_SLIDES_MCP_URL: ready.mcp, KIRO_FILECONVERSION_MCP_URL: ready.mcp },
    // Settings of peers/convert/server.mjs (reply overrides, delays, ...).
    set: (settings) => fetch(`${control}/set`, { method: 'POST', body: JSON.stringify(settings) }),
    log: async () => (await fetch(`${control}/log`)).json(),
    stop: () => new Promise((resolve) => {
      child.once('exit', resolve);
      child.stdin.end();
    }),
  };
}
