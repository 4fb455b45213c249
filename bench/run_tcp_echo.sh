#!/usr/bin/env bash
# TCP over loopback against a plain Boost.Asio peer in another process (bench/bench_asio_peer.cpp):
# 1-byte round trips, a bulk send and a bulk receive, with QvTcpSocket (bench/bench_tcp_echo.cpp)
# and with a plain Asio client as the measured side (for the bulk receive also one that reads on
# its io_context's reactor, as an event loop does), and iperf3 both ways as the ceiling. The
# measured client runs on one core, the peer on the load cores; rounds interleave the clients;
# cpu is the measured client's processor time per round trip or per MB.
# Usage: bench/run_tcp_echo.sh [--quick]   (QV_BENCH_SECONDS sets the length of one run)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/compare-common.sh
seconds=${QV_BENCH_SECONDS:-$([ "$quick" = 1 ] && echo 1 || echo 3)}
build_bench bench_asio_peer bench_tcp_echo

port=$(free_port)
start_peer "$port" "${on_load[@]}" "$build/bench/bench_asio_peer" serve "$port"
iperf_port=$(free_port)
# The server complains about the probe of start_peer and serves on.
start_peer "$iperf_port" "${on_load[@]}" iperf3 -s -B 127.0.0.1 -p "$iperf_port" > /dev/null 2>&1

# run_client CASE SIDE PROGRAM MODE: one timed run of a client, recorded as a rate and its CPU cost.
run_client() {
  local case=$1 side=$2 out
  out=$("${on_bench[@]}" "$3" "$4" "$port" "$seconds")
  # shellcheck disable=SC2086 # the client's three numbers
  "$py" - "$case" "$side" "$4" $out >> "$samples" << 'PY'
import sys
case, side, mode, count, wall, cpu = sys.argv[1:4] + [int(v) for v in sys.argv[4:7]]
if mode == "echo":
    print(f"{case}\t{side}\trt/s\t{count / wall * 1e9}\n{case}\t{side}\tcpu us/rt\t{cpu / 1000 / count}")
else:
    mb = count / 1e6
    print(f"{case}\t{side}\tMB/s\t{mb / wall * 1e9}\n{case}\t{side}\tcpu us/MB\t{cpu / 1000 / mb}")
PY
}

# run_iperf CASE [-R]: iperf3's client on the measured core, its server on the load cores; with
# -R the client receives.
run_iperf() {
  local case=$1 out
  shift
  out=$("${on_bench[@]}" iperf3 -c 127.0.0.1 -p "$iperf_port" -t "$(whole_seconds "$seconds")" -J "$@")
  "$py" - "$case" "$out" >> "$samples" << 'PY'
import json, sys
case, end = sys.argv[1], json.loads(sys.argv[2])["end"]
received = end["sum_received"]
mb, wall = received["bytes"] / 1e6, received["seconds"]
cpu = end["cpu_utilization_percent"]["host_total"] / 100 * wall
print(f"{case}\tiperf3\tMB/s\t{mb / wall}\n{case}\tiperf3\tcpu us/MB\t{cpu * 1e6 / mb}")
PY
}

for round in $(seq "$rounds"); do
  echo "round $round of $rounds" >&2
  for mode in echo send receive; do
    case=$([ "$mode" = echo ] && echo "echo 1 B" || echo "bulk $mode")
    run_client "$case" qv "$build/bench/bench_tcp_echo" "$mode"
    run_client "$case" asio "$build/bench/bench_asio_peer" "$mode"
  done
  run_client "bulk receive" asio-async "$build/bench/bench_asio_peer" receive-async
  run_iperf "bulk send"
  run_iperf "bulk receive" -R
done

target "bulk receive" "MB/s" asio ">=" 0.8
target "bulk receive" "cpu us/MB" asio ">=" 0.8
print_table qv "TCP on loopback: qv = QvTcpSocket, asio = plain Boost.Asio client (blocking calls), asio-async = its reads on the reactor, iperf3 $(iperf3 --version |
  head -1 | cut -d' ' -f2); the peer is bench_asio_peer (iperf3: its own server); ${seconds} s per run;" \
  "cpu = the measured client's processor time"
