#!/usr/bin/env bash
# Builds the shell front-end fuzzer (lexer, parser, audit) with clang's libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer, and runs it.
# Usage: scripts/fuzz-shell.sh [seconds, default 300] [extra libFuzzer options...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
seconds=${1:-300}
shift || true
out=${QV_FUZZ_DIR:-build/fuzz-shell}
mkdir -p "$out/corpus"
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
cmake -S . -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 \
  -DCMAKE_CXX_COMPILER=clang++-14 -DQV_FUZZ=ON -DQV_TESTS=OFF -DQV_BENCH=OFF > /dev/null
cmake --build "$out/build" -j "${QV_JOBS:-2}" --target ShellFuzzer
# Seeds: one line of each family of constructs.
seed() { printf '%s' "$2" > "$out/corpus/$1"; }
seed simple 'FOO=1 ls -la "$HOME"/*.txt 2>/dev/null | grep -v x >> out.log && echo ok || exit 1 &'
seed compound $'if a; then b; elif c; then d; else e; fi\nfor x in a b; do rm $x; done\nwhile x; do :; done <in'
seed case $'case $x in a|b) y;& (*) z;;& esac; f() { local v=(1 2); } >&2; function g ( cd ~/q )'
seed cond '[[ ! -f x && ( a == b || c =~ ^d ) ]] && (( i++ )) && for ((i=0;i<3;i++)) { time -p a; }'
seed words $'echo \'a\' $\'b\\n\' "c $(d "e") `f \\` g`" ${h:-i j} !(k|l) @(m) x=(1 2) \\\n n'
seed heredoc $'cat <<EOF <<-\'E2\' <<<w\nbody $x\nEOF\n\tb2\n\tE2\necho $(cat <<X\n)\nX\n)'
seed nested '$(case a in a) $(case b in b) x;; esac) ;; esac) {a,b}{1..3} rm -rf {x,y}'
exec "$out/build/bench/fuzz/ShellFuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -rss_limit_mb=2048 "$@" "$out/corpus"
