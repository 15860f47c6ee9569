#!/usr/bin/env bash
# Stops every peer that start-all.sh started. Safe to call more than once.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for peer in $(grep -v '^#' "$here/peers.list"); do
  [[ -f $here/$peer.sh ]] || continue
  bash "$here/$peer.sh" stop || echo "stop of $peer failed" >&2
done
