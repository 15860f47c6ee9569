#!/usr/bin/env bash
# Three service instances on clustered peers, on loopback:
#
#   1. starts, in a new directory, a three-node MariaDB Galera cluster behind
#      HAProxy (tests/peers/galera.sh), a ZooKeeper ensemble of three
#      (tests/peers/zookeeper-ensemble.sh), a Kafka cluster of three KRaft
#      nodes (tests/peers/kafka-cluster.sh) and the S3 store (tests/peers/s3.sh);
#   2. provisions one instance's configuration on them (scripts/provision.sh
#      with the clustered addresses: the proxy's for the database, the three
#      ZooKeeper TLS ports, the three brokers);
#   3. starts three service instances at once on that one database, bucket
#      and configuration tree, each with its own REST port and diagnostics
#      address, waits until each answers "/api/v1/data/isalive" and prints
#      their addresses;
#   4. waits until Ctrl-C, or with --check puts a sample file through each
#      instance with tessaline-agent, gets it back through that instance and
#      through the next one, compares the bytes, deletes it, and exits;
#   5. stops everything it started on exit (instances first, then the peers),
#      also on failure or Ctrl-C, and leaves the logs in a folder it names.
#
# The programs must be built (tessaline-data, tessaline-admin,
# tessaline-agent) and the peers' programs installed (scripts/install-deps.sh,
# tests/peers/install.sh).
#
# Usage: bash scripts/cluster-stack.sh [--check | --starts N]
#   --starts N   instead of waiting or the check: N times, start the three
#                instances at once, wait until all three answer (at most
#                120 s), stop them; every other round first drops both views
#                and their records, so that the three create them together.
#                Prints how long each round took to serve.
# Environment:
#   TESSALINE_CLUSTER_PEERS  a directory in which the four clustered peers
#                         already run (their .env files there): used as they
#                         are, and left running on exit
#   TESSALINE_STACK_DIR   where the stack keeps its files and logs (default: a
#                         new /tmp/tessaline-cluster.XXXXXX)
#   TESSALINE_BUILD_DIR   build directory (default: build)
#   TESSALINE_SAMPLE_MIB  size of the --check sample in MiB (default 8)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"

CHECK=0
STARTS=0
case ${1:-} in
  "") ;;
  --check) CHECK=1 ;;
  --starts)
    STARTS=${2:-}
    [[ $STARTS =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [--check | --starts N]" >&2; exit 2; }
    ;;
  *)
    echo "usage: $0 [--check | --starts N]" >&2
    exit 2
    ;;
esac

BUILD=${TESSALINE_BUILD_DIR:-build}
SAMPLE_MIB=${TESSALINE_SAMPLE_MIB:-8}
STACK=${TESSALINE_STACK_DIR:-$(mktemp -d /tmp/tessaline-cluster.XXXXXX)}
mkdir -p "$STACK"
STACK=$(cd "$STACK" && pwd)
LOGS=$STACK/logs
mkdir -p "$LOGS"
OWN_PEERS=1
if [[ -n ${TESSALINE_CLUSTER_PEERS:-} ]]; then
  export TESSALINE_PEERS_DIR=$(cd "$TESSALINE_CLUSTER_PEERS" && pwd)
  OWN_PEERS=0
else
  export TESSALINE_PEERS_DIR=$STACK/peers
fi
export TESSALINE_CLOUD=s3
# The clustered peers, in start order; each is a script in tests/peers.
PEERS=(galera zookeeper-ensemble kafka-cluster s3)
INSTANCES=(1 2 3)

say() { echo "[cluster-stack] $*" >&2; }
die() {
  say "error: $*"
  exit 1
}

BUILD=$(cd "$BUILD" 2>/dev/null && pwd) || die "no build directory ${TESSALINE_BUILD_DIR:-build}"
DATA_BIN=$BUILD/src/service/tessaline-data
AGENT_BIN=$BUILD/tools/agent/tessaline-agent
for bin in "$DATA_BIN" "$AGENT_BIN" "$BUILD/tools/admin/tessaline-admin"; do
  [[ -x $bin ]] || die "$bin is not built (cmake --build $BUILD --target tessaline-data tessaline-admin tessaline-agent)"
done

declare -A SERVICE_PID URL DIAG
STARTED_PEERS=()

# stop_instance I: SIGTERM, up to 30 s for a clean exit, then SIGKILL; the
# instance is a child of this shell, so its pid is its own.
stop_instance() {
  local i=$1 pid=${SERVICE_PID[$1]:-} status=0
  [[ -n $pid ]] || return 0
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 120); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.25
    done
    if kill -0 "$pid" 2>/dev/null; then
      say "instance $i did not stop within 30 s; killing it"
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  wait "$pid" 2>/dev/null || status=$?
  SERVICE_PID[$i]=""
  say "instance $i exited with status $status"
  return "$status"
}

cleanup() {
  local status=$? i peers_stopped=1
  trap - EXIT INT TERM
  for i in "${INSTANCES[@]}"; do
    stop_instance "$i" || status=1
  done
  for ((i = ${#STARTED_PEERS[@]} - 1; i >= 0; i--)); do
    bash tests/peers/"${STARTED_PEERS[i]}".sh stop >>"$LOGS/peers.log" 2>&1 ||
      { peers_stopped=0; status=1; say "${STARTED_PEERS[i]} did not stop (see $LOGS/peers.log)"; }
  done
  # Keep the peers' logs; drop their data, but only once nothing runs in it.
  if ((OWN_PEERS)) && [[ -d $TESSALINE_PEERS_DIR ]]; then
    mkdir -p "$LOGS/peers"
    (cd "$TESSALINE_PEERS_DIR" && find . -name '*.log*' -type f -not -path '*/data/*' -print0 |
      xargs -0 -r cp --parents -t "$LOGS/peers") 2>/dev/null || true
    ((peers_stopped)) && rm -rf "$TESSALINE_PEERS_DIR"
  fi
  [[ -f $STACK/instance/provision.log ]] && cp "$STACK/instance/provision.log" "$LOGS/provision-tool.log"
  rm -rf "$STACK/instance" "$STACK"/sample.*
  if ((status == 0)); then
    say "done; logs in $LOGS"
  else
    say "FAILED (status $status); logs in $LOGS"
  fi
  exit "$status"
}
# Ctrl-C while the stack waits for it is the normal end; during start-up or
# the check it is a failure.
WAITING=0
on_signal() {
  ((WAITING)) && exit 0
  exit "$1"
}
trap cleanup EXIT
trap 'on_signal 130' INT
trap 'on_signal 143' TERM

# --- 1. peers ---------------------------------------------------------------
if ((OWN_PEERS)); then
  say "starting ${PEERS[*]} in $TESSALINE_PEERS_DIR"
  mkdir -p "$TESSALINE_PEERS_DIR"
  # The Galera nodes run as the mysql user, which must reach their
  # directories (mktemp makes the stack's folder for its owner alone).
  chmod 755 "$STACK" "$TESSALINE_PEERS_DIR"
  # One after the other: a port drawn free stays unbound until its process
  # listens (a Galera node's for the ten seconds its predecessors take), and a
  # node's group-communication port has been found taken by then while the
  # other peers drew theirs at the same time.
  for peer in "${PEERS[@]}"; do
    STARTED_PEERS+=("$peer")
    bash tests/peers/"$peer".sh start >"$LOGS/$peer.start.log" 2>&1 ||
      { tail -n 30 "$LOGS/$peer.start.log" >&2; die "$peer did not start"; }
  done
else
  say "using the peers running in $TESSALINE_PEERS_DIR"
  for peer in "${PEERS[@]}"; do
    [[ -f $TESSALINE_PEERS_DIR/$peer.env ]] || die "no $peer.env in $TESSALINE_PEERS_DIR"
  done
fi

# provision.sh reads the single peers' env files; the clustered peers write
# the same keys, under their own names.
ln -sfn galera.env "$TESSALINE_PEERS_DIR/mariadb.env"
ln -sfn zookeeper-ensemble.env "$TESSALINE_PEERS_DIR/zookeeper.env"
ln -sfn kafka-cluster.env "$TESSALINE_PEERS_DIR/kafka.env"

# --- 2. one instance's configuration -------------------------------------------
say "provisioning"
ENV_FILE=$(bash scripts/provision.sh "$BUILD" "$STACK/instance" 2>"$LOGS/provision.log" | tail -n1) ||
  { cat "$LOGS/provision.log" >&2; die "provisioning failed"; }
set -a
# shellcheck disable=SC1090
source "$ENV_FILE"
set +a

# A loopback address on which the diagnostics port 6060 is free and that no
# instance here has taken (see provision.sh).
free_diag_address() {
  python3 - "$@" <<'PY'
import random, socket, sys
taken = set(sys.argv[1:])
for _ in range(200):
    addr = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(0, 255), random.randint(1, 254))
    if addr in taken:
        continue
    s = socket.socket()
    try:
        s.bind((addr, 6060))
    except OSError:
        continue
    finally:
        s.close()
    print(addr)
    break
else:
    raise SystemExit("no loopback address with port 6060 free")
PY
}

# --- 3. three instances -------------------------------------------------------
alive() {
  [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 2 -X POST \
    "$1/api/v1/data/isalive") == 200 ]]
}

ports=("$DATA_SERVER_PORT")
URL[1]=$DATA_URL
DIAG[1]=$TESSALINE_DIAG_ADDR
for i in 2 3; do
  port=$(python3 scripts/free_port.py)
  while [[ " ${ports[*]} " == *" $port "* ]]; do port=$(python3 scripts/free_port.py); done
  ports+=("$port")
  URL[$i]=http://127.0.0.1:$port
  DIAG[$i]=$(free_diag_address "${DIAG[@]}")
done
# All three at once, as a deployment's supervisor starts them: their first
# starts run the schema step together through different database nodes.
start_instances() {
  local i
  for i in "${INSTANCES[@]}"; do
    # One working directory for the three: they share the certificate
    # directory, the configuration tree and the server id; only the
    # listeners differ.
    (cd "$STACK/instance" && DATA_SERVER_PORT=${URL[$i]##*:} TESSALINE_DIAG_ADDR=${DIAG[$i]} \
      exec "$DATA_BIN") >>"$LOGS/service-$i.log" 2>&1 &
    SERVICE_PID[$i]=$!
  done
}

# Waits until the three answer, at most 120 s from the start.
wait_instances() {
  local i deadline=$((SECONDS + 120)) pending
  while :; do
    pending=0
    for i in "${INSTANCES[@]}"; do
      alive "${URL[$i]}" && continue
      pending=1
      if ! kill -0 "${SERVICE_PID[$i]}" 2>/dev/null; then
        tail -n 30 "$LOGS/service-$i.log" >&2
        die "instance $i exited during start-up"
      fi
    done
    ((pending)) || return 0
    ((SECONDS < deadline)) || {
      for i in "${INSTANCES[@]}"; do alive "${URL[$i]}" || tail -n 30 "$LOGS/service-$i.log" >&2; done
      die "not every instance answered within 120 s"
    }
    sleep 0.25
  done
}

# The database as the instances reach it, for --starts.
db_client() {
  mariadb --no-defaults -h 127.0.0.1 -P "$(sed -n 's/^MARIADB_PORT=//p' "$TESSALINE_PEERS_DIR/galera.env")" \
    -u "$(sed -n 's/^MARIADB_USER=//p' "$TESSALINE_PEERS_DIR/galera.env")" \
    -p"$(sed -n 's/^MARIADB_PASSWORD=//p' "$TESSALINE_PEERS_DIR/galera.env")" "$TESSALINE_DB_NAME" "$@"
}

if ((STARTS > 0)); then
  for round in $(seq 1 "$STARTS"); do
    fresh=no
    if ((round % 2 == 1)); then
      db_client -e "DROP VIEW IF EXISTS policy_tiers_view, policy_runinfo_latest; DROP TABLE IF EXISTS core_schema_views" ||
        die "could not drop the views"
      fresh=yes
    fi
    t0=$(date +%s.%N)
    start_instances
    wait_instances
    t1=$(date +%s.%N)
    for i in "${INSTANCES[@]}"; do stop_instance "$i" || die "instance $i did not stop cleanly"; done
    views=$(db_client -N -e "SELECT COUNT(*) FROM information_schema.VIEWS WHERE TABLE_SCHEMA = DATABASE()")
    printf '[cluster-stack] start %d: views dropped before: %s; all three serving after %.1f s; views now %s\n' \
      "$round" "$fresh" "$(echo "$t1 - $t0" | bc)" "$views"
    [[ $views == 2 ]] || die "start $round left $views views"
  done
  say "$STARTS starts of three instances at once: none hung"
  exit 0
fi

start_instances
wait_instances

penv() { sed -n "s/^$2=//p" "$TESSALINE_PEERS_DIR/$1.env" | head -n 1; }
echo
echo "Three instances on one database ($TESSALINE_DB_NAME), bucket ($BUCKET) and configuration tree ($TESSALINE_ZK_ROOT):"
for i in "${INSTANCES[@]}"; do
  echo "  instance $i: ${URL[$i]}  diagnostics http://${DIAG[$i]}:6060  (pid ${SERVICE_PID[$i]}, log $LOGS/service-$i.log)"
done
echo "Peers (in $TESSALINE_PEERS_DIR):"
echo "  database through HAProxy: 127.0.0.1:$(penv galera GALERA_PROXY_PORT) (nodes on ports" \
  "$(penv galera GALERA_NODE1_PORT), $(penv galera GALERA_NODE2_PORT)," \
  "$(penv galera GALERA_NODE3_PORT); proxy statistics $(penv galera GALERA_STATS_URL))"
echo "  ZooKeeper: $ZK_URI"
echo "  Kafka: $KAFKA_URI"
echo "Agent: DATA_URL=<an instance's URL> TOKEN=... $AGENT_BIN put FILE --tier $PLAIN_TIER_ID --manifest M"
echo "  (the token is in $ENV_FILE)"
echo

if ((CHECK == 0)); then
  say "running; Ctrl-C stops everything"
  WAITING=1
  # A sleep in the background, so that Ctrl-C is taken at once.
  while :; do
    for i in "${INSTANCES[@]}"; do
      kill -0 "${SERVICE_PID[$i]}" 2>/dev/null ||
        { tail -n 30 "$LOGS/service-$i.log" >&2; die "instance $i exited"; }
    done
    sleep 2 &
    wait $! || true
  done
fi

# --- 4. the check: through each instance ---------------------------------------
SAMPLE=$STACK/sample.bin
head -c "$((SAMPLE_MIB * 1048576))" /dev/urandom >"$SAMPLE"
agent() {
  local url=$1
  shift
  "$AGENT_BIN" --url "$url" --no-progress "$@" >>"$LOGS/agent.log" 2>&1
}
for i in "${INSTANCES[@]}"; do
  next=$((i % 3 + 1))
  manifest=$STACK/sample.$i.manifest.json
  agent "${URL[$i]}" put "$SAMPLE" --tier "$PLAIN_TIER_ID" --manifest "$manifest" ||
    die "put through instance $i failed (see $LOGS/agent.log)"
  for j in "$i" "$next"; do
    out=$STACK/sample.$i.from-$j
    agent "${URL[$j]}" get "$manifest" "$out" ||
      die "get through instance $j of what instance $i stored failed (see $LOGS/agent.log)"
    cmp -s "$SAMPLE" "$out" || die "what instance $j returned differs from what instance $i stored"
    rm -f "$out"
  done
  agent "${URL[$i]}" rm "$manifest" || die "rm through instance $i failed (see $LOGS/agent.log)"
  say "instance $i: put, get back through instances $i and $next (identical), rm: ok"
done
say "check passed: ${SAMPLE_MIB} MiB through each of the three instances"
