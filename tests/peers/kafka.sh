#!/usr/bin/env bash
# Kafka peer: one KRaft node that is both broker and controller, run from the
# Kafka jars fetched with Maven (install), on 127.0.0.1 with a PLAINTEXT and an
# SSL listener. A throwaway CA signs the broker's certificate and a client
# certificate; the SSL listener asks for a client certificate and checks one
# if given, but also takes clients without one. Topics are created on first
# use.
#
# Usage: kafka.sh install|start|stop|status|restart
# (restart: the broker again on the configuration and log directory of the
# last start)
set -euo pipefail
PEER=kafka
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/lib.sh"

KAFKA_HOME="$PEERS_CACHE/kafka-$KAFKA_VERSION"
LIBS="$KAFKA_HOME/libs"
READY_LIMIT=90
JVM_FLAGS=(-Xms128m -Xmx512m -XX:+UseG1GC -Djava.awt.headless=true
  -Dlog4j2.configurationFile="$here/kafka/log4j2.properties")

require_programs() {
  local p
  for p in java keytool openssl kcat; do
    command -v "$p" >/dev/null 2>&1 || peer_die "$p not found; run scripts/install-deps.sh"
  done
}

# Copies kafka_2.13 and its run-time dependencies into $LIBS. The broker's pom
# brings log4j 2 but no SLF4J binding, so the binding of the same log4j
# version is added, or the broker would log nothing at all.
do_install() {
  require_programs
  command -v mvn >/dev/null 2>&1 || peer_die "mvn not found; run scripts/install-deps.sh"
  if [[ -f $KAFKA_HOME/.complete ]]; then
    peer_log "Kafka $KAFKA_VERSION already in $KAFKA_HOME"
    return 0
  fi
  local log4j_core log4j_version
  mkdir -p "$PEERS_CACHE"
  # Fetched into a scratch directory first, so a broken fetch leaves no half
  # installation behind.
  tmp=$(mktemp -d "$PEERS_CACHE/kafka-install.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  peer_log "fetching Kafka $KAFKA_VERSION with mvn"
  mvn -q -B -Dstyle.color=never -f "$here/kafka/pom.xml" dependency:copy-dependencies \
    -Dkafka.version="$KAFKA_VERSION" -DincludeScope=runtime -DoutputDirectory="$tmp/libs" ||
    peer_die "mvn could not fetch org.apache.kafka:kafka_2.13:$KAFKA_VERSION"
  log4j_core=$(cd "$tmp/libs" && ls log4j-core-*.jar 2>/dev/null | head -n 1)
  [[ -n $log4j_core ]] || peer_die "kafka_2.13:$KAFKA_VERSION brought no log4j-core"
  log4j_version=${log4j_core#log4j-core-}
  log4j_version=${log4j_version%.jar}
  mvn -q -B -Dstyle.color=never -f "$here/kafka/pom.xml" dependency:copy \
    -Dartifact="org.apache.logging.log4j:log4j-slf4j-impl:$log4j_version" -DoutputDirectory="$tmp/libs" ||
    peer_die "mvn could not fetch log4j-slf4j-impl:$log4j_version"
  [[ -f $tmp/libs/kafka_2.13-$KAFKA_VERSION.jar ]] || peer_die "kafka_2.13-$KAFKA_VERSION.jar missing after mvn"
  rm -rf "$KAFKA_HOME"
  mv "$tmp" "$KAFKA_HOME"
  trap - EXIT
  touch "$KAFKA_HOME/.complete"
  peer_log "Kafka $KAFKA_VERSION installed in $KAFKA_HOME"
}

# make_certs DIR PASSWORD: a CA, broker and client certificates in PEM, and the
# broker's PKCS12 key store and trust store.
make_certs() {
  make_test_certs "$1" kafka
  make_java_stores "$1" "$2"
}

# A KRaft cluster id: 16 random bytes in URL-safe base64 without padding, not
# starting with '-' (Kafka avoids those, as they read like options).
cluster_id() {
  python3 -c '
import base64, os
while True:
    s = base64.urlsafe_b64encode(os.urandom(16)).decode().rstrip("=")
    if not s.startswith("-"):
        print(s)
        break'
}

# Succeeds once both listeners return metadata naming this broker, or as soon
# as the broker has died, so start can report a crash at once.
answers_or_died() {
  pid_alive kafka || return 0
  local port=$1 tls_port=$2 ca=$3
  kcat -b "127.0.0.1:$port" -L -m 3 2>/dev/null | grep -q "broker 1 at 127.0.0.1:$port" &&
    kcat -b "127.0.0.1:$tls_port" -X security.protocol=ssl -X ssl.ca.location="$ca" -L -m 3 2>/dev/null |
    grep -q "broker 1 at 127.0.0.1:$tls_port"
}

# launch DIR PORT TLS_PORT: the broker of DIR/server.properties, until both
# listeners return metadata.
launch() {
  local d=$1 port=$2 tls_port=$3
  start_bg kafka "$d/kafka.log" java "${JVM_FLAGS[@]}" -cp "$LIBS/*" kafka.Kafka "$d/server.properties"

  wait_until "$READY_LIMIT" answers_or_died "$port" "$tls_port" "$d/tls/ca.pem" || true
  if ! pid_alive kafka; then
    show_log_tail "$d/kafka.log"
    do_stop
    peer_die "Kafka exited during start-up"
  fi
  if ! answers_or_died "$port" "$tls_port" "$d/tls/ca.pem"; then
    show_log_tail "$d/kafka.log"
    do_stop
    peer_die "Kafka did not answer metadata requests within ${READY_LIMIT}s"
  fi
}

do_restart() {
  require_programs
  local uri tls_uri
  uri=$(env_value KAFKA_URI)
  tls_uri=$(env_value KAFKA_TLS_URI)
  do_stop
  # The broker's log of the run before is kept beside the new one.
  [[ -f $(peer_dir)/kafka.log ]] && cat "$(peer_dir)/kafka.log" >>"$(peer_dir)/kafka.log.before"
  launch "$(peer_dir)" "${uri##*:}" "${tls_uri##*:}"
  peer_log "restarted on $uri (SSL on $tls_uri)"
}

do_start() {
  require_programs
  [[ -f $KAFKA_HOME/.complete ]] || peer_die "Kafka $KAFKA_VERSION is not installed; run $0 install"
  do_stop
  rm -f "$(peer_env_file)"
  local d port tls_port ctl_port pass
  d=$(fresh_peer_dir)
  mkdir -p "$d/data" "$d/tls"
  port=$(free_port)
  tls_port=$(free_port)
  ctl_port=$(free_port)
  while [[ $tls_port == "$port" ]]; do tls_port=$(free_port); done
  while [[ $ctl_port == "$port" || $ctl_port == "$tls_port" ]]; do ctl_port=$(free_port); done
  pass=$(openssl rand -hex 12)

  make_certs "$d/tls" "$pass"

  cat >"$d/server.properties" <<EOF
process.roles=broker,controller
node.id=1
controller.quorum.voters=1@127.0.0.1:$ctl_port
listeners=PLAINTEXT://127.0.0.1:$port,SSL://127.0.0.1:$tls_port,CONTROLLER://127.0.0.1:$ctl_port
advertised.listeners=PLAINTEXT://127.0.0.1:$port,SSL://127.0.0.1:$tls_port
listener.security.protocol.map=PLAINTEXT:PLAINTEXT,SSL:SSL,CONTROLLER:PLAINTEXT
controller.listener.names=CONTROLLER
inter.broker.listener.name=PLAINTEXT
log.dirs=$d/data

auto.create.topics.enable=true
num.partitions=1
default.replication.factor=1
offsets.topic.replication.factor=1
offsets.topic.num.partitions=4
transaction.state.log.replication.factor=1
transaction.state.log.min.isr=1
share.coordinator.state.topic.replication.factor=1
share.coordinator.state.topic.min.isr=1
group.initial.rebalance.delay.ms=0

# A small machine: few threads, small segments.
num.network.threads=2
num.io.threads=2
background.threads=2
log.segment.bytes=16777216

ssl.keystore.type=PKCS12
ssl.keystore.location=$d/tls/server-keystore.p12
ssl.keystore.password=$pass
ssl.key.password=$pass
ssl.truststore.type=PKCS12
ssl.truststore.location=$d/tls/truststore.p12
ssl.truststore.password=$pass
ssl.client.auth=requested
EOF

  if ! java "${JVM_FLAGS[@]}" -cp "$LIBS/*" kafka.tools.StorageTool format \
    -t "$(cluster_id)" -c "$d/server.properties" >"$d/format.log" 2>&1; then
    show_log_tail "$d/format.log"
    peer_die "formatting the KRaft storage failed"
  fi

  launch "$d" "$port" "$tls_port"

  write_env \
    "KAFKA_URI=127.0.0.1:$port" \
    "KAFKA_TLS_URI=127.0.0.1:$tls_port" \
    "KAFKA_CA=$d/tls/ca.pem" \
    "KAFKA_CLIENT_CERT=$d/tls/client-cert.pem" \
    "KAFKA_CLIENT_KEY=$d/tls/client-key.pem"
  peer_log "up on 127.0.0.1:$port (SSL on $tls_port)"
}

do_stop() {
  stop_pid kafka
}

do_status() { peer_status kafka; }

peer_main "$@"
