#!/usr/bin/env bash
# ZooKeeper peer: a standalone server from Debian's zookeeper package (3.8) on
# 127.0.0.1, with a plain client port and a TLS client port. A throwaway CA
# signs the server certificate and a client certificate; the TLS port asks
# clients for a certificate signed by that CA.
#
# Tests authenticate with `addauth digest ZK_DIGEST_USER:ZK_DIGEST_PASSWORD`
# and protect their nodes with digest ACLs for that user. ZK_SUPER_USER and
# ZK_SUPER_PASSWORD name ZooKeeper's super user, which passes every ACL: use
# it only to clean up.
#
# Usage: zookeeper.sh install|start|stop|status|restart
# (restart: the server again on the configuration and data of the last start)
set -euo pipefail
PEER=zookeeper
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/lib.sh"
source "$here/zookeeper/classpath.sh"
source "$here/zookeeper/server_common.sh"

DIGEST_USER=tessaline
SUPER_USER=super
READY_LIMIT=60
# A short tick keeps session-expiry tests quick: sessions may ask for 1 s to
# 60 s (the server's default range would be 2 to 20 ticks).
TICK_MS=500

# ruok on the plain port: the server says imok once it serves requests. Also
# succeeds when the server has died, so start can report that at once.
answers_or_died() {
  pid_alive zookeeper || return 0
  local reply
  reply=$(timeout 3 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1 && printf ruok >&3 && cat <&3") || return 1
  [[ $reply == imok ]] && port_open "$2"
}

# launch DIR PORT TLS_PORT SUPER_PASSWORD: the server of DIR/zoo.cfg, until
# both ports answer.
launch() {
  local d=$1 port=$2 tls_port=$3 super_password=$4 cp
  cp=$(zk_classpath)
  start_bg zookeeper "$d/zookeeper.log" java -Xms64m -Xmx256m \
    -Dlog4j.configuration="file:$here/zookeeper/log4j-server.properties" \
    -Dzookeeper.DigestAuthenticationProvider.superDigest="$SUPER_USER:$(digest_of "$SUPER_USER" "$super_password")" \
    -Dzookeeper.jmx.log4j.disable=true \
    -cp "$cp" org.apache.zookeeper.server.ZooKeeperServerMain "$d/zoo.cfg"

  wait_until "$READY_LIMIT" answers_or_died "$port" "$tls_port" || true
  if ! pid_alive zookeeper; then
    show_log_tail "$d/zookeeper.log"
    do_stop
    peer_die "ZooKeeper exited during start-up"
  fi
  if ! answers_or_died "$port" "$tls_port"; then
    show_log_tail "$d/zookeeper.log"
    do_stop
    peer_die "ZooKeeper did not come up within ${READY_LIMIT}s"
  fi
}

do_restart() {
  require_programs
  local port tls_port super_password
  port=$(env_value ZK_PORT)
  tls_port=$(env_value ZK_TLS_PORT)
  super_password=$(env_value ZK_SUPER_PASSWORD)
  do_stop
  launch "$(peer_dir)" "$port" "$tls_port" "$super_password"
  peer_log "restarted on 127.0.0.1:$port (TLS on $tls_port)"
}

do_start() {
  require_programs
  do_stop
  rm -f "$(peer_env_file)"
  local d port tls_port store_pass password super_password cp
  d=$(fresh_peer_dir)
  mkdir -p "$d/data" "$d/tls"
  port=$(free_port)
  tls_port=$(free_port)
  while [[ $tls_port == "$port" ]]; do tls_port=$(free_port); done
  store_pass=$(openssl rand -hex 12)
  password=$(openssl rand -hex 12)
  super_password=$(openssl rand -hex 12)
  cp=$(zk_classpath)

  make_certs "$d/tls" "$store_pass"

  cat >"$d/zoo.cfg" <<EOF
tickTime=$TICK_MS
minSessionTimeout=1000
maxSessionTimeout=60000
dataDir=$d/data
clientPortAddress=127.0.0.1
clientPort=$port
secureClientPortAddress=127.0.0.1
secureClientPort=$tls_port
serverCnxnFactory=org.apache.zookeeper.server.NettyServerCnxnFactory
ssl.keyStore.location=$d/tls/server-keystore.p12
ssl.keyStore.password=$store_pass
ssl.keyStore.type=PKCS12
ssl.trustStore.location=$d/tls/truststore.p12
ssl.trustStore.password=$store_pass
ssl.trustStore.type=PKCS12
# Every test client comes from 127.0.0.1, so no per-address connection cap.
maxClientCnxns=0
admin.enableServer=false
4lw.commands.whitelist=ruok,srvr,stat,mntr
EOF

  launch "$d" "$port" "$tls_port" "$super_password"

  write_env \
    "ZK_HOST=127.0.0.1" \
    "ZK_PORT=$port" \
    "ZK_TLS_PORT=$tls_port" \
    "ZK_URI=127.0.0.1:$port" \
    "ZK_CA=$d/tls/ca.pem" \
    "ZK_CLIENT_CERT=$d/tls/client-cert.pem" \
    "ZK_CLIENT_KEY=$d/tls/client-key.pem" \
    "ZK_DIGEST_USER=$DIGEST_USER" \
    "ZK_DIGEST_PASSWORD=$password" \
    "ZK_SUPER_USER=$SUPER_USER" \
    "ZK_SUPER_PASSWORD=$super_password"
  peer_log "up on 127.0.0.1:$port (TLS on $tls_port)"
}

do_stop() {
  stop_pid zookeeper
}

do_status() { peer_status zookeeper; }

do_install() {
  require_programs
  peer_log "uses Debian's zookeeper package; nothing to fetch"
}

peer_main "$@"
