// The conversion-and-render stand-in answers with real files over HTTPS (the
// throw-away CA only), keeps the key out of its record and, in front of another
// origin, passes every other route on.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { request } from 'node:https';
import { inflateSync } from 'node:zlib';
import { makeCertificates } from '../hosted-mcp/certs.mjs';

const KEY = 'convert-key-1';
let dir;
let ca;
let child;
let ready;
let upstream;

function https(method, url, { body, headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    const req = request({ host: '127.0.0.1', port: u.port, path: u.pathname, method, ca, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.end(body);
  });
}
const api = (path, body, key = KEY) =>
  https('POST', ready.base + path, {
    body: JSON.stringify(body),
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${key}` },
  }).then((r) => ({ status: r.status, json: JSON.parse(r.body.toString('utf8')) }));

async function convert(bytes, type, format) {
  const slot = (await api('/api/file-conversion/upload-url', { content_type: type, filename: 'x' })).json;
  assert.equal((await https('PUT', slot.upload_url, { body: bytes, headers: { 'Content-Type': type } })).status, 200);
  const out = (await api('/api/file-conversion/convert', { file_url: slot.public_url, target_format: format })).json;
  return (await https('GET', out.output_url)).body;
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'kd-convert-'));
  ca = readFileSync(makeCertificates(join(dir, 'tls')).caFile);
  upstream = createServer((req, res) => res.writeHead(200, { 'Content-Type': 'text/plain' }).end(`upstream ${req.url}`));
  await new Promise((r) => upstream.listen(0, '127.0.0.1', r));
  child = spawn(process.execPath, [new URL('../convert/server.mjs', import.meta.url).pathname, join(dir, 'tls'), KEY,
    '--upstream', `http://127.0.0.1:${upstream.address().port}`], { stdio: ['pipe', 'pipe', 'inherit'] });
  ready = await new Promise((resolve) => child.stdout.once('data', (d) => resolve(JSON.parse(d.toString()))));
});
after(() => {
  child.stdin.end();
  upstream.close();
  rmSync(dir, { recursive: true, force: true });
});

test('Markdown becomes a real DOCX package and a PDF with pages', async () => {
  const docx = await convert(Buffer.from('# Xin chào\n\nMột đoạn.\n'), 'text/markdown', 'docx');
  assert.equal(docx.subarray(0, 2).toString(), 'PK');
  assert.ok(docx.includes('word/document.xml'));
  const pdf = (await convert(Buffer.from('# A\n\nb\n'), 'text/markdown', 'pdf')).toString('latin1');
  assert.ok(pdf.startsWith('%PDF-1.4') && pdf.trimEnd().endsWith('%%EOF'));
  assert.match(pdf, /\/Count 1 /);
});

test('a PDF shows every letter of its text in the font it embeds', async () => {
  const pdf = await convert(Buffer.from('# Báo cáo quý\n\nDoanh thu tăng 12% so với quý trước.\n'), 'text/markdown', 'pdf');
  const file = join(dir, 'letters.pdf');
  writeFileSync(file, pdf);
  assert.match(execFileSync('pdftotext', [file, '-']).toString('utf8'), /Báo cáo quý\s+Doanh thu tăng 12% so với quý trước\./);
  assert.match(execFileSync('pdffonts', [file]).toString('utf8'), /DejaVuSans\s+CID TrueType\s+Identity-H\s+yes yes yes/);
});

test('a poster renders to a PNG of the asked size times the scale', async () => {
  const slot = (await api('/api/file-conversion/upload-url', { content_type: 'text/html', filename: 'p.html' })).json;
  await https('PUT', slot.upload_url, { body: '<h1>x</h1>', headers: { 'Content-Type': 'text/html' } });
  const rpc = (body, sid) =>
    https('POST', ready.mcp, {
      body: JSON.stringify(body),
      headers: {
        'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', Authorization: `Bearer ${KEY}`,
        ...(sid ? { 'Mcp-Session-Id': sid, 'MCP-Protocol-Version': '2025-06-18' } : {}),
      },
    });
  const init = await rpc({ jsonrpc: '2.0', id: 1, method: 'initialize',
    params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 't', version: '1' } } });
  const sid = init.headers['mcp-session-id'];
  assert.ok(sid);
  await rpc({ jsonrpc: '2.0', method: 'notifications/initialized' }, sid);
  const call = await rpc({ jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'render_to_image',
    arguments: { file_url: slot.public_url, target_format: 'png', width: 30, height: 40, full_page: true, scale: 2 } } }, sid);
  const line = call.body.toString().split('\n').find((l) => l.startsWith('data:'));
  const url = JSON.parse(line.slice(5)).result.structuredContent.output_url;
  const png = (await https('GET', url)).body;
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [60, 80]);
  const idat = png.subarray(41, 41 + png.readUInt32BE(33));
  assert.equal(inflateSync(idat).length, 80 * (1 + 60 * 3));
});

test('a wrong key is refused, the record holds only hashes, other routes go upstream', async () => {
  assert.equal((await api('/api/file-conversion/upload-url', {}, 'wrong')).status, 401);
  const log = await (await fetch(`http://127.0.0.1:${ready.control}/log`)).json();
  assert.ok(log.length > 0);
  assert.ok(!JSON.stringify(log).includes(KEY));
  assert.ok(log.some((e) => /^[0-9a-f]{64}$/.test(e.authHash ?? '')));
  const passed = await https('GET', `${ready.base}/api/desktop/credits`);
  assert.equal(passed.body.toString(), 'upstream /api/desktop/credits');
});
