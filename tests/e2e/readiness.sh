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

source "$root/tests/peers/private.sh"
private_peers_start readiness.sh
peers=$TESSALINE_PEERS_DIR

set +e
TESSALINE_READINESS_OWN_PEERS=1 "$binary" --gtest_brief=1 >"$peers/readiness.out" 2>&1
status=$?
set -e
grep -vE '^level=' "$peers/readiness.out" || true
private_peers_finish "$status"
