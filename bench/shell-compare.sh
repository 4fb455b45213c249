#!/usr/bin/env bash
# Scripts run through QvShell (bench/QvShellBench.cpp), `bash --norc` and dash, each run pinned to
# the same core (QV_BENCH_CPU, default 2). The three must agree first, each pinned as it is timed;
# then every round runs each script once on every shell in turn, so a change of the machine's load
# falls on all of them alike. Prints the median wall time of each with its spread and the ratio
# bash/ours (above 1: ours faster). dash has no `${x//a/b}`, so that script runs on the other two
# only; its 1 MiB text holds one "a" in every 4 KiB, as bash takes time quadratic in the matches.
# Usage: bench/shell-compare.sh [--quick] [rounds, default 10]; QV_SHELL_SCRIPTS picks scripts
# (default "arith spawn pipe replace read").
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/compare-common.sh
rounds=${1:-$rounds}
[ "$rounds" -lt 3 ] && rounds=3
build_bench QvShellBench
ours="$PWD/$build/bench/QvShellBench"
work=$bench_work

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
"$py" -c 'import sys; sys.stdout.write(("a" + "z" * 4095) * 256)' > "$work/sparse.txt"
cat > "$work/replace.sh" << EOF2
x=\$(cat "$work/sparse.txt")
y=\${x//a/b}
echo "\${y:0:8} \${#y}"
EOF2

# 50,000 lines of 138 bytes (6.9 MB), read line by line.
seq 50000 | awk '{ printf "%06d %0131d\n", $1, $1 }' > "$work/lines.txt"
cat > "$work/read.sh" << EOF2
n=0
while read -r line; do n=\$((n + 1)); done < "$work/lines.txt"
echo \$n
EOF2

scripts=${QV_SHELL_SCRIPTS:-arith spawn pipe replace read}
# shell_of SIDE: the command line of that shell.
shell_of() {
  case $1 in
  qv) echo "$ours" ;;
  bash) echo "bash --norc" ;;
  dash) echo dash ;;
  esac
}
sides_of() { [ "$1" = replace ] && echo "qv bash" || echo "qv bash dash"; }

for script in $scripts; do
  file="$work/$script.sh"
  expected=$("${on_bench[@]}" bash --norc "$file")
  for side in $(sides_of "$script"); do
    # shellcheck disable=SC2046 # the command line splits on purpose
    [ "$("${on_bench[@]}" $(shell_of "$side") "$file")" = "$expected" ] ||
      { echo "$side disagrees with bash on $script.sh" >&2; exit 1; }
  done
done

for round in $(seq "$rounds"); do
  echo "round $round of $rounds" >&2
  for script in $scripts; do
    for side in $(sides_of "$script"); do
      # shellcheck disable=SC2046
      ms=$("$py" -c '
import subprocess, sys, time
start = time.perf_counter()
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)
print((time.perf_counter() - start) * 1000)' "${on_bench[@]}" $(shell_of "$side") "$work/$script.sh")
      record "$script.sh" "$side" "lat run ms" "$ms"
    done
  done
done

target "spawn.sh" "lat run ms" bash ">=" 0.7
print_table qv "Shell scripts: qv = QvShell, bash $(bash --version | head -1 | sed 's/.*version \([^ ]*\).*/\1/'), dash;" \
  "wall time of one run"
