#!/usr/bin/env bash
# Copies the web UI's libraries from the test peers' installed npm packages (pinned in
# tests/peers/package-lock.json) into server_web/vendor/, byte for byte, so that serving the UI
# needs no build step. With --check it only tells whether the copies match the installed packages.
#   bash scripts/vendor-web.sh            (after: cd tests/peers && npm ci)
#   bash scripts/vendor-web.sh --check
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
modules="$root/tests/peers/node_modules"
vendor="$root/server_web/vendor"
# source below node_modules : target below server_web/vendor
files=(
  "marked/lib/marked.esm.js:marked/marked.esm.js"
  "marked/LICENSE:marked/LICENSE"
  "dompurify/dist/purify.es.mjs:dompurify/purify.es.mjs"
  "dompurify/LICENSE:dompurify/LICENSE"
)
check=0
[ "${1:-}" = "--check" ] && check=1
status=0
for pair in "${files[@]}"; do
  from="$modules/${pair%%:*}"
  to="$vendor/${pair#*:}"
  if [ ! -f "$from" ]; then
    echo "missing $from (run npm ci in tests/peers)" >&2
    exit 2
  fi
  if [ "$check" = 1 ]; then
    if ! cmp -s "$from" "$to"; then
      echo "server_web/vendor/${pair#*:} differs from node_modules/${pair%%:*}" >&2
      status=1
    fi
  else
    mkdir -p "$(dirname "$to")"
    cp "$from" "$to"
  fi
done
exit "$status"
