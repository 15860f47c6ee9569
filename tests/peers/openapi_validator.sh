#!/usr/bin/env bash
# The OpenAPI validator (the PyPI package openapi_spec_validator, pinned in
# versions.env, run as its module) in a virtual environment of its own in the
# peer cache, so that the test command validates docs/openapi.yaml without
# touching the system's Python.
#
# Usage: openapi_validator.sh install
#        openapi_validator.sh check FILE...
#
# `check` fails, it does not skip, when the validator is not installed:
# tests/peers/install.sh (which the test command runs) installs it.
set -euo pipefail
PEER=openapi-validator
# shellcheck source=lib.sh
source "$(cd "$(dirname "$0")" && pwd)/lib.sh"

VENV=$PEERS_CACHE/openapi_spec_validator-$OPENAPI_SPEC_VALIDATOR_VERSION
VALIDATOR=("$VENV/bin/python" -m openapi_spec_validator)

# The environment works when its validator runs, in the pinned version: a
# venv whose Python was removed or upgraded under it is made again.
installed() {
  [[ -x $VENV/bin/python ]] &&
    [[ $("${VALIDATOR[@]}" --version 2>/dev/null) == *" $OPENAPI_SPEC_VALIDATOR_VERSION" ]]
}

do_install() {
  if installed; then
    return 0
  fi
  python3 -c 'import ensurepip' 2>/dev/null ||
    peer_die "python3 cannot make virtual environments; scripts/install-deps.sh installs python3-venv"
  peer_log "installing openapi_spec_validator $OPENAPI_SPEC_VALIDATOR_VERSION"
  # A venv cannot be moved once made, so it is made where it stays; an
  # interrupted install fails the check above and is made again.
  rm -rf "$VENV"
  mkdir -p "$PEERS_CACHE"
  python3 -m venv "$VENV" || peer_die "python3 -m venv failed"
  "$VENV/bin/pip" install --quiet --disable-pip-version-check \
    "openapi_spec_validator==$OPENAPI_SPEC_VALIDATOR_VERSION" ||
    { rm -rf "$VENV"; peer_die "pip install of openapi_spec_validator failed"; }
  installed || { rm -rf "$VENV"; peer_die "the installed validator does not run"; }
}

do_check() {
  ((${#@})) || peer_die "check: no file given"
  installed ||
    peer_die "openapi_spec_validator $OPENAPI_SPEC_VALIDATOR_VERSION is not installed in $VENV; run tests/peers/install.sh"
  # --schema 3.0: the documents declare openapi 3.0.3, and a document that
  # drifts to another version's syntax is an error, not another dialect.
  "${VALIDATOR[@]}" --schema 3.0 --validation-errors all "$@"
}

case ${1:-} in
  install) do_install ;;
  check) shift; do_check "$@" ;;
  *) echo "usage: $0 install | check FILE..." >&2; exit 2 ;;
esac
