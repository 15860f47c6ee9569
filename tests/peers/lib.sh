# Shared helpers for the peer scripts. Source it; do not run it.
#
# Every peer script takes one verb (start, stop, status, and for the peers that
# keep state, restart: the same process again on the same port and data, for
# the kill loop of tests/chaos), keeps its files in
# $PEERS_DIR/<peer>/ and, once the peer answers, writes the addresses tests and
# tools need to $PEERS_DIR/<peer>.env as KEY=VALUE lines.

PEERS_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=versions.env
source "$PEERS_LIB_DIR/versions.env"

# Where running peers keep their data, logs, pid files and env files.
PEERS_DIR=${TESSALINE_PEERS_DIR:-/tmp/tessaline-peers}
# Where downloaded or built peer programs are kept between runs.
PEERS_CACHE=${TESSALINE_PEERS_CACHE:-$HOME/.cache/tessaline/peers}

peer_log() { echo "[peer $PEER] $*" >&2; }
peer_die() { peer_log "error: $*"; exit 1; }

peer_dir() { echo "$PEERS_DIR/$PEER"; }
peer_env_file() { echo "$PEERS_DIR/$PEER.env"; }
peer_pid_file() { echo "$PEERS_DIR/$PEER/$1.pid"; }

# Prints a TCP port that nothing listens on now, drawn at random from below
# the kernel's ephemeral range (see scripts/free_port.py).
free_port() { python3 "$PEERS_LIB_DIR/../../scripts/free_port.py"; }

# wait_until SECONDS CMD...: runs CMD every half second until it succeeds.
wait_until() {
  local limit=$1; shift
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.5
  done
}

# port_open PORT: true once something accepts TCP connections on the port.
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# start_bg NAME LOGFILE CMD...: starts CMD in its own process group, records
# its pid in the peer's NAME.pid.
start_bg() {
  local name=$1 log=$2; shift 2
  setsid "$@" >"$log" 2>&1 </dev/null &
  echo $! >"$(peer_pid_file "$name")"
}

# stop_pid NAME: stops the process group recorded in NAME.pid, politely first.
stop_pid() {
  local pidfile pid
  pidfile=$(peer_pid_file "$1")
  [[ -f $pidfile ]] || return 0
  pid=$(cat "$pidfile")
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 40); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.25
    done
    kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$pidfile"
}

# pid_alive NAME: true while the recorded process runs.
pid_alive() {
  local pidfile
  pidfile=$(peer_pid_file "$1")
  [[ -f $pidfile ]] && kill -0 "$(cat "$pidfile")" 2>/dev/null
}

# write_env KEY=VALUE...: replaces the peer's env file with these lines.
write_env() {
  local f tmp
  f=$(peer_env_file)
  tmp="$f.tmp"
  printf '%s\n' "$@" >"$tmp"
  mv "$tmp" "$f"
}

# fresh_peer_dir: an empty working directory for this peer.
fresh_peer_dir() {
  local d
  d=$(peer_dir)
  rm -rf "$d"
  mkdir -p "$d"
  echo "$d"
}

# on_failure_show_log LOGFILE: prints the tail of a log when start fails.
show_log_tail() { [[ -f $1 ]] && tail -n 40 "$1" >&2 || true; }

# peer_status NAME: reports whether the process recorded as NAME runs, and the
# peer's addresses when it does.
peer_status() {
  if pid_alive "$1"; then
    peer_log "running (pid $(cat "$(peer_pid_file "$1")"))"
    [[ -f $(peer_env_file) ]] && cat "$(peer_env_file)"
    return 0
  fi
  peer_log "not running"
  return 1
}

# env_value KEY: a value of this peer's env file (written by its start).
env_value() {
  local f
  f=$(peer_env_file)
  [[ -f $f ]] || peer_die "not started (no $f)"
  sed -n "s/^$1=//p" "$f" | head -n 1
}

# peer_main VERB: runs the sourcing script's do_install, do_start, do_stop,
# do_status or do_restart (where the script has one).
peer_main() {
  case ${1:-} in
    install | start | stop | status) "do_$1" ;;
    restart)
      declare -F do_restart >/dev/null || peer_die "no restart for this peer"
      do_restart
      ;;
    *)
      echo "usage: $0 install|start|stop|status|restart" >&2
      exit 2
      ;;
  esac
}

# go_cmd: the Go toolchain to build with.
go_cmd() {
  if command -v go >/dev/null 2>&1; then
    command -v go
  elif [[ -x /usr/local/go/bin/go ]]; then
    echo /usr/local/go/bin/go
  else
    peer_die "go not found; scripts/install-deps.sh installs a Go toolchain"
  fi
}

# go_install NAME PACKAGE@VERSION DIR: builds a Go program into DIR/bin unless
# it is there already. A failed build leaves no half installation behind.
go_install() {
  local name=$1 package=$2 dir=$3 go started=$SECONDS
  if [[ -x $dir/bin/$name ]]; then
    peer_log "$name already in $dir"
    return 0
  fi
  go=$(go_cmd)
  mkdir -p "$PEERS_CACHE"
  rm -rf "$dir.tmp"
  peer_log "building $package with $("$go" version)"
  # Built outside any module so nothing in the work tree (go.work, GOFLAGS)
  # changes what is built. The module and build caches stay the Go defaults,
  # shared with every other Go build on the machine.
  (cd "$PEERS_CACHE" && GOWORK=off GOFLAGS= GOBIN="$dir.tmp/bin" "$go" install "$package") ||
    peer_die "building $package failed"
  mv "$dir.tmp" "$dir"
  peer_log "$name built in $((SECONDS - started))s"
}

# make_test_certs DIR LABEL [SERVER_EXT] [CLIENT_EXT]: a throwaway CA (ca.pem,
# ca-key.pem), a server certificate for 127.0.0.1/localhost and a client
# certificate (server-cert.pem, server-key.pem, client-cert.pem,
# client-key.pem), all PEM, signed by that CA. The extensions default to a
# loopback server and a plain TLS client.
make_test_certs() {
  local d=$1 label=$2 name
  local server_ext=${3:-$'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth'}
  local client_ext=${4:-'extendedKeyUsage=clientAuth'}
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=tessaline test CA ($label)" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$d/ca-key.pem" -out "$d/ca.pem" 2>/dev/null
  for name in server client; do
    openssl req -newkey rsa:2048 -nodes -subj "/CN=tessaline-$label-$name" \
      -keyout "$d/$name-key.pem" -out "$d/$name.csr" 2>/dev/null
  done
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca-key.pem" -CAcreateserial \
    -days 30 -out "$d/server-cert.pem" -extfile <(printf '%b\n' "$server_ext") 2>/dev/null
  openssl x509 -req -in "$d/client.csr" -CA "$d/ca.pem" -CAkey "$d/ca-key.pem" -CAcreateserial \
    -days 30 -out "$d/client-cert.pem" -extfile <(printf '%b\n' "$client_ext") 2>/dev/null
  rm -f "$d"/*.csr "$d"/*.srl
}

# make_java_stores DIR PASSWORD: the server's PKCS12 key store and a trust
# store holding the CA, from the PEM files of make_test_certs.
make_java_stores() {
  local d=$1 pass=$2
  openssl pkcs12 -export -name server -in "$d/server-cert.pem" -inkey "$d/server-key.pem" \
    -CAfile "$d/ca.pem" -chain -out "$d/server-keystore.p12" -passout "pass:$pass"
  keytool -importcert -noprompt -alias ca -file "$d/ca.pem" \
    -keystore "$d/truststore.p12" -storetype PKCS12 -storepass "$pass" >/dev/null 2>&1
}
