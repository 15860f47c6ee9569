#!/usr/bin/env bash
# The service's main job on a local stack, from a fresh Debian 12 machine:
#
#   1. installs the packages and the peer programs (scripts/install-deps.sh,
#      tests/peers/install.sh) and builds the service, the operator tool and
#      the agent;
#   2. starts MariaDB, ZooKeeper, Kafka and the chosen store (versitygw for
#      S3, fake-gcs-server for GCS, Azurite for Azure) on loopback, in a peers
#      directory of its own;
#   3. provisions one service instance (scripts/provision.sh) and starts the
#      service, waiting until "/api/v1/data/isalive" answers;
#   4. as an agent: makes a sample file, puts it to the plain tier and to the
#      encrypting tier, gets both back, compares them byte for byte with the
#      original, prints the throughputs, and removes them (by use count from
#      the plain tier, at once from the encrypting tier);
#   5. stops everything it started, also on failure or Ctrl-C, and leaves the
#      logs in a folder it names.
#
# Usage: bash scripts/local-stack.sh
# Environment:
#   TESSALINE_STACK_DIR    where the stack keeps its files and logs
#                          (default: a new /tmp/tessaline-stack.XXXXXX)
#   TESSALINE_BUILD_DIR    build directory (default: build)
#   TESSALINE_JOBS         build parallelism (default: number of cores)
#   TESSALINE_SAMPLE_MIB   size of the sample file in MiB (default 64)
#   TESSALINE_SKIP_INSTALL set to 1 to skip the package and peer installation
#   TESSALINE_CLOUD        the store the tiers use: s3 (default), gcs or azure
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"

BUILD=${TESSALINE_BUILD_DIR:-build}
JOBS=${TESSALINE_JOBS:-$(nproc)}
SAMPLE_MIB=${TESSALINE_SAMPLE_MIB:-64}
STACK=${TESSALINE_STACK_DIR:-$(mktemp -d /tmp/tessaline-stack.XXXXXX)}
mkdir -p "$STACK"
STACK=$(cd "$STACK" && pwd)
LOGS=$STACK/logs
mkdir -p "$LOGS"
export TESSALINE_PEERS_DIR=$STACK/peers
export TESSALINE_CLOUD=${TESSALINE_CLOUD:-s3}
case $TESSALINE_CLOUD in
  s3 | gcs) STORE_PEER=$TESSALINE_CLOUD ;;
  azure) STORE_PEER=azurite ;;
  *)
    echo "TESSALINE_CLOUD=$TESSALINE_CLOUD: give s3, gcs or azure" >&2
    exit 2
    ;;
esac
PEERS=(mariadb zookeeper kafka "$STORE_PEER")

say() { echo "[local-stack] $*" >&2; }
die() {
  say "error: $*"
  exit 1
}

SERVICE_PID=""
STARTED_PEERS=()

stop_service() {
  [[ -n $SERVICE_PID ]] || return 0
  if kill -0 "$SERVICE_PID" 2>/dev/null; then
    say "stopping the service (pid $SERVICE_PID)"
    kill -TERM "$SERVICE_PID" 2>/dev/null || true
    for _ in $(seq 1 120); do
      kill -0 "$SERVICE_PID" 2>/dev/null || break
      sleep 0.25
    done
    if kill -0 "$SERVICE_PID" 2>/dev/null; then
      say "the service did not stop within 30 s; killing it"
      kill -KILL "$SERVICE_PID" 2>/dev/null || true
    fi
  fi
  local status=0
  wait "$SERVICE_PID" 2>/dev/null || status=$?
  SERVICE_PID=""
  say "the service exited with status $status"
  return "$status"
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  stop_service || status=1
  local i
  for ((i = ${#STARTED_PEERS[@]} - 1; i >= 0; i--)); do
    bash tests/peers/"${STARTED_PEERS[i]}".sh stop >>"$LOGS/peers.log" 2>&1 || true
  done
  # Keep the peers' logs, drop their data.
  if [[ -d $TESSALINE_PEERS_DIR ]]; then
    mkdir -p "$LOGS/peers"
    (cd "$TESSALINE_PEERS_DIR" && find . -name '*.log' -type f -not -path '*/data/*' -print0 |
      xargs -0 -r cp --parents -t "$LOGS/peers") 2>/dev/null || true
    rm -rf "$TESSALINE_PEERS_DIR"
  fi
  # The instance's keys, password file and token are of no use without its
  # peers; the sample and its manifests neither.
  [[ -f $STACK/instance/provision.log ]] && cp "$STACK/instance/provision.log" "$LOGS/provision-tool.log"
  rm -rf "$STACK/instance" "$STACK"/sample.*
  if ((status == 0)); then
    say "done; logs in $LOGS"
  else
    say "FAILED (status $status); logs in $LOGS"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- 1. packages, peers' programs, build ----------------------------------
if [[ ${TESSALINE_SKIP_INSTALL:-0} != 1 ]]; then
  say "installing packages and peer programs"
  bash scripts/install-deps.sh
  bash tests/peers/install.sh
fi
say "building in $BUILD"
export CCACHE_BASEDIR="$ROOT"
# Builds carry debug information, whose compile directory ccache would hash
# by default; without it a clone in another folder (CI) reuses the cache.
export CCACHE_NOHASHDIR=true
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALINE_WERROR=ON \
  >"$LOGS/cmake.log" 2>&1 || { tail -n 30 "$LOGS/cmake.log" >&2; die "cmake failed"; }
cmake --build "$BUILD" -j "$JOBS" --target tessaline-data tessaline-admin tessaline-agent \
  >"$LOGS/build.log" 2>&1 || { tail -n 40 "$LOGS/build.log" >&2; die "the build failed"; }
BUILD=$(cd "$BUILD" && pwd)
DATA_BIN=$BUILD/src/service/tessaline-data
AGENT_BIN=$BUILD/tools/agent/tessaline-agent

# --- 2. peers ---------------------------------------------------------------
say "starting ${PEERS[*]} in $TESSALINE_PEERS_DIR"
mkdir -p "$TESSALINE_PEERS_DIR"
for peer in "${PEERS[@]}"; do
  STARTED_PEERS+=("$peer")
  bash tests/peers/"$peer".sh start >"$LOGS/$peer.start.log" 2>&1 ||
    { tail -n 30 "$LOGS/$peer.start.log" >&2; die "$peer did not start"; }
done

# --- 3. instance and service --------------------------------------------------
say "provisioning"
ENV_FILE=$(bash scripts/provision.sh "$BUILD" "$STACK/instance" 2>"$LOGS/provision.log" | tail -n1) ||
  { cat "$LOGS/provision.log" >&2; die "provisioning failed"; }
set -a
# shellcheck disable=SC1090
source "$ENV_FILE"
set +a

say "starting the service on $DATA_URL (log: $LOGS/service.log)"
(cd "$STACK/instance" && exec "$DATA_BIN") >"$LOGS/service.log" 2>&1 &
SERVICE_PID=$!
alive() {
  [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 2 -X POST \
    "$DATA_URL/api/v1/data/isalive") == 200 ]]
}
deadline=$((SECONDS + 120))
until alive; do
  if ! kill -0 "$SERVICE_PID" 2>/dev/null; then
    tail -n 30 "$LOGS/service.log" >&2
    die "the service exited during start-up"
  fi
  ((SECONDS < deadline)) || { tail -n 30 "$LOGS/service.log" >&2; die "the service did not answer within 120 s"; }
  sleep 0.5
done
say "the service is alive"

# --- 4. the agent's round trip ------------------------------------------------
SAMPLE=$STACK/sample.bin
say "making a ${SAMPLE_MIB} MiB sample file"
head -c "$((SAMPLE_MIB * 1048576))" /dev/urandom >"$SAMPLE"

# The agent's progress bars and notes go to the terminal, its summary lines
# into RESULTS.
RESULTS=()
agent() {
  local line
  line=$("$AGENT_BIN" "$@") || return 1
  RESULTS+=("$line")
  echo "$line" >>"$LOGS/agent.log"
}
for kind in plain encrypted; do
  tier=$PLAIN_TIER_ID
  [[ $kind == encrypted ]] && tier=$ENC_TIER_ID
  manifest=$STACK/sample.$kind.manifest.json
  out=$STACK/sample.$kind.out
  agent put "$SAMPLE" --tier "$tier" --manifest "$manifest" || die "put to the $kind tier failed"
  agent get "$manifest" "$out" || die "get from the $kind tier failed"
  cmp "$SAMPLE" "$out" || die "the file got back from the $kind tier differs from the original"
  RESULTS+=("cmp $kind: identical to the original")
done
agent rm "$STACK/sample.plain.manifest.json" || die "rm from the plain tier failed"
agent rm --now "$STACK/sample.encrypted.manifest.json" || die "rm --now from the encrypting tier failed"

echo
echo "Tessaline Data Service round trip, ${SAMPLE_MIB} MiB, tier $PLAIN_TIER_ID plain, tier $ENC_TIER_ID encrypting:"
printf '  %s\n' "${RESULTS[@]}"
echo
