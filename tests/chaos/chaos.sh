#!/usr/bin/env bash
# Runs the kill loop on peers of its own: MariaDB, ZooKeeper, Kafka and
# versitygw in a new directory (the loop kills them, so they are never the
# peers other tests share), a stack provisioned on them, the service, 16
# agents and the killer. Prints one line per cycle and the summary line
# "chaos: cycles=... uploads_acknowledged=... chunks_verified=... lost=...
# corrupted=... orphans=...". Exit status 0 when nothing acknowledged was
# lost or corrupted and the journals agree with the store; 77 (skipped) when
# the peers are not installed or not in use on this machine.
#
# Usage: tests/chaos/chaos.sh BUILD_DIR [--cycles N] [--load-ms MS] [--seed S]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

build=${1:?usage: chaos.sh BUILD_DIR [--cycles N] [--load-ms MS] [--seed S]}
shift
build=$(cd "$build" && pwd)
cycles=5
load_ms=1500
seed=
while (($#)); do
  case $1 in
    --cycles) cycles=$2; shift 2 ;;
    --load-ms) load_ms=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    *) echo "chaos.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ $cycles =~ ^[0-9]+$ && $load_ms =~ ^[0-9]+$ ]] || { echo "chaos.sh: numbers expected" >&2; exit 2; }

binary=$build/tests/chaos/chaos_kill_loop_test
[[ -x $binary ]] || { echo "chaos.sh: $binary is not built" >&2; exit 2; }

# Like the other e2e tests, the loop runs where the test peers run: without
# them (no shared peers started) it is skipped.
shared=${TESSALINE_PEERS_DIR:-/tmp/tessaline-peers}
if [[ ! -f $shared/peers.env ]]; then
  echo "chaos.sh: no test peers running (no $shared/peers.env); skipped" >&2
  exit 77
fi

peers=$(mktemp -d /tmp/tessaline-chaos.XXXXXX)
export TESSALINE_PEERS_DIR=$peers
stop_peers() {
  local peer
  for peer in mariadb zookeeper kafka s3; do
    bash "$root/tests/peers/$peer.sh" stop >/dev/null 2>&1 || true
  done
}
trap stop_peers EXIT

declare -A pids
for peer in mariadb zookeeper kafka s3; do
  bash "$root/tests/peers/$peer.sh" start >"$peers/$peer.start.log" 2>&1 &
  pids[$peer]=$!
done
for peer in "${!pids[@]}"; do
  if ! wait "${pids[$peer]}"; then
    echo "chaos.sh: $peer did not start:" >&2
    tail -n 30 "$peers/$peer.start.log" >&2
    exit 1
  fi
done
cat "$peers"/*.env >"$peers/peers.env"

set +e
TESSALINE_CHAOS_OWN_PEERS=1 TESSALINE_CHAOS_CYCLES=$cycles TESSALINE_CHAOS_LOAD_MS=$load_ms \
  TESSALINE_CHAOS_SEED=$seed "$binary" --gtest_brief=1 >"$peers/chaos.out" 2>&1
status=$?
set -e
# The service's and the peers' log lines stay in the file; the loop's own
# lines and any failure are shown.
grep -vE '^level=' "$peers/chaos.out" || true
if ((status == 0)); then
  stop_peers
  rm -rf "$peers"
else
  echo "chaos.sh: failed; peers, instance and output kept in $peers" >&2
fi
exit "$status"
