#!/usr/bin/env bash
# Side-by-side search throughput over two 10 MiB texts: QvRegExp (bench/RegExpBench.cpp), node's
# RegExp and grep -E, on the patterns RegExpBench --patterns lists. The three run in turn, round
# after round, so that a busy machine slows them alike; the table gives the median of the rounds
# and their spread. QvRegExp and node walk every match; grep counts matching lines and is timed
# with its start-up. QV_REGEXP_BASELINE may name the RegExpBench of another build (an earlier
# version, say): it runs in every round too, as "before". All run on the same one core.
# Usage: bench/regexp-compare.sh [--quick] [rounds, default 7]
set -euo pipefail
cd "$(dirname "$0")/.."
default_rounds=7
. bench/compare-common.sh
rounds=${1:-$rounds}
build_bench RegExpBench
bench="$build/bench/RegExpBench"
work=$bench_work

# The benchmark's own word generator, so that the match counts of both engines can be compared.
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
' > "$work/words.txt"
# Source code to search: the library's own sources (or those under QV_REGEXP_CODE_SOURCES), repeated.
sources=${QV_REGEXP_CODE_SOURCES:-.}
# A folder that is missing leaves only the check below to speak.
(cd "$sources" && find QvCore QvJson QvNet QvHttpServer \( -name '*.cpp' -o -name '*.h' \) -print0 2> /dev/null |
  sort -z | xargs -0 -r cat) > "$work/sources" || true
if [ ! -s "$work/sources" ]; then
  echo "regexp-compare: no source files (.cpp, .h) under QvCore QvJson QvNet QvHttpServer of $sources" >&2
  exit 1
fi
while [ "$(stat -c %s "$work/code.txt" 2> /dev/null || echo 0)" -lt $((10 << 20)) ]; do
  cat "$work/sources" >> "$work/code.txt"
done
truncate -s $((10 << 20)) "$work/code.txt"

"$bench" --patterns > "$work/patterns.tsv"
cat > "$work/node-round.js" << 'EOF'
// One round of node: every pattern walked over its text for at least 0.3 s after a warm-up pass.
const fs = require("fs");
const [patternFile, dir] = process.argv.slice(2);
const texts = {};
for (const line of fs.readFileSync(patternFile, "utf8").split("\n").filter(Boolean)) {
  const [name, text, flags, pattern] = line.split("\t");
  texts[text] ??= fs.readFileSync(`${dir}/${text}.txt`, "utf8");
  const subject = texts[text], re = new RegExp(pattern, "g" + flags.replace("-", ""));
  const walk = () => { let n = 0; re.lastIndex = 0; while (re.exec(subject) !== null) ++n; return n; };
  const matches = walk();
  let passes = 0, wall = 0n;
  const cpu0 = process.cpuUsage();
  while (wall < 300000000n) {
    const t0 = process.hrtime.bigint();
    walk();
    wall += process.hrtime.bigint() - t0;
    ++passes;
  }
  const cpu = process.cpuUsage(cpu0);
  console.log(JSON.stringify({name, matches, wall: Number(wall) / 1e6 / passes,
    cpu: (cpu.user + cpu.system) / 1e3 / passes}));
}
EOF

: > "$work/samples"
# One round of a RegExpBench binary ($1), its samples named $2.
qvRound() {
  QV_REGEXP_BENCH_TEXT="$work/words.txt" QV_REGEXP_BENCH_CODE="$work/code.txt" "${on_bench[@]}" "$1" \
    --benchmark_filter=BM_Search --benchmark_min_time=0.3 --benchmark_format=json 2> /dev/null |
    node -e '
let input = ""; process.stdin.on("data", d => input += d).on("end", () => {
  for (const b of JSON.parse(input).benchmarks)
    console.log(JSON.stringify({engine: process.argv[1], name: b.name.replace("BM_Search/", "").replace(/\/real_time$/, ""),
      matches: b.matches, wall: b.real_time, cpu: b.cpu_time}));
});' "$2" >> "$work/samples"
}
for round in $(seq "$rounds"); do
  echo "round $round of $rounds" >&2
  qvRound "$bench" qv
  [ -n "${QV_REGEXP_BASELINE:-}" ] && qvRound "$QV_REGEXP_BASELINE" before
  "${on_bench[@]}" node "$work/node-round.js" "$work/patterns.tsv" "$work" | sed 's/^{/{"engine":"node",/' >> "$work/samples"
  while IFS=$'\t' read -r name text flags pattern; do
    opts=(-E -c)
    [ "$flags" = i ] && opts+=(-i)
    # grep reads line by line: a newline in a class stands for nothing there.
    start=$(date +%s%N)
    count=$(LC_ALL=C.UTF-8 "${on_bench[@]}" grep "${opts[@]}" -- "${pattern//\\n/}" "$work/$text.txt" || true)
    wall=$(( $(date +%s%N) - start ))
    echo "{\"engine\":\"grep\",\"name\":\"$name\",\"matches\":$count,\"wall\":$((wall / 1000)).0e-3}" >> "$work/samples"
  done < "$work/patterns.tsv"
done

echo "== $(nproc) cores, $(load_note), all on cpu $bench_cpu; node $(node --version); $(grep --version | head -1)"
echo "   MiB/s by wall time: median of $rounds rounds [min-max]; cpu ratio: by process CPU time; grep counts lines"
node -e '
const fs = require("fs");
const samples = fs.readFileSync(process.argv[1], "utf8").split("\n").filter(Boolean).map(l => JSON.parse(l));
const names = [...new Set(samples.map(s => s.name))];
const mb = 10, median = v => { const s = [...v].sort((a, b) => a - b); return s[s.length >> 1]; };
const stats = (engine, name, field) => {
  const rates = samples.filter(s => s.engine === engine && s.name === name && s[field] !== undefined)
    .map(s => mb / (s[field] / 1000));
  return rates.length ? {median: median(rates), min: Math.min(...rates), max: Math.max(...rates)} : null;
};
const show = s => s ? `${s.median.toFixed(0).padStart(6)} [${s.min.toFixed(0)}-${s.max.toFixed(0)}]`.padEnd(20) : "-".padEnd(20);
const before = samples.some(s => s.engine === "before");
console.log("pattern".padEnd(12), "QvRegExp".padEnd(20), ...(before ? ["before".padEnd(20)] : []), "node".padEnd(20),
  "grep -E".padEnd(20), "ratio", ...(before ? ["before"] : []), " cpu ratio", " goal >=0.7", " matches (qv node grep)");
for (const name of names) {
  const qv = stats("qv", name, "wall"), node = stats("node", name, "wall"), grep = stats("grep", name, "wall");
  const old = stats("before", name, "wall");
  const qvCpu = stats("qv", name, "cpu"), nodeCpu = stats("node", name, "cpu");
  const count = e => (samples.find(s => s.engine === e && s.name === name) || {}).matches;
  const flag = count("qv") === count("node") ? "" : "  MATCH COUNTS DIFFER";
  const ratio = s => (s ? (s.median / node.median).toFixed(2) : "-").padStart(5);
  console.log(name.padEnd(12), show(qv), ...(before ? [show(old)] : []), show(node), show(grep), ratio(qv),
    ...(before ? [" " + ratio(old)] : []), (qvCpu.median / nodeCpu.median).toFixed(2).padStart(10),
    (qv.median / node.median >= 0.7 && qvCpu.median / nodeCpu.median >= 0.7 ? "met" : "MISSED").padStart(11),
    ` ${count("qv")} ${count("node")} ${count("grep")}${flag}`);
}' "$work/samples"
