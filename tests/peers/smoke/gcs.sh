#!/usr/bin/env bash
# Smoke test of the GCS peer over the JSON API: a media upload, a download with
# alt=media that returns the same bytes, a listing that shows the object, and
# a 404 for an object that was never written.
set -euo pipefail
PEERS_DIR=${TESSALINE_PEERS_DIR:-/tmp/tessaline-peers}
ENV_FILE=$PEERS_DIR/gcs.env

fail() { echo "smoke gcs: FAIL: $*" >&2; exit 1; }
[[ -f $ENV_FILE ]] || fail "$ENV_FILE missing; start the peer with tests/peers/gcs.sh start"
# shellcheck disable=SC1090
source "$ENV_FILE"
for k in GCS_ENDPOINT GCS_PROJECT GCS_BUCKET; do
  [[ -n ${!k:-} ]] || fail "$k not set in $ENV_FILE"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# call OUT curl-args...: prints the HTTP status (000 when nothing answered).
call() {
  local out=$1
  shift
  curl -sS --max-time 30 -o "$out" -w '%{http_code}' "$@" || true
}
snippet() { head -c 1500 "$1" 2>/dev/null || true; }
# json FILE EXPR: evaluates a Python expression over the parsed JSON document d.
json() {
  python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$1" "$2"
}

body=$work/body
head -c 100000 /dev/urandom >"$body"
run=$(openssl rand -hex 6)
prefix=smoke/$run/
name=${prefix}object.bin
# Object names go into URLs percent-encoded, the slashes included.
enc_name=${name//\//%2F}
enc_prefix=${prefix//\//%2F}
base=$GCS_ENDPOINT/storage/v1/b/$GCS_BUCKET

code=$(call "$work/upload.json" -X POST --data-binary "@$body" -H 'Content-Type: application/octet-stream' \
  "$GCS_ENDPOINT/upload/storage/v1/b/$GCS_BUCKET/o?uploadType=media&name=$enc_name")
[[ $code == 200 ]] || fail "media upload of $name answered $code: $(snippet "$work/upload.json")"
[[ $(json "$work/upload.json" 'd["name"]') == "$name" ]] ||
  fail "upload answered for another name: $(snippet "$work/upload.json")"
[[ $(json "$work/upload.json" 'd["size"]') == "$(stat -c %s "$body")" ]] ||
  fail "upload answered a size other than $(stat -c %s "$body"): $(snippet "$work/upload.json")"
md5=$(openssl dgst -md5 -binary "$body" | base64)
[[ $(json "$work/upload.json" 'd["md5Hash"]') == "$md5" ]] ||
  fail "upload answered an md5Hash other than $md5: $(snippet "$work/upload.json")"

code=$(call "$work/got" "$base/o/$enc_name?alt=media")
[[ $code == 200 ]] || fail "download of $name answered $code: $(snippet "$work/got")"
cmp -s "$body" "$work/got" || fail "download of $name returned other bytes than were uploaded"

code=$(call "$work/list.json" "$base/o?prefix=$enc_prefix")
[[ $code == 200 ]] || fail "listing $GCS_BUCKET answered $code: $(snippet "$work/list.json")"
listed=$(json "$work/list.json" '" ".join(sorted(i["name"] for i in d.get("items", [])))')
[[ $listed == "$name" ]] || fail "listing prefix $prefix shows '$listed', expected '$name'"

code=$(call "$work/missing" "$base/o/${enc_prefix}never-written?alt=media")
[[ $code == 404 ]] || fail "download of an object never written answered $code, expected 404"

echo "smoke gcs: ok ($GCS_ENDPOINT, bucket $GCS_BUCKET)"
