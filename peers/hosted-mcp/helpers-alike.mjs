// The bridge helper built for each machine word answers alike: the same
// lines, byte for byte, for initialize, tools/list and a tools/call against a
// hosted-service stand-in. KD_HELPER_CMDS is a JSON object of named command
// lines, e.g. {"x86_64": ["/b/dunvikai-mcp-x86_64-…"], "aarch64":
// ["qemu-aarch64-static", "/b/dunvikai-mcp-aarch64-…"]}. Run: node --test helpers-alike.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { makeCertificates } from './certs.mjs';
import { HostedService } from './hosted.mjs';

const commands = JSON.parse(process.env.KD_HELPER_CMDS ?? 'null');
const BEARER = 'sk-test-0123456789abcdef';
let dir;
let tls;
let caFile;
let service;

before(async () => {
  assert.ok(commands && Object.keys(commands).length >= 2, 'KD_HELPER_CMDS must name two builds or more');
  dir = mkdtempSync(join(tmpdir(), 'kd-helpers-alike-'));
  ({ caFile, ...tls } = makeCertificates(join(dir, 'tls')));
  service = new HostedService({ name: 'dunvikai-ocr', bearer: BEARER, tls, tools: ['extract_text', 'get_upload_url'] });
  await service.listen();
});

after(async () => {
  await service?.close();
  rmSync(dir, { recursive: true, force: true });
});

const requests = [
  { jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'kd-test', version: '1.0.0' } } },
  { jsonrpc: '2.0', method: 'notifications/initialized' },
  { jsonrpc: '2.0', id: 2, method: 'tools/list' },
  { jsonrpc: '2.0', id: 3, method: 'tools/call', params: { name: 'dunvikai-ocr__extract_text', arguments: { text: 'Đơn hàng 42' } } },
];

// One run: every request written, standard output read until the last answer.
function run(name, argv) {
  return new Promise((resolve, reject) => {
    const child = spawn(argv[0], argv.slice(1), {
      env: {
        PATH: process.env.PATH,
        HOME: dir,
        KELVRA_DUNVIK_CA_FILE: caFile,
        DUNVIKAI_MCP_SERVICES: JSON.stringify([{ name: service.name, url: service.url }]),
        DUNVIKAI_MCP_BEARER: BEARER,
        DUNVIKAI_MCP_CACHE: join(dir, name, 'dunvikai-tools.json'),
      },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    let out = Buffer.alloc(0);
    let err = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${name}: no answer to every request in time; stderr: ${err}`));
    }, 120000);
    child.stderr.on('data', (c) => (err += c));
    child.stdout.on('data', (c) => {
      out = Buffer.concat([out, c]);
      if (out.toString('utf8').split('\n').filter(Boolean).length >= 3) {
        clearTimeout(timer);
        child.stdin.end();
        resolve({ out, err });
      }
    });
    child.on('error', reject);
    for (const r of requests) child.stdin.write(`${JSON.stringify(r)}\n`);
  });
}

test('every build answers initialize, tools/list and tools/call with the same bytes', async () => {
  const answers = {};
  for (const [name, argv] of Object.entries(commands)) answers[name] = await run(name, argv);
  const [first, ...rest] = Object.keys(answers);
  const lines = answers[first].out.toString('utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  assert.deepEqual(lines.map((l) => l.id), [1, 2, 3]);
  assert.ok(lines[0].result.serverInfo, 'initialize answered');
  assert.deepEqual(lines[1].result.tools.map((t) => t.name).sort(), ['dunvikai-ocr__extract_text', 'dunvikai-ocr__get_upload_url']);
  assert.equal(lines[2].result.content[0].text, 'dunvikai-ocr/extract_text {"text":"Đơn hàng 42"}');
  for (const name of rest) {
    assert.equal(answers[name].out.toString('utf8'), answers[first].out.toString('utf8'), `${name} answers as ${first}`);
    assert.equal(answers[name].err, '', `${name} wrote nothing on standard error`);
  }
});
