#!/usr/bin/env bash
# ZooKeeper ensemble peer: three servers from Debian's zookeeper package (3.8)
# on 127.0.0.1, each with its own data directory, plain client port, TLS
# client port, quorum port and election port. The certificates are made as for
# the single ZooKeeper peer (one throwaway CA; one server certificate for the
# loopback names that all three present; a client certificate), and the TLS
# ports ask clients for a certificate signed by that CA. The servers talk to
# each other in plain TCP on loopback.
#
# ZK_URI and ZK_TLS_URI name all three servers ("host:port,host:port,..."),
# for the plain and the TLS ports. The digest and super users are those of the
# single peer (see zookeeper.sh).
#
# Usage: zookeeper-ensemble.sh install|start|stop|status
#        zookeeper-ensemble.sh kill|restart SERVER   (SERVER 1 to 3; kill is
#        SIGKILL to the server's process group; restart starts it again on its
#        configuration and data, after a kill or a stop)
#        zookeeper-ensemble.sh leader   (prints the number of the leader)
set -euo pipefail
PEER=zookeeper-ensemble
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/lib.sh"
source "$here/zookeeper/classpath.sh"
source "$here/zookeeper/server_common.sh"

SERVERS=(1 2 3)
DIGEST_USER=tessaline
SUPER_USER=super
READY_LIMIT=90
# As for the single peer: a short tick keeps session-expiry tests quick.
TICK_MS=500

server_dir() { echo "$(peer_dir)/server$1"; }

# four PORT WORD: a four-letter command's answer on a plain client port.
four() {
  timeout 3 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1 && printf $2 >&3 && cat <&3" 2>/dev/null
}

# mode N: leader, follower, or nothing while server N serves no requests (a
# server outside a quorum answers srvr with "not currently serving").
mode() {
  four "$(env_value "ZK_SERVER$1_PORT")" srvr | sed -n 's/^Mode: //p'
}

# serving_or_died N: true once server N is a leader or a follower and its TLS
# port accepts connections, or as soon as it died.
serving_or_died() {
  pid_alive "server$1" || return 0
  [[ -n $(mode "$1") ]] && port_open "$(env_value "ZK_SERVER$1_TLS_PORT")"
}

launch() {
  local n=$1 d super_password cp
  d=$(server_dir "$n")
  super_password=$(env_value ZK_SUPER_PASSWORD)
  cp=$(zk_classpath)
  [[ -f $d/zookeeper.log ]] && cat "$d/zookeeper.log" >>"$d/zookeeper.log.before"
  start_bg "server$n" "$d/zookeeper.log" java -Xms64m -Xmx256m \
    -Dlog4j.configuration="file:$here/zookeeper/log4j-server.properties" \
    -Dzookeeper.DigestAuthenticationProvider.superDigest="$SUPER_USER:$(digest_of "$SUPER_USER" "$super_password")" \
    -Dzookeeper.jmx.log4j.disable=true \
    -cp "$cp" org.apache.zookeeper.server.quorum.QuorumPeerMain "$d/zoo.cfg"
}

# wait_serving N: until server N serves requests (it needs a quorum: two of
# the three servers up).
wait_serving() {
  local n=$1 d
  d=$(server_dir "$n")
  wait_until "$READY_LIMIT" serving_or_died "$n" || true
  if ! pid_alive "server$n"; then
    show_log_tail "$d/zookeeper.log"
    peer_die "server $n exited during start-up"
  fi
  if [[ -z $(mode "$n") ]]; then
    show_log_tail "$d/zookeeper.log"
    peer_die "server $n serves no requests after ${READY_LIMIT}s"
  fi
}

write_cfg() {
  local n=$1 d tls d0
  d=$(server_dir "$n")
  d0=$(peer_dir)
  tls=$d0/tls
  cat >"$d/zoo.cfg" <<EOF
tickTime=$TICK_MS
initLimit=20
syncLimit=10
minSessionTimeout=1000
maxSessionTimeout=60000
dataDir=$d/data
clientPortAddress=127.0.0.1
clientPort=$(env_value "ZK_SERVER${n}_PORT")
secureClientPortAddress=127.0.0.1
secureClientPort=$(env_value "ZK_SERVER${n}_TLS_PORT")
serverCnxnFactory=org.apache.zookeeper.server.NettyServerCnxnFactory
ssl.keyStore.location=$tls/server-keystore.p12
ssl.keyStore.password=$(env_value ZK_STORE_PASSWORD)
ssl.keyStore.type=PKCS12
ssl.trustStore.location=$tls/truststore.p12
ssl.trustStore.password=$(env_value ZK_STORE_PASSWORD)
ssl.trustStore.type=PKCS12
maxClientCnxns=0
admin.enableServer=false
4lw.commands.whitelist=ruok,srvr,stat,mntr
EOF
  local m
  for m in "${SERVERS[@]}"; do
    echo "server.$m=127.0.0.1:$(env_value "ZK_SERVER${m}_QUORUM_PORT"):$(env_value "ZK_SERVER${m}_ELECTION_PORT")"
  done >>"$d/zoo.cfg"
  echo "$n" >"$d/data/myid"
}

do_start() {
  require_programs
  do_stop
  rm -f "$(peer_env_file)"
  local d n q store_pass password super_password
  trap 'status=$?; ((status == 0)) || do_stop; exit "$status"' EXIT
  d=$(fresh_peer_dir)
  mkdir -p "$d/tls"
  store_pass=$(openssl rand -hex 12)
  password=$(openssl rand -hex 12)
  super_password=$(openssl rand -hex 12)
  make_certs "$d/tls" "$store_pass"

  local envs=() plain=() secure=()
  for n in "${SERVERS[@]}"; do
    mkdir -p "$(server_dir "$n")/data"
    pick_port; envs+=("ZK_SERVER${n}_PORT=$q"); plain+=("127.0.0.1:$q")
    pick_port; envs+=("ZK_SERVER${n}_TLS_PORT=$q"); secure+=("127.0.0.1:$q")
    pick_port; envs+=("ZK_SERVER${n}_QUORUM_PORT=$q")
    pick_port; envs+=("ZK_SERVER${n}_ELECTION_PORT=$q")
  done
  local IFS=,
  envs+=("ZK_URI=${plain[*]}" "ZK_TLS_URI=${secure[*]}")
  unset IFS
  # The first server's ports also under the single peer's names, for tools
  # that take one server.
  envs+=(
    "ZK_HOST=127.0.0.1"
    "ZK_PORT=${plain[0]##*:}"
    "ZK_TLS_PORT=${secure[0]##*:}"
    "ZK_CA=$d/tls/ca.pem"
    "ZK_CLIENT_CERT=$d/tls/client-cert.pem"
    "ZK_CLIENT_KEY=$d/tls/client-key.pem"
    "ZK_DIGEST_USER=$DIGEST_USER"
    "ZK_DIGEST_PASSWORD=$password"
    "ZK_SUPER_USER=$SUPER_USER"
    "ZK_SUPER_PASSWORD=$super_password"
    "ZK_STORE_PASSWORD=$store_pass"
  )
  write_env "${envs[@]}"

  for n in "${SERVERS[@]}"; do
    write_cfg "$n"
    launch "$n"
  done
  for n in "${SERVERS[@]}"; do
    wait_serving "$n"
  done
  trap - EXIT
  peer_log "up: $(env_value ZK_URI) (TLS $(env_value ZK_TLS_URI)), leader server $(do_leader)"
}

do_stop() { stop_members server "${SERVERS[@]}"; }

do_status() { member_status server mode "${SERVERS[@]}"; }

do_leader() {
  local n
  for n in "${SERVERS[@]}"; do
    [[ $(mode "$n") == leader ]] && { echo "$n"; return 0; }
  done
  peer_die "no leader"
}


do_kill() { kill_member server "${1:-}"; }

do_restart() {
  cluster_member "${1:-}"
  require_programs
  stop_pid "server$1"
  launch "$1"
  wait_serving "$1"
  peer_log "server $1 back, $(mode "$1")"
}

do_install() {
  require_programs
  peer_log "uses Debian's zookeeper package; nothing to fetch"
}

case ${1:-} in
  install | start | stop | status | leader) "do_$1" ;;
  kill | restart) "do_$1" "${2:-}" ;;
  *)
    echo "usage: $0 install|start|stop|status|leader, or $0 kill|restart SERVER" >&2
    exit 2
    ;;
esac
