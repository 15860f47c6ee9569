#!/usr/bin/env bash
# The long kill loop: builds the service and the loop in BUILD_DIR (default
# build), then runs tests/chaos/chaos.sh with its own peers. The peers must be
# installed (tests/peers/install.sh) and, as for every e2e test, the shared
# test peers running (TESSALINE_PEERS_DIR).
#
# Usage: scripts/chaos.sh [--cycles N (1000)] [--load-ms MS (1500)] [--seed S] [--build DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TESSALINE_BUILD_DIR:-build}
args=(--cycles 1000)
while (($#)); do
  case $1 in
    --build) build=$2; shift 2 ;;
    --cycles | --load-ms | --seed) args+=("$1" "$2"); shift 2 ;;
    *) echo "usage: $0 [--cycles N] [--load-ms MS] [--seed S] [--build DIR]" >&2; exit 2 ;;
  esac
done
cd "$root"
cmake --build "$build" --target chaos_kill_loop_test
exec bash tests/chaos/chaos.sh "$build" "${args[@]}"
