// WebSocket peers for the tests, built on the npm "ws" package, and raw ones that write frames
// by hand to break the protocol on purpose. Each line printed is one observation.
//   node ws_peer.js server                  ws server on a free port ("port N"); scripted by the
//                                           text messages it receives
//   node ws_peer.js client URL              ws client running the exchange below against URL
//   node ws_peer.js rawclient PORT CASE     hand-written handshake and frames against PORT
//   node ws_peer.js rawserver CASE          hand-written server ("port N") for a client
'use strict';
const crypto = require('crypto');
const net = require('net');
const WebSocket = require('ws');

const say = (line) => process.stdout.write(line + '\n');
const accept = (key) =>
  crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');

// One frame; `mask` gives a client frame.
function frame(opcode, payload, { fin = true, mask = false, rsv = 0 } = {}) {
  payload = Buffer.from(payload);
  const len = payload.length;
  let head;
  if (len < 126) head = Buffer.from([0, len]);
  else if (len < 65536) { head = Buffer.alloc(4); head[1] = 126; head.writeUInt16BE(len, 2); }
  else { head = Buffer.alloc(10); head[1] = 127; head.writeBigUInt64BE(BigInt(len), 2); }
  head[0] = (fin ? 0x80 : 0) | rsv | opcode;
  if (!mask) return Buffer.concat([head, payload]);
  head[1] |= 0x80;
  const key = crypto.randomBytes(4);
  const body = Buffer.from(payload.map((b, i) => b ^ key[i & 3]));
  return Buffer.concat([head, key, body]);
}

// Reads the close frame the other side sends, whatever precedes it, and prints its code.
function watchClose(sock, skipHead) {
  let buf = Buffer.alloc(0);
  let headDone = !skipHead;
  sock.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    if (!headDone) {
      const end = buf.indexOf('\r\n\r\n');
      if (end < 0) return;
      say('status ' + buf.slice(0, buf.indexOf('\r\n')).toString());
      buf = buf.slice(end + 4);
      headDone = true;
    }
    while (buf.length >= 2) {
      const len = buf[1] & 0x7f; // control frames and the small frames used here only
      const at = buf[1] & 0x80 ? 6 : 2;
      if (buf.length < at + len) return;
      const op = buf[0] & 0x0f;
      const payload = Buffer.from(buf.slice(at, at + len).map((b, i) => (at === 6 ? b ^ buf[2 + (i & 3)] : b)));
      if (op === 8) say('closed ' + (len >= 2 ? payload.readUInt16BE(0) : 1005));
      else say('frame ' + op + ' ' + payload.toString());
      buf = buf.slice(at + len);
    }
  });
  sock.on('close', () => { say('end'); process.exit(0); });
  sock.on('error', () => {});
}

const mode = process.argv[2];
if (mode === 'server') {
  const wss = new WebSocket.Server({ host: '127.0.0.1', port: 0, maxPayload: 64 << 20 });
  wss.on('listening', () => say('port ' + wss.address().port));
  wss.on('connection', (ws, req) => {
    say('upgrade ' + req.url + ' x-token=' + (req.headers['x-token'] || ''));
    ws.on('ping', (d) => say('ping ' + d.toString()));
    ws.on('close', (code) => say('closed ' + code));
    ws.on('message', (data, isBinary) => {
      if (isBinary) { say('binary ' + data.length); ws.send(data); return; }
      const text = data.toString();
      say('text ' + text.slice(0, 40));
      if (text === 'fragments') {
        ws.send('ab', { fin: false }); ws.send('cd', { fin: false }); ws.send('ef', { fin: true });
      } else if (text === 'ping') ws.ping('p');
      else if (text === 'close') ws.close(4001, 'bye');
      else if (text.startsWith('big:')) ws.send(Buffer.alloc(Number(text.slice(4)), 7));
      else ws.send(text);
    });
  });
} else if (mode === 'client') {
  const ws = new WebSocket(process.argv[3]);
  const big = crypto.randomBytes(16 << 20);
  const steps = [
    () => ws.send('hello wörld'),
    () => ws.send(Buffer.from([0, 1, 2, 255])),
    () => { ws.send('frag', { fin: false }); ws.send('men', { fin: false }); ws.send('ted', { fin: true }); },
    () => ws.ping('are you there'),
    () => ws.send(big),
  ];
  let step = 0;
  const next = () => { if (step < steps.length) steps[step++](); else ws.close(4002, 'done'); };
  ws.on('open', () => { say('open'); next(); });
  ws.on('pong', (d) => { say('pong ' + d.toString()); next(); });
  ws.on('message', (data, isBinary) => {
    if (isBinary && data.length === big.length) say('big echo ' + (Buffer.compare(data, big) === 0));
    else if (isBinary) say('binary ' + data.toString('hex'));
    else say('text ' + data.toString());
    next();
  });
  ws.on('close', (code) => { say('closed ' + code); process.exit(0); });
  ws.on('error', (e) => say('error ' + e.message));
} else if (mode === 'rawclient') {
  const port = Number(process.argv[3]);
  const kase = process.argv[4];
  const key = crypto.randomBytes(16).toString('base64');
  const heads = {
    badkey: 'Sec-WebSocket-Key: short\r\nSec-WebSocket-Version: 13\r\n',
    badversion: `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 8\r\n`,
    noupgrade: null,
  };
  const upgrade = kase === 'noupgrade' ? 'Upgrade: h2c\r\n' : 'Upgrade: WebSocket\r\nConnection: keep-alive, UPGRADE\r\n';
  const rest = kase in heads ? heads[kase] || '' : `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n`;
  const sock = net.connect(port, '127.0.0.1', () => {
    sock.write(`GET /raw HTTP/1.1\r\nHost: 127.0.0.1\r\n${upgrade}${rest}\r\n`);
    const frames = {
      unmasked: [frame(1, 'no mask')],
      badutf8: [frame(1, Buffer.from([0x68, 0xc3, 0x28]), { mask: true })],
      bigcontrol: [frame(9, Buffer.alloc(126, 1), { mask: true })],
      rsv: [frame(1, 'x', { mask: true, rsv: 0x40 })],
      straycont: [frame(0, 'x', { mask: true })],
      toobig: [frame(2, Buffer.alloc(2000, 1), { mask: true })],
      fragtoobig: [frame(2, Buffer.alloc(800), { mask: true, fin: false }), frame(0, Buffer.alloc(800), { mask: true })],
      ping: [frame(9, 'hi', { mask: true }), frame(8, Buffer.from([0x03, 0xe8]), { mask: true })],
      // Close codes around the ones a peer may never send (1004 to 1006): those fail the connection.
      close1003: [frame(8, Buffer.from([0x03, 0xeb]), { mask: true })],
      close1004: [frame(8, Buffer.from([0x03, 0xec]), { mask: true })],
      close1005: [frame(8, Buffer.from([0x03, 0xed]), { mask: true })],
      close1006: [frame(8, Buffer.from([0x03, 0xee]), { mask: true })],
      close1007: [frame(8, Buffer.from([0x03, 0xef]), { mask: true })],
    }[kase] || [];
    for (const f of frames) sock.write(f);
  });
  watchClose(sock, true);
} else if (mode === 'rawserver') {
  const kase = process.argv[3];
  const server = net.createServer((sock) => {
    let head = '';
    sock.on('data', function onHead(d) {
      head += d.toString('latin1');
      if (!head.includes('\r\n\r\n')) return;
      sock.removeListener('data', onHead);
      const key = /sec-websocket-key: *(\S+)/i.exec(head)[1];
      const given = kase === 'badaccept' ? accept('other') : accept(key);
      sock.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: upgrade\r\n'
        + `Sec-WebSocket-Accept: ${given}\r\n\r\n`);
      if (kase === 'masked') sock.write(frame(1, 'masked by the server', { mask: true }));
      if (kase === 'badutf8') sock.write(frame(1, Buffer.from([0xff, 0xfe])));
      watchClose(sock, false);
    });
  });
  server.listen(0, '127.0.0.1', () => say('port ' + server.address().port));
}
