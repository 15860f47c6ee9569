# Sourced by the tests that stop and restart peers (the kill loop, the
# readiness test): starts MariaDB, ZooKeeper, Kafka and versitygw of their
# own in a new directory, so the peers other tests share are never touched.
#
#   source tests/peers/private.sh
#   private_peers_start NAME [--cluster]
#                               # skips (exit 77) without the shared peers;
#                               # sets and exports TESSALINE_PEERS_DIR;
#                               # --cluster: the clustered forms (Galera,
#                               # a ZooKeeper ensemble, a Kafka cluster) and
#                               # versitygw, one after the other, their env
#                               # files also under the single peers' names
#   ...
#   private_peers_finish STATUS # removes them after a pass, keeps them after
#                               # a failure; exits with STATUS
# The peers are stopped on exit whatever happens.

private_peers_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
private_peers_list=(mariadb zookeeper kafka s3)

# private_peers_stop: stops them all; fails when one could not be stopped.
private_peers_stop() {
  local peer status=0
  for peer in "${private_peers_list[@]}"; do
    bash "$private_peers_root/tests/peers/$peer.sh" stop || status=1
  done
  return "$status"
}

private_peers_start() {
  private_peers_name=$1
  local cluster=0
  [[ ${2:-} == --cluster ]] && cluster=1
  ((cluster)) && private_peers_list=(galera zookeeper-ensemble kafka-cluster s3)
  # Like the other e2e tests, these run where the test peers run: without
  # them (no shared peers started) they are skipped.
  local shared=${TESSALINE_PEERS_DIR:-/tmp/tessaline-peers}
  if [[ ! -f $shared/peers.env ]]; then
    echo "$private_peers_name: no test peers running (no $shared/peers.env); skipped" >&2
    exit 77
  fi
  TESSALINE_PEERS_DIR=$(mktemp -d "/tmp/tessaline-$private_peers_name.XXXXXX")
  export TESSALINE_PEERS_DIR
  trap 'private_peers_stop >/dev/null 2>&1 || true' EXIT
  local peer
  if ((cluster)); then
    # The Galera nodes run as the mysql user, which must reach their
    # directories inside this one (mktemp makes it for root alone).
    chmod 755 "$TESSALINE_PEERS_DIR"
    # One after the other: a port drawn free stays unbound until its
    # process listens, and a Galera node takes its time.
    for peer in "${private_peers_list[@]}"; do
      bash "$private_peers_root/tests/peers/$peer.sh" start \
        >"$TESSALINE_PEERS_DIR/$peer.start.log" 2>&1 || {
        echo "$private_peers_name: $peer did not start:" >&2
        tail -n 30 "$TESSALINE_PEERS_DIR/$peer.start.log" >&2
        exit 1
      }
    done
    ln -s galera.env "$TESSALINE_PEERS_DIR/mariadb.env"
    ln -s zookeeper-ensemble.env "$TESSALINE_PEERS_DIR/zookeeper.env"
    ln -s kafka-cluster.env "$TESSALINE_PEERS_DIR/kafka.env"
    cat "$TESSALINE_PEERS_DIR"/{galera,zookeeper-ensemble,kafka-cluster,s3}.env \
      >"$TESSALINE_PEERS_DIR/peers.env"
    return 0
  fi
  declare -A pids
  for peer in "${private_peers_list[@]}"; do
    bash "$private_peers_root/tests/peers/$peer.sh" start \
      >"$TESSALINE_PEERS_DIR/$peer.start.log" 2>&1 &
    pids[$peer]=$!
  done
  for peer in "${!pids[@]}"; do
    if ! wait "${pids[$peer]}"; then
      echo "$private_peers_name: $peer did not start:" >&2
      tail -n 30 "$TESSALINE_PEERS_DIR/$peer.start.log" >&2
      exit 1
    fi
  done
  cat "$TESSALINE_PEERS_DIR"/*.env >"$TESSALINE_PEERS_DIR/peers.env"
}

private_peers_finish() {
  local status=$1
  # Their directory goes only once they are all down: removed under a running
  # peer, it would take the pid files that stop it.
  if ((status == 0)) && ! private_peers_stop; then
    echo "$private_peers_name: a peer could not be stopped; see $TESSALINE_PEERS_DIR" >&2
    status=1
  fi
  if ((status == 0)); then
    rm -rf "$TESSALINE_PEERS_DIR"
  else
    echo "$private_peers_name: failed; peers, instance and output kept in $TESSALINE_PEERS_DIR" >&2
  fi
  exit "$status"
}
