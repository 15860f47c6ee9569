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
# With --cluster it runs the cluster loop instead (chaos_cluster_test) on
# clustered peers of its own: a Galera cluster, a ZooKeeper ensemble and a
# Kafka cluster of three each, three services, and prints "chaos-cluster:"
# lines, the summary "cycles=... acked=... lost=... corrupted=...
# dangling_rows=... orphans=..." and one line per cluster.
#
# --cluster-throughput SECONDS runs, on such clusters, only the throughput of
# three services against one (TESSALINE_THROUGHPUT_SECONDS each).
#
# Usage: tests/chaos/chaos.sh BUILD_DIR [--cluster | --cluster-throughput SECONDS]
#            [--cycles N] [--load-ms MS] [--seed S]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

build=${1:?usage: chaos.sh BUILD_DIR [--cycles N] [--load-ms MS] [--seed S]}
shift
build=$(cd "$build" && pwd)
cycles=5
load_ms=1500
seed=
cluster=
filter=
throughput_seconds=20
while (($#)); do
  case $1 in
    --cluster) cluster=--cluster; load_ms=3000; filter='*AcknowledgedChunks*'; shift ;;
    --cluster-throughput) cluster=--cluster; filter='*Throughput*'; throughput_seconds=$2; shift 2 ;;
    --cycles) cycles=$2; shift 2 ;;
    --load-ms) load_ms=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    *) echo "chaos.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ $cycles =~ ^[0-9]+$ && $load_ms =~ ^[0-9]+$ ]] || { echo "chaos.sh: numbers expected" >&2; exit 2; }

binary=$build/tests/chaos/chaos_kill_loop_test
if [[ -n $cluster ]]; then
  binary=$build/tests/chaos/chaos_cluster_test
  # The clustered peers need Galera and HAProxy besides the single peers.
  if [[ ! -f /usr/lib/galera/libgalera_smm.so ]] || ! command -v haproxy >/dev/null; then
    echo "chaos.sh: galera-4 or haproxy not installed (scripts/install-deps.sh); skipped" >&2
    exit 77
  fi
fi
[[ -x $binary ]] || { echo "chaos.sh: $binary is not built" >&2; exit 2; }

source "$root/tests/peers/private.sh"
private_peers_start chaos.sh $cluster
peers=$TESSALINE_PEERS_DIR

set +e
TESSALINE_CHAOS_OWN_PEERS=1 TESSALINE_CHAOS_CLUSTER=${cluster:+1} TESSALINE_CHAOS_CYCLES=$cycles TESSALINE_CHAOS_LOAD_MS=$load_ms \
  TESSALINE_CHAOS_SEED=$seed TESSALINE_THROUGHPUT_SECONDS=$throughput_seconds "$binary" \
  --gtest_brief=1 ${filter:+"--gtest_filter=$filter"} >"$peers/chaos.out" 2>&1
status=$?
set -e
# The service's and the peers' log lines stay in the file; the loop's own
# lines and any failure are shown.
grep -vE '^level=' "$peers/chaos.out" || true
private_peers_finish "$status"
