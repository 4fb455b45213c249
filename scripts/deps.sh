#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent: apt-get runs only when something is missing.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config git
  # the sanitized test builds link with LLVM's linker
  lld
  # libraries
  libssl-dev libsqlite3-dev libjsoncpp-dev zlib1g-dev libzip-dev
  libboost-dev libboost-context-dev libasound2-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev
  # the regular-expression fuzzer (scripts/fuzz-regexp.sh): clang's libFuzzer
  clang-14 libclang-rt-14-dev
  # outside programs used as oracles and peers by the tests
  python3 python3-cryptography openssl curl socat nodejs iperf3
  # Modbus peers: a slave and masters in Python (its server module needs serial-asyncio, its serial
  # client pyserial), and a command-line master
  python3-pymodbus python3-serial python3-serial-asyncio mbpoll
  # crash reports symbolise program frames through /usr/bin/addr2line
  binutils
  # oracles of the compression, zip, XML and SQLite tests
  gzip unzip libxml2-utils sqlite3
  # the date and memory tools' tests freeze the clock in chosen time zones
  faketime tzdata
  # peer of the workspace search benchmark
  ripgrep
  # the network comparisons pin their sides (taskset) and find nginx's worker (pgrep)
  util-linux procps
  # the shell benchmark times ours, bash and dash side by side
  hyperfine dash
  # HTTP client: public suffix list (cookie domains), real servers and proxy, load oracle
  publicsuffix nginx tinyproxy wrk
  # HTTP server: a real browser loading static pages and event streams
  chromium
  # the web UI tests' screenshots show the pages' Chinese text
  fonts-wqy-microhei
  # audio: sample conversion checked against numpy, WAV files against sox and Python's wave
  python3-numpy sox
  # MQTT: a real broker and its command-line clients as peers; WebSocket: Python's websockets peer
  mosquitto mosquitto-clients python3-websockets
  # custom DNS resolvers of the network engine
  libc-ares-dev
  # the web tools' tests list the machine's own addresses (ip)
  iproute2
  # the pdf backend (qvpdf) and the documents the document readers' tests and benchmarks read
  poppler-utils pandoc python3-docx python3-openpyxl xlsx2csv python3-reportlab
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages the tests use as real peers, pinned by tests/peers/package-lock.json.
peers="$(dirname "$0")/../tests/peers"
if [ -f "$peers/package-lock.json" ] && ! cmp -s "$peers/package-lock.json" "$peers/node_modules/.qv-installed-lock"; then
  echo "deps: installing npm peers"
  (cd "$peers" && npm ci --no-audit --no-fund --loglevel=error && cp package-lock.json node_modules/.qv-installed-lock)
fi
