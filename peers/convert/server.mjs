// A stand-in for the maker's conversion and render services, over HTTPS on
// 127.0.0.1 with a throw-away CA (../hosted-mcp/certs.mjs):
//   POST /api/file-conversion/upload-url, /api/file-conversion/convert (bearer key)
//   PUT  /upload/ID (the slot), GET /files/ID and /results/ID (no key)
//   POST /mcp the render service (the MCP SDK's Streamable HTTP transport,
//        sessions, JSON or event-stream replies) with tools render_deck and
//        render_to_image
// Conversions are real: Markdown to DOCX and slides to PPTX by pandoc, PDF and
// PNG written by files.mjs.
//   node server.mjs CERT_DIR KEY [--upstream URL] [--fixture FILE] [--port-file FILE] [--detached]
// prints {"base", "mcp", "control"} once it listens (and writes base and mcp,
// one a line, to --port-file). KEY may list several keys, comma-separated;
// --fixture adds every "dunvik_api_key" of a portal fixture. With --upstream
// every other route is passed on to that origin, so the stand-in can stand in
// front of the portal stand-in, where the real conversion API lives. It ends
// when its standard input closes, unless --detached. The control port (plain
// HTTP) takes POST /set {...settings}, POST /reset and GET /log. The log holds
// each request's method, path, selected headers, JSON body (or byte count) and
// the Authorization header only as a SHA-256 hash.
// Settings:
//   json          MCP replies as plain JSON (else an event stream)
//   delayMs       wait this long before answering any request
//   reply         {route: {status, body, contentType}} answers a route as given
//                 ("{auth}" in the body stands for the Authorization header)
//                 (routes: upload-url, convert, upload, download, mcp-init, tool)
//   plainHttp     hand back http:// addresses for uploads and results
//   hugeDownload  results declare (and start to send) 200 MiB
//   trickleDownload  results arrive one byte every 200 ms, without end
//   initVersion   the initialize result announces this protocolVersion
import { createServer as createHttps } from 'node:https';
import { createServer as createHttp } from 'node:http';
import { createHash, randomUUID } from 'node:crypto';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { CallToolRequestSchema, ListToolsRequestSchema, isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';
import { makePdf, makePng, pandoc, stripTags } from './files.mjs';

const argv = process.argv.slice(2);
const option = (name) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : undefined;
};
const [certDir, keyList = ''] = argv;
const keys = new Set(keyList.split(',').filter(Boolean));
if (option('--fixture')) {
  for (const a of JSON.parse(readFileSync(option('--fixture'), 'utf8')).accounts ?? []) if (a.dunvik_api_key) keys.add(a.dunvik_api_key);
}
const upstream = option('--upstream');
// Both certificate layouts of the other stand-ins (hosted-mcp, kiro-release).
const keyFile = existsSync(join(certDir, 'server.key')) ? 'server.key' : 'server-key.pem';
const tls = { key: readFileSync(join(certDir, keyFile)), cert: readFileSync(join(certDir, 'server.pem')) };
const hash = (s) => createHash('sha256').update(s).digest('hex');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const defaults = () => ({ json: false, delayMs: 0, reply: {}, plainHttp: false, hugeDownload: false, trickleDownload: false, initVersion: '' });
let settings = defaults();
let log = [];
const uploads = new Map(); // id -> {type, name, bytes}
const results = new Map(); // id -> {type, bytes, pages}
const slots = new Map(); // id -> {type, name}
const sessions = new Map();
let port = 0;

let plainPort = 0;
const base = () => (settings.plainHttp ? `http://127.0.0.1:${plainPort}` : `https://127.0.0.1:${port}`);

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function send(res, status, body, type = 'application/json') {
  res.writeHead(status, { 'Content-Type': type });
  res.end(typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body));
}

// A route told to answer otherwise. "{auth}" in the body repeats the request's
// Authorization header, as a careless service's error might.
function overridden(route, res, req) {
  const o = settings.reply[route];
  if (!o) return false;
  const body = (typeof o.body === 'string' ? o.body : JSON.stringify(o.body ?? {}))
    .replaceAll('{auth}', req.headers.authorization ?? '');
  send(res, o.status ?? 200, body, o.contentType ?? 'application/json');
  return true;
}

function storeResult(type, bytes, pages = 1) {
  const id = randomUUID();
  results.set(id, { type, bytes, pages });
  return `${base()}/results/${id}`;
}

// The source a file URL names: an upload or an earlier result.
function sourceOf(url) {
  const m = /\/(files|results)\/([\w-]+)$/.exec(String(url ?? ''));
  if (!m) return null;
  return m[1] === 'files' ? uploads.get(m[2]) : results.get(m[2]);
}

const OFFICE = {
  'application/vnd.openxmlformats-officedocument.wordprocessingml.document': 'docx',
  'application/vnd.openxmlformats-officedocument.presentationml.presentation': 'pptx',
};

function convert(src, format) {
  if (format === 'docx') {
    if (src.type !== 'text/markdown') throw new Error('only Markdown converts to DOCX');
    return { type: format, bytes: pandoc(src.bytes, 'markdown', 'docx') };
  }
  if (format !== 'pdf') throw new Error(`unsupported target format ${format}`);
  let lines;
  if (src.type === 'text/markdown') lines = pandoc(src.bytes, 'markdown', 'plain').split('\n');
  else if (src.type === OFFICE['application/vnd.openxmlformats-officedocument.wordprocessingml.document'] || OFFICE[src.type] === 'docx')
    lines = pandoc(src.bytes, 'docx', 'plain').split('\n');
  else if (src.slides) return { type: 'pdf', bytes: makePdf(src.slides.map((s) => [s]), 960, 540), pages: src.slides.length };
  else lines = [`${src.name ?? 'document'} (${src.bytes.length} bytes)`];
  const pages = [];
  for (let i = 0; i < Math.max(lines.length, 1); i += 50) pages.push(lines.slice(i, i + 50));
  return { type: 'pdf', bytes: makePdf(pages), pages: pages.length };
}

function renderDeck(args) {
  const slides = (args?.slides ?? []).map((s) => stripTags(String(s?.html ?? '')));
  const md = slides.map((text, i) => `# ${i === 0 && args?.title ? args.title : `Slide ${i + 1}`}\n\n${text || ' '}\n`).join('\n');
  const id = randomUUID();
  results.set(id, { type: 'pptx', bytes: pandoc(md, 'markdown', 'pptx'), slides });
  return `${base()}/results/${id}`;
}

function renderImage(args) {
  const src = sourceOf(args?.file_url);
  if (!src) throw new Error('file_url names no upload');
  const w = Number(args.width ?? 1080);
  const h = Number(args.height ?? 1440);
  if (args.target_format === 'png') {
    const scale = Number(args.scale ?? 1);
    return storeResult('png', makePng(w * scale, h * scale));
  }
  return storeResult('pdf', makePdf([[stripTags(src.bytes.toString('utf8')).slice(0, 90)]], w, h));
}

function newMcpServer() {
  const mcp = new Server({ name: 'convert-standin', version: '1.0.0' }, { capabilities: { tools: {} } });
  mcp.setRequestHandler(ListToolsRequestSchema, async () => ({
    tools: ['render_deck', 'render_to_image'].map((name) => ({ name, inputSchema: { type: 'object' } })),
  }));
  mcp.setRequestHandler(CallToolRequestSchema, async (request) => callTool(request.params));
  return mcp;
}

function callTool({ name, arguments: args }) {
    try {
      if (name === 'render_deck') {
        const url = renderDeck(args);
        return { content: [{ type: 'text', text: JSON.stringify({ url }) }], structuredContent: { url } };
      }
      if (name === 'render_to_image') {
        const output_url = renderImage(args);
        return { content: [{ type: 'text', text: JSON.stringify({ output_url }) }], structuredContent: { output_url } };
      }
      return { isError: true, content: [{ type: 'text', text: `unknown tool ${name}` }] };
    } catch (e) {
      return { isError: true, content: [{ type: 'text', text: String(e.message ?? e) }] };
    }
}

async function handleMcp(req, res, body) {
  const sessionId = req.headers['mcp-session-id'];
  if (isInitializeRequest(body) && overridden('mcp-init', res, req)) return;
  if (body?.method === 'tools/call' && overridden('tool', res, req)) return;
  if (settings.initVersion && isInitializeRequest(body)) {
    // Written by hand: the SDK would not announce an arbitrary version.
    const id = randomUUID();
    sessions.set(id, 'hand-made');
    res.writeHead(200, { 'Content-Type': 'application/json', 'Mcp-Session-Id': id });
    return res.end(JSON.stringify({ jsonrpc: '2.0', id: body.id,
      result: { protocolVersion: settings.initVersion, capabilities: {}, serverInfo: { name: 'x', version: '1' } } }));
  }
  let transport = sessionId ? sessions.get(sessionId) : undefined;
  if (transport === 'hand-made') {
    // A session the SDK never saw: answer its calls directly.
    if (!body?.id) return res.writeHead(202).end();
    return send(res, 200, { jsonrpc: '2.0', id: body.id, result: callTool(body.params ?? {}) });
  }
  if (sessionId && !transport) return send(res, 404, { jsonrpc: '2.0', error: { code: -32001, message: 'Session not found' }, id: null });
  if (!transport) {
    if (!isInitializeRequest(body)) return send(res, 400, { jsonrpc: '2.0', error: { code: -32000, message: 'No session' }, id: null });
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: settings.json,
      onsessioninitialized: (id) => sessions.set(id, transport),
    });
    await newMcpServer().connect(transport);
  }
  await transport.handleRequest(req, res, body);
}

async function handle(req, res) {
  const raw = await readBody(req);
  const url = new URL(req.url, 'https://127.0.0.1');
  let body;
  try {
    body = raw.length && (req.headers['content-type'] ?? '').includes('json') ? JSON.parse(raw.toString('utf8')) : undefined;
  } catch {
    body = undefined;
  }
  log.push({
    method: req.method,
    path: url.pathname,
    contentType: req.headers['content-type'] ?? null,
    sessionId: req.headers['mcp-session-id'] ?? null,
    protocolVersion: req.headers['mcp-protocol-version'] ?? null,
    authHash: req.headers.authorization ? hash(req.headers.authorization) : null,
    body: body ?? null,
    bytes: raw.length,
  });
  if (settings.delayMs) await sleep(settings.delayMs);
  const given = /^Bearer (.+)$/.exec(req.headers.authorization ?? '')?.[1];
  const authorised = given !== undefined && keys.has(given);
  const p = url.pathname;

  if (p.startsWith('/api/file-conversion/') || p === '/mcp') {
    if (!authorised) return send(res, 401, { message: 'Khóa API không hợp lệ' });
  }
  try {
    if (req.method === 'POST' && p === '/api/file-conversion/upload-url') {
      if (overridden('upload-url', res, req)) return;
      const id = randomUUID();
      slots.set(id, { type: body?.content_type, name: body?.filename });
      return send(res, 200, { upload_url: `${base()}/upload/${id}`, public_url: `${base()}/files/${id}`, expires_in: 600 });
    }
    if (req.method === 'PUT' && p.startsWith('/upload/')) {
      if (overridden('upload', res, req)) return;
      const id = p.slice('/upload/'.length);
      const slot = slots.get(id);
      if (!slot) return send(res, 404, '<Error>NoSuchUpload</Error>', 'application/xml');
      uploads.set(id, { type: req.headers['content-type'], name: slot.name, bytes: raw });
      return send(res, 200, '');
    }
    if (req.method === 'POST' && p === '/api/file-conversion/convert') {
      if (overridden('convert', res, req)) return;
      const src = sourceOf(body?.file_url);
      if (!src) return send(res, 400, { error: 'Không tìm thấy tệp nguồn' });
      const out = convert(src, body?.target_format);
      return send(res, 200, { status: 'done', output_url: storeResult(out.type, out.bytes, out.pages) });
    }
    if (req.method === 'GET' && (p.startsWith('/files/') || p.startsWith('/results/'))) {
      if (overridden('download', res, req)) return;
      const item = p.startsWith('/files/') ? uploads.get(p.slice(7)) : results.get(p.slice(9));
      if (!item) return send(res, 404, 'not found', 'text/plain');
      if (settings.hugeDownload) {
        res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': 200 * 1048576 });
        res.on('error', () => {});
        return res.write(Buffer.alloc(65536));
      }
      if (settings.trickleDownload) {
        res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
        const timer = setInterval(() => res.write('%'), 200);
        res.on('close', () => clearInterval(timer));
        return;
      }
      return send(res, 200, item.bytes, 'application/octet-stream');
    }
    if (p === '/mcp') return await handleMcp(req, res, body);
    if (upstream) return await passOn(req, res, raw);
  } catch (e) {
    return send(res, 500, { message: String(e.message ?? e) });
  }
  return send(res, 404, 'not found', 'text/plain');
}

async function passOn(req, res, raw) {
  const headers = {};
  for (const [k, v] of Object.entries(req.headers)) if (!['host', 'connection', 'content-length'].includes(k)) headers[k] = v;
  const r = await fetch(new URL(req.url, upstream), {
    method: req.method,
    headers,
    body: ['GET', 'HEAD'].includes(req.method) ? undefined : raw,
    redirect: 'manual',
  });
  const out = {};
  r.headers.forEach((v, k) => {
    if (!['content-encoding', 'transfer-encoding', 'content-length', 'connection'].includes(k)) out[k] = v;
  });
  res.writeHead(r.status, out);
  res.end(Buffer.from(await r.arrayBuffer()));
}

const server = createHttps(tls, (req, res) => handle(req, res).catch(() => res.destroy()));
await new Promise((r) => server.listen(0, '127.0.0.1', r));
port = server.address().port;
// The same routes over plain HTTP, so a handed-back http:// address reaches
// something a careless client would use.
const plain = createHttp((req, res) => handle(req, res).catch(() => res.destroy()));
await new Promise((r) => plain.listen(0, '127.0.0.1', r));
plainPort = plain.address().port;

const control = createHttp(async (req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const raw = await readBody(req);
  if (url.pathname === '/set') settings = { ...settings, ...JSON.parse(raw.toString('utf8') || '{}') };
  else if (url.pathname === '/reset') {
    settings = defaults();
    log = [];
  } else if (url.pathname === '/log') return send(res, 200, log);
  else return send(res, 404, 'unknown control', 'text/plain');
  send(res, 200, 'ok', 'text/plain');
});
await new Promise((r) => control.listen(0, '127.0.0.1', r));

process.stdout.write(JSON.stringify({ base: base(), mcp: `${base()}/mcp`, control: control.address().port }) + '\n');
if (option('--port-file')) writeFileSync(option('--port-file'), `${base()}\n${base()}/mcp\n`);
if (!argv.includes('--detached')) {
  process.stdin.resume();
  process.stdin.on('end', () => process.exit(0));
}
