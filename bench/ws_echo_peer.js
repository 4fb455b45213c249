// The two node sides of bench/run_ws_echo.sh, on the npm ws package of tests/peers:
//   node bench/ws_echo_peer.js server PORT            an echo server, the peer set beside ours
//   node bench/ws_echo_peer.js drive URL SECONDS N    a client keeping N messages of 32 bytes in
//                                                     flight for SECONDS; prints messages per second
'use strict';
const WebSocket = require(__dirname + '/../tests/peers/node_modules/ws');

const [mode, arg, seconds, window] = process.argv.slice(2);
if (mode === 'server') {
  const server = new WebSocket.Server({ host: '127.0.0.1', port: Number(arg) });
  server.on('connection', (ws) => ws.on('message', (data, binary) => ws.send(data, { binary })));
} else if (mode === 'drive') {
  const ws = new WebSocket(arg);
  const message = 'x'.repeat(32);
  let count = 0;
  let t0;
  ws.on('open', () => {
    t0 = process.hrtime.bigint();
    for (let i = 0; i < Number(window); ++i) ws.send(message);
  });
  ws.on('message', () => {
    ++count;
    const ns = Number(process.hrtime.bigint() - t0);
    if (ns < Number(seconds) * 1e9) {
      ws.send(message);
      return;
    }
    console.log((count * 1e9 / ns).toFixed(0));
    ws.terminate();
    process.exit(0);
  });
  ws.on('error', (e) => {
    console.error(e.message);
    process.exit(1);
  });
} else {
  console.error('usage: ws_echo_peer.js server PORT | drive URL SECONDS N');
  process.exit(2);
}
