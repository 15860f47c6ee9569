#!/usr/bin/env bash
# The test command: installs what is missing, builds (a normal build with
# warnings as errors, and a sanitizer build), starts the peers on loopback,
# runs the unit tests under the sanitizers, the fuzz targets for a bounded
# time and every test label, and stops the peers again.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"

bash scripts/install-deps.sh
bash tests/peers/install.sh

JOBS=${TESSALINE_JOBS:-$(nproc)}
# Cache hits across clones in other folders: paths are hashed relative to here.
export CCACHE_BASEDIR="$ROOT"
# Builds carry debug information, whose compile directory ccache would hash
# by default; without it a clone in another folder (CI) reuses the cache.
export CCACHE_NOHASHDIR=true
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALINE_WERROR=ON
cmake --build build -j "$JOBS"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSALINE_WERROR=ON \
  -DTESSALINE_SANITIZE=ON -DTESSALINE_BENCH=OFF
cmake --build build-asan -j "$JOBS"

# A peers' directory made here (the peers' data and logs, over a gigabyte
# after a run) is removed once the peers are down, unless the run failed:
# then it stays for a look and its path is printed. A given one is left.
madePeersDir=
if [ -z "${TESSALINE_PEERS_DIR:-}" ]; then
  TESSALINE_PEERS_DIR=$(mktemp -d /tmp/tessaline-peers.XXXXXX)
  madePeersDir=$TESSALINE_PEERS_DIR
fi
export TESSALINE_PEERS_DIR
finish() {
  local rc=$1
  bash tests/peers/stop-all.sh || true
  if [ -n "$madePeersDir" ]; then
    if [ "$rc" = 0 ]; then
      rm -rf "$madePeersDir"
    else
      echo "test.sh: the peers' data and logs are kept in $madePeersDir" >&2
    fi
  fi
}
trap 'finish $?' EXIT
bash tests/peers/start-all.sh

status=0
ctest --test-dir build-asan -L unit --output-on-failure -j "$JOBS" || status=1
# The fuzz targets (request path, token check, JSON arguments) run for a bounded
# time each.
bash tests/fuzz/run.sh "${TESSALINE_FUZZ_SECONDS:-60}" || status=1
# The full suite last, so its summary closes the output.
ctest --test-dir build --output-on-failure -j "$JOBS" || status=1
exit $status
