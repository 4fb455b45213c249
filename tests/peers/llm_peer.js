// A scripted chat-completions endpoint on 127.0.0.1 for the agent tests.
// Usage: node llm_peer.js <port>
//
// Every request outside /__control/ is recorded (method, path, headers in wire order, body) and
// answered with the next reply of the script; with none left it answers 500 with an error object.
//   POST /__control/script    body: [reply, ...]  appends replies to the script
//   GET  /__control/requests  the recorded requests as a JSON array
//   POST /__control/reset     forgets the script and the recorded requests
// A reply:
//   status       HTTP status (200)
//   headers      [[name, value], ...] sent as given (Content-Type text/event-stream by default)
//   pieces       [piece, ...] the body, written in order: {"b64": bytes} or a text (UTF-8), or
//                {"sleep": ms} to pause; byte-exact, so any split of an event can be scripted
//   gapMs        pause between two written pieces (10), so that pieces tend to arrive apart
//   headDelayMs  pause before the head is sent (a stall before any reply)
//   framing      "chunked" (default), "length" (Content-Length, body written whole) or "close"
//                (no length, the connection ends the body)
//   gzip         compress the body (Content-Encoding: gzip), flushed after every piece
//   end          "finish" (default), "hang" (keep the connection open after the last piece) or
//                "reset" (destroy the socket after the last piece)
'use strict';
const http = require('http');
const zlib = require('zlib');

const port = Number(process.argv[2]);
let script = [];
let requests = [];
const open = new Set();

function pieceBytes(piece) {
  if (typeof piece === 'string') return Buffer.from(piece, 'utf8');
  if (piece && typeof piece.b64 === 'string') return Buffer.from(piece.b64, 'base64');
  return null;
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function sendJson(res, status, value) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': body.length });
  res.end(body);
}

async function serve(reply, req, res, record) {
  const pieces = Array.isArray(reply.pieces) ? reply.pieces : [];
  const framing = reply.framing || 'chunked';
  const gap = reply.gapMs === undefined ? 10 : Number(reply.gapMs);
  const headers = Array.isArray(reply.headers) ? reply.headers.slice() : [];
  const named = (n) => headers.some(([k]) => String(k).toLowerCase() === n);
  if (!named('content-type')) headers.push(['Content-Type', 'text/event-stream']);
  if (reply.gzip) headers.push(['Content-Encoding', 'gzip']);

  let closed = false;
  res.on('close', () => {
    closed = true;
    if (!res.writableFinished) record.closedEarly = true;
  });

  if (reply.headDelayMs) await sleep(Number(reply.headDelayMs));
  if (closed) return;

  if (framing === 'length') {
    let body = Buffer.concat(pieces.map(pieceBytes).filter((b) => b));
    if (reply.gzip) body = zlib.gzipSync(body);
    headers.push(['Content-Length', String(body.length)]);
    res.writeHead(reply.status || 200, headers.flat());
    res.write(body);
  } else {
    if (framing === 'close') res.useChunkedEncodingByDefault = false;
    if (framing === 'close') res.shouldKeepAlive = false;
    res.writeHead(reply.status || 200, headers.flat());
    res.flushHeaders();
    const gz = reply.gzip ? zlib.createGzip() : null;
    if (gz) gz.on('data', (d) => { if (!closed) res.write(d); });
    let first = true;
    for (const piece of pieces) {
      if (closed) return;
      if (piece && piece.sleep !== undefined) {
        await sleep(Number(piece.sleep));
        continue;
      }
      const bytes = pieceBytes(piece);
      if (!bytes) continue;
      if (!first && gap > 0) await sleep(gap);
      first = false;
      if (closed) return;
      if (gz) {
        await new Promise((resolve) => { gz.write(bytes); gz.flush(zlib.constants.Z_SYNC_FLUSH, resolve); });
      } else if (bytes.length > 0) {
        res.write(bytes);
      }
    }
    if (gz) await new Promise((resolve) => { gz.on('end', resolve); gz.end(); });
  }
  if (closed) return;
  if (reply.end === 'hang') return;
  if (reply.end === 'reset') {
    res.socket.destroy();
    return;
  }
  res.end();
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (d) => chunks.push(d));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    const url = req.url || '/';
    if (url.startsWith('/__control/')) {
      if (url === '/__control/script' && req.method === 'POST') {
        let replies;
        try {
          replies = JSON.parse(body.toString('utf8'));
        } catch (e) {
          return sendJson(res, 400, { error: 'script is not JSON: ' + e.message });
        }
        if (!Array.isArray(replies)) return sendJson(res, 400, { error: 'script must be an array of replies' });
        script.push(...replies);
        return sendJson(res, 200, { queued: script.length });
      }
      if (url === '/__control/requests' && req.method === 'GET') return sendJson(res, 200, requests);
      if (url === '/__control/reset' && req.method === 'POST') {
        script = [];
        requests = [];
        for (const s of open) if (s !== req.socket) s.destroy();
        return sendJson(res, 200, { reset: true });
      }
      return sendJson(res, 404, { error: 'unknown control request ' + req.method + ' ' + url });
    }
    const headers = [];
    for (let i = 0; i + 1 < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
    const record = {
      method: req.method,
      path: url,
      httpVersion: req.httpVersion,
      headers,
      body: body.toString('utf8'),
      bodyB64: body.toString('base64'),
      closedEarly: false,
    };
    requests.push(record);
    const reply = script.shift();
    if (!reply) {
      return sendJson(res, 500, { error: { message: 'llm peer: no scripted reply left', type: 'peer' } });
    }
    serve(reply, req, res, record).catch((e) => {
      process.stderr.write('llm peer: ' + e.stack + '\n');
      res.destroy();
    });
  });
});

server.on('connection', (socket) => {
  open.add(socket);
  socket.on('close', () => open.delete(socket));
});
server.keepAliveTimeout = 60000;
server.listen(port, '127.0.0.1');
process.on('SIGTERM', () => process.exit(0));
