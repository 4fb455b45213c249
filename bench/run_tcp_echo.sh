#!/usr/bin/env bash
# Runs the TCP echo benchmark and iperf3 on loopback, and prints the ratios.
# Usage: bench/run_tcp_echo.sh [build dir, default build/release as scripts/build.sh makes it]
set -euo pipefail
build=${1:-build/release}
port=$((20000 + RANDOM % 20000))
iperf3 -s -B 127.0.0.1 -p "$port" -1 >/dev/null &
sleep 0.5
iperf_bps=$(iperf3 -c 127.0.0.1 -p "$port" -t 3 -J | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"])')
wait
json=$("$build/bench/bench_tcp_echo" --benchmark_format=json)
/usr/bin/python3 - "$iperf_bps" "$json" <<'PY'
import json, sys
iperf = float(sys.argv[1]) / 8 / 1e6
runs = {b["name"].split("/")[0]: b for b in json.loads(sys.argv[2])["benchmarks"]}
lat_asio = runs["BM_EchoLatency_Asio"]["real_time"]
lat_qv = runs["BM_EchoLatency_QvTcpSocket"]["real_time"]
unit = runs["BM_EchoLatency_Asio"]["time_unit"]
mb = lambda n: runs[n]["bytes_per_second"] / 1e6
print(f"echo round trip: asio {lat_asio:.1f} {unit}, QvTcpSocket {lat_qv:.1f} {unit}, ratio {lat_qv / lat_asio:.2f}")
print(f"bulk: iperf3 {iperf:.0f} MB/s, asio {mb('BM_Bulk_Asio'):.0f} MB/s, QvTcpSocket {mb('BM_Bulk_QvTcpSocket'):.0f} MB/s")
print(f"bulk ratios: QvTcpSocket/asio {mb('BM_Bulk_QvTcpSocket') / mb('BM_Bulk_Asio'):.2f}, "
      f"QvTcpSocket/iperf3 {mb('BM_Bulk_QvTcpSocket') / iperf:.2f}")
PY
