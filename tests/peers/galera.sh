#!/usr/bin/env bash
# MariaDB Galera peer: three private mariadbd nodes from Debian's
# mariadb-server and galera-4 on 127.0.0.1, each with its own data directory,
# socket, SQL port, group-communication port (gmcast.listen_addr), incremental
# state-transfer port (ist.recv_addr) and state-transfer port
# (wsrep_sst_receive_address), never the system service. Node 1 starts the
# cluster (--wsrep-new-cluster); nodes 2 and 3 join it and receive a full state
# transfer by rsync between the nodes' directories.
#
# Clients reach the database through one address: an HAProxy TCP frontend on
# loopback that balances connections over the three nodes and checks each
# with a MySQL handshake (option mysql-check), so a dead node leaves the
# rotation within a few seconds and the sessions still on it are cut
# (on-marked-down shutdown-sessions) instead of hanging. A proxy rather than a
# list of addresses in the service: DB_URI names one host:port, the
# connector's pool reconnects to that one address, and every other part of
# the service (the operator tool, the provisioning) keeps working unchanged.
# Connections are spread round robin, so instances write through different
# nodes, as a deployment behind a proxy would. The check sees a node that
# answers the handshake; a node cut off from the others still does until
# Galera takes it out of the primary component (its queries then fail with
# "WSREP has not yet prepared node for application use").
#
# The nodes run as the system's mysql user (made by mariadb-server), not as
# root like the single peer: the rsync daemon that receives a state transfer
# drops to nobody when started by root, and could not write the data
# directory.
#
# The nodes' TLS is off: the proxy passes TCP through, and the single MariaDB
# peer covers the service's TLS connections.
#
# Usage: galera.sh install|start|stop|status
#        galera.sh kill|restart NODE   (NODE 1 to 3; kill is SIGKILL to the
#        node's process group; restart stops it if it runs and starts it again
#        on its data directory and ports, joining the running nodes)
set -euo pipefail
PEER=galera
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

NODES=(1 2 3)
TEST_USER=tessaline
# The user HAProxy's mysql-check logs in as: no password, no privileges, and
# only from 127.0.0.1 (the check completes the handshake and quits).
CHECK_USER=haproxy
READY_LIMIT=90
PROVIDER=/usr/lib/galera/libgalera_smm.so
NODE_USER=mysql

require_programs() {
  local p
  for p in mariadbd mariadb-install-db mariadb mariadb-admin haproxy rsync openssl; do
    command -v "$p" >/dev/null 2>&1 ||
      peer_die "$p not found; scripts/install-deps.sh installs mariadb-server, galera-4, rsync and haproxy"
  done
  [[ -f $PROVIDER ]] || peer_die "$PROVIDER missing; scripts/install-deps.sh installs galera-4"
}

node_dir() { echo "$(peer_dir)/node$1"; }
node_sock() { echo "$(node_dir "$1")/mariadbd.sock"; }

# sql NODE ARGS...: the mariadb client as root on the node's socket.
sql() {
  local n=$1; shift
  mariadb --no-defaults --protocol=socket --socket="$(node_sock "$n")" -uroot "$@"
}

# wsrep_state NODE: the node's wsrep_local_state_comment (Synced once it has
# joined and caught up) or nothing while it does not answer.
wsrep_state() {
  sql "$1" --connect-timeout=2 -N -e "SHOW STATUS LIKE 'wsrep_local_state_comment'" 2>/dev/null |
    awk '{ print $2 }'
}

# synced_or_died NODE: true once the node is Synced, or as soon as it died, so
# start reports a crash at once.
synced_or_died() {
  ! pid_alive "node$1" || [[ $(wsrep_state "$1") == Synced ]]
}

# write_cnf NODE SQL_PORT GCOMM_PORT IST_PORT SST_PORT CLUSTER_ADDRESS: the
# node's option file. The state-transfer script reads it too (mariadbd hands
# it --defaults-file), which is why the options live in a file and not on the
# command line.
write_cnf() {
  local n=$1 port=$2 gcomm=$3 ist=$4 sst=$5 cluster=$6 d
  d=$(node_dir "$n")
  cat >"$d/my.cnf" <<EOF
[mysqld]
datadir=$d/data
tmpdir=$d/tmp
socket=$d/mariadbd.sock
pid-file=$d/mariadbd.pidfile
port=$port
bind-address=127.0.0.1
user=$NODE_USER
skip-name-resolve
innodb-buffer-pool-size=64M
max-connections=200
# What Galera needs: row events, InnoDB, interleaved auto-increment locks.
binlog_format=ROW
default_storage_engine=InnoDB
innodb_autoinc_lock_mode=2
wsrep_on=ON
wsrep_provider=$PROVIDER
wsrep_cluster_name=tessaline
wsrep_cluster_address=$cluster
wsrep_node_name=node$n
wsrep_node_address=127.0.0.1:$gcomm
wsrep_node_incoming_address=127.0.0.1:$port
wsrep_sst_method=rsync
wsrep_sst_receive_address=127.0.0.1:$sst
# Short timeouts so that a killed node is declared dead in seconds.
wsrep_provider_options="gmcast.listen_addr=tcp://127.0.0.1:$gcomm;ist.recv_addr=127.0.0.1:$ist;evs.suspect_timeout=PT5S;evs.inactive_timeout=PT10S;gcache.size=64M"
EOF
}

# launch NODE [--wsrep-new-cluster]: mariadbd on the node's option file, until
# the node is Synced.
launch() {
  local n=$1 d
  shift
  d=$(node_dir "$n")
  [[ -f $d/mariadbd.log ]] && cat "$d/mariadbd.log" >>"$d/mariadbd.log.before"
  start_bg "node$n" "$d/mariadbd.log" mariadbd --defaults-file="$d/my.cnf" "$@"
  wait_until "$READY_LIMIT" synced_or_died "$n" || true
  if ! pid_alive "node$n"; then
    show_log_tail "$d/mariadbd.log"
    peer_die "node $n exited during start-up"
  fi
  if [[ $(wsrep_state "$n") != Synced ]]; then
    show_log_tail "$d/mariadbd.log"
    peer_die "node $n was not Synced within ${READY_LIMIT}s"
  fi
}

# The proxy answers once a query through it returns.
proxy_answers() {
  mariadb --no-defaults --protocol=tcp -h127.0.0.1 -P"$1" -u"$TEST_USER" -p"$2" \
    --connect-timeout=2 -N -e 'SELECT 1' 2>/dev/null | grep -qx 1
}

write_haproxy_cfg() {
  local port=$1 stats_port=$2 d n
  d=$(peer_dir)
  {
    cat <<EOF
global
  maxconn 2000
  # No syslog: the proxy runs in the foreground and logs to its own file.
  log stderr format short local0 warning

defaults
  mode tcp
  log global
  timeout connect 3s
  # Pooled connections stay idle for long stretches: the proxy must not be
  # the one that ends them.
  timeout client 1h
  timeout server 1h

frontend galera
  bind 127.0.0.1:$port
  default_backend galera_nodes

backend galera_nodes
  balance roundrobin
  option mysql-check user $CHECK_USER post-41
  default-server inter 1s rise 2 fall 2 on-marked-down shutdown-sessions
EOF
    for n in "${NODES[@]}"; do
      echo "  server node$n 127.0.0.1:$(env_value "GALERA_NODE${n}_PORT") check"
    done
    cat <<EOF

listen stats
  mode http
  bind 127.0.0.1:$stats_port
  stats enable
  stats uri /
EOF
  } >"$d/haproxy.cfg"
}

start_proxy() {
  local d
  d=$(peer_dir)
  haproxy -c -f "$d/haproxy.cfg" >"$d/haproxy-check.log" 2>&1 ||
    { cat "$d/haproxy-check.log" >&2; peer_die "haproxy rejects its configuration"; }
  # -db: stay in the foreground, in the process group start_bg records.
  start_bg haproxy "$d/haproxy.log" haproxy -db -f "$d/haproxy.cfg"
}

do_start() {
  require_programs
  id "$NODE_USER" >/dev/null 2>&1 || peer_die "no user $NODE_USER (Debian's mariadb-server makes it)"
  do_stop
  rm -f "$(peer_env_file)"
  local d n password port stats_port cluster q
  # A start that fails half way stops whatever it started.
  trap 'status=$?; ((status == 0)) || do_stop; exit "$status"' EXIT
  d=$(fresh_peer_dir)
  password=$(openssl rand -hex 16)
  # Every port distinct: three nodes of four ports each, the proxy and its
  # statistics page.
  local envs=()
  declare -A sqlp gcp istp sstp
  for n in "${NODES[@]}"; do
    pick_port; sqlp[$n]=$q
    pick_port; gcp[$n]=$q
    pick_port; istp[$n]=$q
    pick_port; sstp[$n]=$q
  done
  pick_port; port=$q
  pick_port; stats_port=$q
  cluster="gcomm://127.0.0.1:${gcp[1]},127.0.0.1:${gcp[2]},127.0.0.1:${gcp[3]}"

  for n in "${NODES[@]}"; do
    mkdir -p "$(node_dir "$n")/data" "$(node_dir "$n")/tmp"
    chown -R "$NODE_USER:" "$(node_dir "$n")"
    write_cnf "$n" "${sqlp[$n]}" "${gcp[$n]}" "${istp[$n]}" "${sstp[$n]}" "$cluster"
    envs+=("GALERA_NODE${n}_PORT=${sqlp[$n]}" "GALERA_NODE${n}_SOCKET=$(node_sock "$n")")
  done
  # The addresses go to the env file before the nodes start, so that a start
  # that fails half way can still be stopped and restart knows the ports.
  write_env "${envs[@]}" "GALERA_PROXY_PORT=$port" "GALERA_STATS_PORT=$stats_port"

  # Only node 1 gets system tables; the others receive everything (users
  # included) by state transfer when they join.
  if ! mariadb-install-db --no-defaults --datadir="$(node_dir 1)/data" --user="$NODE_USER" \
    --auth-root-authentication-method=normal --skip-test-db >"$d/install-db.log" 2>&1; then
    show_log_tail "$d/install-db.log"
    peer_die "mariadb-install-db failed"
  fi
  launch 1 --wsrep-new-cluster
  sql 1 <<SQL
DELETE FROM mysql.global_priv WHERE User = 'root' AND Host <> 'localhost';
CREATE USER '$TEST_USER'@'%' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO '$TEST_USER'@'%' WITH GRANT OPTION;
CREATE USER '$CHECK_USER'@'127.0.0.1';
FLUSH PRIVILEGES;
SQL
  # One at a time: a second joiner would wait for the first one's transfer.
  for n in 2 3; do
    launch "$n"
  done
  local size
  size=$(sql 1 -N -e "SHOW STATUS LIKE 'wsrep_cluster_size'" | awk '{ print $2 }')
  [[ $size == 3 ]] || peer_die "cluster size is $size, not 3"

  write_haproxy_cfg "$port" "$stats_port"
  start_proxy
  if ! wait_until 30 proxy_answers "$port" "$password"; then
    show_log_tail "$d/haproxy.log"
    peer_die "no query answered through the proxy on 127.0.0.1:$port"
  fi

  # The keys of the single MariaDB peer, so that provisioning and tests take
  # the cluster as they take one server (through the proxy).
  write_env "${envs[@]}" \
    "GALERA_PROXY_PORT=$port" \
    "GALERA_STATS_PORT=$stats_port" \
    "GALERA_STATS_URL=http://127.0.0.1:$stats_port/" \
    "MARIADB_HOST=127.0.0.1" \
    "MARIADB_PORT=$port" \
    "MARIADB_USER=$TEST_USER" \
    "MARIADB_PASSWORD=$password"
  peer_log "up: nodes on 127.0.0.1:${sqlp[1]},${sqlp[2]},${sqlp[3]}; proxy on 127.0.0.1:$port"
}

# The proxy first, so that no client is sent to a node while it stops; then
# the nodes from the last to the first, so that node 1 is the last to leave
# and its state is the newest.
do_stop() {
  local status=0
  stop_pid haproxy || status=1
  stop_members node 3 2 1 || status=1
  return "$status"
}

do_status() {
  local status=0
  member_status node wsrep_state "${NODES[@]}" || status=1
  peer_status haproxy || status=1
  return "$status"
}


do_kill() { kill_member node "${1:-}"; }

# A node back after a kill or a stop joins the running ones (never a new
# cluster); it receives what it missed by IST from the gcache, or by rsync.
do_restart() {
  cluster_member "${1:-}"
  require_programs
  env_value GALERA_NODE1_PORT >/dev/null
  stop_pid "node$1"
  # A killed node leaves its state marked unsafe; mariadbd recovers it from
  # the InnoDB log on the way up.
  launch "$1"
  peer_log "node $1 back, Synced"
}

do_install() {
  require_programs
  peer_log "uses Debian's mariadb-server, galera-4, rsync and haproxy; nothing to fetch"
}

case ${1:-} in
  install | start | stop | status) "do_$1" ;;
  kill | restart) "do_$1" "${2:-}" ;;
  *)
    echo "usage: $0 install|start|stop|status, or $0 kill|restart NODE" >&2
    exit 2
    ;;
esac
