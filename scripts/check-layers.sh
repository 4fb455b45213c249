#!/usr/bin/env bash
# Fails on an include that crosses the module layers the wrong way:
#   QvCore <- QvJson <- QvNet/engine <- QvNet <- QvHttpServer <- QvAgent <- the agent core <- the programs,
# devices, tunnel, coroutines and documents on QvCore, QvJson and QvNet only (Modbus also on the serial port). Public headers outside the
# engine never include the engine, and the bottom of logging never includes the log manager.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
  [QvCore]=""
  [QvJson]="QvCore"
  [QvNet/engine]="QvCore QvJson"
  [QvNet]="QvCore QvJson QvNet/engine"
  [QvHttpServer]="QvCore QvJson QvNet QvNet/engine"
  [QvAgent]="QvCore QvJson QvNet QvHttpServer"
  [binary/qvworker]="QvCore QvJson QvNet QvHttpServer QvAgent binary/qvworker/tool"
  [binary/qvworker/tool]="QvCore QvJson QvNet QvHttpServer QvAgent binary/qvworker"
  [server]="QvCore QvJson QvNet QvHttpServer QvAgent binary/qvworker binary/qvworker/tool"
  [server/tools]="QvCore QvJson QvNet QvHttpServer QvAgent binary/qvworker binary/qvworker/tool server"
)
for m in QvAudio QvSerialPort QvGpio QvSensor QvModbus QvOTA QvCamera QvFrp QvCoroutine QvNode QvDocument; do
  allowed[$m]="QvCore QvJson QvNet"
done
# The field bus runs its RTU line over the serial port.
allowed[QvModbus]="QvCore QvJson QvNet QvSerialPort"
# The coroutine wrappers wait on the serial port as on the network objects.
allowed[QvCoroutine]="QvCore QvJson QvNet QvSerialPort"

failures=0
fail() {
  echo "layers: $1" >&2
  failures=$((failures + 1))
}

for module in "${!allowed[@]}"; do
  [ -d "$module" ] || continue
  for file in "$module"/*.h "$module"/*.cpp; do
    [ -e "$file" ] || continue
    while IFS= read -r target; do
      dir=${target%/*}
      [ "$dir" = "$module" ] && continue
      if [ -z "${allowed[$dir]+set}" ]; then
        fail "$file includes $target from an unknown folder"
      elif [[ " ${allowed[$module]} " != *" $dir "* ]]; then
        fail "$file includes $target: $module may not depend on $dir"
      elif [[ $file == *.h && $dir == QvNet/engine ]]; then
        fail "$file is a public header and includes the engine header $target"
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\/[^"]*\)".*/\1/p' "$file")
  done
done

for file in QvCore/QvAssert.* QvCore/QvDebug.* QvCore/QvLogSink.*; do
  if grep -q '#include "QvCore/QvLogManager.h"' "$file"; then
    fail "$file is below the log manager and includes it"
  fi
done

if [ "$failures" -gt 0 ]; then
  echo "layers: $failures include(s) break the module layers" >&2
  exit 1
fi
echo "layers: every include follows the module layers"
