#!/usr/bin/env bash
# qvcenter's TLS front end under a flood of bare connections: 8 loopback addresses connect about
# 1000 times a second and close again without a byte (at most 50 open at a time), while a member
# makes each request on a new TLS connection, as a newcomer does. Prints the member's p50/p99 and
# failures beside the same requests without the flood, the connects the flood made per second,
# and qvcenter's RSS before, at the flood's peak and 2 s after it ended. Printed, never asserted.
# Usage: bench/front-end-flood.sh [--quick]   (QV_BENCH_SECONDS sets the length of one flood;
# QV_CENTER names another build of qvcenter, for a before/after)
set -euo pipefail
cd "$(dirname "$0")/.."
# The server gets two cores (main loop, network thread); the clients two others.
default_rounds=3 default_bench_cpu=2-3 default_load_cpus=4-5
. bench/compare-common.sh
seconds=${QV_BENCH_SECONDS:-$([ "$quick" = 1 ] && echo 3 || echo 10)}
prepare_center tls

# newcomers SECONDS: /api/status, each on a new TLS connection, for SECONDS; prints p50 and p99
# in ms and the failed ones. flood SECONDS: the bare connects; prints connects per second.
cat > "$bench_work/clients.py" << 'PY'
import collections, socket, ssl, statistics, sys, time
mode, port, token, seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
end = time.monotonic() + seconds
if mode == "newcomers":
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    request = f"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: qv_user={token}\r\nConnection: close\r\n\r\n".encode()
    took, failed = [], 0
    while time.monotonic() < end:
        start = time.perf_counter()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
                with context.wrap_socket(raw) as s:
                    s.sendall(request)
                    answer = b""
                    while piece := s.recv(65536):
                        answer += piece
            if not answer.startswith(b"HTTP/1.1 200"):
                raise OSError(answer[:40])
            took.append((time.perf_counter() - start) * 1000)
        except (OSError, ssl.SSLError):
            failed += 1
        time.sleep(0.01)
    took.sort()
    # No answer at all counts as the longest wait there is.
    print(statistics.median(took) if took else 1e9, took[min(len(took) - 1, int(len(took) * 0.99))] if took else 1e9, failed)
elif mode == "flood":
    held = collections.deque()
    made = 0
    began = time.monotonic()
    while time.monotonic() < end:
        due = (time.monotonic() - began) * 1000
        while made < due:
            s = socket.socket()
            s.bind((f"127.0.0.{made % 8 + 2}", 0))
            try:
                s.connect(("127.0.0.1", port))
                held.append(s)
            except OSError:
                s.close()
            made += 1
            if len(held) > 50:
                held.popleft().close()
        time.sleep(0.001)
    print(made / (time.monotonic() - began))
PY
clients() { "${on_load[@]}" "$py" "$bench_work/clients.py" "$1" "$port_center" "$token" "${@:2}"; }

# record_newcomers CASE: one run of the member's requests, recorded.
record_newcomers() {
  local p50 p99 failed
  read -r p50 p99 failed < "$bench_work/newcomers.out"
  record "$1" qv "lat p50 ms" "$p50"
  record "$1" qv "lat p99 ms" "$p99"
  record "$1" qv "failures" "$failed"
}

start_center
for round in $(seq "$rounds"); do
  echo "round $round of $rounds" >&2
  clients newcomers "$seconds" > "$bench_work/newcomers.out"
  record_newcomers "alone"
  sleep 1
  before=$(rss_kb "$center_pid")
  clients flood "$seconds" > "$bench_work/flood.out" &
  flood=$!
  clients newcomers "$seconds" > "$bench_work/newcomers.out" &
  newcomers=$!
  peak=$(center_peak_rss "$flood" "$before" 0.05)
  wait "$flood" "$newcomers"
  record_newcomers "flood"
  record "flood" qv "connects/s" "$(cat "$bench_work/flood.out")"
  sleep 2
  after=$(rss_kb "$center_pid")
  record "flood" qv "rss before MiB" "$((before / 1024))"
  record "flood" qv "rss peak MiB" "$((peak / 1024))"
  record "flood" qv "rss after MiB" "$((after / 1024))"
done

target "flood" "failures" - "<" 1
target "flood" "lat p99 ms" - "<" 100
print_table qv "qvcenter's TLS front end, ${seconds} s per run: a member's /api/status on a new TLS" \
  "connection each time (every 10 ms), alone and while 8 addresses make about 1000 bare connects" \
  "a second (at most 50 open); qvcenter's RSS before, at the flood's peak and 2 s after it"
