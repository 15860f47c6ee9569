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

# pick_port: sets q to a free port that no earlier pick_port of this script
# gave, so that the members of a cluster never draw the same port twice.
picked_ports=()
pick_port() {
  while :; do
    q=$(free_port)
    [[ " ${picked_ports[*]} " == *" $q "* ]] || break
  done
  picked_ports+=("$q")
}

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

# proc_fields PID: sets PROC_STATE, PROC_PPID and PROC_PGID from /proc
# without a fork (the loops below read every process); false once the process
# is gone. The command name before them is in parentheses and may hold spaces.
proc_fields() {
  local line
  read -r line 2>/dev/null <"/proc/$1/stat" || return 1
  read -r PROC_STATE PROC_PPID PROC_PGID _ <<<"${line##*) }"
}

# running PID: true while the process runs. A zombie has ended: it only
# waits for its parent (the peers' is whoever adopted them) to reap it.
running() { proc_fields "$1" && [[ $PROC_STATE != Z ]]; }

# group_running PGID: true while a process of the group runs (zombies aside).
group_running() {
  local st pid
  kill -0 -- "-$1" 2>/dev/null || return 1
  for st in /proc/[0-9]*/stat; do
    pid=${st#/proc/}
    pid=${pid%/stat}
    proc_fields "$pid" || continue
    [[ $PROC_PGID == "$1" && $PROC_STATE != Z ]] && return 0
  done
  return 1
}

# cluster_member N: exits with the usage unless N names a member (1, 2 or 3)
# of one of the three-member clusters.
cluster_member() {
  [[ ${1:-} =~ ^[123]$ ]] || { echo "usage: $0 kill|restart 1|2|3" >&2; exit 2; }
}

# stop_members NAME N...: stops the members NAME<N> in the order given;
# fails when one of them did not stop.
stop_members() {
  local name=$1 status=0 n
  shift
  for n in "$@"; do
    stop_pid "$name$n" || status=1
  done
  return "$status"
}

# member_status NAME DETAIL N...: a line per member NAME<N>, running (with
# its pid, and what `DETAIL N` prints when DETAIL names a function) or not;
# fails when one is not running.
member_status() {
  local name=$1 detail=$2 status=0 n
  shift 2
  for n in "$@"; do
    if pid_alive "$name$n"; then
      peer_log "$name $n running (pid $(cat "$(peer_pid_file "$name$n")"))${detail:+, $("$detail" "$n")}"
    else
      peer_log "$name $n not running"
      status=1
    fi
  done
  return "$status"
}

# kill_member NAME N: SIGKILL to the whole process group of member N,
# recorded as NAME<N>, as a crash would; its pid file stays, for the
# restart's stop.
kill_member() {
  local name=$1 n=${2:-} pidfile
  cluster_member "$n"
  pidfile=$(peer_pid_file "$name$n")
  [[ -f $pidfile ]] || peer_die "$name $n is not running"
  kill -KILL -- "-$(cat "$pidfile")" 2>/dev/null || true
  peer_log "$name $n killed"
}

# stop_pid NAME: stops the process group recorded in NAME.pid, politely first,
# and returns once no process of the group runs: a child the leader left
# behind is stopped with it. A group still there after SIGKILL fails the stop
# and keeps its pid file, so that a later stop can try again and nobody
# removes the peer's directory under a running process.
stop_pid() {
  local pidfile pid
  pidfile=$(peer_pid_file "$1")
  [[ -f $pidfile ]] || return 0
  pid=$(cat "$pidfile")
  if group_running "$pid"; then
    kill -TERM -- "-$pid" 2>/dev/null || true
    for _ in $(seq 1 40); do
      group_running "$pid" || break
      sleep 0.25
    done
    kill -KILL -- "-$pid" 2>/dev/null || true
    for _ in $(seq 1 40); do
      group_running "$pid" || break
      sleep 0.25
    done
    if group_running "$pid"; then
      peer_log "error: process group $pid ($1) still runs after SIGKILL"
      return 1
    fi
  fi
  rm -f "$pidfile"
}

# pid_alive NAME: true while the recorded process runs.
pid_alive() {
  local pidfile
  pidfile=$(peer_pid_file "$1")
  [[ -f $pidfile ]] && running "$(cat "$pidfile")"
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

# go_cmd: the go command on this machine (Debian's golang-go, or a newer one
# the machine carries).
go_cmd() {
  if command -v go >/dev/null 2>&1; then
    command -v go
  elif [[ -x /usr/local/go/bin/go ]]; then
    echo /usr/local/go/bin/go
  else
    peer_die "go not found; scripts/install-deps.sh installs a Go toolchain"
  fi
}

# go_version_of GO: the release of a go command as dotted numbers (1.19.8), or
# nothing for a development build, whose release cannot be told.
go_version_of() {
  local v
  v=$(env -u GOROOT GOTOOLCHAIN=local GOFLAGS= "$1" env GOVERSION 2>/dev/null) || return 0
  v=${v%% *}
  [[ $v =~ ^go([0-9]+(\.[0-9]+)*) ]] && echo "${BASH_REMATCH[1]}"
  return 0
}

# version_at_least HAVE NEED: true when release HAVE is NEED or later. Go's
# language versions compare as dotted numbers ("1.25" is met by 1.25.0).
version_at_least() {
  [[ -n $1 && -n $2 ]] || return 1
  [[ $(printf '%s\n' "$2" "$1" | sort -V | head -n 1) == "$2" ]]
}

# go_module_needs GO MODULE@VERSION: the Go release the module's go.mod asks
# for (its "go" line). Read through GO itself, so the module lands in the
# module cache the build uses; even an old go downloads a module it could not
# build.
go_module_needs() {
  local json modfile
  json=$(cd "$PEERS_CACHE" && env -u GOROOT GOWORK=off GOFLAGS= GOTOOLCHAIN=local \
    "$1" mod download -json "$2") || peer_die "cannot download $2: $json"
  modfile=$(sed -n 's/^[[:space:]]*"GoMod": "\(.*\)",\{0,1\}$/\1/p' <<<"$json")
  [[ -f $modfile ]] || peer_die "no go.mod for $2 in: $json"
  sed -n 's/^go[[:space:]]\{1,\}\([0-9][0-9.]*\).*/\1/p' "$modfile" | head -n 1
}

# go_toolchain LOCAL_GO NEED: the go command of the pinned toolchain
# (GO_TOOLCHAIN_VERSION), fetched once into the peer cache the way the go
# command fetches one for GOTOOLCHAIN: the module golang.org/toolchain from the
# Go module proxy, which even Debian 12's go 1.19 can download.
go_toolchain() {
  local local_go=$1 need=$2 os arch version dir json
  os=$(env -u GOROOT GOFLAGS= "$local_go" env GOHOSTOS) || return 1
  arch=$(env -u GOROOT GOFLAGS= "$local_go" env GOHOSTARCH) || return 1
  version="v0.0.1-$GO_TOOLCHAIN_VERSION.$os-$arch"
  # A module cache of its own, writable (-modcacherw) so the peer cache can be
  # removed with rm like the rest of it.
  local modcache="$PEERS_CACHE/go-toolchain"
  dir="$modcache/golang.org/toolchain@$version"
  if [[ ! -x $dir/bin/go ]]; then
    peer_log "Go $need needed, $local_go is $(go_version_of "$local_go");" \
      "fetching golang.org/toolchain@$version"
    mkdir -p "$modcache"
    json=$(cd "$PEERS_CACHE" && env -u GOROOT GOWORK=off GOMODCACHE="$modcache" \
      GOFLAGS=-modcacherw GOTOOLCHAIN=local \
      "$local_go" mod download -json "golang.org/toolchain@$version") ||
      peer_die "fetching golang.org/toolchain@$version failed: $json"
    # The module cache keeps every file without execute bits; the go command
    # sets them on the toolchain's programs on first use, and so do we.
    chmod a+x "$dir"/bin/* "$dir"/pkg/tool/*/* || return 1
  fi
  echo "$dir/bin/go"
}

# go_for MODULE@VERSION: the go command to build the module with: the one on
# this machine when it is recent enough for the module's go.mod, otherwise the
# pinned toolchain. TESSALINE_PEERS_GO names the go command to start from
# where it is not the one on PATH. Run in a command substitution, where bash
# drops errexit: every step that can fail returns by itself.
go_for() {
  local local_go need have go
  local_go=${TESSALINE_PEERS_GO:-$(go_cmd)} || return 1
  mkdir -p "$PEERS_CACHE" || return 1
  need=$(go_module_needs "$local_go" "$1") || return 1
  [[ -n $need ]] || need=1.0
  have=$(go_version_of "$local_go")
  if version_at_least "$have" "$need"; then
    echo "$local_go"
    return 0
  fi
  go=$(go_toolchain "$local_go" "$need") || return 1
  have=$(go_version_of "$go")
  version_at_least "$have" "$need" ||
    peer_die "$1 needs Go $need; GO_TOOLCHAIN_VERSION in versions.env is $have"
  echo "$go"
}

# go_install NAME PACKAGE@VERSION DIR [MODULE]: builds a Go program into
# DIR/bin unless it is there already; MODULE is the module the package is in
# when that is not the package itself. A failed build leaves no half
# installation behind.
go_install() {
  local name=$1 package=$2 dir=$3 module=${4:-${2%@*}} go goroot started=$SECONDS
  if [[ -x $dir/bin/$name ]]; then
    peer_log "$name already in $dir"
    return 0
  fi
  go=$(go_for "$module@${package#*@}")
  goroot=$(env -u GOROOT GOTOOLCHAIN=local GOFLAGS= "$go" env GOROOT)
  rm -rf "$dir.tmp"
  peer_log "building $package with $(env -u GOROOT GOTOOLCHAIN=local "$go" version)"
  # Built outside any module so nothing in the work tree (go.work, GOFLAGS)
  # changes what is built. The module and build caches stay the Go defaults,
  # shared with every other Go build on the machine. GOTOOLCHAIN=local: the go
  # chosen above builds, instead of fetching yet another one; GOROOT is that
  # go's own, whatever the environment names.
  (cd "$PEERS_CACHE" && GOWORK=off GOFLAGS= GOTOOLCHAIN=local GOROOT="$goroot" \
    GOBIN="$dir.tmp/bin" "$go" install "$package") ||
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
