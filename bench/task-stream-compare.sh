#!/usr/bin/env bash
# A task's events from the agent's event packet to the SSE bytes of 1, 10 and 100 subscribers of
# /api/tasks/subscribe: qvcenter's server object (bench/QvTaskStreamBench.cpp serve) beside a node
# broadcaster doing the same parse, serialise and write (bench/task_stream_broadcaster.js). Both
# servers run on the core under test; the driver (an agent on the hub plus the subscribers,
# QvTaskStreamBench drive) on the load cores. Per round and subscriber count: events per second
# with the agent sending as fast as it can, and p50/p99 latency, stamp to arrival, at 1,000 events
# per second. Rounds interleave the two servers.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/compare-common.sh
build_bench QvTaskStreamBench
program=$build/bench/QvTaskStreamBench
burst=$([ "$quick" = 1 ] && echo 5000 || echo 20000)
paced=$([ "$quick" = 1 ] && echo 2000 || echo 5000)

declare -A http hub
for side in qv node; do
  http[$side]=$(free_port)
  hub[$side]=$(free_port)
done
start_peer "${http[qv]}" "${on_bench[@]}" env QV_LOG_LEVEL=error "$program" serve "$bench_work/qv" "${http[qv]}" "${hub[qv]}"
start_peer "${http[node]}" "${on_bench[@]}" node bench/task_stream_broadcaster.js "${http[node]}" "${hub[node]}"

for round in $(seq "$rounds"); do
  echo "round $round of $rounds" >&2
  for subscribers in 1 10 100; do
    for side in qv node; do
      read -r rate _ _ < <("${on_load[@]}" "$program" drive "${http[$side]}" "${hub[$side]}" "$subscribers" 0 "$burst")
      record "$subscribers subs" "$side" "events/s" "$rate"
      read -r _ p50 p99 < <("${on_load[@]}" "$program" drive "${http[$side]}" "${hub[$side]}" "$subscribers" 1000 "$paced")
      record "$subscribers subs" "$side" "lat p50 ms" "$p50"
      record "$subscribers subs" "$side" "lat p99 ms" "$p99"
    done
  done
done
target "100 subs" "lat p99 ms" - "<" 5
target "100 subs" "lat p99 ms" node ">=" 1
target "100 subs" "events/s" node ">=" 1

print_table qv "Task event streams: qvcenter's server object (qv) and node $(node --version) (node);" \
  "events/s with the agent sending $burst events at once, latency with $paced at 1,000 per second"
