#!/usr/bin/env bash
# REST benchmark: requests per second and p99 latency of POST
# /api/v1/data/isalive with wrk at 1, 16 and 256 keep-alive connections, and
# memory and threads with 1,000 idle keep-alive connections, for the service's
# listener and for a minimal Beast server measured in the same run.
# Usage: bench/rest_bench.sh BUILD_DIR [seconds-per-run]
set -euo pipefail
BUILD=${1:?build directory}
DURATION=${2:-10}
SERVER=$BUILD/bench/rest_bench_server
ulimit -n 8192
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = ""
LUA

# Starts one server kind; sets PID and PORT; its stdin is a fifo kept open.
start() {
  mkfifo "$work/$1.in"
  "$SERVER" "$1" <"$work/$1.in" >"$work/$1.out" 2>/dev/null &
  PID=$!
  exec {hold}>"$work/$1.in"
  eval "HOLD_$1=$hold"
  for _ in $(seq 100); do
    PORT=$(awk '/^port/{print $2}' "$work/$1.out")
    [ -n "$PORT" ] && return 0
    sleep 0.1
  done
  echo "server $1 did not start" >&2
  exit 1
}

stop() {
  local var="HOLD_$1"
  eval "exec ${!var}>&-"
  wait "$PID" 2>/dev/null || true
}

idle_figures() {
  python3 - "$PORT" "$PID" <<'PY'
import socket, sys
port, pid = int(sys.argv[1]), sys.argv[2]
conns = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /api/v1/data/isalive HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(4096)
    conns.append(s)
status = dict(line.split(":", 1) for line in open(f"/proc/{pid}/status") if ":" in line)
print(f"{status['VmRSS'].strip()} RSS, {status['Threads'].strip()} threads")
for s in conns:
    s.close()
PY
}

printf '%-9s %6s %12s %10s\n' server conns "requests/s" "p99"
for kind in baseline service; do
  start "$kind"
  for conns in 1 16 256; do
    threads=$((conns < 2 ? conns : 2))
    out=$(wrk -t "$threads" -c "$conns" -d "${DURATION}s" --latency -s "$work/post.lua" \
      "http://127.0.0.1:$PORT/api/v1/data/isalive")
    rps=$(awk '/^Requests\/sec/{print $2}' <<<"$out")
    p99=$(awk '$1=="99%"{print $2}' <<<"$out")
    printf '%-9s %6s %12s %10s\n' "$kind" "$conns" "$rps" "$p99"
  done
  echo "$kind with 1000 idle keep-alive connections: $(idle_figures)"
  stop "$kind"
done
