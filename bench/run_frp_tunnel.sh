#!/usr/bin/env bash
# The port-forwarding tunnel on loopback: 1-byte round trips and a bulk receive by bench_asio_peer's
# client against its server, straight ("direct"), through the tunnel (server and client in two
# processes, "tunnel"), through a socat relay ("socat") and through two socat relays with TLS
# between them ("socat-tls", the peer of the sealed tunnel). No bulk send: it ends with a
# half-close, which the tunnel does not forward. The relays run on the measured core, the client
# and server on the load cores; rounds interleave the four.
# Usage: bench/run_frp_tunnel.sh [--quick]   (QV_BENCH_SECONDS sets the length of one run)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/compare-common.sh
seconds=${QV_BENCH_SECONDS:-$([ "$quick" = 1 ] && echo 1 || echo 3)}
build_bench bench_asio_peer QvFrpTunnelBench

echo_port=$(free_port)
start_peer "$echo_port" "${on_load[@]}" "$build/bench/bench_asio_peer" serve "$echo_port"
packet_port=$(free_port)
tunnel_port=$(free_port)
start_peer "$packet_port" "${on_bench[@]}" "$build/bench/QvFrpTunnelBench" server "$packet_port" bench "$tunnel_port"
"${on_bench[@]}" "$build/bench/QvFrpTunnelBench" client "$packet_port" bench "$echo_port" "$tunnel_port" \
  > "$bench_work/client.out" &
peer_pids+=("$!")
wait_port "$tunnel_port"
socat_port=$(free_port)
start_peer "$socat_port" "${on_bench[@]}" socat -b 65536 "TCP-LISTEN:$socat_port,bind=127.0.0.1,reuseaddr,fork" \
  "TCP:127.0.0.1:$echo_port"
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 2 \
  -keyout "$bench_work/relay.key" -out "$bench_work/relay.crt" 2> /dev/null
tls_inner_port=$(free_port)
start_peer "$tls_inner_port" "${on_bench[@]}" socat -b 65536 \
  "OPENSSL-LISTEN:$tls_inner_port,bind=127.0.0.1,reuseaddr,fork,cert=$bench_work/relay.crt,key=$bench_work/relay.key,verify=0" \
  "TCP:127.0.0.1:$echo_port,nodelay"
tls_port=$(free_port)
start_peer "$tls_port" "${on_bench[@]}" socat -b 65536 "TCP-LISTEN:$tls_port,bind=127.0.0.1,reuseaddr,fork,nodelay" \
  "OPENSSL:127.0.0.1:$tls_inner_port,verify=0,nodelay"

# run_client SIDE PORT MODE: one timed run of bench_asio_peer's client through that port.
run_client() {
  local side=$1 out
  out=$("${on_load[@]}" "$build/bench/bench_asio_peer" "$3" "$2" "$seconds")
  # shellcheck disable=SC2086 # the client's three numbers
  "$py" - "$side" "$3" $out >> "$samples" << 'PY'
import sys
side, mode, count, wall = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
if mode == "echo":
    print(f"echo 1 B\t{side}\trt/s\t{count / wall * 1e9}")
else:
    print(f"bulk {mode}\t{side}\tMB/s\t{count / 1e6 / wall * 1e9}")
PY
}

for round in $(seq "$rounds"); do
  echo "round $round of $rounds" >&2
  for mode in echo receive; do
    run_client tunnel "$tunnel_port" "$mode"
    run_client socat "$socat_port" "$mode"
    run_client socat-tls "$tls_port" "$mode"
    run_client direct "$echo_port" "$mode"
  done
done

target "echo 1 B" "rt/s" socat-tls ">=" 0.8
target "bulk receive" "MB/s" socat-tls ">=" 0.8

print_table tunnel "Port-forwarding tunnel on loopback: tunnel = QvFrpServer and QvFrpClient (sealed, two processes)," \
  "socat = socat $(socat -V | awk '/socat version/ { print $3 }') relaying, socat-tls = two socat relays with TLS between them," \
  "direct = no relay; bench_asio_peer at both ends;" \
  "${seconds} s per run"
