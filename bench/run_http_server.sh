#!/usr/bin/env bash
# The HTTP server (bench/bench_http_server.cpp) side by side with nginx (one worker, sendfile on)
# and node's http module, each on the same one core with wrk on the load cores: 13-byte answers,
# 10 KiB and 1 MiB files and the page script chat.js (all reached through a link, as the release
# build's web root is), the latency floor of one connection, and the idle cost of 1,000
# keep-alive connections (against nginx). Rounds interleave the servers; server CPU per request
# comes from the server's own processor time before and after each run.
# Usage: bench/run_http_server.sh [--quick]   (QV_BENCH_SECONDS sets the length of one wrk run;
# QV_HTTP_CASES=idle runs only the idle case, =load only the wrk cases)
set -euo pipefail
cd "$(dirname "$0")/.."
default_rounds=3
. bench/compare-common.sh
seconds=$(whole_seconds "${QV_BENCH_SECONDS:-$([ "$quick" = 1 ] && echo 1 || echo 4)}") # wrk counts whole ones
idle_seconds=$([ "$quick" = 1 ] && echo 2 || echo 10)
idle_connections=1000
cases=${QV_HTTP_CASES:-all}
build_bench bench_http_server

chmod 755 "$bench_work" # nginx workers run as another user
mkdir -p "$bench_work/static" "$bench_work/nginx"
head -c 10240 /dev/urandom > "$bench_work/static/file10k.bin"
head -c $((1 << 20)) /dev/urandom > "$bench_work/static/file1m.bin"
cp server_web/chat.js "$bench_work/static/chat.js"
# The files are reached through a link, as the release build's server_web is.
ln -s "$bench_work" "$bench_work/web"
chmod 644 "$bench_work"/static/*

declare -A port pids
# start_server SIDE KEY: starts one server of the side on the bench core, its port and pids under KEY.
start_server() {
  local side=$1 key=$2 conf="$bench_work/nginx-$2" worker
  port[$key]=$(free_port)
  case $side in
  qv)
    start_peer "${port[$key]}" "${on_bench[@]}" "$build/bench/bench_http_server" "${port[$key]}" "$bench_work/web" > /dev/null
    pids[$key]=$peer_pid
    ;;
  nginx)
    mkdir -p "$conf"
    cat > "$conf/nginx.conf" << CONF
worker_processes 1;
worker_rlimit_nofile 8192;
daemon off;
pid $conf/nginx.pid;
error_log $conf/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  keepalive_timeout 300s;
  client_body_temp_path $conf;
  proxy_temp_path $conf;
  fastcgi_temp_path $conf;
  uwsgi_temp_path $conf;
  scgi_temp_path $conf;
  server {
    listen 127.0.0.1:${port[$key]};
    location = /hello { default_type text/plain; return 200 'Hello, World!'; }
    location /static/ { root $bench_work/web; }
  }
}
CONF
    start_peer "${port[$key]}" "${on_bench[@]}" nginx -c "$conf/nginx.conf" -p "$conf"
    # The master and its one worker, which the master may fork after it listens.
    for _ in $(seq 100); do
      worker=$(pgrep -P "$peer_pid" || true)
      [ -n "$worker" ] && break
      sleep 0.05
    done
    pids[$key]="$peer_pid $worker"
    ;;
  node)
    start_peer "${port[$key]}" "${on_bench[@]}" node -e '
const http = require("http"), fs = require("fs"), path = require("path");
const root = process.argv[2];
http.createServer((req, res) => {
  if (req.url === "/hello") {
    res.writeHead(200, {"content-type": "text/plain", "content-length": 13});
    res.end("Hello, World!");
    return;
  }
  const file = path.join(root, path.normalize(req.url));
  fs.stat(file, (err, st) => {
    if (err || !st.isFile()) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, {"content-length": st.size, "content-type": "application/octet-stream"});
    fs.createReadStream(file).pipe(res);
  });
}).listen(Number(process.argv[1]), "127.0.0.1");
' "${port[$key]}" "$bench_work"
    pids[$key]=$peer_pid
    ;;
  esac
}

for side in qv nginx node; do
  start_server "$side" "$side"
done

for side in qv nginx node; do
  body=$(curl -fsS "http://127.0.0.1:${port[$side]}/hello")
  [ "$body" = "Hello, World!" ] || { echo "$side answers '$body' on /hello" >&2; exit 1; }
  cmp -s <(curl -fsS "http://127.0.0.1:${port[$side]}/static/file10k.bin") "$bench_work/static/file10k.bin" ||
    { echo "$side serves another /static/file10k.bin" >&2; exit 1; }
done

load_threads=$(taskset -c "$load_cpus" nproc)

# run_wrk CASE SIDE CONNECTIONS SECONDS PATH: one loaded run, recorded as requests/s, server CPU
# per request and the latency percentiles.
run_wrk() {
  [ "$cases" = idle ] && return
  local case=$1 side=$2 conns=$3 time=$4 url="http://127.0.0.1:${port[$2]}$5" out cpu0 cpu1 threads
  threads=$((conns < load_threads ? conns : load_threads))
  # shellcheck disable=SC2086 # the pid lists split on purpose
  cpu0=$(cpu_ns ${pids[$side]})
  out=$("${on_load[@]}" wrk -t"$threads" -c"$conns" -d"${time}s" --latency "$url")
  # shellcheck disable=SC2086
  cpu1=$(cpu_ns ${pids[$side]})
  # The median latency tells something on one connection only.
  record_wrk "$case" "$side" "$((cpu1 - cpu0))" "$out" "$([[ $case == floor* ]] && echo p50)"
}

# The idle client: opens the connections, makes one request on each, reports "ready", keeps them
# open until a line arrives on stdin and then prints how many the server still holds open.
cat > "$bench_work/idle.py" << 'PY'
import selectors, socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
request = f"GET /hello HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
# Spread over several loopback source addresses: a server caps the connections of one peer.
sources = [f"127.0.0.{2 + i}" for i in range(max(1, (count + 199) // 200))]
conns = [socket.create_connection(("127.0.0.1", port), source_address=(sources[i % len(sources)], 0))
         for i in range(count)]
# All requests at once: a server that is slow to pick up a new connection costs its delay once.
waiting = selectors.DefaultSelector()
answers = {}
for s in conns:
    s.sendall(request)
    answers[s] = b""
    waiting.register(s, selectors.EVENT_READ)
while answers:
    for key, _ in waiting.select(timeout=30) or sys.exit("the server did not answer every connection"):
        piece = key.fileobj.recv(4096)
        if not piece:
            sys.exit("the server closed a connection before answering")
        answers[key.fileobj] += piece
        if answers[key.fileobj].endswith(b"Hello, World!"):
            waiting.unregister(key.fileobj)
            del answers[key.fileobj]
print("ready", flush=True)
sys.stdin.readline()
still = 0
for s in conns:
    s.setblocking(False)
    try:
        still += s.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        still += 1
print(still, flush=True)
PY

# run_idle SIDE: CPU and memory per connection of a fresh server while the connections sit idle
# (a server that carried load before may hold freed memory that the connections then reuse).
run_idle() {
  [ "$cases" = load ] && return
  local side=$1 rss0 rss1 cpu0 cpu1 line still
  start_server "$side" idle
  # shellcheck disable=SC2086
  rss0=$(rss_kb ${pids[idle]})
  coproc IDLE { "${on_load[@]}" "$py" "$bench_work/idle.py" "${port[idle]}" "$idle_connections"; }
  read -r line <&"${IDLE[0]}"
  [ "$line" = ready ] || { echo "the idle client against $side failed" >&2; exit 1; }
  sleep 1 # the last answers are written and the server settles
  # shellcheck disable=SC2086
  cpu0=$(cpu_ns ${pids[idle]})
  sleep "$idle_seconds"
  # shellcheck disable=SC2086
  cpu1=$(cpu_ns ${pids[idle]})
  # shellcheck disable=SC2086
  rss1=$(rss_kb ${pids[idle]})
  echo "done" >&"${IDLE[1]}"
  read -r still <&"${IDLE[0]}"
  wait "$IDLE_PID" 2> /dev/null || true
  stop_peer "${pids[idle]%% *}" # nginx's master ends its worker
  record "idle $idle_connections" "$side" "cpu %" "$("$py" -c "print(($cpu1 - $cpu0) / 1e7 / $idle_seconds)")"
  record "idle $idle_connections" "$side" "rss B/conn" "$(((rss1 - rss0) * 1024 / idle_connections))"
  record "idle $idle_connections" "$side" "conns open" "$still"
}

for round in $(seq "$rounds"); do
  echo "round $round of $rounds" >&2
  for side in qv nginx node; do run_wrk "13 B" "$side" 64 "$seconds" /hello; done
  for side in qv nginx node; do run_wrk "10 KiB" "$side" 64 "$seconds" /static/file10k.bin; done
  for side in qv nginx node; do run_wrk "1 MiB" "$side" 16 "$seconds" /static/file1m.bin; done
  for side in qv nginx; do run_wrk "chat.js" "$side" 64 "$seconds" /static/chat.js; done
  for side in qv nginx node; do run_wrk "floor 13 B" "$side" 1 "$(((seconds + 1) / 2))" /hello; done
  for side in qv nginx; do run_idle "$side"; done
done

# The goals hold on one core: on the rate when both servers fill their core, and on requests per
# server CPU-second (the cpu row's ratio), which holds also when the load generator is the limit.
for goal in "13 B 0.8" "10 KiB 0.6" "1 MiB 0.5" "chat.js 0.6"; do
  target "${goal% *}" "req/s" nginx ">=" "${goal##* }"
  target "${goal% *}" "cpu us/req" nginx ">=" "${goal##* }"
done
target "floor 13 B" "lat p50 ms" - "<" 0.5
target "floor 13 B" "lat p50 ms" nginx ">=" 0.77 # one connection's round trip within 1.3x of nginx's
target "idle $idle_connections" "cpu %" - "<" 0.2
target "idle $idle_connections" "rss B/conn" - "<" 4096
print_table qv "HTTP server: qv = QvHttpServer, nginx = $(nginx -v 2>&1 | sed 's/.*\///') one worker with sendfile," \
  "node = $(node --version) http module; wrk -c64 (1 MiB: -c16, floor: -c1), ${seconds} s per run;" \
  "cpu = server processor time per request; idle: $idle_connections keep-alive connections over ${idle_seconds} s"
