#!/usr/bin/env bash
# Loads the HTTP server with wrk on loopback beside nginx (one worker, sendfile) and node's
# http server, and prints requests/s, p99 latency, the latency floor and MB/s with ratios.
# Usage: bench/run_http_server.sh [build dir, default build/release as scripts/build.sh makes it]
set -euo pipefail
build=${1:-build/release}
duration=${QV_BENCH_SECONDS:-5}
work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as another user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/static" "$work/nginx"
head -c 4096 /dev/urandom >"$work/static/file4k.bin"
head -c $((1 << 20)) /dev/urandom >"$work/static/file1m.bin"
base=$((20000 + RANDOM % 20000))
qv_port=$base nginx_port=$((base + 1)) node_port=$((base + 2))

"$build/bench/bench_http_server" "$qv_port" "$work" >/dev/null &
pids+=($!)

cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /json { default_type application/json; return 200 '{"ok":true}'; }
    location /static/ { root $work; }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)

node -e '
const http = require("http"), fs = require("fs"), path = require("path");
const root = process.argv[2];
http.createServer((req, res) => {
  if (req.url === "/json") {
    res.writeHead(200, {"content-type": "application/json"});
    res.end("{\"ok\":true}");
    return;
  }
  const file = path.join(root, path.normalize(req.url));
  fs.stat(file, (err, st) => {
    if (err || !st.isFile()) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, {"content-length": st.size, "content-type": "application/octet-stream"});
    fs.createReadStream(file).pipe(res);
  });
}).listen(Number(process.argv[1]), "127.0.0.1");
' "$node_port" "$work" &
pids+=($!)

for port in "$qv_port" "$nginx_port" "$node_port"; do
  for _ in $(seq 50); do
    curl -fs -o /dev/null "http://127.0.0.1:$port/json" && break
    sleep 0.1
  done
done

# One wrk run: prints "requests/s p50_ms p99_ms MB/s".
run_wrk() {
  local threads=$1 conns=$2 url=$3 out
  out=$(wrk -t"$threads" -c"$conns" -d"${duration}s" --latency "$url")
  /usr/bin/python3 -c '
import re, sys
url, text = sys.argv[1], sys.argv[2]
def scaled(v, units):
    n, unit = re.match(r"([\d.]+)(\w+)", v).groups()
    return float(n) * units[unit]
ms = lambda v: scaled(v, {"us": 0.001, "ms": 1.0, "s": 1000.0})
mb = lambda v: scaled(v, {"B": 1e-6, "KB": 1.024e-3, "MB": 1.048576, "GB": 1073.741824})
errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
if errors:
    sys.exit("wrk %s: %s non-2xx answers" % (url, errors.group(1)))
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
p50 = ms(re.search(r"^\s+50%\s+(\S+)", text, re.M).group(1))
p99 = ms(re.search(r"^\s+99%\s+(\S+)", text, re.M).group(1))
print(rps, p50, p99, mb(re.search(r"Transfer/sec:\s+(\S+)", text).group(1)))
' "$url" "$out"
}

declare -A result
names=(qv nginx node)
ports=("$qv_port" "$nginx_port" "$node_port")
for i in 0 1 2; do
  n=${names[$i]} p=${ports[$i]}
  result[$n,json]=$(run_wrk 4 64 "http://127.0.0.1:$p/json")
  result[$n,file]=$(run_wrk 4 64 "http://127.0.0.1:$p/static/file4k.bin")
  result[$n,floor]=$(run_wrk 1 1 "http://127.0.0.1:$p/json")
  result[$n,big1]=$(run_wrk 1 1 "http://127.0.0.1:$p/static/file1m.bin")
  result[$n,big64]=$(run_wrk 4 64 "http://127.0.0.1:$p/static/file1m.bin")
done

/usr/bin/python3 - "${result[qv,json]}" "${result[nginx,json]}" "${result[node,json]}" \
  "${result[qv,file]}" "${result[nginx,file]}" "${result[node,file]}" \
  "${result[qv,floor]}" "${result[nginx,floor]}" "${result[node,floor]}" \
  "${result[qv,big1]}" "${result[nginx,big1]}" "${result[node,big1]}" \
  "${result[qv,big64]}" "${result[nginx,big64]}" "${result[node,big64]}" <<'PY'
import sys
rows = [list(map(float, a.split())) for a in sys.argv[1:]]
def trio(i):
    return rows[3 * i], rows[3 * i + 1], rows[3 * i + 2]
print("wrk on 127.0.0.1; qv = QvHttpServer, nginx = 1 worker with sendfile, node = http module")
print(f"{'case':<34}{'qv':>12}{'nginx':>12}{'node':>12}{'qv/nginx':>10}{'qv/node':>10}")
def line(label, values, fmt="{:.0f}"):
    q, n, d = values
    print(f"{label:<34}" + "".join(f"{fmt.format(v):>12}" for v in (q, n, d)) + f"{q / n:>10.2f}{q / d:>10.2f}")
for i, name in ((0, "JSON, -t4 -c64"), (1, "4 KiB file, -t4 -c64")):
    q, n, d = trio(i)
    line(name + ": requests/s", (q[0], n[0], d[0]))
    line(name + ": p99 ms", (q[2], n[2], d[2]), "{:.3f}")
q, n, d = trio(2)
line("latency floor (JSON, -c1): p50 ms", (q[1], n[1], d[1]), "{:.3f}")
line("latency floor (JSON, -c1): p99 ms", (q[2], n[2], d[2]), "{:.3f}")
for i, name in ((3, "1 MiB file, 1 connection: MB/s"), (4, "1 MiB file, 64 connections: MB/s")):
    q, n, d = trio(i)
    line(name, (q[3], n[3], d[3]))
floor = trio(2)[0][1]
print(f"latency floor {'OK' if floor < 0.5 else 'TOO HIGH'}: {floor:.3f} ms (must be far under 1 ms)")
PY
