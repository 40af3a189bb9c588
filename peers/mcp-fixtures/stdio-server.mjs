// A configured MCP server of the user's own over standard input and output:
//   node stdio-server.mjs [NAME]
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { fixtureServer } from './tools.mjs';

await fixtureServer(process.argv[2] ?? 'stdio-fixture').connect(new StdioServerTransport());
