#!/usr/bin/env bash
# A 64 MiB file pushed over loopback with the packet protocol's file transfer
# (bench/QvNetFileTransBench.cpp) beside socat copying the same file over loopback; both run on
# the same one core, in interleaved rounds.
# Usage: bench/run_file_trans.sh [--quick]
set -euo pipefail
cd "$(dirname "$0")/.."
default_rounds=3
. bench/compare-common.sh
build_bench QvNetFileTransBench
min_time=$([ "$quick" = 1 ] && echo 0.2 || echo 1)

for round in $(seq "$rounds"); do
  echo "round $round of $rounds" >&2
  for side in qv socat; do
    filter=$([ "$side" = qv ] && echo BM_FileTrans_Push || echo BM_Socat_Copy)
    "${on_bench[@]}" "$build/bench/QvNetFileTransBench" --benchmark_filter="^$filter" \
      --benchmark_min_time="$min_time" --benchmark_format=json 2> /dev/null |
      "$py" -c '
import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    rate = b["bytes_per_second"] / 1e6
    print(f"push 64 MiB\t{sys.argv[1]}\tMB/s\t{rate}")' "$side" >> "$samples"
  done
done

print_table qv "file transfer: qv = QvNetFileTrans push, socat = two socat processes over TCP"
