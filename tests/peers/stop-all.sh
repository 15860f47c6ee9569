#!/usr/bin/env bash
# Stops every peer that start-all.sh started. Safe to call more than once.
# Fails, after trying them all, when a peer could not be stopped: its
# directory must then stay.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
failed=()
for peer in $(grep -v '^#' "$here/peers.list"); do
  [[ -f $here/$peer.sh ]] || continue
  bash "$here/$peer.sh" stop || failed+=("$peer")
done
if ((${#failed[@]})); then
  echo "stop of ${failed[*]} failed" >&2
  exit 1
fi
