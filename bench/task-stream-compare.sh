#!/usr/bin/env bash
# A task's events from the agent's event packet to the SSE bytes of 1, 10 and 100 subscribers of
# /api/tasks/subscribe: qvcenter's server object (bench/QvTaskStreamBench.cpp serve) beside a node
# broadcaster doing the same parse, serialise and write (bench/task_stream_broadcaster.js). Both
# servers run on the core under test; the driver (an agent on the hub plus the subscribers,
# QvTaskStreamBench drive) on the load cores. Per round and subscriber count: events per second
# with the agent sending as fast as it can, with the server's processor time per event delivered
# to one subscriber, and p50/p99 latency, stamp to arrival, at 1,000 events per second. Streams a
# server closed on the driver are reported and counted; the round goes on without them. 1,000 subscribers of one task, all from one address, hear 100 events per second.
# Then qvcenter's page streams: its processor time per chat message posted with 999 page streams
# open, beside none, gives the cost of one stream's write (user time, beyond the kernel's send,
# and all of it). Rounds interleave the two servers.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/compare-common.sh
build_bench QvTaskStreamBench
program=$build/bench/QvTaskStreamBench
burst=$([ "$quick" = 1 ] && echo 5000 || echo 20000)
paced=$([ "$quick" = 1 ] && echo 2000 || echo 5000)
crowd=$([ "$quick" = 1 ] && echo 200 || echo 500)
posts=$([ "$quick" = 1 ] && echo 100 || echo 300)
tick_us=$((1000000 / $(getconf CLK_TCK)))

declare -A http hub
for side in qv node; do
  http[$side]=$(free_port)
  hub[$side]=$(free_port)
done
declare -A pids
start_peer "${http[qv]}" "${on_bench[@]}" env QV_LOG_LEVEL=error "$program" serve "$bench_work/qv" "${http[qv]}" "${hub[qv]}"
pids[qv]=$peer_pid
start_peer "${http[node]}" "${on_bench[@]}" node bench/task_stream_broadcaster.js "${http[node]}" "${hub[node]}"
pids[node]=$peer_pid

closed_total=0
for round in $(seq "$rounds"); do
  echo "round $round of $rounds" >&2
  for subscribers in 1 10 100; do
    for side in qv node; do
      cpu0=$(cpu_ns "${pids[$side]}")
      read -r rate _ _ closed < <("${on_load[@]}" "$program" drive "${http[$side]}" "${hub[$side]}" "$subscribers" 0 "$burst")
      cpu1=$(cpu_ns "${pids[$side]}")
      record "$subscribers subs" "$side" "events/s" "$rate"
      record "$subscribers subs" "$side" "cpu us/delivery" "$("$py" -c "print(($cpu1 - $cpu0) / 1000 / ($burst * $subscribers))")"
      closed_total=$((closed_total + closed))
      read -r _ p50 p99 closed < <("${on_load[@]}" "$program" drive "${http[$side]}" "${hub[$side]}" "$subscribers" 1000 "$paced")
      record "$subscribers subs" "$side" "lat p50 ms" "$p50"
      record "$subscribers subs" "$side" "lat p99 ms" "$p99"
      closed_total=$((closed_total + closed))
    done
  done
  for side in qv node; do
    read -r _ p50 p99 closed < <("${on_load[@]}" "$program" drive "${http[$side]}" "${hub[$side]}" 1000 100 "$crowd")
    closed_total=$((closed_total + closed))
    record "1000 subs" "$side" "lat p50 ms" "$p50"
    record "1000 subs" "$side" "lat p99 ms" "$p99"
  done
  # Processor time of the server (user and system ticks) per message, with 0 and with 999 streams.
  declare -A user sys
  for streams in 0 999; do
    read -r u0 s0 < <(awk '{ print $14, $15 }' "/proc/${pids[qv]}/stat")
    "${on_load[@]}" "$program" pages "${http[qv]}" "$streams" "$posts" > /dev/null
    read -r u1 s1 < <(awk '{ print $14, $15 }' "/proc/${pids[qv]}/stat")
    user[$streams]=$((u1 - u0))
    sys[$streams]=$((s1 - s0))
  done
  record "999 pages" qv "cpu us/post" "$(((user[999] + sys[999]) * tick_us / posts))"
  record "999 pages" qv "cpu us/stream" "$("$py" -c "print(($((user[999] + sys[999] - user[0] - sys[0]))) * $tick_us / $posts / 999)")"
  record "999 pages" qv "user us/stream" "$("$py" -c "print(($((user[999] - user[0]))) * $tick_us / $posts / 999)")"
done
target "100 subs" "lat p99 ms" - "<" 5
target "100 subs" "lat p99 ms" node ">=" 1
target "100 subs" "events/s" node ">=" 1
target "999 pages" "user us/stream" - "<" 3

print_table qv "Task event streams: qvcenter's server object (qv) and node $(node --version) (node);" \
  "events/s with the agent sending $burst events at once, latency with $paced at 1,000 per second;" \
  "1000 subs: $crowd at 100 per second; 999 pages: $posts chat messages posted"
echo "streams closed by a server before their last event: $closed_total"
