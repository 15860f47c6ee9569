#!/usr/bin/env bash
# docs/openapi.yaml through openapi_spec_validator: the document passes, and a
# copy with a fault the validator must find (two operations under one
# operationId) fails, so that a validator that accepts anything cannot pass
# the test.
#
#   openapi_validator_test.sh SOURCE_DIR
set -euo pipefail
root=$1
validator=(bash "$root/tests/peers/openapi_validator.sh" check)

"${validator[@]}" "$root/docs/openapi.yaml"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed 's/^      operationId: isDataAlive$/      operationId: InitializeDBConnection/' \
  "$root/docs/openapi.yaml" >"$work/duplicate-operation-id.yaml"
if cmp -s "$root/docs/openapi.yaml" "$work/duplicate-operation-id.yaml"; then
  echo "FAIL: the faulty copy is the document itself (operationId isDataAlive not found)"
  exit 1
fi
if out=$("${validator[@]}" "$work/duplicate-operation-id.yaml" 2>&1); then
  echo "FAIL: the validator accepted a document with a duplicate operationId:"
  echo "$out"
  exit 1
fi
grep -q "not unique" <<<"$out" || { echo "FAIL: unexpected rejection: $out"; exit 1; }
echo "docs/openapi.yaml is valid; the faulty copy was rejected"
