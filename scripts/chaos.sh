#!/usr/bin/env bash
# The long chaos runs, each printing its figures. Builds what it runs in
# BUILD_DIR (default build). The peers must be installed
# (tests/peers/install.sh) and, as for every e2e test, the shared test peers
# running (TESSALINE_PEERS_DIR).
#
#   scripts/chaos.sh [--cycles N (1000)] [--load-ms MS (1500)] [--seed S]
#       the kill loop (the default): 16 agents while every process is killed
#       in turn, on peers of its own
#   scripts/chaos.sh --cluster [--cycles N (100)] [--load-ms MS (3000)] [--seed S]
#       the kill loop on clusters of its own (three Galera nodes behind
#       HAProxy, a ZooKeeper ensemble of three, three Kafka nodes) with three
#       services and 16 agents spread over them: each cycle SIGKILLs or
#       SIGSTOPs one member of one cluster, or one service, and brings it
#       back; the summary, and per cluster the requests failed per cycle and
#       the time until the first success after the hit
#   scripts/chaos.sh --cluster-throughput [SECONDS (20)]
#       on such clusters, 16 agents through one service for SECONDS, then
#       spread over three: operations per second, the cores the services
#       and the peers used, and the ratios
#   scripts/chaos.sh --slow-clients [SECONDS (30)]
#       1,000 slow heads, 200 silent 4 MiB bodies, oversized heads and
#       garbage request lines against 16 agents; the agents' latencies of a
#       quiet run and of the attacked run, each SECONDS long
#   scripts/chaos.sh --hostile [SECONDS (20)]
#       inputs built to cost memory or threads, at the default limits: 600
#       connections dripping into bodies nobody reads (alive calls over
#       SECONDS), 256 MiB chunked lines that never end, four 32 MiB deletion
#       bodies that expand when decoded, 220 validations of a store that never
#       answers, four 16 MiB store answers of tiny elements; the memory each
#       adds and what callers still get
#   scripts/chaos.sh --overload [SECONDS (60)]
#       three times the admitted chunk requests (750 clients) at the default
#       limits for SECONDS; refusals, latencies and the resident peak
#   scripts/chaos.sh --two-instances [SECONDS (60)]
#       two services on one database and one bucket, sweeping every second,
#       16 agents across both uploading, downloading and deleting
# Any mode takes --build DIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TESSALINE_BUILD_DIR:-build}
mode=kill-loop
seconds=
args=(--cycles 1000)
cluster=0
usage() {
  sed -n '2,38p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
number_follows() { [[ ${1:-} =~ ^[0-9]+$ ]]; }
while (($#)); do
  case $1 in
    --build) build=$2; shift 2 ;;
    --cycles | --load-ms | --seed) args+=("$1" "$2"); shift 2 ;;
    --cluster) cluster=1; args=(--cycles 100 "${args[@]:2}"); shift ;;
    --cluster-throughput)
      mode=cluster-throughput
      shift
      if number_follows "${1:-}"; then seconds=$1; shift; fi
      ;;
    --slow-clients | --hostile | --overload | --two-instances)
      mode=${1#--}
      shift
      if number_follows "${1:-}"; then seconds=$1; shift; fi
      ;;
    *) usage ;;
  esac
done
cd "$root"

# One gtest program of tests/chaos with the settings given as NAME=VALUE;
# its own lines (not the service's log lines) are shown.
run_chaos_test() {
  local target=$1 filter=
  shift
  if [[ ${1:-} == --gtest_filter=* ]]; then filter=$1; shift; fi
  cmake --build "$build" --target "$target"
  env "$@" "$build/tests/chaos/$target" --gtest_brief=1 ${filter:+"$filter"} 2>&1 |
    grep -vE '^level='
  return "${PIPESTATUS[0]}"
}

case $mode in
  kill-loop)
    if ((cluster)); then
      cmake --build "$build" --target chaos_cluster_test
      exec bash tests/chaos/chaos.sh "$build" --cluster "${args[@]}"
    fi
    cmake --build "$build" --target chaos_kill_loop_test
    exec bash tests/chaos/chaos.sh "$build" "${args[@]}"
    ;;
  cluster-throughput)
    cmake --build "$build" --target chaos_cluster_test
    exec bash tests/chaos/chaos.sh "$build" --cluster-throughput "${seconds:-20}"
    ;;
  slow-clients)
    run_chaos_test chaos_hostile_clients_test TESSALINE_CHAOS_SLOWLORIS=1000 \
      TESSALINE_CHAOS_SILENT=200 TESSALINE_CHAOS_AGENTS=16 \
      TESSALINE_CHAOS_SECONDS="${seconds:-30}"
    ;;
  hostile)
    status=0
    run_chaos_test chaos_hostile_clients_test --gtest_filter='*SlowBodies*' \
      TESSALINE_CHAOS_SLOW_BODIES=600 TESSALINE_CHAOS_CONNECTIONS=0 \
      TESSALINE_CHAOS_SECONDS="${seconds:-20}" || status=1
    run_chaos_test chaos_hostile_inputs_test TESSALINE_HOSTILE_LINE_MIB=256 \
      TESSALINE_HOSTILE_DELETE_MIB=32 TESSALINE_HOSTILE_VALIDATIONS=220 \
      TESSALINE_HOSTILE_ANSWER_MIB=16 || status=1
    exit $status
    ;;
  overload)
    run_chaos_test chaos_overload_soak_test TESSALINE_CHAOS_SECONDS="${seconds:-60}" \
      TESSALINE_CHAOS_CHUNK_REQUESTS=250 TESSALINE_CHAOS_CHUNK_BUFFERS=300 \
      TESSALINE_CHAOS_CONNECTIONS=500
    ;;
  two-instances)
    run_chaos_test chaos_two_instances_test TESSALINE_CHAOS_SECONDS="${seconds:-60}" \
      TESSALINE_CHAOS_AGENTS=16
    ;;
esac
