#!/usr/bin/env bash
# Runs the packet benchmark and `openssl speed` for ChaCha20-Poly1305, and prints the ratios.
# Usage: bench/run_packet_bench.sh [build dir, default build/release as scripts/build.sh makes it]
set -euo pipefail
build=${1:-build/release}
speed=$(openssl speed -evp chacha20-poly1305 -seconds 2 -bytes 1048576 2>/dev/null | tail -1)
json=$("$build/bench/QvNetPacketBench" --benchmark_format=json)
/usr/bin/python3 - "$speed" "$json" <<'PY'
import json, sys
# openssl's last line: "ChaCha20-Poly1305  <k bytes/s for 1048576-byte blocks>k"
ceiling = float(sys.argv[1].split()[-1].rstrip("k")) * 1000 / 1e6
runs = {}
for b in json.loads(sys.argv[2])["benchmarks"]:
    name, arg = b["name"].split("/")[:2]
    runs[(name, ["raw", "plain", "sealed"][int(arg)])] = b
def rt(m):
    b = runs[("BM_RoundTrip", m)]
    return b["real_time"], b["time_unit"]
def pps(m):
    return runs[("BM_SmallPackets", m)]["items_per_second"]
def mbs(m):
    return runs[("BM_BigPackets", m)]["bytes_per_second"] / 1e6
for m in ("raw", "plain", "sealed"):
    t, unit = rt(m)
    print(f"{m:>6}: round trip {t:.1f} {unit}, small packets {pps(m) / 1e3:.0f} k/s, 1 MiB packets {mbs(m):.0f} MB/s")
print(f"openssl speed chacha20-poly1305 (1 MiB blocks): {ceiling:.0f} MB/s")
print(f"round trip ratio plain/raw {rt('plain')[0] / rt('raw')[0]:.2f}, sealed/raw {rt('sealed')[0] / rt('raw')[0]:.2f}")
print(f"small packets/s ratio plain/raw {pps('plain') / pps('raw'):.2f}, sealed/raw {pps('sealed') / pps('raw'):.2f}")
print(f"1 MiB MB/s ratio plain/raw {mbs('plain') / mbs('raw'):.2f}, sealed/raw {mbs('sealed') / mbs('raw'):.2f}, "
      f"sealed/openssl {mbs('sealed') / ceiling:.2f}")
PY
