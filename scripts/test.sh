#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test through CTest; then runs the multi-threaded suites under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/check-layers.sh
jobs=${QV_JOBS:-$(nproc)}
# How many tests run at once: two per core unless QV_TEST_JOBS says otherwise, since most of them
# spend much of their time waiting on peers, children and sockets.
test_jobs=${QV_TEST_JOBS:-$((jobs * 2))}
# Worktrees of one repository share compiled objects through ccache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
build=${QV_TEST_BUILD_DIR:-build/test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE=ON -DQV_BENCH=OFF
cmake --build "$build" -j "$jobs"

# The ThreadSanitizer tree builds while the first pass runs, at a low priority: the tests leave
# much of the machine idle while they wait, and the build takes what they leave.
tsan_run=${QV_TSAN_RUN:-1}
tsan=${QV_TSAN_BUILD_DIR:-build/tsan}
if [ "$tsan_run" != 0 ]; then
  mkdir -p "$tsan"
  tsan_log="$tsan/build-output.log"
  # In a process group of its own, so that a failed first pass stops the compilers too.
  setsid bash -c 'cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TSAN=ON -DQV_BENCH=OFF &&
    nice -n 10 cmake --build "$1" -j "$2"' tsan-build "$tsan" "$jobs" > "$tsan_log" 2>&1 &
  tsan_build=$!
  trap 'kill -- "-$tsan_build" 2>/dev/null || true' EXIT
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" -j "$test_jobs" --output-on-failure --timeout 600 "$@"

# The multi-threaded suites again under ThreadSanitizer: every test labelled "<program>-threads"
# (tests/CMakeLists.txt names the cases this tree leaves out).
if [ "$tsan_run" != 0 ]; then
  if ! wait "$tsan_build"; then
    cat "$tsan_log"
    echo "test: the ThreadSanitizer build failed" >&2
    exit 1
  fi
  trap - EXIT
  tail -n 1 "$tsan_log"
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
  ctest --test-dir "$tsan" -j "$test_jobs" --output-on-failure --timeout 600 -L -threads$
fi
