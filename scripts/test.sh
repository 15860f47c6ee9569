#!/usr/bin/env bash
# The test command: installs what is missing, builds (a normal build with
# warnings as errors, and a sanitizer build), starts the peers on loopback,
# runs the unit tests under the sanitizers, the fuzz targets for a bounded
# time and every test label, and stops the peers again.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"

# Once the packages are in (python3 among them), this shell becomes the
# child subreaper of the run (same pid, run again through
# scripts/own_processes.py): a peer or any other process that leaves its
# parent stays a descendant of this shell, so the end of the run finds every
# process the run left, whoever started it.
if [ "${TEST_SH_SUBREAPER:-}" != "$$" ]; then
  bash scripts/install-deps.sh
  export TEST_SH_SUBREAPER=$$
  exec python3 "$ROOT/scripts/own_processes.py" exec bash "$ROOT/scripts/test.sh" "$@"
fi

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
  # A peer that could not be stopped keeps the peers' directory (its pid file
  # is there) and fails the run.
  bash tests/peers/stop-all.sh || rc=1
  # Nothing of the run may outlive it: what is still running now was missed
  # by whatever started it. It is named, stopped, and fails the run.
  if ! python3 scripts/own_processes.py check $$; then
    echo "test.sh: processes of this run were left running (listed above)" >&2
    rc=1
  fi
  if [ -n "$madePeersDir" ]; then
    if [ "$rc" = 0 ]; then
      rm -rf "$madePeersDir"
    else
      echo "test.sh: the peers' data and logs are kept in $madePeersDir" >&2
    fi
  fi
  exit "$rc"
}
trap 'finish $?' EXIT
bash tests/peers/start-all.sh

status=0
ctest --test-dir build-asan -L unit --output-on-failure -j "$JOBS" || status=1
# The fuzz targets (request path, token check, JSON arguments, MD5, store
# answers) run for a bounded time each.
bash tests/fuzz/run.sh "${TESSALINE_FUZZ_SECONDS:-60}" || status=1
# The full suite last, so its summary closes the output.
ctest --test-dir build --output-on-failure -j "$JOBS" || status=1
exit $status
