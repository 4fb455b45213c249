#!/usr/bin/env bash
# Builds the regular-expression fuzzer with clang's libFuzzer and AddressSanitizer and runs it.
# Usage: scripts/fuzz-regexp.sh [seconds, default 300] [extra libFuzzer options...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
seconds=${1:-300}
shift || true
out=${QV_FUZZ_DIR:-build/fuzz}
mkdir -p "$out/corpus"
# The engine is compiled instrumented into the fuzzer; everything else it calls (assertions,
# logging) comes from a plain build of the library.
cmake -S . -B "$out/lib" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=OFF > /dev/null
cmake --build "$out/lib" -j "${QV_JOBS:-2}" --target QvFramework
clang++-14 -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I. bench/fuzz/RegExpFuzzer.cpp QvCore/QvRegExp.cpp QvCore/QvRegExpCompiler.cpp QvCore/QvRegExpMatcher.cpp \
  QvCore/QvRegExpPrefilter.cpp QvCore/QvUtf8Iterator.cpp -L"$out/lib" -Wl,-rpath,"$(cd "$out/lib" && pwd)" \
  -lQvFramework -lpthread -o "$out/RegExpFuzzer"
# Seeds: a few patterns with subjects, flag bytes first.
seed() { printf "$2" > "$out/corpus/$1"; }
seed s1 '\x00\x00(a+)+b\x00aaaaaaaaaaaaaaaaaaaaaaaaaaaaac'
seed s2 '\x02\x00(?<y>\\d{4})-(?<m>\\d\\d)|[^a-z]\\k<y>\x002024-05'
seed s3 '\x10\x00(?<=(\\u{1F600}+))\\w*?$\x00\xf0\x9f\x98\x80\xf0\x9f\x98\x80ab'
seed s4 '\x04\x00^(?:a|ab)*(?!c)\\1[\\s\\S]{2,5}?\x00ab\nabab\xc3\xa9\xff'
seed s5 '\x0a\x01[\\d-z\\W]+(?=.)\\b\x00x-9\r\n'
seed s6 '\x02\x00apple|b[an]{4}a|\\d{2}\\.\x00xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxAPPL\xc1\xa5 bananA 12.\xe0\x81\xb1'
exec "$out/RegExpFuzzer" -max_total_time="$seconds" -max_len=512 -timeout=10 -rss_limit_mb=2048 \
  "$@" "$out/corpus"
