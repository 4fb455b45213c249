#!/usr/bin/env bash
# Side by side with hyperfine: scripts run through QvShell (bench/QvShellBench.cpp), `bash --norc`
# and dash, all three pinned to the same core (QV_BENCH_CPU, default 2). Prints the median of
# each with its spread and its ratio to bash. dash has no `${x//a/b}`, so that script runs on the other two only.
# Usage: bench/shell-compare.sh [runs per command, default 10]; QV_BENCH_WARMUP sets the warm-up runs
# (default 1), QV_SHELL_SCRIPTS picks scripts (default "arith spawn pipe replace read").
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/compare-common.sh
runs=${1:-10}
warmup=${QV_BENCH_WARMUP:-1}
build_bench QvShellBench > /dev/null
ours="$PWD/$build/bench/QvShellBench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/arith.sh" << 'EOF2'
i=0
while [ $i -lt 100000 ]; do i=$((i + 1)); done
echo $i
EOF2
cat > "$work/spawn.sh" << 'EOF2'
for i in $(seq 1000); do /bin/true; done
EOF2
cat > "$work/pipe.sh" << 'EOF2'
head -c 100M /dev/zero | wc -c
EOF2
cat > "$work/replace.sh" << 'EOF2'
x=$(head -c 1048576 /dev/zero | tr '\0' a)
y=${x//a/b}
echo ${#y}
EOF2

# 50,000 lines of 138 bytes (6.9 MB), read line by line.
seq 50000 | awk '{ printf "%06d %0131d\n", $1, $1 }' > "$work/lines.txt"
cat > "$work/read.sh" << EOF2
n=0
while read -r line; do n=\$((n + 1)); done < "$work/lines.txt"
echo \$n
EOF2

for script in ${QV_SHELL_SCRIPTS:-arith spawn pipe replace read}; do
  file="$work/$script.sh"
  # The three must agree before their times mean anything.
  expected=$(bash --norc "$file")
  [ "$("$ours" "$file")" = "$expected" ] || { echo "QvShell disagrees with bash on $script.sh" >&2; exit 1; }
  commands=("$ours $file" "bash --norc $file")
  [ "$script" = replace ] || commands+=("dash $file")
  "${on_bench[@]}" hyperfine --style none --warmup "$warmup" --runs "$runs" --export-json "$work/$script.json" \
    "${commands[@]}" > /dev/null
  python3 - "$work/$script.json" "$script" << 'EOF2'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
names = ["QvShell", "bash", "dash"]
bash = results[1]["median"]
print(f"== {sys.argv[2]}.sh")
for name, r in zip(names, results):
    print(f"  {name:8} median {r['median'] * 1000:9.1f} ms [{r['min'] * 1000:.1f}-{r['max'] * 1000:.1f}]"
          f"  ratio to bash {r['median'] / bash:5.2f}")
EOF2
done
