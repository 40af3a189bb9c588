// A configured MCP server of the user's own over Streamable HTTP on
// 127.0.0.1 (stateless: one SDK server per request). Prints
// {"url": "http://127.0.0.1:PORT/mcp"} once it listens; ends when its standard
// input closes.   node http-server.mjs [NAME]
import { createServer } from 'node:http';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { fixtureServer } from './tools.mjs';

const name = process.argv[2] ?? 'http-fixture';
const http = createServer(async (req, res) => {
  let text = '';
  for await (const c of req) text += c;
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
  res.on('close', () => transport.close());
  await fixtureServer(name).connect(transport);
  await transport.handleRequest(req, res, text ? JSON.parse(text) : undefined);
});
await new Promise((r) => http.listen(0, '127.0.0.1', r));
process.stdout.write(JSON.stringify({ url: `http://127.0.0.1:${http.address().port}/mcp` }) + '\n');
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
