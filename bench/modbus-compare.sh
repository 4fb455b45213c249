#!/usr/bin/env bash
# Modbus TCP requests per second (reads of 10 holding registers, one in flight): our client
# (bench/bench_modbus_client.cpp) beside pymodbus's own synchronous client doing the same reads,
# both against the same pymodbus slave (tests/peers/modbus_pymodbus_slave.py), in interleaved
# rounds. The clients run on the core under test, the slave on the load cores.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/compare-common.sh
build_bench bench_modbus_client
requests=$([ "$quick" = 1 ] && echo 1000 || echo 5000)

port=$(free_port)
start_peer "$port" "${on_load[@]}" "$py" tests/peers/modbus_pymodbus_slave.py "$port"
slave_pid=$peer_pid

pymodbus_client() {
  "${on_bench[@]}" "$py" -c '
import logging, sys, time
logging.disable(logging.CRITICAL)
from pymodbus.client import ModbusTcpClient
port, requests = int(sys.argv[1]), int(sys.argv[2])
c = ModbusTcpClient("127.0.0.1", port=port)
assert c.connect()
for _ in range(100):
    c.read_holding_registers(0, 10, slave=1)
t0 = time.perf_counter()
for _ in range(requests):
    r = c.read_holding_registers(0, 10, slave=1)
    if r.isError() or r.registers[0] != 1000:
        sys.exit("wrong answer")
print(round(requests / (time.perf_counter() - t0)))
c.close()
' "$port" "$requests"
}

for _ in $(seq "$rounds"); do
  for side in qv pymodbus; do
    before=$(cpu_ns "$slave_pid")
    if [ "$side" = qv ]; then
      rate=$("${on_bench[@]}" "$build/bench/bench_modbus_client" "$port" "$requests")
    else
      rate=$(pymodbus_client)
    fi
    after=$(cpu_ns "$slave_pid")
    record read10 "$side" "requests/s" "$rate"
    record read10 "$side" "cpu us/req slave" "$(((after - before) / 1000 / requests))"
  done
done
print_table qv "Modbus TCP reads, pymodbus $("$py" -c 'import pymodbus; print(pymodbus.__version__)') slave and client"
