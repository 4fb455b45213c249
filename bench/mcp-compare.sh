#!/usr/bin/env bash
# Side-by-side round trip of a trivial tools/call (echo "hi") against the scripted MCP server
# (tests/peers/mcp_peer.js) over stdio and HTTP: QvMcpClient (bench/QvMcpClientBench.cpp) and
# the official TypeScript SDK client, both the median and spread of repeated rounds. Each side and its peers
# run on the same cores (the benchmark program and the SDK's stdio transport start their own).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/compare-common.sh
build_bench QvMcpClientBench

echo "== QvMcpClient (median of $rounds)"
"${on_both[@]}" "$build/bench/QvMcpClientBench" --benchmark_repetitions="$rounds" --benchmark_report_aggregates_only=true \
  2>&1 | grep -E 'median|stddev|^Benchmark|^-'

echo "== @modelcontextprotocol/sdk client, node $(node --version) (median of $rounds)"
port=$(free_port)
start_peer "$port" "${on_both[@]}" node tests/peers/mcp_peer.js --http "$port"
# The SDK's HTTP transport adds an abort listener per call: node warns past 1500 of them.
"${on_both[@]}" node --no-warnings -e '
const sdk = process.argv[1] + "/node_modules/@modelcontextprotocol/sdk/dist/cjs/client/";
const { Client } = require(sdk + "index.js");
const { StdioClientTransport } = require(sdk + "stdio.js");
const { StreamableHTTPClientTransport } = require(sdk + "streamableHttp.js");
const [port, rounds] = [Number(process.argv[2]), Number(process.argv[3])];
const calls = 2000;
(async () => {
  for (const kind of ["stdio", "http"]) {
    const client = new Client({ name: "bench", version: "1.0.0" });
    await client.connect(kind === "stdio"
      ? new StdioClientTransport({ command: process.execPath, args: [process.argv[1] + "/mcp_peer.js"] })
      : new StreamableHTTPClientTransport(new URL("http://127.0.0.1:" + port + "/mcp")));
    const times = [];
    for (let r = 0; r < rounds; ++r) {
      const t0 = process.hrtime.bigint();
      for (let i = 0; i < calls; ++i) await client.callTool({ name: "echo", arguments: { text: "hi" } });
      times.push(Number(process.hrtime.bigint() - t0) / 1e3 / calls);
    }
    times.sort((a, b) => a - b);
    console.log(kind.padEnd(6), times[Math.floor(times.length / 2)].toFixed(1).padStart(8), "us per call",
      "[" + times[0].toFixed(1) + "-" + times[times.length - 1].toFixed(1) + "]");
    await client.close();
  }
})().catch((e) => { console.error(e); process.exit(1); });
' "$PWD/tests/peers" "$port" "$rounds"
echo "   $(load_note)"
