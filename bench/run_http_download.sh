#!/usr/bin/env bash
# A 1 GiB file from nginx on loopback written to a file as it arrives, by the HTTP client
# (bench/QvHttpClientBench.cpp) beside `curl -o FILE`: rate and peak resident memory, each side
# with its nginx on the same cores, in interleaved rounds.
# Usage: bench/run_http_download.sh [--quick]
set -euo pipefail
cd "$(dirname "$0")/.."
default_rounds=3
. bench/compare-common.sh
build_bench QvHttpClientBench

for round in $(seq "$rounds"); do
  echo "round $round of $rounds" >&2
  for side in qv curl; do
    filter=$([ "$side" = qv ] && echo BM_DownloadToFile_QvNetworkAccessManager || echo BM_DownloadToFile_Curl)
    # The program's own reporter prints the console table: the figures come from its JSON file.
    "${on_both[@]}" "$build/bench/QvHttpClientBench" --benchmark_filter="^$filter" \
      --benchmark_min_time="$([ "$quick" = 1 ] && echo 0.1 || echo 1)" \
      --benchmark_out="$bench_work/run.json" --benchmark_out_format=json > /dev/null 2>&1
    "$py" - "$side" "$bench_work/run.json" >> "$samples" << 'PY'
import json, sys
for b in json.load(open(sys.argv[2]))["benchmarks"]:
    print(f"download 1 GiB\t{sys.argv[1]}\tMB/s\t{b['bytes_per_second'] / 1e6}")
    print(f"download 1 GiB\t{sys.argv[1]}\trss peak MiB\t{b['peak_rss_MiB']}")
PY
  done
done

target "download 1 GiB" "MB/s" curl ">=" 0.5
target "download 1 GiB" "rss peak MiB" - "<" 64
print_table qv "HTTP download to a file: qv = QvNetworkAccessManager reading as it arrives, curl = curl -o"
