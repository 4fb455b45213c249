#!/usr/bin/env bash
# Round trips of a trivial tools/call (echo "hi") over HTTP per second: our MCP server
# (bench/bench_mcp_server.cpp) beside the official TypeScript SDK's own server running the same
# tool (bench/mcp_sdk_server.js), both driven by the same SDK client (pinned in
# tests/peers/package-lock.json), in interleaved rounds. The servers run on
# the core under test, the client on the load cores.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/compare-common.sh
build_bench bench_mcp_server
calls=$([ "$quick" = 1 ] && echo 500 || echo 3000)

qv_port=$(free_port)
start_peer "$qv_port" "${on_bench[@]}" "$build/bench/bench_mcp_server" "$qv_port"
qv_pid=$peer_pid
node_port=$(free_port)
start_peer "$node_port" "${on_bench[@]}" node bench/mcp_sdk_server.js "$node_port"
node_pid=$peer_pid

# One round of one side: calls/s of the SDK client over one session.
drive() {
  "${on_load[@]}" node --no-warnings -e '
const sdk = process.argv[1] + "/node_modules/@modelcontextprotocol/sdk/dist/cjs/client/";
const { Client } = require(sdk + "index.js");
const { StreamableHTTPClientTransport } = require(sdk + "streamableHttp.js");
const [url, calls] = [process.argv[2], Number(process.argv[3])];
(async () => {
  const client = new Client({ name: "bench", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  for (let i = 0; i < 100; ++i) await client.callTool({ name: "echo", arguments: { text: "hi" } });
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < calls; ++i) {
    const r = await client.callTool({ name: "echo", arguments: { text: "hi" } });
    if (r.content[0].text !== "hi") throw new Error("wrong answer");
  }
  console.log((calls * 1e9 / Number(process.hrtime.bigint() - t0)).toFixed(0));
  await client.close();
})().catch((e) => { console.error(e); process.exit(1); });
' "$PWD/tests/peers" "$1" "$calls"
}

for _ in $(seq "$rounds"); do
  for side in qv node; do
    if [ "$side" = qv ]; then port=$qv_port pid=$qv_pid; else port=$node_port pid=$node_pid; fi
    before=$(cpu_ns "$pid")
    rate=$(drive "http://127.0.0.1:$port/mcp")
    after=$(cpu_ns "$pid")
    record tools/call "$side" "calls/s" "$rate"
    record tools/call "$side" "cpu us/call" "$(((after - before) / 1000 / calls))"
  done
done
print_table qv "MCP tools/call over HTTP, SDK client $(node -e 'console.log(require("./tests/peers/node_modules/@modelcontextprotocol/sdk/package.json").version)'), node $(node --version)"
