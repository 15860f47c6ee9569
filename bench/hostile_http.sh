#!/usr/bin/env bash
# Hostile clients against the service's listener and router (rest_bench_server
# service, capped at TESSALINE_MAX_CONNECTIONS, default 500 as the service's
# own): chunk-size and trailer lines that never end (256 MiB each, on an
# unknown path, the upload path and a path whose handler reads its body)
# with the server's peak resident growth, then 600 connections dripping
# bodies at the cap with the share of 20 legitimate requests answered 200.
# Usage: bench/hostile_http.sh BUILD_DIR [REOPEN-SECONDS (1)]
set -euo pipefail
BUILD=${1:?build directory}
REOPEN=${2:-1}
SERVER=$BUILD/bench/rest_bench_server
HERE=$(cd "$(dirname "$0")" && pwd)
ulimit -n 8192
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One server per attack, so that one attack's memory is not reused by the next.
run() {
  rm -f "$work/in" "$work/out"
  mkfifo "$work/in"
  TESSALINE_MAX_CONNECTIONS=${TESSALINE_MAX_CONNECTIONS:-500} "$SERVER" service \
    <"$work/in" >"$work/out" 2>/dev/null &
  local pid=$! port=""
  exec {hold}>"$work/in"
  for _ in $(seq 100); do
    port=$(awk '/^port/{print $2}' "$work/out")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "server did not start" >&2; exit 1; }
  "$@" "$port" "$pid"
  exec {hold}>&-
  wait "$pid" || true
}

longline() { python3 "$HERE/hostile_http.py" longline "$3" "$4" "$1" "$2" $((256 << 20)); }
slowbody() { python3 "$HERE/hostile_http.py" slowbody "$2" "$1" 600 "$REOPEN"; }

for path in /api/v1/unknown /api/v1/objects/upload_chunk /api/v1/config/dataserver/update; do
  for kind in ext trailer; do run longline "$path" "$kind"; done
done
for path in /api/v1/unknown /api/v1/config/dataserver/update; do run slowbody "$path"; done
