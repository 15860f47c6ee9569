#!/usr/bin/env bash
# Google Cloud Storage peer: fake-gcs-server, built from its Go module at the
# pinned version, speaking the JSON API over plain HTTP on 127.0.0.1 with its
# objects in files under the peer directory. It takes no credentials. One
# bucket is created at start.
#
# Usage: gcs.sh install|start|stop|status
set -euo pipefail
PEER=gcs
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

PROJECT=tessaline-test
BUCKET=tessaline-test
READY_LIMIT=60
INSTALL_DIR="$PEERS_CACHE/fake-gcs-server-$FAKE_GCS_SERVER_VERSION"
SERVER="$INSTALL_DIR/bin/fake-gcs-server"

do_install() { go_install fake-gcs-server "github.com/fsouza/fake-gcs-server@$FAKE_GCS_SERVER_VERSION" "$INSTALL_DIR"; }

http_status() {
  curl -sS -o "$OUT" -w '%{http_code}' --max-time 5 "$@" 2>/dev/null || true
}

# Succeeds once the server lists buckets, or as soon as it died.
answers_or_died() {
  ! pid_alive fake-gcs-server || [[ $(http_status "$ENDPOINT/storage/v1/b?project=$PROJECT") == 200 ]]
}

do_start() {
  [[ -x $SERVER ]] || peer_die "fake-gcs-server $FAKE_GCS_SERVER_VERSION is not built; run tests/peers/install.sh"
  do_stop
  rm -f "$(peer_env_file)"
  local d port status
  d=$(fresh_peer_dir)
  port=$(free_port)
  ENDPOINT="http://127.0.0.1:$port"
  OUT="$d/last-response"

  # -external-url is what upload answers (resumable session Location headers,
  # media links) point at; it must be this address, not a public one.
  start_bg fake-gcs-server "$d/fake-gcs-server.log" "$SERVER" \
    -scheme http -host 127.0.0.1 -port "$port" -external-url "$ENDPOINT" \
    -backend filesystem -filesystem-root "$d/data"

  wait_until "$READY_LIMIT" answers_or_died || true
  if ! pid_alive fake-gcs-server || ! answers_or_died; then
    show_log_tail "$d/fake-gcs-server.log"
    do_stop
    peer_die "fake-gcs-server did not answer within ${READY_LIMIT}s"
  fi
  status=$(http_status -X POST -H 'Content-Type: application/json' \
    --data "{\"name\":\"$BUCKET\"}" "$ENDPOINT/storage/v1/b?project=$PROJECT")
  if [[ $status != 200 ]]; then
    cat "$OUT" >&2 2>/dev/null || true
    show_log_tail "$d/fake-gcs-server.log"
    do_stop
    peer_die "creating bucket $BUCKET answered $status"
  fi

  write_env \
    "GCS_ENDPOINT=$ENDPOINT" \
    "GCS_PROJECT=$PROJECT" \
    "GCS_BUCKET=$BUCKET"
  peer_log "up on $ENDPOINT, bucket $BUCKET"
}

do_stop() {
  stop_pid fake-gcs-server
}

do_status() { peer_status fake-gcs-server; }

peer_main "$@"
