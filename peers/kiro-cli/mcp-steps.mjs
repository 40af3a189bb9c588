// The stand-in agent's use of its session's MCP servers, as the real agent
// does: the servers that session/new (or load) names are started (stdio) or
// connected to (HTTP) right away, with the SDK's own clients, and kept for the
// session; scenario steps list or call their tools:
//   {mcp: {list: "server"}}                          -> "tools: a,b,c"
//   {mcp: {call: {server, tool, arguments}}}         -> the result's text
//   {mcp: {started: true}}                           -> "started: a,b" (in session/new order)
// A failure becomes the text "mcp error: ..." so a test sees it in the turn.
// A server that failed to start is tried once more when a step needs it.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const sessions = new Map(); // sessionId -> Map(name -> {desc, client: Promise<Client>})

function pairs(list) {
  return Object.fromEntries((list ?? []).map((p) => [p.name, p.value]));
}

async function connect(desc) {
  const client = new Client({ name: 'kiro-cli-standin', version: '1.0.0' });
  const transport = desc.url
    ? new StreamableHTTPClientTransport(new URL(desc.url), { requestInit: { headers: pairs(desc.headers) } })
    : new StdioClientTransport({
      command: desc.command, args: desc.args ?? [], env: { ...process.env, ...pairs(desc.env) }, stderr: 'ignore',
    });
  await client.connect(transport);
  return client;
}

function start(desc) {
  const client = connect(desc);
  client.catch(() => {}); // seen by the step that needs it
  return { desc, client };
}

/** Starts the session's servers; a session given again (load) replaces its set. */
export function rememberServers(sessionId, servers) {
  closeSession(sessionId);
  const running = new Map();
  for (const desc of Array.isArray(servers) ? servers : []) if (desc?.name) running.set(desc.name, start(desc));
  sessions.set(sessionId, running);
}

function closeSession(sessionId) {
  for (const s of sessions.get(sessionId)?.values() ?? []) s.client.then((c) => c.close()).catch(() => {});
  sessions.delete(sessionId);
}

/** The names of the servers whose start succeeded. */
async function startedServers(sessionId) {
  const out = [];
  for (const [name, s] of sessions.get(sessionId) ?? []) if (await s.client.then(() => true, () => false)) out.push(name);
  return out;
}

async function clientFor(sessionId, name) {
  const s = sessions.get(sessionId)?.get(name);
  if (!s) throw new Error(`no MCP server named ${name}`);
  try {
    return await s.client;
  } catch {
    const again = start(s.desc);
    sessions.get(sessionId).set(name, again);
    return again.client;
  }
}

export async function mcpStep(sessionId, step) {
  if (step.started) return 'started: ' + (await startedServers(sessionId)).join(',');
  const server = step.list ?? step.call?.server;
  try {
    const client = await clientFor(sessionId, server);
    if (step.list) {
      const { tools } = await client.listTools();
      return 'tools: ' + tools.map((t) => t.name).join(',');
    }
    const res = await client.callTool({ name: step.call.tool, arguments: step.call.arguments ?? {} },
      undefined, { timeout: step.call.timeoutMs ?? 120000 });
    return (res.content ?? []).map((c) => c.text ?? '').join('');
  } catch (e) {
    return `mcp error: ${e?.message ?? e}`;
  }
}
