// The official TypeScript SDK's own MCP server over streamable HTTP, with the trivial tool the
// comparison calls (echo): the peer that bench/mcp-server-compare.sh sets beside ours.
// Usage: node bench/mcp_sdk_server.js <port>
'use strict';
const http = require('http');
const { randomUUID } = require('crypto');
const modules = __dirname + '/../tests/peers/node_modules/';
const sdk = modules + '@modelcontextprotocol/sdk/dist/cjs/server/';
const { McpServer } = require(sdk + 'mcp.js');
const { StreamableHTTPServerTransport } = require(sdk + 'streamableHttp.js');
const { z } = require(modules + 'zod');

const sessions = new Map();

async function transportFor(req, body) {
  const id = req.headers['mcp-session-id'];
  if (id) return sessions.get(id);
  if (!body || body.method !== 'initialize') return undefined;
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: () => randomUUID(),
    onsessioninitialized: (sid) => sessions.set(sid, transport),
  });
  transport.onclose = () => sessions.delete(transport.sessionId);
  const server = new McpServer({ name: 'sdk-bench', version: '1.0.0' });
  server.tool('echo', { text: z.string() }, async ({ text }) => ({ content: [{ type: 'text', text }] }));
  await server.connect(transport);
  return transport;
}

http
  .createServer(async (req, res) => {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const text = Buffer.concat(chunks).toString('utf8');
    const body = text ? JSON.parse(text) : undefined;
    const transport = await transportFor(req, body);
    if (!transport) {
      res.writeHead(400, { 'Content-Type': 'application/json' }).end('{"error":"no session"}');
      return;
    }
    await transport.handleRequest(req, res, body);
  })
  .listen(Number(process.argv[2]), '127.0.0.1');
process.on('SIGTERM', () => process.exit(0));
