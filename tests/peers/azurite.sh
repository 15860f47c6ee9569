#!/usr/bin/env bash
# Azure Blob peer: Azurite's blob service from its npm package, on 127.0.0.1,
# with data under the peer directory. Instead of the published development
# account it serves an account of our own whose Shared Key is random for every
# start, so request signing is proven against a key no code can have baked in.
# Telemetry is switched off: the peer must not talk to anything off loopback.
#
# Usage: azurite.sh install|start|stop|status
set -euo pipefail
PEER=azurite
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ACCOUNT=tessalinetest
READY_LIMIT=60
# The service version the readiness request speaks; any version Azurite knows.
API_VERSION=2021-08-06
INSTALL_DIR="$PEERS_CACHE/azurite-$AZURITE_VERSION"
AZURITE_BLOB="$INSTALL_DIR/node_modules/.bin/azurite-blob"

require_programs() {
  local p
  for p in node npm openssl curl; do
    command -v "$p" >/dev/null 2>&1 ||
      peer_die "$p not found; scripts/install-deps.sh installs nodejs and npm"
  done
}

do_install() {
  require_programs
  if [[ -x $AZURITE_BLOB ]]; then
    peer_log "azurite $AZURITE_VERSION already in $INSTALL_DIR"
    return 0
  fi
  local started=$SECONDS
  mkdir -p "$PEERS_CACHE"
  rm -rf "$INSTALL_DIR.tmp"
  peer_log "installing azurite $AZURITE_VERSION with npm $(npm --version), node $(node --version)"
  # Into a scratch directory first, so an interrupted install is never taken
  # for a finished one.
  npm install --prefix "$INSTALL_DIR.tmp" --no-audit --no-fund --save-exact \
    --loglevel=error "azurite@$AZURITE_VERSION" || peer_die "npm install of azurite failed"
  mv "$INSTALL_DIR.tmp" "$INSTALL_DIR"
  peer_log "azurite installed in $((SECONDS - started))s"
}

# signed_list_status: the HTTP status of a Shared Key signed List Containers
# request (000 when nothing answers).
signed_list_status() {
  local date sts sig
  date=$(LC_ALL=C TZ=GMT date '+%a, %d %b %Y %H:%M:%S GMT')
  # VERB, eleven empty standard headers, the x-ms- headers, then the resource;
  # path-style addresses name the account twice.
  sts=$(printf 'GET\n\n\n\n\n\n\n\n\n\n\n\nx-ms-date:%s\nx-ms-version:%s\n/%s/%s/\ncomp:list' \
    "$date" "$API_VERSION" "$ACCOUNT" "$ACCOUNT")
  sig=$(printf '%s' "$sts" | openssl dgst -sha256 -binary \
    -mac HMAC -macopt "hexkey:$(printf '%s' "$KEY" | base64 -d | od -An -v -tx1 | tr -d ' \n')" | base64)
  curl -sS -o /dev/null -w '%{http_code}' --max-time 5 \
    -H "x-ms-date: $date" -H "x-ms-version: $API_VERSION" \
    -H "Authorization: SharedKey $ACCOUNT:$sig" "$ENDPOINT/?comp=list" 2>/dev/null || true
}

# Succeeds once the account answers a signed request, or as soon as the
# process died.
answers_or_died() { ! pid_alive azurite || [[ $(signed_list_status) == 200 ]]; }

do_start() {
  [[ -x $AZURITE_BLOB ]] || peer_die "azurite $AZURITE_VERSION is not installed; run tests/peers/install.sh"
  require_programs
  do_stop
  rm -f "$(peer_env_file)"
  local d port
  d=$(fresh_peer_dir)
  mkdir -p "$d/data"
  port=$(free_port)
  ENDPOINT="http://127.0.0.1:$port/$ACCOUNT"
  # A 512-bit key, the size Azure hands out.
  KEY=$(openssl rand -base64 64 | tr -d '\n')

  # AZURITE_ACCOUNTS is "name:key"; passed through the environment, the key
  # does not show in ps. The debug log records, for a refused request, the
  # string the server signed, which is what one compares when a signature is
  # wrong.
  AZURITE_ACCOUNTS="$ACCOUNT:$KEY" \
    start_bg azurite "$d/azurite.log" "$AZURITE_BLOB" \
    --blobHost 127.0.0.1 --blobPort "$port" \
    --location "$d/data" --debug "$d/debug.log" \
    --disableTelemetry --skipApiVersionCheck

  wait_until "$READY_LIMIT" answers_or_died || true
  local status
  status=$(signed_list_status)
  if ! pid_alive azurite || [[ $status != 200 ]]; then
    show_log_tail "$d/azurite.log"
    do_stop
    peer_die "azurite did not answer a signed request within ${READY_LIMIT}s (last status $status)"
  fi

  write_env \
    "AZURE_BLOB_ENDPOINT=$ENDPOINT" \
    "AZURE_ACCOUNT=$ACCOUNT" \
    "AZURE_KEY=$KEY"
  peer_log "up on $ENDPOINT"
}

do_stop() {
  stop_pid azurite
}

do_status() { peer_status azurite; }

peer_main "$@"
