#!/usr/bin/env bash
# The port-forwarding tunnel on loopback: 1-byte round trips and a bulk receive by bench_asio_peer's
# client against its server, straight ("direct"), through the tunnel (server and client in two
# processes, "tunnel"), through a socat relay ("socat"), through two socat relays with TLS between
# them ("socat-tls", the peer of the sealed tunnel) and through the same with the tunnel's cipher
# ("socat-chacha"). No bulk send: it ends with a half-close, which the tunnel does not forward.
# The relays of every side share the same two cores (QV_BENCH_CPU, 2-3), the client and server run
# on the load cores (QV_LOAD_CPUS, 4-14); rounds interleave the sides. Beside each rate the relays'
# processor time per MB or per round trip (their reaped children included: socat forks one per
# connection), which the load of other programs on the machine moves less than the rates.
# Usage: bench/run_frp_tunnel.sh [--quick]   (QV_BENCH_SECONDS sets the length of one run)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/compare-common.sh
bench_cpu=${QV_BENCH_CPU:-2-3}
load_cpus=${QV_LOAD_CPUS:-4-14}
on_bench=(taskset -c "$bench_cpu")
on_load=(taskset -c "$load_cpus")
seconds=${QV_BENCH_SECONDS:-$([ "$quick" = 1 ] && echo 1 || echo 3)}
build_bench bench_asio_peer QvFrpTunnelBench

echo_port=$(free_port)
start_peer "$echo_port" "${on_load[@]}" "$build/bench/bench_asio_peer" serve "$echo_port"
packet_port=$(free_port)
tunnel_port=$(free_port)
start_peer "$packet_port" "${on_bench[@]}" "$build/bench/QvFrpTunnelBench" server "$packet_port" bench "$tunnel_port"
tunnel_pids=("$peer_pid")
"${on_bench[@]}" "$build/bench/QvFrpTunnelBench" client "$packet_port" bench "$echo_port" "$tunnel_port" \
  > "$bench_work/client.out" &
peer_pids+=("$!")
tunnel_pids+=("$!")
wait_port "$tunnel_port"
socat_port=$(free_port)
start_peer "$socat_port" "${on_bench[@]}" socat -b 65536 "TCP-LISTEN:$socat_port,bind=127.0.0.1,reuseaddr,fork" \
  "TCP:127.0.0.1:$echo_port"
socat_pids=("$peer_pid")
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 2 \
  -keyout "$bench_work/relay.key" -out "$bench_work/relay.crt" 2> /dev/null
# start_tls_pair [OPTION...]: two socat relays with TLS between them, both with the socat options
# given; the port of the first in pair_port, both pids in pair_pids.
start_tls_pair() {
  local options="" option inner
  for option in "$@"; do options+=",$option"; done
  inner=$(free_port)
  start_peer "$inner" "${on_bench[@]}" socat -b 65536 \
    "OPENSSL-LISTEN:$inner,bind=127.0.0.1,reuseaddr,fork,cert=$bench_work/relay.crt,key=$bench_work/relay.key,verify=0$options" \
    "TCP:127.0.0.1:$echo_port,nodelay"
  pair_pids=("$peer_pid")
  pair_port=$(free_port)
  start_peer "$pair_port" "${on_bench[@]}" socat -b 65536 "TCP-LISTEN:$pair_port,bind=127.0.0.1,reuseaddr,fork,nodelay" \
    "OPENSSL:127.0.0.1:$inner,verify=0,nodelay$options"
  pair_pids+=("$peer_pid")
}
start_tls_pair
tls_port=$pair_port
tls_pids=("${pair_pids[@]}")
# The same with the tunnel's own cipher: TLS 1.2 with ChaCha20-Poly1305, which costs this machine
# several times what AES-GCM does.
start_tls_pair cipher=ECDHE-RSA-CHACHA20-POLY1305 openssl-max-proto-version=TLS1.2
chacha_port=$pair_port
chacha_pids=("${pair_pids[@]}")

# relay_cpu_ns PID...: processor time of the relays so far, with that of the children they reaped.
relay_cpu_ns() {
  local total pid stat
  total=$(cpu_ns "$@")
  for pid in "$@"; do
    stat=$(sed 's/^.*) //' "/proc/$pid/stat" | cut -d' ' -f14-15)
    total=$((total + (${stat% *} + ${stat#* }) * 1000000000 / $(getconf CLK_TCK)))
  done
  echo "$total"
}

# run_client SIDE PORT MODE [RELAY_PID...]: one timed run of bench_asio_peer's client through that
# port, with the relays' processor time for it.
run_client() {
  local side=$1 port=$2 mode=$3 out before=0 after=0
  shift 3
  [ $# -gt 0 ] && before=$(relay_cpu_ns "$@")
  out=$("${on_load[@]}" "$build/bench/bench_asio_peer" "$mode" "$port" "$seconds")
  if [ $# -gt 0 ]; then
    sleep 0.2 # a relay's child for the connection has ended and been reaped
    after=$(relay_cpu_ns "$@")
  fi
  # shellcheck disable=SC2086 # the client's three numbers
  "$py" - "$side" "$mode" $((after - before)) $out >> "$samples" << 'PY'
import sys
side, mode, cpu, count, wall = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
if mode == "echo":
    print(f"echo 1 B\t{side}\trt/s\t{count / wall * 1e9}")
    if cpu:
        print(f"echo 1 B\t{side}\tcpu us/rt\t{cpu / 1e3 / max(count, 1)}")
else:
    print(f"bulk {mode}\t{side}\tMB/s\t{count / 1e6 / wall * 1e9}")
    if cpu:
        print(f"bulk {mode}\t{side}\tcpu ms/MB\t{cpu / 1e6 / max(count / 1e6, 1e-9)}")
PY
}

for round in $(seq "$rounds"); do
  echo "round $round of $rounds" >&2
  for mode in echo receive; do
    run_client tunnel "$tunnel_port" "$mode" "${tunnel_pids[@]}"
    run_client socat "$socat_port" "$mode" "${socat_pids[@]}"
    run_client socat-tls "$tls_port" "$mode" "${tls_pids[@]}"
    run_client socat-chacha "$chacha_port" "$mode" "${chacha_pids[@]}"
    run_client direct "$echo_port" "$mode"
  done
done

target "echo 1 B" "rt/s" socat-tls ">=" 0.8
target "bulk receive" "MB/s" socat-tls ">=" 0.8
# Beside the relays that pay what the tunnel pays for its cipher.
target "bulk receive" "MB/s" socat-chacha ">=" 0.8

print_table tunnel "Port-forwarding tunnel on loopback: tunnel = QvFrpServer and QvFrpClient (sealed, two processes)," \
  "socat = socat $(socat -V | awk '/socat version/ { print $3 }') relaying, socat-tls = two socat relays with TLS between them," \
  "socat-chacha = the same with TLS 1.2 and ChaCha20-Poly1305, the tunnel's cipher," \
  "direct = no relay; bench_asio_peer at both ends;" \
  "${seconds} s per run"
