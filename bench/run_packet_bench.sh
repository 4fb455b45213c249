#!/usr/bin/env bash
# Echo packets across two processes (bench/QvNetPacketBench.cpp), plain and sealed, beside plain
# Boost.Asio frames of the same wire size (bench/bench_asio_peer.cpp) and `openssl speed` for
# ChaCha20-Poly1305 at the packet sizes: 16-byte packets one way and back and forth, and 1 MiB
# packets one way. The sender runs on one core, the receiving server on the load cores; rounds
# interleave the sides; cpu is the processor time of both ends together (openssl: one seal).
# Usage: bench/run_packet_bench.sh [--quick]   (QV_BENCH_SECONDS sets the length of one run)
set -euo pipefail
cd "$(dirname "$0")/.."
default_rounds=3
. bench/compare-common.sh
seconds=${QV_BENCH_SECONDS:-$([ "$quick" = 1 ] && echo 1 || echo 3)}
build_bench bench_asio_peer QvNetPacketBench

small=16
big=$((1 << 20))
frame=$((9 + 4)) # the packet header and the text's length: the plain wire size is frame + text
declare -A port pids
port[asio]=$(free_port)
start_peer "${port[asio]}" "${on_load[@]}" "$build/bench/bench_asio_peer" serve "${port[asio]}"
pids[asio]=$peer_pid
for side in plain sealed; do
  port[$side]=$(free_port)
  start_peer "${port[$side]}" "${on_load[@]}" "$build/bench/QvNetPacketBench" serve "${port[$side]}" \
    "$([ "$side" = sealed ] && echo bench-token || echo -)"
  pids[$side]=$peer_pid
done

# run_side CASE SIDE MODE TEXT UNIT: one timed run; the rate is per packet, per round trip or per
# MB of text (UNIT pkt, rt or MB), the cost is the processor time of both ends.
run_side() {
  local case=$1 side=$2 mode=$3 text=$4 unit=$5 out cpu0 cpu1
  cpu0=$(cpu_ns "${pids[$side]}")
  if [ "$side" = asio ]; then
    out=$("${on_bench[@]}" "$build/bench/bench_asio_peer" "$mode" "${port[asio]}" "$((frame + text))" "$seconds")
  else
    out=$("${on_bench[@]}" "$build/bench/QvNetPacketBench" "$mode" "${port[$side]}" \
      "$([ "$side" = sealed ] && echo bench-token || echo -)" "$text" "$seconds")
  fi
  cpu1=$(cpu_ns "${pids[$side]}")
  # shellcheck disable=SC2086 # the client's three numbers
  "$py" - "$case" "$side" "$unit" "$text" "$((cpu1 - cpu0))" $out >> "$samples" << 'PY'
import sys
case, side, unit = sys.argv[1:4]
text, server_cpu, count, wall, cpu = (int(v) for v in sys.argv[4:9])
amount = count * text / 1e6 if unit == "MB" else count
print(f"{case}\t{side}\t{unit}/s\t{amount / wall * 1e9}\n{case}\t{side}\tcpu us/{unit}\t{(cpu + server_cpu) / 1000 / amount}")
PY
}

# run_openssl CASE BYTES UNIT: seals per second of one core at the packet's size.
run_openssl() {
  local out
  out=$("${on_bench[@]}" openssl speed -evp chacha20-poly1305 -seconds "$(whole_seconds "$seconds")" -bytes "$2" 2> /dev/null | tail -1)
  "$py" - "$1" "$2" "$3" "$out" >> "$samples" << 'PY'
import sys
case, size, unit, line = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
# "ChaCha20-Poly1305  <thousands of bytes per second>k"
rate = float(line.split()[-1].rstrip("k")) * 1000 / size
amount = rate * size / 1e6 if unit == "MB" else rate
print(f"{case}\topenssl\t{unit}/s\t{amount}\n{case}\topenssl\tcpu us/{unit}\t{1e6 / amount}")
PY
}

for round in $(seq "$rounds"); do
  echo "round $round of $rounds" >&2
  for side in sealed plain asio; do run_side "$small B one way" "$side" frames "$small" pkt; done
  run_openssl "$small B one way" "$small" pkt
  for side in sealed plain asio; do run_side "$small B trip" "$side" trip "$small" rt; done
  for side in sealed plain asio; do run_side "1 MiB one way" "$side" frames "$big" MB; done
  run_openssl "1 MiB one way" "$big" MB
done

target "$small B one way" "pkt/s" plain ">=" 0.8
target "$small B one way" "cpu us/pkt" plain ">=" 0.8
title="packets across two processes: plain and sealed = QvNetClient to QvNetServer, asio = plain Boost.Asio frames"
title+=" of the plain wire size ($frame + text bytes), openssl = $(openssl version | cut -d' ' -f1-2) speed, one"
title+=" seal per packet; ${seconds} s per run; cpu = both ends"
print_table sealed "$title"
print_table plain "the same, plain against the others"
