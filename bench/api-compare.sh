#!/usr/bin/env bash
# qvcenter's API under load beside the floor of the HTTP server beneath it and a node server that
# answers the same bytes from memory. The data: 10,000 tasks (500 records in memory, one with a
# 4.5 MB reply), 100,000 messages in one channel and 10,000 files in its space. wrk runs with an
# administrator's session cookie over HTTPS keep-alive at 1, 32 and 256 connections, the
# connections spread over several loopback source addresses (a server caps those of one peer).
# Per route and connection count: requests/s, p50/p99 and the server's CPU per request; the floor
# is bench_http_server's 13-byte answer (plain HTTP) and qvcenter's own 302 of "/". Rounds
# interleave the two servers.
# Usage: bench/api-compare.sh [--quick]   (QV_BENCH_SECONDS sets the length of one wrk run;
# QV_CENTER names another build of qvcenter, for a before/after)
set -euo pipefail
cd "$(dirname "$0")/.."
default_rounds=3
. bench/compare-common.sh
seconds=$(whole_seconds "${QV_BENCH_SECONDS:-$([ "$quick" = 1 ] && echo 1 || echo 3)}")
build_bench bench_http_server

# Every connect to 127.0.0.1 leaves from one of 127.0.0.2-9 in turn.
cat > "$bench_work/spread.c" << 'C'
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdatomic.h>
#include <sys/socket.h>
static atomic_uint turn;
int connect(int fd, const struct sockaddr* to, socklen_t length)
{
    static int (*real)(int, const struct sockaddr*, socklen_t);
    if (!real)
        real = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "connect");
    if (to->sa_family == AF_INET && ((const struct sockaddr_in*)to)->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
        struct sockaddr_in from = {.sin_family = AF_INET};
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + atomic_fetch_add(&turn, 1) % 8);
        bind(fd, (const struct sockaddr*)&from, sizeof from);
    }
    return real(fd, to, length);
}
C
cc -O2 -shared -fPIC -o "$bench_work/spread.so" "$bench_work/spread.c" -ldl

port_floor=$(free_port)
port_node=$(free_port)
port_node_floor=$(free_port)
url() { echo "https://127.0.0.1:$port_center$1"; }
fetch() { curl -fsSk -b "qv_user=$token" "$@"; }

# The stores: made by a first start, then filled with the account, the channel and the tasks. All
# of wrk's connections carry the one administrator's session.
prepare_center tls '"maxConnectionsPerUser": 1000'

"$py" - "$data" << 'PY'
import json, sqlite3, sys
data = sys.argv[1]
tasks = sqlite3.connect(f"{data}/tasks.db")
columns = ("task_id, agent_id, state, context_id, project, origin, parent_task_id, prompt, verify_cmd, error, "
           "last_event_type, rounds, round, start_ms, end_ms, status_ms, event_seq, submitter_id, billing_json, "
           "usage_json, usage_turn_json, payload_json")
usage = json.dumps({"prompt_tokens": 1200, "completion_tokens": 300, "total_tokens": 1500, "cached_tokens": 0})
def payload(i, reply):
    history = [{"messageId": f"t{i}:user", "role": "ROLE_USER", "taskId": f"t{i}", "contextId": f"ctx-t{i}",
                "parts": [{"text": f"task {i}: write the report for week {i % 52}"}]}]
    artifacts = [{"artifactId": "reply", "name": "agent 回复", "parts": [{"text": reply}]}]
    return json.dumps({"history": history, "artifacts": artifacts, "metadata": {"eventSeq": 12}},
                      ensure_ascii=False)
rows = []
for i in range(10000):
    reply = ("x" * 4500000) if i == 9990 else (f"reply {i} " + "lorem ipsum dolor sit amet " * 80)
    rows.append((f"t{i}", "agent-1", "TASK_STATE_COMPLETED", f"ctx-t{i}", "/work", "chat" if i % 3 else "user", "",
                 f"task {i}: write the report", "", "", "task_end", 0, 0, 1700000000000 + i * 1000,
                 1700000000000 + i * 1000 + 500, 1700000000000 + i * 1000 + 500, 12, "u1",
                 json.dumps({"channelId": f"ch{i % 50}", "botKey": f"b{i % 7}", "lastMsgSeq": i}), usage, usage,
                 payload(i, reply) if i >= 9500 else "{}"))
tasks.executemany(f"INSERT INTO tasks({columns}) VALUES({','.join('?' * 22)})", rows[9500:])
pruned = "task_id, agent_id, state, context_id, origin, start_ms, submitter_id, billing_json, usage_json"
tasks.executemany(f"INSERT INTO pruned_tasks({pruned}) VALUES(?,?,?,?,?,?,?,?,?)",
                  [(r[0], r[1], r[2], r[3], r[5], r[13], r[17], r[18], r[19]) for r in rows[:9500]])
tasks.commit()
PY

# The message table comes with the first message and the space directory with the first file.
start_center
fetch -o /dev/null -H 'Content-Type: application/json' -d '{"channelId":"ch1","text":"first"}' "$(url /api/messages)"
fetch -o /dev/null -H 'Content-Type: application/json' \
  -d '{"channelId":"ch1","dir":"","name":"first.txt","data":"aGk="}' "$(url /api/space/files/upload)"
stop_center
space=$(dirname "$(find "$data" -name first.txt -print -quit)")
"$py" - "$data" "$space" << 'PY'
import os, sqlite3, sys
data, space = sys.argv[1:]
chat = sqlite3.connect(f"{data}/chat.db")
chat.executemany(
    'INSERT INTO "msg_ch1"(id, seq, user_kind, user_id, user_name, text, created_at) VALUES(?,?,?,?,?,?,?)',
    [(f"m{i}", i, "user", "u1", "bench", f"message {i} " + "words " * 20, 1700000000000 + i) for i in range(2, 100002)])
chat.commit()
for i in range(9999):
    with open(os.path.join(space, f"file-{i:05d}.txt"), "w") as f:
        f.write("x" * (i % 100))
PY

start_center
start_peer "$port_floor" "${on_bench[@]}" "$build/bench/bench_http_server" "$port_floor" "$bench_work" > /dev/null
floor_pid=$peer_pid

# The routes: case name, method, path, body (a POST's).
routes=(
  "302 /|GET|/|"
  "status|GET|/api/status|"
  "tasks 500|GET|/api/tasks?limit=500|"
  "channels|GET|/api/channels|"
  "messages 50|GET|/api/messages?channelId=ch1&limit=50|"
  "post message|POST|/api/messages|{\"channelId\":\"ch1\",\"text\":\"hello from wrk\"}"
  "space 10k|GET|/api/space/files?channelId=ch1&dir=|"
)

# What qvcenter answers on each route, for node to answer from memory; the first call also
# warms the records' summaries and the counts up.
mkdir -p "$bench_work/answers"
n=0
for route in "${routes[@]}"; do
  IFS='|' read -r name method path body <<< "$route"
  n=$((n + 1))
  args=(-o "$bench_work/answers/$n.body" -D "$bench_work/answers/$n.head")
  [ "$method" = POST ] && args+=(-H 'Content-Type: application/json' -d "$body")
  if [ "$name" = "302 /" ]; then
    curl -sSk "${args[@]}" "$(url "$path")"
  else
    fetch "${args[@]}" "$(url "$path")"
  fi
  printf '%s\t%s\t%s\n' "$method" "$path" "$n" >> "$bench_work/answers/index.tsv"
  echo "$name: $(head -1 "$bench_work/answers/$n.head" | tr -d '\r'), $(stat -c %s "$bench_work/answers/$n.body") B" >&2
done
grep -q '"file-02999.txt"' "$bench_work/answers/7.body" || { echo "the space listing misses its first 3,000 files" >&2; exit 1; }

cat > "$bench_work/node.js" << 'JS'
const fs = require("fs"), https = require("https"), http = require("http");
const [dir, port, floorPort, cert, key] = process.argv.slice(2);
const answers = new Map();
for (const line of fs.readFileSync(`${dir}/index.tsv`, "utf8").trim().split("\n")) {
  const [method, path, n] = line.split("\t");
  const head = fs.readFileSync(`${dir}/${n}.head`, "latin1").split("\r\n");
  const status = Number(head[0].split(" ")[1]);
  const headers = {};
  for (const h of head.slice(1)) {
    const at = h.indexOf(":");
    const name = h.slice(0, at).toLowerCase();
    if (at > 0 && !["connection", "keep-alive", "transfer-encoding", "date"].includes(name))
      headers[name] = h.slice(at + 1).trim();
  }
  answers.set(`${method} ${path}`, { status, headers, body: fs.readFileSync(`${dir}/${n}.body`) });
}
https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (req, res) => {
  const answer = answers.get(`${req.method} ${req.url}`);
  req.resume();
  req.on("end", () => {
    if (!answer) { res.writeHead(404); res.end(); return; }
    res.writeHead(answer.status, answer.headers);
    res.end(answer.body);
  });
}).listen(Number(port), "127.0.0.1");
http.createServer((req, res) => {
  res.writeHead(200, { "content-type": "text/plain", "content-length": 13 });
  res.end("Hello, World!");
}).listen(Number(floorPort), "127.0.0.1");
JS
start_peer "$port_node" "${on_bench[@]}" node "$bench_work/node.js" "$bench_work/answers" "$port_node" \
  "$port_node_floor" "$bench_work/cert.pem" "$bench_work/key.pem"
node_pid=$peer_pid
wait_port "$port_node_floor"

cat > "$bench_work/post.lua" << 'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = os.getenv("QV_POST_BODY")
LUA

load_threads=$(taskset -c "$load_cpus" nproc)
# settle PID: waits (at most 60 s) until the server has stopped working off what an earlier run
# left queued, so that its CPU is not counted to the next run.
settle() {
  local before after
  for _ in $(seq 300); do
    before=$(cpu_ns "$1")
    sleep 0.2
    after=$(cpu_ns "$1")
    [ $((after - before)) -lt 10000000 ] && return
  done
}
# run_wrk CASE SIDE PID CONNECTIONS URL [BODY]: one run, recorded as requests/s, p50, p99 and the
# server's CPU per request.
run_wrk() {
  local case=$1 side=$2 pid=$3 conns=$4 target=$5 body=${6:-} out cpu0 cpu1 threads extra=()
  threads=$((conns < load_threads ? conns : load_threads))
  [ "$case" = "302 /" ] || extra=(-H "Cookie: qv_user=$token")
  [ -n "$body" ] && extra+=(-s "$bench_work/post.lua")
  settle "$pid"
  cpu0=$(cpu_ns "$pid")
  out=$(QV_POST_BODY=$body LD_PRELOAD="$bench_work/spread.so" "${on_load[@]}" \
    wrk -t"$threads" -c"$conns" -d"${seconds}s" --latency "${extra[@]}" "$target")
  cpu1=$(cpu_ns "$pid")
  record_wrk "$case c$conns" "$side" "$((cpu1 - cpu0))" "$out" p50
}

for round in $(seq "$rounds"); do
  echo "round $round of $rounds" >&2
  for conns in 1 32; do
    run_wrk "floor 13 B" qv "$floor_pid" "$conns" "http://127.0.0.1:$port_floor/hello"
    run_wrk "floor 13 B" node "$node_pid" "$conns" "http://127.0.0.1:$port_node_floor/hello"
  done
  for route in "${routes[@]}"; do
    IFS='|' read -r name method path body <<< "$route"
    for conns in 1 32 256; do
      run_wrk "$name" qv "$center_pid" "$conns" "$(url "$path")" "$body"
      run_wrk "$name" node "$node_pid" "$conns" "https://127.0.0.1:$port_node$path" "$body"
    done
  done
done

# The API's cost over the floor, per round: CPU per request on a route divided by the floor's.
"$py" - "$samples" >> "$samples" << 'PY'
import collections, sys
cpu = collections.defaultdict(list)
for line in open(sys.argv[1]):
    case, side, metric, value = line.rstrip("\n").split("\t")
    if side == "qv" and metric == "cpu us/req":
        cpu[case].append(float(value))
for case, values in cpu.items():
    if case.startswith("floor"):
        continue
    floor = cpu["floor 13 B c" + ("1" if case.endswith(" c1") else "32")]
    for mine, base in zip(values, floor):
        print(f"{case}\tqv\tcpu x floor\t{mine / base}")
PY

for conns in 1 32 256; do
  target "status c$conns" "cpu x floor" - "<" 3
  target "302 / c$conns" "cpu x floor" - "<" 2
  target "302 / c$conns" "cpu us/req" - "<" 40
  target "tasks 500 c$conns" "cpu us/req" - "<" 500
  target "post message c$conns" "cpu us/req" - "<" 200
done
target "space 10k c1" "lat p50 ms" - "<" 20
print_table qv "qvcenter's API (qv) beside node $(node --version) answering the same bytes from memory (node);" \
  "HTTPS keep-alive, wrk ${seconds} s per run; 10k tasks (one 4.5 MB reply), 100k messages, 10k files;" \
  "cpu = server processor time per request; 'cpu x floor' = qv's CPU per request over bench_http_server's" \
  "13-byte answer at the same connection count (c256 against c32); post message: the whole request, its" \
  "SQLite write (WAL, synchronous=NORMAL, as the store opens it) included"
