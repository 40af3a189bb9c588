// A stand-in for one of the maker's hosted MCP services: an MCP server on the
// SDK's Streamable HTTP transport, over HTTPS on 127.0.0.1, that checks the
// bearer key and the Host header (the SDK's DNS-rebinding protection) and
// keeps one SDK server per session.
//
// What it can be told (set(), or the control server of main.mjs):
//   tools        the tool names it lists (each tool echoes its call)
//   manyTools    list that many generated tools instead
//   json         answer in plain JSON (true) or as an event stream (false)
//   delayMs      wait this long before answering any request
//   failStatus   answer every request with this HTTP status
//   notifyFirst  send a log notification on the call's stream before its result
//   redirectTo   answer every request with a 307 to this URL
//   echoAuth     answer every request with this HTTP status and a body that
//                repeats the request's Authorization header (what a careless
//                service does; the client must mask the key out of it)
//   stallAfterHead  send the head of a 200 (with a session id) and then
//                nothing, ever
//   trickleMs    send the head of a 200 and then one blank every trickleMs,
//                without end
//   hugeBody     send the head of a 200 and then 11 MiB of blanks
//   deepResult   answer tools/call with a result nested this deep
// and forgetSessions() drops every session, so their ids get 404.
import { createServer } from 'node:https';
import { randomUUID } from 'node:crypto';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import {
  CallToolRequestSchema,
  ErrorCode,
  ListToolsRequestSchema,
  McpError,
  isInitializeRequest,
} from '@modelcontextprotocol/sdk/types.js';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function jsonError(res, status, code, message, headers = {}) {
  res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
  res.end(JSON.stringify({ jsonrpc: '2.0', error: { code, message }, id: null }));
}

export class HostedService {
  constructor({ name, bearer = '', tools = ['echo'], tls, json = false }) {
    this.name = name;
    this.bearer = bearer;
    this.tls = tls;
    this.settings = {
      tools, manyTools: 0, json, delayMs: 0, failStatus: 0, notifyFirst: false, redirectTo: '',
      echoAuth: 0, stallAfterHead: false, trickleMs: 0, hugeBody: false, deepResult: 0,
    };
    this.stalled = new Set();
    this.sessions = new Map();
    // Every request as it arrived: method, JSON-RPC body, headers we judge.
    this.log = [];
    this.server = null;
    this.port = 0;
  }

  get url() {
    return `https://127.0.0.1:${this.port}/mcp`;
  }

  set(changes) {
    Object.assign(this.settings, changes);
  }

  forgetSessions() {
    for (const r of this.stalled) r.destroy();
    this.stalled.clear();
    for (const t of this.sessions.values()) t.close().catch(() => {});
    this.sessions.clear();
  }

  toolList() {
    const names = this.settings.manyTools
      ? Array.from({ length: this.settings.manyTools }, (_, i) => `tool_${String(i).padStart(4, '0')}`)
      : this.settings.tools;
    return names.map((name) => ({
      name,
      description: `${name} of ${this.name}`,
      inputSchema: { type: 'object', properties: { text: { type: 'string' } } },
    }));
  }

  newMcpServer() {
    const mcp = new Server({ name: this.name, version: '1.0.0' }, { capabilities: { tools: {}, logging: {} } });
    mcp.setRequestHandler(ListToolsRequestSchema, async () => ({ tools: this.toolList() }));
    mcp.setRequestHandler(CallToolRequestSchema, async (request, extra) => {
      const { name, arguments: args } = request.params;
      if (!this.toolList().some((t) => t.name === name)) {
        throw new McpError(ErrorCode.InvalidParams, `Tool ${name} not found`);
      }
      if (this.settings.notifyFirst) {
        await extra.sendNotification({
          method: 'notifications/message',
          params: { level: 'info', data: `${name} started` },
        });
      }
      return {
        content: [{ type: 'text', text: `${this.name}/${name} ${JSON.stringify(args ?? null)}` }],
      };
    });
    return mcp;
  }

  allowedHosts() {
    return [`127.0.0.1:${this.port}`, `localhost:${this.port}`];
  }

  async handle(req, res) {
    const text = await readBody(req);
    let body;
    try {
      body = text ? JSON.parse(text) : undefined;
    } catch {
      body = undefined;
    }
    const sessionId = req.headers['mcp-session-id'];
    this.log.push({
      method: req.method,
      host: req.headers.host,
      body,
      sessionId: sessionId ?? null,
      authorization: req.headers.authorization ?? null,
      accept: req.headers.accept ?? null,
    });
    const s = this.settings;
    if (s.delayMs) await sleep(s.delayMs);
    if (new URL(req.url, 'https://x').pathname !== '/mcp') return jsonError(res, 404, -32000, 'Not found');
    if (s.redirectTo) {
      res.writeHead(307, { Location: s.redirectTo });
      return res.end();
    }
    if (s.echoAuth) {
      return jsonError(res, s.echoAuth, -32001, `refused Authorization: ${req.headers.authorization ?? '(none)'}`);
    }
    if (s.stallAfterHead || s.trickleMs || s.hugeBody) {
      res.writeHead(200, { 'Content-Type': 'application/json', 'Mcp-Session-Id': 'stalled-session' });
      res.flushHeaders();
      if (s.hugeBody) {
        const piece = ' '.repeat(1024 * 1024);
        let sent = 0;
        const more = () => {
          while (sent < 11) {
            sent++;
            if (!res.write(piece)) return res.once('drain', more);
          }
          res.end('{}');
        };
        res.on('error', () => {});
        return more();
      }
      if (s.trickleMs) {
        const timer = setInterval(() => res.write(' '), s.trickleMs);
        res.on('close', () => clearInterval(timer));
      }
      this.stalled.add(res);
      res.on('close', () => this.stalled.delete(res));
      return;
    }
    if (s.deepResult && req.method === 'POST' && body?.method === 'tools/call') {
      // Written by hand: the JSON library would not build this deep a value.
      const n = s.deepResult;
      const text = `{"jsonrpc":"2.0","id":${JSON.stringify(body.id)},"result":{"content":${'['.repeat(n)}${']'.repeat(n)}}}`;
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(text);
    }
    if (this.bearer && req.headers.authorization !== `Bearer ${this.bearer}`) {
      return jsonError(res, 401, -32001, 'Unauthorized', { 'WWW-Authenticate': 'Bearer' });
    }
    if (s.failStatus) return jsonError(res, s.failStatus, -32603, `${this.name} is failing`);

    let transport;
    if (sessionId) {
      transport = this.sessions.get(sessionId);
      if (!transport) return jsonError(res, 404, -32001, 'Session not found');
    } else if (req.method === 'POST' && isInitializeRequest(body)) {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: s.json,
        enableDnsRebindingProtection: true,
        allowedHosts: this.allowedHosts(),
        onsessioninitialized: (id) => this.sessions.set(id, transport),
      });
      transport.onclose = () => {
        if (transport.sessionId) this.sessions.delete(transport.sessionId);
      };
      await this.newMcpServer().connect(transport);
    } else {
      return jsonError(res, 400, -32000, 'Bad Request: No valid session ID provided');
    }
    await transport.handleRequest(req, res, body);
  }

  async listen(port = 0) {
    this.server = createServer({ key: this.tls.key, cert: this.tls.cert }, (req, res) => {
      this.handle(req, res).catch((e) => {
        if (!res.headersSent) jsonError(res, 500, -32603, String(e?.message ?? e));
        else res.end();
      });
    });
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, '127.0.0.1', resolve);
    });
    this.port = this.server.address().port;
    return this;
  }

  async close() {
    this.forgetSessions();
    if (!this.server) return;
    this.server.closeAllConnections?.();
    await new Promise((r) => this.server.close(() => r()));
    this.server = null;
  }
}

// A port on 127.0.0.1 that nothing listens on (taken, then let go).
export async function unreachablePort() {
  const { createServer: plain } = await import('node:net');
  const s = plain();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}
