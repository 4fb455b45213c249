#!/usr/bin/env bash
# Installs what is missing, makes the release build and starts qvcenter in the foreground. Its run
# state (config.json, certs/, data/ with chat.db and the logs, agent1.json, workspace/) lives in
# QV_HOME (default run/ of the tree). The first start writes the default configuration, a
# self-signed certificate and the first administrator; later starts reuse them.
#   QV_ADMIN_USER, QV_ADMIN_PASSWORD: the first administrator ("admin", a generated password)
#   QV_LLM_URL, QV_LLM_KEY, QV_LLM_MODEL, QV_LLM_CONTEXT: the in-process agent's chat-completions model
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
build=${QV_BUILD_DIR:-build/release}
home=${QV_HOME:-run}
mkdir -p "$home"
home=$(cd "$home" && pwd)
config="$home/config.json"

if [ ! -f "$config" ]; then
  "$build/qvcenter" --init -c "$config"
  # Data, logs and the agent's configuration stay in the run directory too.
  sed -i -e 's|"dataDir": ""|"dataDir": "data"|' -e 's|"logFile": ""|"logFile": "data/logs"|' \
    -e "s|\"dir\": \"\"|\"dir\": \"$home\"|" "$config"
  chmod 600 "$config"
fi

if ! report=$("$build/qvcenter" --check -c "$config" 2>&1); then
  printf '%s\n' "$report" >&2
  exit 1
fi

# The certificate and key that the configuration names, when TLS is on and they are missing.
tls=$(printf '%s\n' "$report" | sed -n 's/^    TLS     证书=\(.*\)\[[^]]*\]  私钥=\(.*\)\[[^]]*\]  .*$/\1\t\2/p')
if [ -n "$tls" ]; then
  cert=${tls%%$'\t'*}
  key=${tls#*$'\t'}
  if [ ! -s "$cert" ] || [ ! -s "$key" ]; then
    mkdir -p "$(dirname "$cert")" "$(dirname "$key")"
    openssl req -x509 -newkey rsa:2048 -nodes -days 825 -subj "/CN=localhost" \
      -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$key" -out "$cert" 2>/dev/null
    chmod 600 "$key"
    echo "run: made a self-signed certificate $cert"
  fi
fi

# The first administrator; a store that has accounts is left alone.
"$build/tools/init_db" -d "$home/data"

agent="$home/agent1.json"
if [ ! -f "$agent" ] || [ -n "${QV_LLM_URL:-}" ]; then
  [ -n "${QV_LLM_URL:-}" ] || echo "run: QV_LLM_URL is not set; agent-1 gets a local endpoint placeholder" >&2
  mkdir -p "$home/workspace"
  (umask 077 && python3 - "$agent" "$home/workspace" <<'PY'
import json, os, sys
path, workspace = sys.argv[1], sys.argv[2]
model = os.environ.get("QV_LLM_MODEL") or "default"
config = {
    "agentName": "agent-1",
    "llm": {"models": [{
        "name": model,
        "url": os.environ.get("QV_LLM_URL") or "http://127.0.0.1:8000/v1/chat/completions",
        "token": os.environ.get("QV_LLM_KEY", ""),
        "contextWindow": int(os.environ.get("QV_LLM_CONTEXT") or 128000),
    }]},
    "project": {"dir": workspace},
}
with open(path, "w") as out:
    json.dump(config, out, indent=4, ensure_ascii=False)
    out.write("\n")
PY
  )
fi

address=$(printf '%s\n' "$report" | sed -n 's/^  网页      \(.*\)$/\1/p')
echo "run: qvcenter starts; open $address/ (a self-signed certificate: let the browser accept it)"
exec "$build/qvcenter" -c "$config"
