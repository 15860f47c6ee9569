#!/usr/bin/env bash
# S3 peer: versitygw, an S3 gateway that serves a local directory (posix
# backend, one subdirectory per bucket, object metadata in user xattrs), on
# 127.0.0.1 with a random access key and secret per start and one bucket.
#
# Why versitygw: it checks every request the way AWS does. A wrong secret gets
# 403 SignatureDoesNotMatch, a body that does not match x-amz-content-sha256
# gets XAmzContentSHA256Mismatch, and a Content-MD5 that does not match the
# body gets 400 BadDigest (InvalidDigest when it is not a base64 MD5 at all).
# Our own Signature V4 and Content-MD5 code is therefore proven against it, not
# merely accepted. It is a single Go program built from its module at the
# pinned version, so no service or foreign binary is involved.
#
# Usage: s3.sh install|start|stop|status|restart
# (restart: versitygw again on the directory, port and keys of the last start)
set -euo pipefail
PEER=s3
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

REGION=us-east-1
BUCKET=tessaline-test
READY_LIMIT=60
INSTALL_DIR="$PEERS_CACHE/versitygw-$VERSITYGW_VERSION"
GW="$INSTALL_DIR/bin/versitygw"

do_install() {
  go_install versitygw "github.com/versity/versitygw/cmd/versitygw@$VERSITYGW_VERSION" "$INSTALL_DIR" \
    github.com/versity/versitygw
}

# s3_call EXPECTED_STATUS METHOD PATH: one signed request with an empty body;
# true when the answer has the expected status.
s3_call() {
  local code
  code=$(curl -sS -o /dev/null -w '%{http_code}' --max-time 5 -X "$2" \
    --aws-sigv4 "aws:amz:$REGION:s3" --user "$ACCESS_KEY:$SECRET_KEY" \
    -H "x-amz-content-sha256: $EMPTY_SHA256" "$ENDPOINT$3") || return 1
  [[ $code == "$1" ]]
}

# Succeeds once the gateway answers a signed request, or as soon as it died.
answers_or_died() { ! pid_alive versitygw || s3_call 200 GET /; }

# The posix backend keeps ETags, content types and user metadata in user.*
# extended attributes. Where the peer directory's file system has none (older
# tmpfs), versitygw keeps them in a sidecar directory instead.
has_user_xattrs() {
  python3 - "$1" <<'PY'
import os, sys
p = os.path.join(sys.argv[1], ".xattr-probe")
open(p, "w").close()
try:
    os.setxattr(p, "user.probe", b"1")
except OSError:
    sys.exit(1)
finally:
    os.unlink(p)
PY
}

# launch DIR PORT [BACKEND_OPTS...]: the gateway on DIR/root with the keys in
# ACCESS_KEY and SECRET_KEY, until it answers a signed request.
launch() {
  local d=$1 port=$2
  shift 2
  # The credentials go through the environment, not the command line, so they
  # do not show in ps.
  ROOT_ACCESS_KEY_ID=$ACCESS_KEY ROOT_SECRET_ACCESS_KEY=$SECRET_KEY \
    start_bg versitygw "$d/versitygw.log" "$GW" \
    --port "127.0.0.1:$port" --region "$REGION" --keep-alive \
    --access-log "$d/access.log" --quiet \
    posix "$@" "$d/root"

  wait_until "$READY_LIMIT" answers_or_died || true
  if ! pid_alive versitygw || ! s3_call 200 GET /; then
    show_log_tail "$d/versitygw.log"
    do_stop
    peer_die "versitygw did not answer a signed request within ${READY_LIMIT}s"
  fi
}

do_restart() {
  [[ -x $GW ]] || peer_die "versitygw $VERSITYGW_VERSION is not built; run tests/peers/install.sh"
  local d backend_opts=()
  d=$(peer_dir)
  ENDPOINT=$(env_value S3_ENDPOINT)
  ACCESS_KEY=$(env_value S3_ACCESS_KEY)
  SECRET_KEY=$(env_value S3_SECRET_KEY)
  EMPTY_SHA256=$(printf '' | openssl dgst -sha256 -r | cut -d' ' -f1)
  [[ -d $d/meta ]] && backend_opts=(--sidecar "$d/meta")
  do_stop
  launch "$d" "${ENDPOINT##*:}" "${backend_opts[@]}"
  peer_log "restarted on $ENDPOINT"
}

do_start() {
  [[ -x $GW ]] || peer_die "versitygw $VERSITYGW_VERSION is not built; run tests/peers/install.sh"
  do_stop
  rm -f "$(peer_env_file)"
  local d port backend_opts=()
  d=$(fresh_peer_dir)
  mkdir -p "$d/root"
  if ! has_user_xattrs "$d"; then
    peer_log "no user xattrs under $d; metadata goes to a sidecar directory"
    mkdir -p "$d/meta"
    backend_opts=(--sidecar "$d/meta")
  fi
  port=$(free_port)
  ENDPOINT="http://127.0.0.1:$port"
  # AWS-shaped credentials, new for every start so nothing can depend on a
  # constant key.
  ACCESS_KEY="AKIA$(openssl rand -hex 8 | tr a-f A-F)"
  SECRET_KEY=$(openssl rand -base64 30 | tr '+/' 'Ab')
  EMPTY_SHA256=$(printf '' | openssl dgst -sha256 -r | cut -d' ' -f1)

  launch "$d" "$port" "${backend_opts[@]}"
  if ! s3_call 200 PUT "/$BUCKET"; then
    show_log_tail "$d/versitygw.log"
    do_stop
    peer_die "creating bucket $BUCKET failed"
  fi

  write_env \
    "S3_ENDPOINT=$ENDPOINT" \
    "S3_REGION=$REGION" \
    "S3_ACCESS_KEY=$ACCESS_KEY" \
    "S3_SECRET_KEY=$SECRET_KEY" \
    "S3_BUCKET=$BUCKET"
  peer_log "up on $ENDPOINT, bucket $BUCKET"
}

do_stop() {
  stop_pid versitygw
}

do_status() { peer_status versitygw; }

peer_main "$@"
