// A scripted chat-completions endpoint on 127.0.0.1 for the agent tests.
// Usage: node llm_peer.js <port>
//
// HTTP/1.1 is read and written by hand over plain sockets, so that requests are recorded as sent
// (header values with their trailing blanks) and replies go out byte for byte as scripted.
// Every request outside /__control/ is recorded (method, path, head, headers in wire order, body)
// and answered with the next reply of the script; with none left it answers 500 with an error
// object.
//   POST /__control/script    body: [reply, ...]  appends replies to the script
//   GET  /__control/requests  the recorded requests as a JSON array
//   POST /__control/reset     forgets the script and the records, drops open reply connections
//   POST /__control/release   body: {"hold": name}  lets replies held at that name go on (also
//                             those that reach it later)
// A reply:
//   status       HTTP status (200)
//   headers      [[name, value], ...] sent as given (Content-Type text/event-stream by default)
//   pieces       [piece, ...] the body, written in order: {"b64": bytes} or a text (UTF-8), or
//                {"sleep": ms} to pause, or {"hold": name} to wait until that name is released;
//                byte-exact, so any split of an event can be scripted
//   gapMs        pause between two written pieces (10), so that pieces tend to arrive apart
//   headDelayMs  pause before the head is sent (a stall before any reply)
//   framing      "chunked" (default: one chunk per piece), "length" (Content-Length, the body
//                written whole) or "close" (no length; closing the connection ends the body)
//   gzip         compress the body (Content-Encoding: gzip), flushed after every piece
//   end          "finish" (default), "hang" (keep the connection open after the last piece) or
//                "reset" (destroy the socket after the last piece)
'use strict';
const net = require('net');
const zlib = require('zlib');

const port = Number(process.argv[2]);
let script = [];
let requests = [];
const replySockets = new Set();
const released = new Set();
const holders = new Map(); // hold name -> functions that resume the replies waiting on it

function waitFor(name) {
  if (released.has(name)) return Promise.resolve();
  return new Promise((resolve) => {
    if (!holders.has(name)) holders.set(name, []);
    holders.get(name).push(resolve);
  });
}

const reasons = { 200: 'OK', 400: 'Bad Request', 401: 'Unauthorized', 404: 'Not Found', 429: 'Too Many Requests',
  500: 'Internal Server Error', 502: 'Bad Gateway', 503: 'Service Unavailable' };

function pieceBytes(piece) {
  if (typeof piece === 'string') return Buffer.from(piece, 'utf8');
  if (piece && typeof piece.b64 === 'string') return Buffer.from(piece.b64, 'base64');
  return null;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function head(status, headers) {
  let text = 'HTTP/1.1 ' + status + ' ' + (reasons[status] || 'Status') + '\r\n';
  for (const [name, value] of headers) text += name + ': ' + value + '\r\n';
  return Buffer.from(text + '\r\n', 'latin1');
}

function sendJson(socket, status, value, keepAlive) {
  const body = Buffer.from(JSON.stringify(value));
  const headers = [['Content-Type', 'application/json'], ['Content-Length', String(body.length)]];
  if (!keepAlive) headers.push(['Connection', 'close']);
  socket.write(Buffer.concat([head(status, headers), body]));
  if (!keepAlive) socket.end();
}

function gzipFlush(gz, bytes) {
  return new Promise((resolve) => {
    const out = [];
    const onData = (d) => out.push(d);
    gz.on('data', onData);
    if (bytes) gz.write(bytes);
    gz.flush(zlib.constants.Z_SYNC_FLUSH, () => {
      gz.off('data', onData);
      resolve(Buffer.concat(out));
    });
  });
}

function gzipEnd(gz) {
  return new Promise((resolve) => {
    const out = [];
    gz.on('data', (d) => out.push(d));
    gz.on('end', () => resolve(Buffer.concat(out)));
    gz.end();
  });
}

// Writes one scripted reply; resolves true when the connection may carry another request.
async function serve(reply, conn, record) {
  const socket = conn.socket;
  const pieces = Array.isArray(reply.pieces) ? reply.pieces : [];
  const framing = reply.framing || 'chunked';
  const gap = reply.gapMs === undefined ? 10 : Number(reply.gapMs);
  const headers = Array.isArray(reply.headers) ? reply.headers.slice() : [];
  if (!headers.some(([k]) => String(k).toLowerCase() === 'content-type')) headers.push(['Content-Type', 'text/event-stream']);
  if (reply.gzip) headers.push(['Content-Encoding', 'gzip']);
  const status = reply.status || 200;

  if (reply.headDelayMs) await sleep(Number(reply.headDelayMs));
  if (conn.closed) return false;

  if (framing === 'length') {
    let body = Buffer.concat(pieces.map(pieceBytes).filter((b) => b));
    if (reply.gzip) body = zlib.gzipSync(body);
    headers.push(['Content-Length', String(body.length)]);
    socket.write(Buffer.concat([head(status, headers), body]));
  } else {
    const chunked = framing !== 'close';
    headers.push(chunked ? ['Transfer-Encoding', 'chunked'] : ['Connection', 'close']);
    socket.write(head(status, headers));
    const emit = (bytes) => {
      if (bytes.length === 0 || conn.closed) return;
      socket.write(chunked ? Buffer.concat([Buffer.from(bytes.length.toString(16) + '\r\n'), bytes, Buffer.from('\r\n')]) : bytes);
    };
    const gz = reply.gzip ? zlib.createGzip() : null;
    let first = true;
    for (const piece of pieces) {
      if (conn.closed) return false;
      if (piece && piece.sleep !== undefined) {
        await sleep(Number(piece.sleep));
        continue;
      }
      if (piece && typeof piece.hold === 'string') {
        await waitFor(piece.hold);
        continue;
      }
      const bytes = pieceBytes(piece);
      if (!bytes) continue;
      if (!first && gap > 0) await sleep(gap);
      first = false;
      emit(gz ? await gzipFlush(gz, bytes) : bytes);
    }
    if (gz) emit(await gzipEnd(gz));
    if (chunked && !conn.closed && reply.end !== 'hang' && reply.end !== 'reset') socket.write('0\r\n\r\n');
  }
  if (conn.closed) return false;
  if (reply.end === 'hang') return false;
  if (reply.end === 'reset') {
    socket.destroy();
    return false;
  }
  record.complete = true;
  if (framing === 'close') {
    socket.end();
    return false;
  }
  return true;
}

function control(conn, req) {
  const { socket } = conn;
  if (req.path === '/__control/script' && req.method === 'POST') {
    let replies;
    try {
      replies = JSON.parse(req.body.toString('utf8'));
    } catch (e) {
      return sendJson(socket, 400, { error: 'script is not JSON: ' + e.message }, false);
    }
    if (!Array.isArray(replies)) return sendJson(socket, 400, { error: 'script must be an array of replies' }, false);
    script.push(...replies);
    return sendJson(socket, 200, { queued: script.length }, false);
  }
  if (req.path === '/__control/requests' && req.method === 'GET') return sendJson(socket, 200, requests, false);
  if (req.path === '/__control/release' && req.method === 'POST') {
    let name;
    try {
      name = JSON.parse(req.body.toString('utf8')).hold;
    } catch (e) {
      name = undefined;
    }
    if (typeof name !== 'string') return sendJson(socket, 400, { error: 'release needs {"hold": name}' }, false);
    released.add(name);
    for (const resume of holders.get(name) || []) resume();
    holders.delete(name);
    return sendJson(socket, 200, { released: name }, false);
  }
  if (req.path === '/__control/reset' && req.method === 'POST') {
    script = [];
    requests = [];
    released.clear();
    for (const resumes of holders.values()) for (const resume of resumes) resume();
    holders.clear();
    for (const s of replySockets) s.destroy();
    return sendJson(socket, 200, { reset: true }, false);
  }
  return sendJson(socket, 404, { error: 'unknown control request ' + req.method + ' ' + req.path }, false);
}

// One parsed request from the front of the buffer, or null while it is incomplete.
function takeRequest(conn) {
  const buf = conn.buffer;
  const end = buf.indexOf('\r\n\r\n');
  if (end < 0) return null;
  const headText = buf.subarray(0, end).toString('latin1');
  const lines = headText.split('\r\n');
  const [method, path, version] = lines[0].split(' ');
  const headers = [];
  for (const line of lines.slice(1)) {
    const colon = line.indexOf(':');
    if (colon > 0) headers.push([line.slice(0, colon), line.slice(colon + 1).replace(/^[ \t]+/, '')]);
  }
  const find = (n) => headers.find(([k]) => k.toLowerCase() === n);
  let at = end + 4;
  let body;
  const te = find('transfer-encoding');
  if (te && /chunked/i.test(te[1])) {
    const parts = [];
    for (;;) {
      const lineEnd = buf.indexOf('\r\n', at);
      if (lineEnd < 0) return null;
      const size = parseInt(buf.subarray(at, lineEnd).toString('latin1'), 16);
      if (Number.isNaN(size)) throw new Error('bad chunk size');
      if (buf.length < lineEnd + 2 + size + 2) return null;
      parts.push(buf.subarray(lineEnd + 2, lineEnd + 2 + size));
      at = lineEnd + 2 + size + 2;
      if (size === 0) break;
    }
    body = Buffer.concat(parts);
  } else {
    const length = find('content-length') ? Number(find('content-length')[1]) : 0;
    if (buf.length < at + length) return null;
    body = buf.subarray(at, at + length);
    at += length;
  }
  conn.buffer = buf.subarray(at);
  const connection = find('connection');
  return {
    method, path, version, head: headText, headers, body,
    keepAlive: version === 'HTTP/1.1' && !(connection && /close/i.test(connection[1])),
  };
}

async function run(conn) {
  // Bytes that arrive while a reply is being written are taken up once it is done.
  if (conn.busy) {
    conn.more = true;
    return;
  }
  conn.busy = true;
  conn.more = false;
  try {
    for (;;) {
      const req = takeRequest(conn);
      if (!req) break;
      if (req.path.startsWith('/__control/')) {
        control(conn, req);
        break;
      }
      const record = {
        method: req.method,
        path: req.path,
        head: req.head,
        headers: req.headers,
        body: req.body.toString('utf8'),
        bodyB64: req.body.toString('base64'),
        complete: false,
        closedEarly: false,
      };
      requests.push(record);
      conn.record = record;
      const reply = script.shift();
      if (!reply) {
        sendJson(conn.socket, 500, { error: { message: 'llm peer: no scripted reply left', type: 'peer' } }, req.keepAlive);
        record.complete = true;
        if (!req.keepAlive) break;
        continue;
      }
      replySockets.add(conn.socket);
      const again = await serve(reply, conn, record);
      if (!again || !req.keepAlive) {
        if (again) conn.socket.end();
        break;
      }
    }
  } catch (e) {
    process.stderr.write('llm peer: ' + e.stack + '\n');
    conn.socket.destroy();
  }
  conn.busy = false;
  if (!conn.closed && conn.more) run(conn);
}

const server = net.createServer((socket) => {
  const conn = { socket, buffer: Buffer.alloc(0), busy: false, more: false, closed: false, record: null };
  socket.on('data', (d) => {
    conn.buffer = Buffer.concat([conn.buffer, d]);
    run(conn);
  });
  socket.on('error', () => {});
  socket.on('close', () => {
    conn.closed = true;
    replySockets.delete(socket);
    if (conn.record && !conn.record.complete) conn.record.closedEarly = true;
  });
});
server.listen(port, '127.0.0.1');
process.on('SIGTERM', () => process.exit(0));
