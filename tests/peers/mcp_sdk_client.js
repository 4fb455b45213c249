// The official TypeScript SDK's MCP client over streamable HTTP, as a peer of the server tests.
// Usage: node mcp_sdk_client.js URL [--token T] [--gather]
// Runs its steps in order and prints one JSON line per step: {"step": name, ...}; a step that
// throws prints {"step": name, "error": message, "code": code}. The server is expected to offer
// the tools "echo" {text}, "progress" {count} (progress notifications, then "done") and "wait"
// (one progress notification, then no answer until cancelled). With --gather it only connects,
// calls "gather" {count: 3} with progress, and closes.
'use strict';
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');
const { ListToolsResultSchema } = require('@modelcontextprotocol/sdk/types.js');

const url = new URL(process.argv[2]);
const tokenAt = process.argv.indexOf('--token');
const headers = tokenAt > 0 ? { Authorization: 'Bearer ' + process.argv[tokenAt + 1] } : {};

function print(step, fields) {
  process.stdout.write(JSON.stringify(Object.assign({ step }, fields)) + '\n');
}

async function step(name, fn) {
  try {
    print(name, await fn());
  } catch (e) {
    print(name, { error: String(e && e.message), code: e && e.code });
  }
}

async function main() {
  const transport = new StreamableHTTPClientTransport(url, { requestInit: { headers } });
  // Strict: the client refuses what the server's capabilities do not declare (logging among them).
  const client = new Client({ name: 'sdk-peer', version: '1.0.0' }, { enforceStrictCapabilities: true });
  await step('connect', async () => {
    await client.connect(transport);
    return { server: client.getServerVersion(), session: transport.sessionId || '' };
  });
  if (process.argv.includes('--gather')) {
    await step('gather', async () => {
      const seen = [];
      const r = await client.callTool({ name: 'gather', arguments: { count: 3 } }, undefined, {
        onprogress: (p) => seen.push(p.progress),
        timeout: 30000,
      });
      return { seen, text: r.content[0].text };
    });
    await step('close', async () => {
      await client.close();
      return {};
    });
    return;
  }
  await step('logging', async () => {
    await client.setLoggingLevel('warning');
    return { set: true };
  });
  await step('list', async () => {
    const r = await client.listTools();
    return { names: r.tools.map((t) => t.name), schema: r.tools[0] && r.tools[0].inputSchema };
  });
  await step('call', async () => {
    const r = await client.callTool({ name: 'echo', arguments: { text: 'héllo' } });
    return { text: r.content[0].text, isError: !!r.isError };
  });
  await step('progress', async () => {
    const seen = [];
    const r = await client.callTool({ name: 'progress', arguments: { count: 3 } }, undefined, {
      onprogress: (p) => seen.push(p.progress),
    });
    return { seen, text: r.content[0].text };
  });
  await step('cancel', async () => {
    const controller = new AbortController();
    try {
      await client.callTool({ name: 'wait', arguments: {} }, undefined, {
        signal: controller.signal,
        onprogress: () => controller.abort('enough'),
        timeout: 30000,
      });
      return { aborted: false };
    } catch (e) {
      return { aborted: controller.signal.aborted, message: String(e && e.message) };
    }
  });
  await step('after-cancel', async () => {
    const r = await client.callTool({ name: 'echo', arguments: { text: 'still here' } });
    return { text: r.content[0].text };
  });
  await step('wrong-version', async () => {
    await client.request(
      { method: 'tools/list', params: { _meta: { 'io.modelcontextprotocol/protocolVersion': '1999-01-01' } } },
      ListToolsResultSchema);
    return { refused: false };
  });
  await step('missing-session', async () => {
    const stale = new StreamableHTTPClientTransport(url, { sessionId: '0'.repeat(64), requestInit: { headers } });
    const other = new Client({ name: 'sdk-stale', version: '1.0.0' });
    await other.connect(stale); // a known session is resumed without a handshake
    await other.listTools();
    return { listed: true };
  });
  await step('batch', async () => {
    const response = await fetch(url, {
      method: 'POST',
      headers: Object.assign({ 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream',
        'Mcp-Session-Id': transport.sessionId }, headers),
      body: JSON.stringify([{ jsonrpc: '2.0', id: 'a', method: 'ping' },
        { jsonrpc: '2.0', id: 'b', method: 'tools/call', params: { name: 'echo', arguments: { text: 'in batch' } } },
        { jsonrpc: '2.0', method: 'notifications/initialized' }]),
    });
    return { status: response.status, body: await response.json() };
  });
  await step('close', async () => {
    await client.close();
    return {};
  });
}

main().then(() => process.exit(0), (e) => {
  print('fatal', { error: String(e && e.stack) });
  process.exit(1);
});
