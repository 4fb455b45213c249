#!/usr/bin/env bash
# WebSocket echo over loopback: QvWebSocketServer (bench/bench_ws_echo_server.cpp) beside the npm
# ws package's server (bench/ws_echo_peer.js), both driven by the same ws client keeping 16
# messages of 32 bytes in flight. The servers run on the core under test, the client on the load
# cores; rounds interleave the servers; cpu is the server's processor time per message.
# Usage: bench/run_ws_echo.sh [--quick]   (QV_BENCH_SECONDS sets the length of one run)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/compare-common.sh
seconds=${QV_BENCH_SECONDS:-$([ "$quick" = 1 ] && echo 1 || echo 3)}
build_bench bench_ws_echo_server

qv_port=$(free_port)
start_peer "$qv_port" "${on_bench[@]}" "$build/bench/bench_ws_echo_server" "$qv_port"
qv_pid=$peer_pid
ws_port=$(free_port)
start_peer "$ws_port" "${on_bench[@]}" node bench/ws_echo_peer.js server "$ws_port"
ws_pid=$peer_pid

for round in $(seq "$rounds"); do
  echo "round $round of $rounds" >&2
  for side in qv ws; do
    if [ "$side" = qv ]; then port=$qv_port pid=$qv_pid; else port=$ws_port pid=$ws_pid; fi
    before=$(cpu_ns "$pid")
    rate=$("${on_load[@]}" node bench/ws_echo_peer.js drive "ws://127.0.0.1:$port/" "$seconds" 16)
    after=$(cpu_ns "$pid")
    record "echo 32 B" "$side" "msgs/s" "$rate"
    record "echo 32 B" "$side" "cpu us/msg" "$("$py" -c "print(($after - $before) / 1000 / ($rate * $seconds))")"
  done
done
print_table qv "WebSocket echo: qv = QvWebSocketServer, ws = npm ws $(node -e 'console.log(require("./tests/peers/node_modules/ws/package.json").version)') server on node $(node --version);" \
  "driver: one ws client, 16 messages in flight; ${seconds} s per run"
