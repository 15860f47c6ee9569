#!/usr/bin/env bash
# The Go the peers are built with: a go on PATH older than a peer's go.mod
# asks for is passed over for the pinned toolchain, which the install fetches
# from the Go module proxy into the peer cache and which then runs as a go
# command of its own; a recent enough go is kept and nothing is fetched.
#
# The old go is the machine's own go behind a shim that reports another
# release, so the download itself goes through a real go command.
#
#   peers_go_test.sh CACHE_DIR   (kept between runs: the toolchain is large)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
peers=$here/../../peers
cache=$1
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

real_go=$(PEER=test bash -c 'source "$1/lib.sh"; go_cmd' _ "$peers") || {
  echo "no go command on this machine"
  exit 1
}
mkdir -p "$tmp/bin"
cat >"$tmp/bin/go" <<'EOF'
#!/usr/bin/env bash
# Reports the release in SHIM_GO_VERSION; everything else is the real go.
set -euo pipefail
if [[ $* == "env GOVERSION" ]]; then
  echo "go$SHIM_GO_VERSION"
  exit 0
fi
exec "$SHIM_REAL_GO" "$@"
EOF
chmod +x "$tmp/bin/go"

# pick MODULE@VERSION LOCAL_RELEASE: the go go_for chooses, in $picked, with
# its log in $log and its status in $rc.
pick() {
  picked=$(SHIM_GO_VERSION=$2 SHIM_REAL_GO=$real_go TESSALINE_PEERS_GO=$tmp/bin/go \
    TESSALINE_PEERS_CACHE=$cache PEER=test \
    bash -c 'set -euo pipefail; source "$1/lib.sh"; go_for "$2"' _ "$peers" "$1" 2>"$tmp/log")
  rc=$?
  log=$(cat "$tmp/log")
}

source "$peers/versions.env"
versitygw=github.com/versity/versitygw@$VERSITYGW_VERSION
gcs=github.com/fsouza/fake-gcs-server@$FAKE_GCS_SERVER_VERSION
toolchain_go="$cache/go-toolchain/golang.org/toolchain@v0.0.1-$GO_TOOLCHAIN_VERSION.$("$real_go" env GOHOSTOS)-$("$real_go" env GOHOSTARCH)/bin/go"

# module, release the local go reports, whether the toolchain is to be used.
cases=(
  "$versitygw 1.19.8 toolchain" # Debian 12
  "$gcs 1.19.8 toolchain"
  "$versitygw 1.24.9 toolchain"
  "$versitygw 1.25.0 local" # exactly the go line
  "$gcs 1.25.0 toolchain"
  "$gcs 1.26.0 local"
  "$gcs 99.0 local"
)
for c in "${cases[@]}"; do
  read -r module release want <<<"$c"
  pick "$module" "$release"
  if [[ $rc -ne 0 ]]; then
    fail "$module with go $release: status $rc: $log"
    continue
  fi
  case $want in
    local) [[ $picked == "$tmp/bin/go" ]] || fail "$module with go $release: picked $picked" ;;
    toolchain) [[ $picked == "$toolchain_go" ]] || fail "$module with go $release: picked $picked, not $toolchain_go" ;;
  esac
done

# The fetched toolchain is a whole go command of its own release that finds
# its GOROOT by itself.
if [[ -x $toolchain_go ]]; then
  v=$(env -u GOROOT GOTOOLCHAIN=local GOFLAGS= "$toolchain_go" version 2>&1)
  [[ $v == "go version $GO_TOOLCHAIN_VERSION "* ]] || fail "the toolchain says: $v"
  r=$(env -u GOROOT GOTOOLCHAIN=local GOFLAGS= "$toolchain_go" env GOROOT 2>&1)
  [[ $r == "$(dirname "$(dirname "$toolchain_go")")" ]] || fail "the toolchain's GOROOT is $r"
  # The peer cache stays removable by a plain rm (nothing read-only inside).
  ro=$(find "$cache/go-toolchain" -type d ! -perm -u+w -print -quit)
  [[ -z $ro ]] || fail "read-only directory in the peer cache: $ro"
else
  fail "no toolchain at $toolchain_go"
fi

# A release that cannot be told (a development build) takes the toolchain.
pick "$versitygw" "devel"
[[ $rc -eq 0 && $picked == "$toolchain_go" ]] || fail "development go: status $rc, picked $picked: $log"

if ((failures)); then
  echo "$failures failures"
  exit 1
fi
echo "peers' Go: all cases pass"
