#!/usr/bin/env bash
# Side-by-side consumption of one streamed chat-completions reply from the scripted endpoint
# (tests/peers/llm_peer.js) at 10k and 100k deltas: QvAgent (bench/QvAgentStreamBench.cpp) and
# node's fetch with an SSE parser, both the median and spread of repeated rounds over the same bytes. Each
# side and its endpoint run on the same cores (the benchmark program starts its own endpoint).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/compare-common.sh
build_bench QvAgentStreamBench

echo "== QvAgent (median of $rounds)"
"${on_both[@]}" "$build/bench/QvAgentStreamBench" --benchmark_repetitions="$rounds" --benchmark_report_aggregates_only=true \
  2>&1 | grep -E 'median|stddev|^Benchmark|^-'

echo "== node $(node --version) fetch + SSE parser (median of $rounds)"
port=$(free_port)
start_peer "$port" "${on_both[@]}" node tests/peers/llm_peer.js "$port"
for chunks in 10000 100000; do
  "${on_both[@]}" node -e '
const [port, chunks, rounds] = process.argv.slice(1).map(Number);
const base = "http://127.0.0.1:" + port;
// The benchmark program'"'"'s generator and framing: the same bytes reach both readers.
const words = ["alpha", "beta", "gamma", "delta", "apple", "banana", "cherry", "zebra", "Hello", "world",
  "résumé", "2024", "naïve", "x9", "QUICK", "brown", "fox"];
const pieces = [];
let state = 12345, piece = "", inPiece = 0;
for (let i = 0; i < chunks; ++i) {
  state = (Math.imul(state, 1103515245) + 12345) >>> 0;
  const chunk = { choices: [{ delta: { content: words[(state >>> 16) % 17] + " " }, index: 0 }] };
  piece += "data: " + JSON.stringify(chunk) + "\n\n";
  if (++inPiece === 64) { pieces.push(piece); piece = ""; inPiece = 0; }
}
pieces.push(piece + "data: [DONE]\n\n");
const reply = [{ status: 200, gapMs: 0, pieces: pieces.map((p) => ({ b64: Buffer.from(p).toString("base64") })) }];

async function round() {
  await fetch(base + "/__control/script", { method: "POST", body: JSON.stringify(reply) }).then((r) => r.text());
  const t0 = process.hrtime.bigint();
  const res = await fetch(base + "/v1/chat/completions", { method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ model: "m", stream: true, messages: [{ role: "user", content: "go" }] }) });
  const decoder = new TextDecoder();
  let buffer = "", text = "", deltas = 0;
  for await (const bytes of res.body) {
    buffer += decoder.decode(bytes, { stream: true });
    let end;
    while ((end = buffer.indexOf("\n\n")) >= 0) {
      const event = buffer.slice(0, end);
      buffer = buffer.slice(end + 2);
      for (const line of event.split("\n")) {
        if (!line.startsWith("data:")) continue;
        const data = line.slice(5).trimStart();
        if (data === "[DONE]") continue;
        const content = JSON.parse(data).choices[0].delta.content;
        if (content) { text += content; ++deltas; }
      }
    }
  }
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  if (deltas !== chunks) throw new Error("got " + deltas + " deltas");
  return ms;
}
(async () => {
  const times = [];
  for (let i = 0; i < rounds; ++i) times.push(await round());
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  console.log(String(chunks).padStart(7), "deltas", median.toFixed(1).padStart(9), "ms",
    "[" + times[0].toFixed(1) + "-" + times[times.length - 1].toFixed(1) + "]",
    (chunks / (median / 1000) / 1e6).toFixed(3).padStart(8), "M deltas/s",
    (median * 1e6 / chunks).toFixed(0).padStart(6), "ns per delta");
})();
' "$port" "$chunks" "$rounds"
done
echo "   $(load_note)"
