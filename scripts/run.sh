#!/usr/bin/env bash
# Release build, then the management server with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
build=${QV_BUILD_DIR:-build/release}
if [ -x "$build/qvcenter" ]; then
  exec "$build/qvcenter" "$@"
fi
echo "run: qvcenter is not part of this build yet; built $build/libQvFramework.so"
