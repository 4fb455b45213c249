// A scripted MCP server for the client tests: one JSON-RPC message per line over stdio, or every
// message POSTed to http://127.0.0.1:<port>/mcp. It answers "server/discover" (and "initialize",
// for SDK clients), "tools/list" and "tools/call" of the tools below, and records every message
// it gets (one JSON line each) in the file of --log.
// Usage: node mcp_peer.js [--http PORT] [option ...]
//   --log FILE            append every received message to FILE
//   --name NAME           serverInfo name ("peer"); "none" leaves serverInfo out
//   --protocol V          the protocolVersion reported ("2026-07-28"); "none" leaves it out
//   --tools a,b           the tools listed (every tool below)
//   --discover MODE       "error": answer with an error object (-32603); "never": do not answer
//   --list MODE           "error", "never", "bad" (a result without a tools array) or a count
//                         of tools to list (named t0, t1, ...)
//   --crlf                end lines with CRLF
//   --split               write each answer in 7-byte pieces 3 ms apart
//   --sse                 (http) answer as server-sent events
//   --stderr BYTES        write one line of BYTES to standard error at start
// Tools: echo {text} → text; len {text} → its length; slow {ms, text} → text after ms; never →
// no answer; exit {code} → the process exits; stderr {bytes} → that many bytes on standard error
// without a line end, then "ok"; env → the names of its environment, sorted, one per line;
// status {code} → (http) that status with an empty body; error → isError with a text; ping →
// (stdio) a ping request of the server's own under the call's id first, then "pong"; both → an
// answer with both "error" and "result"; strid → the answer's id as a string; flood {bytes} →
// (stdio) one line of that many bytes that is no JSON. Listed only when --tools names it: read
// {path} → the file's text, or the error of reading it.
'use strict';
const fs = require('fs');
const http = require('http');

const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const at = args.indexOf('--' + name);
  return at >= 0 ? args[at + 1] : fallback;
};
const flag = (name) => args.includes('--' + name);
const logFile = opt('log', '');
const allTools = ['echo', 'len', 'slow', 'never', 'exit', 'stderr', 'env', 'status', 'error', 'ping', 'both', 'strid',
  'flood'];
const tools = opt('tools', allTools.join(',')).split(',').filter((t) => t);
const lineEnd = flag('crlf') ? '\r\n' : '\n';

if (opt('stderr', '')) process.stderr.write('e'.repeat(Number(opt('stderr'))) + '\n');

const schema = {
  echo: { type: 'object', properties: { text: { type: 'string', description: 'what to say' } }, required: ['text'] },
  len: { type: 'object', properties: { text: { type: 'string' } }, required: ['text'] },
  slow: { type: 'object', properties: { text: { type: 'string' }, ms: { type: 'number' } } },
  exit: { type: 'object', properties: { code: { type: 'number' } } },
  stderr: { type: 'object', properties: { bytes: { type: 'number' } } },
  status: { type: 'object', properties: { code: { type: 'number' } } },
  read: { type: 'object', properties: { path: { type: 'string' } }, required: ['path'] },
};

const text = (t) => ({ content: [{ type: 'text', text: String(t) }] });

// Answers one message: calls reply(answer object) once, or never; null answers nothing.
function handle(msg, reply, httpReply) {
  if (logFile) fs.appendFileSync(logFile, JSON.stringify(msg) + '\n');
  if (msg.id === undefined) return reply(null);
  const ok = (result) => reply({ jsonrpc: '2.0', id: msg.id, result });
  const fail = (message, code = -32601) => reply({ jsonrpc: '2.0', id: msg.id, error: { code, message } });
  if (msg.method === 'server/discover') {
    const mode = opt('discover', '');
    if (mode === 'never') return;
    if (mode === 'error') return fail('discovery broken', -32603);
    const result = { capabilities: { tools: {} } };
    if (opt('protocol', '2026-07-28') !== 'none') result.protocolVersion = opt('protocol', '2026-07-28');
    if (opt('name', 'peer') !== 'none') result.serverInfo = { name: opt('name', 'peer'), version: '0.3' };
    return ok(result);
  }
  // The handshake of earlier protocol versions, so that SDK clients can talk to the peer too.
  if (msg.method === 'initialize') {
    return ok({ protocolVersion: (msg.params && msg.params.protocolVersion) || '2025-06-18', capabilities: { tools: {} },
      serverInfo: { name: opt('name', 'peer'), version: '0.3' } });
  }
  if (msg.method === 'tools/list') {
    const mode = opt('list', '');
    if (mode === 'never') return;
    if (mode === 'error') return fail('no tools here');
    if (mode === 'bad') return ok({ tools: 'none' });
    if (/^[0-9]+$/.test(mode)) {
      return ok({ tools: Array.from({ length: Number(mode) }, (_, i) => ({ name: 't' + i, inputSchema: { type: 'object' } })) });
    }
    return ok({
      tools: tools.map((name) => ({ name, description: 'the ' + name + ' tool', inputSchema: schema[name] || { type: 'object' } })),
    });
  }
  if (msg.method !== 'tools/call') return fail('Method not found');
  const a = (msg.params && msg.params.arguments) || {};
  switch (msg.params && msg.params.name) {
    case 'echo': return ok(text(a.text));
    case 'len': return ok(text(String(a.text || '').length));
    case 'slow': return setTimeout(() => ok(text(a.text)), Number(a.ms || 0));
    case 'never': return;
    case 'exit': return process.exit(Number(a.code || 0));
    case 'stderr':
      process.stderr.write('x'.repeat(Number(a.bytes || 0)));
      return ok(text('ok'));
    case 'env': return ok(text(Object.keys(process.env).sort().join('\n')));
    case 'status': return httpReply ? httpReply(Number(a.code)) : fail('status is for http');
    case 'error': return ok({ isError: true, content: [{ type: 'text', text: 'it failed' }] });
    case 'ping':
      process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id: msg.id, method: 'ping' }) + lineEnd);
      return setTimeout(() => ok(text('pong')), 20);
    case 'both': return reply({ jsonrpc: '2.0', id: msg.id, error: { code: -32603, message: 'both sent' }, result: text('r') });
    case 'strid': return reply({ jsonrpc: '2.0', id: String(msg.id), result: text('string id') });
    case 'read':
      try {
        return ok(text(fs.readFileSync(String(a.path), 'utf8')));
      } catch (e) {
        return ok(text('read failed: ' + e.code));
      }
    case 'flood':
      process.stdout.write('x'.repeat(Number(a.bytes || 0)) + lineEnd);
      return;
    default: return fail('unknown tool ' + (msg.params && msg.params.name));
  }
}

// Writes bytes whole, or in small pieces apart with --split.
function writeOut(stream, bytes, done) {
  if (!flag('split')) {
    stream.write(bytes);
    return done && done();
  }
  let at = 0;
  const next = () => {
    if (at >= bytes.length) return done && done();
    stream.write(bytes.subarray(at, at + 7));
    at += 7;
    setTimeout(next, 3);
  };
  next();
}

if (opt('http', '')) {
  const server = http.createServer((req, res) => {
    if (req.method !== 'POST' && req.url === '/mcp') {
      res.writeHead(405);
      return res.end();
    }
    if (req.url !== '/mcp') {
      res.writeHead(404);
      return res.end();
    }
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => {
      let msg;
      try {
        msg = JSON.parse(Buffer.concat(parts).toString('utf8'));
      } catch (e) {
        res.writeHead(400, { 'Content-Type': 'text/plain' });
        return res.end('not json');
      }
      let answered = false;
      const httpReply = (code) => {
        answered = true;
        res.writeHead(code);
        res.end();
      };
      handle(msg, (answer) => {
        if (answered) return;
        answered = true;
        if (!answer) {
          res.writeHead(202);
          return res.end();
        }
        const json = JSON.stringify(answer);
        const sse = flag('sse');
        res.writeHead(200, { 'Content-Type': sse ? 'text/event-stream' : 'application/json' });
        writeOut(res, Buffer.from(sse ? 'event: message\ndata: ' + json + '\n\n' : json), () => res.end());
      }, httpReply);
    });
  });
  server.listen(Number(opt('http')), '127.0.0.1');
} else {
  let buffer = '';
  process.stdin.setEncoding('utf8');
  process.stdin.on('data', (d) => {
    buffer += d;
    let at;
    while ((at = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, at).replace(/\r$/, '');
      buffer = buffer.slice(at + 1);
      if (!line) continue;
      let msg;
      try {
        msg = JSON.parse(line);
      } catch (e) {
        continue;
      }
      handle(msg, (answer) => {
        if (answer) writeOut(process.stdout, Buffer.from(JSON.stringify(answer) + lineEnd));
      });
    }
  });
  process.stdin.on('end', () => process.exit(0));
}
process.on('SIGTERM', () => process.exit(0));
