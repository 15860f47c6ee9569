#!/usr/bin/env bash
# Kafka cluster peer: three KRaft nodes of the pinned Kafka (the jars that
# kafka.sh install fetched), each both broker and controller, on 127.0.0.1
# with its own log directory and PLAINTEXT, SSL and controller ports. The
# three controllers form one static quorum; the brokers replicate between
# them over PLAINTEXT. Every topic gets three replicas and refuses writes with
# fewer than two in sync (default.replication.factor=3,
# min.insync.replicas=2), so the topics the provisioning creates (with the
# broker's replication factor) have both, and a write acknowledged by all in
# sync replicas survives the loss of any one node. The certificates are made
# as for the single peer (one CA, one broker certificate for the loopback
# names that the three present, a client certificate).
#
# KAFKA_URI and KAFKA_TLS_URI name all three brokers.
#
# Usage: kafka-cluster.sh install|start|stop|status
#        kafka-cluster.sh kill|restart NODE   (NODE 1 to 3; kill is SIGKILL to
#        the node's process group; restart starts it again on its
#        configuration and log directory)
#        kafka-cluster.sh topics   (the brokers' metadata: partitions,
#        leaders, replicas, in-sync replicas)
set -euo pipefail
PEER=kafka-cluster
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/lib.sh"

NODES=(1 2 3)
KAFKA_HOME="$PEERS_CACHE/kafka-$KAFKA_VERSION"
LIBS="$KAFKA_HOME/libs"
READY_LIMIT=120
JVM_FLAGS=(-Xms128m -Xmx512m -XX:+UseG1GC -Djava.awt.headless=true
  -Dlog4j2.configurationFile="$here/kafka/log4j2.properties")

require_programs() {
  local p
  for p in java keytool openssl kcat; do
    command -v "$p" >/dev/null 2>&1 || peer_die "$p not found; run scripts/install-deps.sh"
  done
}

make_certs() {
  make_test_certs "$1" kafka
  make_java_stores "$1" "$2"
}

cluster_id() {
  python3 -c '
import base64, os
while True:
    s = base64.urlsafe_b64encode(os.urandom(16)).decode().rstrip("=")
    if not s.startswith("-"):
        print(s)
        break'
}

node_dir() { echo "$(peer_dir)/node$1"; }

# listed_or_died N: true once node N's plaintext and SSL listeners both return
# metadata that names all three brokers, or as soon as the node died.
listed_or_died() {
  pid_alive "node$1" || return 0
  local port tls_port ca m meta
  port=$(env_value "KAFKA_NODE$1_PORT")
  tls_port=$(env_value "KAFKA_NODE$1_TLS_PORT")
  ca=$(peer_dir)/tls/ca.pem
  meta=$(kcat -b "127.0.0.1:$port" -L -m 3 2>/dev/null) || return 1
  for m in "${NODES[@]}"; do
    grep -q "broker $m at 127.0.0.1:$(env_value "KAFKA_NODE${m}_PORT")" <<<"$meta" || return 1
  done
  kcat -b "127.0.0.1:$tls_port" -X security.protocol=ssl -X ssl.ca.location="$ca" -L -m 3 \
    2>/dev/null | grep -q "broker $1 at 127.0.0.1:$tls_port"
}

launch() {
  local n=$1 d
  d=$(node_dir "$n")
  [[ -f $d/kafka.log ]] && cat "$d/kafka.log" >>"$d/kafka.log.before"
  start_bg "node$n" "$d/kafka.log" java "${JVM_FLAGS[@]}" -cp "$LIBS/*" kafka.Kafka \
    "$d/server.properties"
}

wait_listed() {
  local n=$1 d
  d=$(node_dir "$n")
  wait_until "$READY_LIMIT" listed_or_died "$n" || true
  if ! pid_alive "node$n"; then
    show_log_tail "$d/kafka.log"
    peer_die "node $n exited during start-up"
  fi
  if ! listed_or_died "$n"; then
    show_log_tail "$d/kafka.log"
    peer_die "node $n did not list the three brokers within ${READY_LIMIT}s"
  fi
}

write_properties() {
  local n=$1 voters=$2 d tls pass
  d=$(node_dir "$n")
  tls=$(peer_dir)/tls
  pass=$(env_value KAFKA_STORE_PASSWORD)
  local port tls_port ctl_port
  port=$(env_value "KAFKA_NODE${n}_PORT")
  tls_port=$(env_value "KAFKA_NODE${n}_TLS_PORT")
  ctl_port=$(env_value "KAFKA_NODE${n}_CONTROLLER_PORT")
  cat >"$d/server.properties" <<EOF
process.roles=broker,controller
node.id=$n
controller.quorum.voters=$voters
listeners=PLAINTEXT://127.0.0.1:$port,SSL://127.0.0.1:$tls_port,CONTROLLER://127.0.0.1:$ctl_port
advertised.listeners=PLAINTEXT://127.0.0.1:$port,SSL://127.0.0.1:$tls_port
listener.security.protocol.map=PLAINTEXT:PLAINTEXT,SSL:SSL,CONTROLLER:PLAINTEXT
controller.listener.names=CONTROLLER
inter.broker.listener.name=PLAINTEXT
log.dirs=$d/data

auto.create.topics.enable=true
num.partitions=1
default.replication.factor=3
min.insync.replicas=2
offsets.topic.replication.factor=3
offsets.topic.num.partitions=4
transaction.state.log.replication.factor=3
transaction.state.log.min.isr=2
share.coordinator.state.topic.replication.factor=3
share.coordinator.state.topic.min.isr=2
group.initial.rebalance.delay.ms=0
# Only a replica in sync may lead: a write acknowledged by the in-sync
# replicas is never lost to an election.
unclean.leader.election.enable=false

num.network.threads=2
num.io.threads=2
background.threads=2
num.replica.fetchers=1
log.segment.bytes=16777216

ssl.keystore.type=PKCS12
ssl.keystore.location=$tls/server-keystore.p12
ssl.keystore.password=$pass
ssl.key.password=$pass
ssl.truststore.type=PKCS12
ssl.truststore.location=$tls/truststore.p12
ssl.truststore.password=$pass
ssl.client.auth=requested
EOF
}

do_start() {
  require_programs
  [[ -f $KAFKA_HOME/.complete ]] || peer_die "Kafka $KAFKA_VERSION is not installed; run kafka.sh install"
  do_stop
  rm -f "$(peer_env_file)"
  local d n q pass id voters=() plain=() secure=() envs=()
  trap 'status=$?; ((status == 0)) || do_stop; exit "$status"' EXIT
  d=$(fresh_peer_dir)
  mkdir -p "$d/tls"
  pass=$(openssl rand -hex 12)
  make_certs "$d/tls" "$pass"
  for n in "${NODES[@]}"; do
    mkdir -p "$(node_dir "$n")/data"
    pick_port; envs+=("KAFKA_NODE${n}_PORT=$q"); plain+=("127.0.0.1:$q")
    pick_port; envs+=("KAFKA_NODE${n}_TLS_PORT=$q"); secure+=("127.0.0.1:$q")
    pick_port; envs+=("KAFKA_NODE${n}_CONTROLLER_PORT=$q"); voters+=("$n@127.0.0.1:$q")
  done
  local IFS=,
  envs+=("KAFKA_URI=${plain[*]}" "KAFKA_TLS_URI=${secure[*]}")
  local voter_list="${voters[*]}"
  unset IFS
  envs+=(
    "KAFKA_CA=$d/tls/ca.pem"
    "KAFKA_CLIENT_CERT=$d/tls/client-cert.pem"
    "KAFKA_CLIENT_KEY=$d/tls/client-key.pem"
    "KAFKA_STORE_PASSWORD=$pass"
  )
  write_env "${envs[@]}"

  # One cluster id for the three log directories.
  id=$(cluster_id)
  for n in "${NODES[@]}"; do
    write_properties "$n" "$voter_list"
    if ! java "${JVM_FLAGS[@]}" -cp "$LIBS/*" kafka.tools.StorageTool format \
      -t "$id" -c "$(node_dir "$n")/server.properties" >"$(node_dir "$n")/format.log" 2>&1; then
      show_log_tail "$(node_dir "$n")/format.log"
      peer_die "formatting node $n's KRaft storage failed"
    fi
  done
  # All three at once: the controllers need a majority to elect a leader.
  for n in "${NODES[@]}"; do
    launch "$n"
  done
  for n in "${NODES[@]}"; do
    wait_listed "$n"
  done
  trap - EXIT
  peer_log "up: $(env_value KAFKA_URI) (SSL $(env_value KAFKA_TLS_URI))"
}

do_stop() { stop_members node "${NODES[@]}"; }

do_status() { member_status node "" "${NODES[@]}"; }

do_topics() { kcat -b "$(env_value KAFKA_URI)" -L -m 5; }


do_kill() { kill_member node "${1:-}"; }

do_restart() {
  cluster_member "${1:-}"
  require_programs
  stop_pid "node$1"
  launch "$1"
  wait_listed "$1"
  peer_log "node $1 back"
}

do_install() { bash "$here/kafka.sh" install; }

case ${1:-} in
  install | start | stop | status | topics) "do_$1" ;;
  kill | restart) "do_$1" "${2:-}" ;;
  *)
    echo "usage: $0 install|start|stop|status|topics, or $0 kill|restart NODE" >&2
    exit 2
    ;;
esac
