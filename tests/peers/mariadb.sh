#!/usr/bin/env bash
# MariaDB peer: a private mariadbd from Debian's mariadb-server with its own
# data directory, socket and port on 127.0.0.1, never the system service.
# TLS is on (a throwaway CA signs the server and a client certificate), and a
# password user with every privilege is made for the tests.
#
# Usage: mariadb.sh install|start|stop|status|restart
# (restart: mariadbd again on the data directory and port of the last start,
# after whatever ended or stopped it)
set -euo pipefail
PEER=mariadb
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

TEST_USER=tessaline
READY_LIMIT=60

require_programs() {
  local p
  for p in mariadbd mariadb-install-db mariadb mariadb-admin openssl; do
    command -v "$p" >/dev/null 2>&1 ||
      peer_die "$p not found; scripts/install-deps.sh installs mariadb-server and mariadb-client"
  done
}

# make_certs DIR: a CA, a server certificate for 127.0.0.1/localhost and a
# client certificate, all PEM, all signed by that CA.
make_certs() { make_test_certs "$1" mariadb; }

# Succeeds once the server answers on its socket, or as soon as it has died,
# so a crash is reported at once instead of after the whole time limit.
answers_or_died() {
  ! pid_alive mariadbd ||
    mariadb-admin --no-defaults --protocol=socket --socket="$1" -uroot --connect-timeout=2 ping
}

# launch DIR PORT SOCKET: mariadbd on the data directory, until it answers.
launch() {
  local d=$1 port=$2 sock=$3
  start_bg mariadbd "$d/mariadbd.log" mariadbd --no-defaults \
    --datadir="$d/data" --tmpdir="$d/tmp" --socket="$sock" --pid-file="$d/mariadbd.pidfile" \
    --port="$port" --bind-address=127.0.0.1 --user=root --skip-name-resolve \
    --innodb-buffer-pool-size=64M --max-connections=200 \
    --ssl-ca="$d/tls/ca.pem" --ssl-cert="$d/tls/server-cert.pem" --ssl-key="$d/tls/server-key.pem"

  wait_until "$READY_LIMIT" answers_or_died "$sock" || true
  if ! pid_alive mariadbd; then
    show_log_tail "$d/mariadbd.log"
    do_stop
    peer_die "mariadbd exited during start-up"
  fi
  if ! answers_or_died "$sock" >/dev/null 2>&1; then
    show_log_tail "$d/mariadbd.log"
    do_stop
    peer_die "mariadbd did not come up within ${READY_LIMIT}s"
  fi
}

do_restart() {
  require_programs
  local port sock
  port=$(env_value MARIADB_PORT)
  sock=$(env_value MARIADB_SOCKET)
  do_stop
  launch "$(peer_dir)" "$port" "$sock"
  peer_log "restarted on 127.0.0.1:$port"
}

do_start() {
  require_programs
  do_stop
  rm -f "$(peer_env_file)"
  local d port sock password
  d=$(fresh_peer_dir)
  mkdir -p "$d/data" "$d/tls" "$d/tmp"
  port=$(free_port)
  sock="$d/mariadbd.sock"
  password=$(openssl rand -hex 16)

  make_certs "$d/tls"

  if ! mariadb-install-db --no-defaults --datadir="$d/data" --user=root \
    --auth-root-authentication-method=normal --skip-test-db >"$d/install-db.log" 2>&1; then
    show_log_tail "$d/install-db.log"
    peer_die "mariadb-install-db failed"
  fi

  launch "$d" "$port" "$sock"

  # Tests log in over TCP with a password; the passwordless root stays
  # reachable only through the socket in this directory (install-db also made
  # root@127.0.0.1, root@::1 and root@<hostname>, which would answer on TCP).
  mariadb --no-defaults --protocol=socket --socket="$sock" -uroot <<SQL
DELETE FROM mysql.global_priv WHERE User = 'root' AND Host <> 'localhost';
CREATE USER '$TEST_USER'@'%' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO '$TEST_USER'@'%' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL

  write_env \
    "MARIADB_HOST=127.0.0.1" \
    "MARIADB_PORT=$port" \
    "MARIADB_USER=$TEST_USER" \
    "MARIADB_PASSWORD=$password" \
    "MARIADB_SOCKET=$sock" \
    "MARIADB_CA=$d/tls/ca.pem" \
    "MARIADB_CLIENT_CERT=$d/tls/client-cert.pem" \
    "MARIADB_CLIENT_KEY=$d/tls/client-key.pem"
  peer_log "up on 127.0.0.1:$port"
}

do_stop() {
  stop_pid mariadbd
}

do_status() { peer_status mariadbd; }

do_install() {
  require_programs
  peer_log "uses Debian's mariadb-server; nothing to fetch"
}

peer_main "$@"
