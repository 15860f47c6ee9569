#!/usr/bin/env bash
# Fetches or builds the peer programs that Debian does not package (Kafka,
# the S3 store, Azurite, the GCS emulator) into the peer cache. Idempotent.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for peer in $(grep -v '^#' "$here/peers.list"); do
  [[ -f $here/$peer.sh ]] || continue
  bash "$here/$peer.sh" install
done
# Not a peer: the validator of docs/openapi.yaml that the unit test
# ops.openapi_validator runs.
bash "$here/openapi_validator.sh" install
