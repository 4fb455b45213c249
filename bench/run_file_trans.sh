#!/usr/bin/env bash
# Runs the file-transfer benchmark beside socat copying the same file over loopback, and prints
# the ratio. Usage: bench/run_file_trans.sh [build dir, default build/release as scripts/build.sh makes it]
set -euo pipefail
build=${1:-build/release}
json=$("$build/bench/QvNetFileTransBench" --benchmark_format=json)
/usr/bin/python3 - "$json" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.loads(sys.argv[1])["benchmarks"]}
mb = lambda n: runs[n]["bytes_per_second"] / 1e6
qv, socat = mb("BM_FileTrans_Push"), mb("BM_Socat_Copy")
print(f"file transfer: QvNetFileTrans {qv:.0f} MB/s, socat {socat:.0f} MB/s, ratio {qv / socat:.2f}")
PY
