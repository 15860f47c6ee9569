#!/usr/bin/env bash
# The readiness test on peers of its own: MariaDB, ZooKeeper, Kafka and
# versitygw in a new directory (the test stops and restarts them, so they are
# never the peers other tests share), a stack provisioned on them and the
# service. Exit status 0 when /ready named each stopped peer and came back;
# 77 (skipped) when no test peers run on this machine.
#
# Usage: tests/e2e/readiness.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

build=${1:?usage: readiness.sh BUILD_DIR}
build=$(cd "$build" && pwd)
binary=$build/tests/e2e/e2e_readiness_test
[[ -x $binary ]] || { echo "readiness.sh: $binary is not built" >&2; exit 2; }

# Like the other e2e tests, it runs where the test peers run: without them
# (no shared peers started) it is skipped.
shared=${TESSALINE_PEERS_DIR:-/tmp/tessaline-peers}
if [[ ! -f $shared/peers.env ]]; then
  echo "readiness.sh: no test peers running (no $shared/peers.env); skipped" >&2
  exit 77
fi

peers=$(mktemp -d /tmp/tessaline-readiness.XXXXXX)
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
    echo "readiness.sh: $peer did not start:" >&2
    tail -n 30 "$peers/$peer.start.log" >&2
    exit 1
  fi
done
cat "$peers"/*.env >"$peers/peers.env"

set +e
TESSALINE_READINESS_OWN_PEERS=1 "$binary" --gtest_brief=1 >"$peers/readiness.out" 2>&1
status=$?
set -e
grep -vE '^level=' "$peers/readiness.out" || true
if ((status == 0)); then
  stop_peers
  rm -rf "$peers"
else
  echo "readiness.sh: failed; peers, instance and output kept in $peers" >&2
fi
exit "$status"
