#!/usr/bin/env bash
# MQTT fan-out over loopback: QvMqttServer (bench/bench_mqtt_fanout.cpp broker) beside mosquitto,
# each forwarding one publisher's QoS 0 messages of 64 bytes to 100 subscribers of the topic. The
# same driver (bench_mqtt_fanout drive) runs against both. The brokers run on the core under
# test, the driver on the load cores; rounds interleave the brokers; cpu is the broker's
# processor time per delivery.
# Usage: bench/run_mqtt_fanout.sh [--quick]   (QV_BENCH_SECONDS sets the length of one run)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/compare-common.sh
seconds=${QV_BENCH_SECONDS:-$([ "$quick" = 1 ] && echo 1 || echo 3)}
subscribers=100
build_bench bench_mqtt_fanout

qv_port=$(free_port)
start_peer "$qv_port" "${on_bench[@]}" "$build/bench/bench_mqtt_fanout" broker "$qv_port"
qv_pid=$peer_pid
mq_port=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 0\nset_tcp_nodelay true\n' "$mq_port" \
  > "$bench_work/mosquitto.conf"
start_peer "$mq_port" "${on_bench[@]}" /usr/sbin/mosquitto -c "$bench_work/mosquitto.conf" 2> /dev/null
mq_pid=$peer_pid

for round in $(seq "$rounds"); do
  echo "round $round of $rounds" >&2
  for side in qv mosquitto; do
    if [ "$side" = qv ]; then port=$qv_port pid=$qv_pid; else port=$mq_port pid=$mq_pid; fi
    before=$(cpu_ns "$pid")
    read -r count wall _ < <("${on_load[@]}" "$build/bench/bench_mqtt_fanout" drive "$port" "$seconds" "$subscribers")
    after=$(cpu_ns "$pid")
    record "fan-out x$subscribers" "$side" "msgs/s" "$("$py" -c "print($count / $wall * 1e9)")"
    record "fan-out x$subscribers" "$side" "cpu us/msg" "$("$py" -c "print(($after - $before) / 1000 / $count)")"
  done
done
print_table qv "MQTT fan-out to $subscribers subscribers, QoS 0, 64 B: qv = QvMqttServer, mosquitto $(/usr/sbin/mosquitto -h | head -1 | awk '{print $3}');" \
  "msgs/s = deliveries per second; ${seconds} s per run"
