#!/usr/bin/env bash
# qvcenter's front end under two kinds of pressure, in rounds against one server:
# - sign-in storm: 32 clients fail sign-ins in parallel, each from a new forwarded address behind
#   the trusted loopback proxy (so no ban stops them; each costs a full key derivation), while one
#   member polls /api/status on a kept-alive connection; its p50/p99 beside the same poll alone.
# - stalled streams: 40 /api/events streams with a 4 KiB receive window that never read, while
#   32 KiB messages are posted to a channel they all see; qvcenter's RSS before, at its peak and
#   some seconds after the server closed them (a maintenance tick later), and how many of them it
#   still held open once their stall time had passed.
# - uploads: 4 clients upload 16 MiB space files one after another (some 64 MiB in flight) while
#   one member polls /api/status; its p50/p99, and the RSS kept some seconds after.
# - connection flood: 4 waves of 1000 connections that send half a head and go; RSS before, at
#   its peak and some seconds after.
# - bot replies: a bot on the server's own agent answers 6 mentions in turn, each with a 4 MiB
#   reply streamed by the scripted model of tests/peers (one chain, reset at the round's start, so
#   its context grows by 4 MiB a turn); RSS before, at its peak and some seconds after, and one
#   member's /api/status meanwhile.
# Figures are printed beside their goals, never asserted.
# Usage: bench/front-end-pressure.sh [--quick]   (QV_BENCH_SECONDS sets the length of one poll;
# QV_CENTER names another build of qvcenter, for a before/after)
set -euo pipefail
cd "$(dirname "$0")/.."
# The server's main loop and its two derivation workers get two cores; the clients the other two.
default_rounds=3 default_bench_cpu=2-3 default_load_cpus=4-5
. bench/compare-common.sh
seconds=${QV_BENCH_SECONDS:-$([ "$quick" = 1 ] && echo 2 || echo 5)}
port_llm=$(free_port)
mkdir -p "$bench_work/workspace"
cat > "$bench_work/agent1.json" << JSON
{"agentName": "agent-1", "llm": {"models": [{"name": "m", "url": "http://127.0.0.1:$port_llm/v1/chat/completions",
   "token": "llm-key", "contextWindow": 100000000}], "maxRetries": 0, "maxFixRetries": 0, "retryDelayMs": 0},
 "terminal": {"rootDir": "$bench_work/workspace", "allowTerminal": false, "allowFileTools": false},
 "network": {"enabled": false}, "memory": {"enabled": false}, "mcp": {"enabled": false}}
JSON
prepare_center plain '"trustProxy": true' \
  '[{"name": "agent-1", "enabled": true, "args": ["-c", "agent1.json"], "dir": "'"$bench_work"'"}]'
# The bot b1 of space s1 on the managed agent.
"$py" - "$data" << 'PY'
import sqlite3, sys
chat = sqlite3.connect(f"{sys.argv[1]}/chat.db")
chat.executescript("""
INSERT OR IGNORE INTO users(id, name, role) VALUES('b1', 'helper', 'bot');
INSERT OR IGNORE INTO space_members(space_id, kind, user_id) VALUES('s1', 'bot', 'b1');
INSERT OR IGNORE INTO bots(user_id, agent_id, name, dir, model, tools_json) VALUES('b1', 'agent-1', 'helper', 'b1', 'm', '[]');
""")
chat.commit()
PY
start_peer "$port_llm" "${on_load[@]}" node tests/peers/llm_peer.js "$port_llm"

# The clients. poll: /api/status one after another for SECONDS, prints p50 and p99 in ms. storm:
# 32 threads failing sign-ins until SIGTERM, each from a new forwarded address; then prints how
# many were answered per second. streams:
# opens COUNT stalled event streams, writes "open" on stdout and closes them after a line on
# stdin. post: COUNT messages of 32 KiB. upload: 4 clients upload SIZE-byte files for SECONDS,
# prints the uploads per second. flood: COUNT connections that send half a head, closed a second
# later.
cat > "$bench_work/clients.py" << 'PY'
import http.client, json, os, signal, socket, statistics, sys, threading, time
mode, port, token = sys.argv[1], int(sys.argv[2]), sys.argv[3]
cookie = {"Cookie": f"qv_user={token}"}
if mode == "poll":
    seconds = float(sys.argv[4])
    conn = http.client.HTTPConnection("127.0.0.1", port)
    took = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        start = time.perf_counter()
        conn.request("GET", "/api/status", headers=cookie)
        answer = conn.getresponse()
        answer.read()
        took.append((time.perf_counter() - start) * 1000)
        if answer.status != 200:
            sys.exit(f"/api/status answered {answer.status}")
        time.sleep(0.005)
    took.sort()
    print(statistics.median(took), took[min(len(took) - 1, int(len(took) * 0.99))], len(took) / seconds)
elif mode == "storm":
    counter = iter(range(1 << 30))
    lock = threading.Lock()
    began = time.monotonic()
    answered = [0]
    def report(*_):
        print(answered[0] / (time.monotonic() - began), flush=True)
        os._exit(0)
    signal.signal(signal.SIGTERM, report)
    def fail():
        conn = http.client.HTTPConnection("127.0.0.1", port)
        body = json.dumps({"name": "nobody", "password": "wrong"})
        while True:
            with lock:
                n = next(counter)
            forwarded = f"10.{n >> 16 & 255}.{n >> 8 & 255}.{n & 255}"
            conn.request("POST", "/api/auth/login", body,
                         {"Content-Type": "application/json", "X-Forwarded-For": forwarded})
            answer = conn.getresponse()
            answer.read()
            if answer.status != 401:
                print(f"a failing sign-in answered {answer.status}", file=sys.stderr)
                os._exit(1)
            with lock:
                answered[0] += 1
    for _ in range(32):
        threading.Thread(target=fail, daemon=True).start()
    threading.Event().wait()
elif mode == "streams":
    streams = []
    for _ in range(int(sys.argv[4])):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        s.sendall(f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: qv_user={token}\r\n\r\n".encode())
        streams.append(s)
    print("open", flush=True)
    sys.stdin.readline()
    for s in streams:
        s.close()
elif mode == "post":
    conn = http.client.HTTPConnection("127.0.0.1", port)
    for n in range(int(sys.argv[4])):
        body = json.dumps({"channelId": "ch1", "text": f"{n} " + "x" * 32768})
        conn.request("POST", "/api/messages", body, {**cookie, "Content-Type": "application/json"})
        answer = conn.getresponse()
        answer.read()
        if answer.status != 200:
            sys.exit(f"a message post answered {answer.status}")
elif mode == "upload":
    import base64
    seconds, size = float(sys.argv[4]), int(sys.argv[5])
    data = base64.b64encode(os.urandom(size)).decode()
    done = [0] * 4
    def upload(k):
        conn = http.client.HTTPConnection("127.0.0.1", port)
        body = json.dumps({"channelId": "ch1", "dir": "bench", "name": f"up-{k}.bin", "data": data})
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            conn.request("POST", "/api/space/files/upload", body, {**cookie, "Content-Type": "application/json"})
            answer = conn.getresponse()
            answer.read()
            if answer.status != 200:
                print(f"an upload answered {answer.status}", file=sys.stderr)
                os._exit(1)
            done[k] += 1
    workers = [threading.Thread(target=upload, args=(k,)) for k in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    print(sum(done) / seconds)
elif mode == "flood":
    held = []
    for _ in range(int(sys.argv[4])):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + b"p" * 2048)
        held.append(s)
    time.sleep(1)
    for s in held:
        s.close()
elif mode == "bot":
    # Scripts COUNT replies of SIZE bytes of text that does not repeat itself (the agent stops
    # a reply that loops) and mentions the bot COUNT times, each after its last answer came.
    import base64
    llm, count, size = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
    def frame(text):
        return "data: " + json.dumps({"choices": [{"delta": {"content": text}}]}) + "\n\n"
    pieces = [frame(base64.b64encode(os.urandom(2997)).decode() + "\n") for _ in range(size // 4000)]
    pieces.append('data: {"choices":[{"delta":{},"finish_reason":"stop"}]}\n\ndata: [DONE]\n\n')
    peer = http.client.HTTPConnection("127.0.0.1", llm)
    for path, body in (("reset", ""), ("script", json.dumps([{"pieces": pieces, "gapMs": 0}] * count))):
        peer.request("POST", f"/__control/{path}", body)
        peer.getresponse().read()
    conn = http.client.HTTPConnection("127.0.0.1", port)
    headers = {**cookie, "Content-Type": "application/json"}
    # A new epoch of the chain: each round begins with an empty context.
    conn.request("POST", "/api/admin/chat/context", json.dumps({"action": "reset", "channelId": "ch1", "userId": "b1"}), headers)
    answer = conn.getresponse()
    answer.read()
    if answer.status != 200:
        sys.exit(f"the chain's reset answered {answer.status}")
    for n in range(count):
        body = json.dumps({"channelId": "ch1", "text": f"@helper {n}", "mentions": [{"kind": "bot", "id": "b1"}]})
        conn.request("POST", "/api/messages", body, headers)
        answer = conn.getresponse()
        answer.read()
        if answer.status != 200:
            sys.exit(f"a mention answered {answer.status}")
        end = time.monotonic() + 120
        while True:
            conn.request("GET", "/api/messages?channelId=ch1&limit=1", headers=cookie)
            last = json.loads(conn.getresponse().read())["messages"]
            if last and last[-1]["kind"] == "bot":
                break
            if time.monotonic() > end:
                sys.exit(f"the bot did not answer mention {n}")
            time.sleep(0.1)
        if len(last[-1]["text"]) < 1000:
            sys.exit("the bot answered: " + last[-1]["text"])
PY
client=("${on_load[@]}" "$py" "$bench_work/clients.py")
clients() { "${client[@]}" "$1" "$port_center" "$token" "${@:2}"; }

# record_poll CASE: one poll, recorded as p50, p99 and polls/s.
record_poll() {
  local p50 p99 rate
  read -r p50 p99 rate < <(clients poll "$seconds")
  record "$1" qv "lat p50 ms" "$p50"
  record "$1" qv "lat p99 ms" "$p99"
  record "$1" qv "polls/s" "$rate"
}

# server_sockets STATE: the server's connections of the port in that state (ss's state filter).
server_sockets() { ss -Htn state "$1" "( sport = :$port_center )"; }

# stalled_streams: one round of the stream case, RSS sampled every 20 ms while messages are posted;
# then how many streams the server still holds open and what the kernel still queues for the port.
stalled_streams() {
  local before peak after poster
  sleep 1
  before=$(rss_kb "$center_pid")
  coproc streams { clients streams 40; }
  read -r _ <&"${streams[0]}"
  clients post 200 &
  poster=$!
  peak=$(center_peak_rss "$poster" "$before")
  wait "$poster"
  # Their stall time (10 s) from the last post, and a little more.
  sleep 12
  record "40 stalled" qv "left open" "$(server_sockets established | wc -l)"
  record "40 stalled" qv "kernel queue MiB" "$(server_sockets all | awk '{ q += $3 } END { print q / 1048576 }')"
  echo >&"${streams[1]}"
  wait "$streams_PID" 2> /dev/null || true
  after=$(after_tick)
  record "40 stalled" qv "rss before MiB" "$((before / 1024))"
  record "40 stalled" qv "rss peak MiB" "$((peak / 1024))"
  record "40 stalled" qv "rss after MiB" "$((after / 1024))"
  record "40 stalled" qv "rss growth MiB" "$(((peak - before) / 1024))"
  record "40 stalled" qv "rss kept MiB" "$(((after - before) / 1024))"
}

# after_tick: the server's RSS once a maintenance tick (5 s) has passed since now.
after_tick() {
  sleep 6
  rss_kb "$center_pid"
}

# uploads: one round of the upload case, /api/status polled while they run.
uploads() {
  local before uploader rate
  before=$(rss_kb "$center_pid")
  clients upload "$seconds" $((16 << 20)) > "$bench_work/upload.out" &
  uploader=$!
  sleep 0.5
  record_poll "status uploads"
  wait "$uploader"
  record "status uploads" qv "uploads/s" "$(cat "$bench_work/upload.out")"
  record "status uploads" qv "rss kept MiB" "$((($(after_tick) - before) / 1024))"
}

# flood: one round of the connection flood.
flood() {
  local before peak flooder
  before=$(rss_kb "$center_pid")
  peak=$before
  for wave in 1 2 3 4; do
    clients flood 1000 &
    flooder=$!
    peak=$(center_peak_rss "$flooder" "$peak")
    wait "$flooder" || true
  done
  record "flood" qv "rss growth MiB" "$(((peak - before) / 1024))"
  record "flood" qv "rss kept MiB" "$((($(after_tick) - before) / 1024))"
}

# bot_replies: one round of the bot case, /api/status polled while the first replies stream.
bot_replies() {
  local before peak driver poller
  before=$(rss_kb "$center_pid")
  clients bot "$port_llm" 6 $((4 << 20)) &
  driver=$!
  record_poll "status bot" &
  poller=$!
  peak=$(center_peak_rss "$driver" "$before")
  wait "$driver"
  wait "$poller"
  record "bot replies" qv "rss before MiB" "$((before / 1024))"
  record "bot replies" qv "rss peak MiB" "$((peak / 1024))"
  record "bot replies" qv "rss growth MiB" "$(((peak - before) / 1024))"
  record "bot replies" qv "rss kept MiB" "$((($(after_tick) - before) / 1024))"
}

start_center
# The managed agent's hello.
sleep 2
for round in $(seq "$rounds"); do
  echo "round $round of $rounds" >&2
  record_poll "status alone"
  "${client[@]}" storm "$port_center" "$token" > "$bench_work/storm.out" & # taskset execs: the client's pid
  storm=$!
  sleep 0.5
  record_poll "status storm"
  kill "$storm"
  wait "$storm"
  record "status storm" qv "sign-ins/s" "$(cat "$bench_work/storm.out")"
done
# After the polls: the messages' checkpoint on a maintenance tick would fall into one of them.
start_rss=$(rss_kb "$center_pid")
for round in $(seq "$rounds"); do
  echo "streams round $round of $rounds" >&2
  stalled_streams
  echo "uploads round $round of $rounds" >&2
  uploads
  echo "flood round $round of $rounds" >&2
  flood
  echo "bot round $round of $rounds" >&2
  bot_replies
done
record "all" qv "rss kept MiB" "$((($(after_tick) - start_rss) / 1024))"

target "status storm" "lat p99 ms" - "<" 50
target "status uploads" "lat p99 ms" - "<" 50
target "status bot" "lat p99 ms" - "<" 50
# What the pressure took is given back once it is over.
target "40 stalled" "rss kept MiB" - "<" 50
target "status uploads" "rss kept MiB" - "<" 50
target "flood" "rss kept MiB" - "<" 50
target "bot replies" "rss kept MiB" - "<" 50
target "all" "rss kept MiB" - "<" 50
target "40 stalled" "left open" - "<" 1
print_table qv "qvcenter's front end under pressure, plain HTTP on loopback, polls of ${seconds} s;" \
  "status storm: one member's /api/status while 32 clients fail sign-ins from rotating forwarded" \
  "addresses; 40 stalled: event streams with a 4 KiB receive window that never read, 200 messages of" \
  "32 KiB posted to a channel they all see (RSS before, at its peak and 6 s after they closed; left" \
  "open and the kernel's send queues of the port 12 s after the last post); status uploads: the" \
  "same poll while 4 clients upload 16 MiB files; flood: 4 waves of 1000 half-head connections;" \
  "bot replies, status bot: 6 bot turns of 4 MiB model replies in one chain, the same poll meanwhile;" \
  "all: RSS kept after every round of the four"
