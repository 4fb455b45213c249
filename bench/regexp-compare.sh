#!/usr/bin/env bash
# Side-by-side search throughput over one 10 MiB text: QvRegExp (bench/RegExpBench.cpp), node's
# RegExp and grep -E. grep counts matching lines, the others walk every match.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QV_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=ON > /dev/null
cmake --build "$build" -j "${QV_JOBS:-2}" --target RegExpBench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
text="$work/text.txt"

# The benchmark's own generator, so that the match counts of both engines can be compared.
node -e '
const words = ["alpha", "beta", "gamma", "delta", "apple", "banana", "cherry", "zebra", "Hello", "world",
  "résumé", "2024", "naïve", "x9", "QUICK", "brown", "fox"];
const size = 10 << 20;
let state = 12345, parts = [], length = 0;
while (length < size) {
  state = (Math.imul(state, 1103515245) + 12345) >>> 0;
  const w = words[(state >>> 16) % words.length] + ((state >>> 8) % 11 === 0 ? "\n" : " ");
  parts.push(w); length += Buffer.byteLength(w);
}
process.stdout.write(Buffer.from(parts.join("")).subarray(0, size));
' > "$text"

patterns=("zebra brown::literal" "[0-9]{4}::class" "apple|banana|cherry::alternation" "quick fox:i:ignore-case")

echo "== QvRegExp"
QV_REGEXP_BENCH_TEXT="$text" "$build/bench/RegExpBench" --benchmark_min_time=0.5

echo "== node $(node --version)"
for entry in "${patterns[@]}"; do
  pattern=${entry%%:*}; rest=${entry#*:}; flags=${rest%%:*}; name=${rest#*:}
  node -e '
const fs = require("fs");
const text = fs.readFileSync(process.argv[1], "utf8");
const bytes = fs.statSync(process.argv[1]).size;
const re = new RegExp(process.argv[2], "g" + process.argv[3]);
let best = Infinity, count = 0;
for (let round = 0; round < 5; ++round) {
  const t0 = process.hrtime.bigint();
  count = 0; re.lastIndex = 0;
  while (re.exec(text) !== null) ++count;
  best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e6);
}
console.log(process.argv[4].padEnd(12), (bytes / 1048576 / (best / 1000)).toFixed(1).padStart(8), "MB/s", count, "matches");
' "$text" "$pattern" "$flags" "$name"
done
node -e '
const re = /(a+)+b/; const s = "a".repeat(25);
const t0 = process.hrtime.bigint(); re.test(s);
console.log("(a+)+b on 25 a (node has no budget):", (Number(process.hrtime.bigint() - t0) / 1e6).toFixed(0), "ms");
'

echo "== grep -E ($(grep --version | head -1))"
for entry in "${patterns[@]}"; do
  pattern=${entry%%:*}; rest=${entry#*:}; flags=${rest%%:*}; name=${rest#*:}
  opts=(-E -c)
  [ "$flags" = i ] && opts+=(-i)
  best=
  for round in 1 2 3; do
    start=$(date +%s%N)
    count=$(LC_ALL=C.UTF-8 grep "${opts[@]}" -- "$pattern" "$text" || true)
    ms=$(( ($(date +%s%N) - start) / 1000000 ))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  [ "$best" -lt 1 ] && best=1
  printf '%-12s %8s MB/s %s matching lines\n' "$name" "$(( 10 * 1000 / best ))" "$count"
done
