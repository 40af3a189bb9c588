// The stand-in agent's use of its session's MCP servers, as the real agent
// does: it starts or connects to the servers that session/new (or load) named,
// with the SDK's own clients, and lists or calls their tools. Scenario step:
//   {mcp: {list: "server"}}                          -> "tools: a,b,c"
//   {mcp: {call: {server, tool, arguments}}}         -> the result's text
// A failure becomes the text "mcp error: ..." so a test sees it in the turn.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const sessions = new Map(); // sessionId -> [server description]

export function rememberServers(sessionId, servers) {
  sessions.set(sessionId, Array.isArray(servers) ? servers : []);
}

function pairs(list) {
  return Object.fromEntries((list ?? []).map((p) => [p.name, p.value]));
}

async function connect(sessionId, name) {
  const s = (sessions.get(sessionId) ?? []).find((x) => x.name === name);
  if (!s) throw new Error(`no MCP server named ${name}`);
  const client = new Client({ name: 'kiro-cli-standin', version: '1.0.0' });
  const transport = s.url
    ? new StreamableHTTPClientTransport(new URL(s.url), { requestInit: { headers: pairs(s.headers) } })
    : new StdioClientTransport({
      command: s.command, args: s.args ?? [], env: { ...process.env, ...pairs(s.env) }, stderr: 'ignore',
    });
  await client.connect(transport);
  return client;
}

export async function mcpStep(sessionId, step) {
  const server = step.list ?? step.call?.server;
  let client;
  try {
    client = await connect(sessionId, server);
    if (step.list) {
      const { tools } = await client.listTools();
      return 'tools: ' + tools.map((t) => t.name).join(',');
    }
    const res = await client.callTool({ name: step.call.tool, arguments: step.call.arguments ?? {} });
    return (res.content ?? []).map((c) => c.text ?? '').join('');
  } catch (e) {
    return `mcp error: ${e?.message ?? e}`;
  } finally {
    await client?.close().catch(() => {});
  }
}
