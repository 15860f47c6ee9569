#!/usr/bin/env bash
# Starts every peer on loopback, in parallel, and writes the union of their
# addresses to $TESSALINE_PEERS_DIR/peers.env. Fails if any peer fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
PEER=all
source "$here/lib.sh"
mkdir -p "$PEERS_DIR"

declare -A pids
for peer in $(grep -v '^#' "$here/peers.list"); do
  [[ -f $here/$peer.sh ]] || continue
  bash "$here/$peer.sh" start >"$PEERS_DIR/$peer.start.log" 2>&1 &
  pids[$peer]=$!
done

failed=()
for peer in "${!pids[@]}"; do
  if ! wait "${pids[$peer]}"; then
    failed+=("$peer")
    echo "--- start of $peer failed:" >&2
    tail -n 60 "$PEERS_DIR/$peer.start.log" >&2 || true
  fi
done

for peer in "${!pids[@]}"; do
  [[ -f $PEERS_DIR/$peer.env ]] && grep -v '^#' "$PEERS_DIR/$peer.env"
done >"$PEERS_DIR/peers.env.tmp" || true
mv "$PEERS_DIR/peers.env.tmp" "$PEERS_DIR/peers.env"

if ((${#failed[@]})); then
  echo "peers failed to start: ${failed[*]}" >&2
  exit 1
fi
echo "peers up; addresses in $PEERS_DIR/peers.env" >&2
