# Sourced by the compare scripts: the release build of one benchmark program and a peer
# started on a free loopback port for the outside side of the comparison.
build=${QV_BUILD_DIR:-build/release}
rounds=${QV_ROUNDS:-5}

# Configures the release build with benchmarks and builds the given target.
build_bench() {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=ON > /dev/null
  cmake --build "$build" -j "${QV_JOBS:-2}" --target "$1"
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start_peer PORT COMMAND...: runs the command until the script ends, once the port accepts.
start_peer() {
  local port=$1
  shift
  "$@" &
  peer_pid=$!
  trap 'kill $peer_pid 2> /dev/null || true' EXIT
  for _ in $(seq 50); do
    (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null && return 0
    sleep 0.1
  done
  echo "the peer did not start on port $port" >&2
  return 1
}
