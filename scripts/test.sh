#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=${QV_JOBS:-$(nproc)}
# Worktrees of one repository share compiled objects through ccache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
build=${QV_TEST_BUILD_DIR:-build/test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE=ON -DQV_BENCH=ON
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600 "$@"

# The multi-threaded code again under ThreadSanitizer: the runtime kernel's suites, the network
# thread with everything running on it, and the HTTP server.
# Left out: death tests (each checks one process dying on a programming error, not threading; the
# pass above runs them), and the 64 MiB upload, which TSan slows past curl's time limit and which
# exercises no threading that the smaller transfers do not.
if [ "${QV_TSAN_RUN:-1}" != 0 ]; then
  tsan=${QV_TSAN_BUILD_DIR:-build/tsan}
  cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TSAN=ON
  cmake --build "$tsan" -j "$jobs" --target test_QvCore test_QvNet test_QvHttpServer
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
  ctest --test-dir "$tsan" -j "$jobs" --output-on-failure --timeout 600 -L '^test_QvCore$' \
    -R '^(QvObject|QvThread|QvSignal|QvApplication|QvTimer|QvFixedTimer|QvElapsedTimer|QvDriver)' -E 'DeathTest'
  ctest --test-dir "$tsan" -j "$jobs" --output-on-failure --timeout 600 \
    -L '^test_Qv(Net|HttpServer)$' -E 'DeathTest|LargeUploadWithExpectArrivesWhole'
fi
