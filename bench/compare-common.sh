# shellcheck shell=bash disable=SC2034 # sourced: the scripts use what it sets
# Sourced by the compare scripts: the release build of the benchmark programs, peers on free
# loopback ports, the cores each side runs on, the CPU time and memory of a process, and the
# table of medians, spreads and ratios ours/peer.
#
# Every side of a comparison gets the same cores: the side under test (a server, or the one
# client being measured) runs on QV_BENCH_CPU, the load (wrk, the driving peer) on QV_LOAD_CPUS.
# A script may set default_bench_cpu and default_load_cpus before sourcing this file. QV_QUICK=1
# (or --quick as the first argument of a script) makes the runs short; the rounds stay interleaved
# and at least three.
build=${QV_BUILD_DIR:-build/release}
py=/usr/bin/python3 # the system's own: a version manager's shim costs a second per start
bench_cpu=${QV_BENCH_CPU:-${default_bench_cpu:-2}}
load_cpus=${QV_LOAD_CPUS:-${default_load_cpus:-3-4}}
quick=${QV_QUICK:-0}
if [ "${1:-}" = --quick ]; then
  quick=1
  shift
fi
# A script may set default_rounds before sourcing this file.
rounds=${QV_ROUNDS:-$([ "$quick" = 1 ] && echo 3 || echo "${default_rounds:-5}")}
[ "$rounds" -lt 3 ] && rounds=3
# Ratios move with the machine's load: the tables state the load averages (1, 5 and 15 minutes) at
# the script's start and at their own end.
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
load_note() { echo "load average $load_at_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"; }
peer_pids=()
bench_work=$(mktemp -d)
samples="$bench_work/samples.tsv"
: > "$samples"
targets="$bench_work/targets.tsv"
: > "$targets"

# stop_peer PID...: ends these peers (all of them at the end of the script).
stop_peer() {
  local p q kept=()
  for p in "$@"; do kill "$p" 2> /dev/null || true; done
  for p in "$@"; do wait "$p" 2> /dev/null || true; done
  for q in "${peer_pids[@]}"; do
    [[ " $* " == *" $q "* ]] || kept+=("$q")
  done
  peer_pids=("${kept[@]}")
}

trap 'stop_peer "${peer_pids[@]}"; rm -rf "$bench_work"' EXIT

# Configures the release build with benchmarks and builds the given targets.
build_bench() {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=ON > /dev/null
  cmake --build "$build" -j "${QV_JOBS:-2}" --target "$@" > /dev/null
}

free_port() {
  "$py" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# whole_seconds SECONDS: the seconds rounded down, at least 1, for tools that count whole ones.
whole_seconds() {
  local whole=${1%.*}
  echo $((whole > 0 ? whole : 1))
}

# Prefixes of a command that runs it on the cores of the side under test or of the load; taskset
# execs the command, so the pid of a background job is the program's own.
on_bench=(taskset -c "$bench_cpu")
on_load=(taskset -c "$load_cpus")
# Both sets, for a side whose program starts its own peer (the peer inherits the cores).
on_both=(taskset -c "$bench_cpu,$load_cpus")

# wait_port PORT: true once 127.0.0.1:PORT accepts.
wait_port() {
  for _ in $(seq 100); do
    (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# start_peer PORT COMMAND...: runs the command in the background until stop_peer or the end of
# the script, once the port accepts; its pid is in peer_pid.
start_peer() {
  local port=$1
  shift
  "$@" &
  peer_pid=$!
  peer_pids+=("$peer_pid")
  wait_port "$port"
}

# cpu_ns PID...: processor time of the processes so far, all their threads, in nanoseconds. The
# scheduler's own count (/proc/PID/task/*/schedstat) is exact; /proc/PID/stat utime+stime, in
# clock ticks, is the fall-back (it also counts threads that ended).
cpu_ns() {
  local total=0 pid task stat
  for pid in "$@"; do
    if [ -r "/proc/$pid/schedstat" ]; then
      for task in /proc/"$pid"/task/*/schedstat; do
        read -r stat _ < "$task" 2> /dev/null && total=$((total + stat))
      done
    else
      stat=$(sed 's/^.*) //' "/proc/$pid/stat" | cut -d' ' -f12-13)
      total=$((total + (${stat% *} + ${stat#* }) * 1000000000 / $(getconf CLK_TCK)))
    fi
  done
  echo "$total"
}

# start_center: qvcenter ($center) on the bench core with $bench_work/config.json, quiet; its pid
# in center_pid, for stop_center.
center_pid=
start_center() {
  start_peer "$port_center" "${on_bench[@]}" env QV_LOG_LEVEL=error "$center" --config "$bench_work/config.json" > /dev/null
  center_pid=$peer_pid
}
stop_center() { stop_peer "$center_pid"; }

# prepare_center tls|plain [HTTP [AGENTS]]: qvcenter in $center, the release build's (QV_CENTER names another
# build of it, for a before/after), configured in $bench_work/config.json on free ports
# ($port_center, its hub $port_hub) with its data in $data; its front end speaks TLS with a
# self-signed certificate for 127.0.0.1 ($bench_work/cert.pem, key.pem) or plain HTTP, and HTTP
# (JSON members) is added to its "http" section; AGENTS (a JSON list, none by default) is its
# "agents". Its stores are made by a first start, then seed_chat adds an administrator with the
# session $token.
prepare_center() {
  local ssl='"enabled": false'
  if [ "$1" = tls ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
      -keyout "$bench_work/key.pem" -out "$bench_work/cert.pem" > /dev/null 2>&1
    ssl="\"enabled\": true, \"certFile\": \"$bench_work/cert.pem\", \"keyFile\": \"$bench_work/key.pem\""
  fi
  [ -n "${QV_CENTER:-}" ] || build_bench qvcenter
  center=${QV_CENTER:-$build/qvcenter}
  token=benchtoken
  data=$bench_work/data
  port_center=$(free_port)
  port_hub=$(free_port)
  cat > "$bench_work/config.json" << JSON
{"dataDir": "$data", "logFile": "$bench_work/center.log", "agents": ${3:-[]},
 "http": {"bind": "127.0.0.1", "port": $port_center, "ssl": {$ssl}${2:+, $2}},
 "hub": {"bind": "127.0.0.1", "port": $port_hub, "token": "bench-hub-token"}}
JSON
  start_center
  stop_center
  seed_chat "$data" "$token"
}

# seed_chat DATA TOKEN: into the chat store of DATA (made by a first start of qvcenter), an
# administrator u1 with the session TOKEN, a space s1 it belongs to and the space's channel ch1.
seed_chat() {
  "$py" - "$1" "$2" << 'PY'
import hashlib, sqlite3, sys
data, token = sys.argv[1:]
chat = sqlite3.connect(f"{data}/chat.db")
chat.executescript(f"""
INSERT OR IGNORE INTO users(id, name, role) VALUES('u1', 'bench', 'admin');
INSERT OR IGNORE INTO sessions VALUES('{hashlib.sha256(token.encode()).hexdigest()}', 'u1', 1, 0);
INSERT OR IGNORE INTO spaces(id, name, owner_id, created_at) VALUES('s1', 'bench', 'u1', 1);
INSERT OR IGNORE INTO space_members(space_id, kind, user_id) VALUES('s1', 'user', 'u1');
INSERT OR IGNORE INTO channels(id, space_id, name, kind, created_at) VALUES('ch1', 's1', 'bench', 'default', 1);
""")
chat.commit()
PY
}

# rss_kb PID...: resident memory of the processes, in KiB.
rss_kb() {
  local total=0 pid
  for pid in "$@"; do
    total=$((total + $(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")))
  done
  echo "$total"
}

# center_peak_rss PID FROM [SECONDS]: the highest resident memory of qvcenter ($center_pid) in KiB,
# FROM at the least, sampled every SECONDS (0.02) while the process PID runs.
center_peak_rss() {
  local peak=$2 rss
  while kill -0 "$1" 2> /dev/null; do
    rss=$(rss_kb "$center_pid")
    peak=$((rss > peak ? rss : peak))
    sleep "${3:-0.02}"
  done
  echo "$peak"
}

# record CASE SIDE METRIC VALUE: one sample of one round. Metrics named "cpu ...", "rss ..." or
# "lat ..." are better when lower; the others (rates) when higher.
record() {
  printf '%s\t%s\t%s\t%s\n' "$@" >> "$samples"
}

# record_wrk CASE SIDE CPU_NS WRK_OUTPUT [MEDIAN]: the samples of one wrk run (--latency): requests/s,
# server CPU per request and the 99th percentile, with MEDIAN "p50" also the median latency. Answers
# that are not 2xx or 3xx end the script; socket errors are reported. A run that completed no
# request has no figures: it is recorded as failed.
record_wrk() {
  "$py" - "$@" >> "$samples" << 'PY'
import re, sys
case, side, cpu, text = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
median = len(sys.argv) > 5 and sys.argv[5] == "p50"
bad = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
if bad:
    sys.exit(f"wrk against {side}, {case}: {bad.group(1)} answers were not 2xx or 3xx")
errors = re.search(r"Socket errors: (.*)", text)
if errors and re.search(r"[1-9]", errors.group(1)):
    print(f"wrk against {side}, {case}: socket errors {errors.group(1)}", file=sys.stderr)
def ms(v):
    n, unit = re.match(r"([\d.]+)(\w+)", v).groups()
    return float(n) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
requests = int(re.search(r"(\d+) requests in", text).group(1))
if requests == 0:
    print(f"wrk against {side}, {case}: no request completed", file=sys.stderr)
    print(f"{case}\t{side}\tfailed\t1")
    sys.exit()
rate = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
for metric, value in (("req/s", rate), ("cpu us/req", cpu / 1000 / max(requests, 1)),
                      ("lat p50 ms", ms(re.search(r"^\s+50%\s+(\S+)", text, re.M).group(1))),
                      ("lat p99 ms", ms(re.search(r"^\s+99%\s+(\S+)", text, re.M).group(1)))):
    if metric != "lat p50 ms" or median:
        print(f"{case}\t{side}\t{metric}\t{value}")
PY
}

# target CASE METRIC PEER OP VALUE: a goal the table checks: ratio ours/PEER OP VALUE, or, with
# PEER "-", ours itself (OP is ">=" or "<").
target() {
  printf '%s\t%s\t%s\t%s\t%s\n' "$@" >> "$targets"
}

# print_table OURS TITLE...: medians [min-max] of every case and metric, the ratio of ours to each
# peer, and the goals beside them. A ratio above 1 is always ours doing better: a rate divided
# by the peer's, a cost (CPU, memory, latency) the peer's divided by ours.
print_table() {
  echo
  echo "== ${*:2}"
  echo "   $(nproc) cores, $(load_note); under test on cpu $bench_cpu, load on cpus $load_cpus;" \
    "median of $rounds interleaved rounds [min-max]"
  "$py" - "$1" "$samples" "$targets" << 'PY'
import collections, statistics, sys
ours, sample_file, target_file = sys.argv[1:]
values = collections.OrderedDict()
sides = []
failed = collections.Counter()  # (case, side): runs that completed nothing
for line in open(sample_file):
    case, side, metric, value = line.rstrip("\n").split("\t")
    if side not in sides:
        sides.append(side)
    if metric == "failed":
        failed[(case, side)] += 1
        values.setdefault((case, "req/s"), collections.defaultdict(list))
        continue
    values.setdefault((case, metric), collections.defaultdict(list))[side].append(float(value))
goals = collections.defaultdict(list)
for line in open(target_file):
    case, metric, peer, op, value = line.rstrip("\n").split("\t")
    goals[(case, metric)].append((peer, op, float(value)))
peers = [s for s in sides if s != ours]
lower = lambda metric: metric.split()[0] in ("cpu", "rss", "lat")
def show(v):
    if not v:
        return "-"
    m = statistics.median(v)
    digits = 0 if m >= 100 else 1 if m >= 10 else 2 if m >= 0.1 or m == 0 else 4
    return f"{m:.{digits}f} [{min(v):.{digits}f}-{max(v):.{digits}f}]"
# A side that failed a run of a case shows no figure for it: what the other runs measured is not
# the case's.
def cell(case, side, v):
    runs = failed[(case, side)]
    return f"FAILED {runs}x" if runs else show(v)
cells = {key: {s: cell(key[0], s, v.get(s)) for s in sides} for key, v in values.items()}
width = max(len(c) for row in cells.values() for c in row.values()) + 3
print(f"{'case':<16}{'metric':<16}" + "".join(f"{s:>{width}}" for s in sides)
      + "".join(f"{ours + '/' + p:>15}" for p in peers) + "   goal")
checked = missed = 0
for (case, metric), by_side in values.items():
    row = f"{case:<16}{metric:<16}" + "".join(f"{cells[(case, metric)][s]:>{width}}" for s in sides)
    ok_runs = lambda side: by_side.get(side) and not failed[(case, side)]
    mine = statistics.median(by_side[ours]) if ok_runs(ours) else None
    ratios = {}
    for p in peers:
        theirs = statistics.median(by_side[p]) if ok_runs(p) else None
        if mine and theirs:
            ratios[p] = theirs / mine if lower(metric) else mine / theirs
        row += f"{ratios[p]:>15.2f}" if p in ratios else f"{'-':>15}"
    notes = []
    for peer, op, value in goals.get((case, metric), []):
        if peer == ours:
            continue  # a goal of the other table
        got = mine if peer == "-" else ratios.get(peer)
        ok = got is not None and (got >= value if op == ">=" else got < value)
        checked += 1
        missed += not ok
        verdict = "ok" if ok else "FAILED RUNS" if failed[(case, ours)] or failed[(case, peer)] else "MISSED"
        notes.append(f"{'' if peer == '-' else peer + ' '}{op} {value:g} {verdict}")
    print(row + ("   " + "; ".join(notes) if notes else ""))
if checked:
    print(f"goals missed: {missed} of {checked}" if missed else f"all {checked} goals met")
PY
}
