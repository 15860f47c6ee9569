#!/usr/bin/env bash
# Smoke test of the S3 peer: a signed PUT with Content-MD5 and a GET return the
# same bytes, and the store refuses a request signed with the wrong secret and
# a PUT whose Content-MD5 does not match its body. curl signs Signature V4
# itself (--aws-sigv4); it does not add x-amz-content-sha256, which S3 requires,
# so the payload hash is passed as a header and curl signs that too.
set -euo pipefail
PEERS_DIR=${TESSALINE_PEERS_DIR:-/tmp/tessaline-peers}
ENV_FILE=$PEERS_DIR/s3.env

fail() { echo "smoke s3: FAIL: $*" >&2; exit 1; }
[[ -f $ENV_FILE ]] || fail "$ENV_FILE missing; start the peer with tests/peers/s3.sh start"
# shellcheck disable=SC1090
source "$ENV_FILE"
for k in S3_ENDPOINT S3_REGION S3_ACCESS_KEY S3_SECRET_KEY S3_BUCKET; do
  [[ -n ${!k:-} ]] || fail "$k not set in $ENV_FILE"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sha256_hex() { openssl dgst -sha256 -r "$1" | cut -d' ' -f1; }
md5_b64() { openssl dgst -md5 -binary "$1" | base64; }
md5_hex() { openssl dgst -md5 -r "$1" | cut -d' ' -f1; }
# The start of a response body, for failure messages.
snippet() { head -c 1500 "$1" 2>/dev/null || true; }

# s3 SECRET OUT METHOD KEY [curl args...]: one signed request against the
# bucket; prints the HTTP status (000 when there was no answer), the response
# body goes to OUT.
s3() {
  local secret=$1 out=$2 method=$3 key=$4
  shift 4
  curl -sS --max-time 30 -o "$out" -w '%{http_code}' -X "$method" \
    --aws-sigv4 "aws:amz:$S3_REGION:s3" --user "$S3_ACCESS_KEY:$secret" \
    "$@" "$S3_ENDPOINT/$S3_BUCKET/$key" || true
}

empty=$work/empty
: >"$empty"
body=$work/body
head -c 100000 /dev/urandom >"$body"
other=$work/other
head -c 100000 /dev/urandom >"$other"
run=$(openssl rand -hex 6)

# 1. Round trip with a correct signature and Content-MD5.
key=smoke/$run/object.bin
code=$(s3 "$S3_SECRET_KEY" "$work/put.out" PUT "$key" --data-binary "@$body" \
  -H "Content-Type: application/octet-stream" -D "$work/put.headers" \
  -H "Content-MD5: $(md5_b64 "$body")" -H "x-amz-content-sha256: $(sha256_hex "$body")")
[[ $code == 200 ]] || fail "PUT $key answered $code: $(snippet "$work/put.out")"
etag=$(tr -d '\r' <"$work/put.headers" | sed -n 's/^[Ee][Tt][Aa][Gg]: *//p' | tr -d '"')
[[ $etag == "$(md5_hex "$body")" ]] || fail "PUT ETag '$etag' is not the MD5 of the body"

code=$(s3 "$S3_SECRET_KEY" "$work/got" GET "$key" -H "x-amz-content-sha256: $(sha256_hex "$empty")")
[[ $code == 200 ]] || fail "GET $key answered $code: $(snippet "$work/got")"
cmp -s "$body" "$work/got" || fail "GET $key returned other bytes than were PUT"

# 2. The same kind of request signed with a wrong secret is refused and
# stores nothing.
key2=smoke/$run/wrong-secret.bin
code=$(s3 "wrong-$S3_SECRET_KEY" "$work/bad.out" PUT "$key2" --data-binary "@$body" \
  -H "Content-MD5: $(md5_b64 "$body")" -H "x-amz-content-sha256: $(sha256_hex "$body")")
[[ $code == 403 ]] || fail "PUT signed with a wrong secret answered $code, expected 403"
grep -q '<Code>SignatureDoesNotMatch</Code>' "$work/bad.out" ||
  fail "PUT signed with a wrong secret was not refused as SignatureDoesNotMatch: $(snippet "$work/bad.out")"
code=$(s3 "$S3_SECRET_KEY" "$work/miss.out" GET "$key2" -H "x-amz-content-sha256: $(sha256_hex "$empty")")
[[ $code == 404 ]] || fail "object written with a wrong secret exists afterwards (GET answered $code)"

# 3. A correctly signed PUT whose Content-MD5 belongs to other bytes is
# refused and stores nothing.
key3=smoke/$run/bad-md5.bin
code=$(s3 "$S3_SECRET_KEY" "$work/md5.out" PUT "$key3" --data-binary "@$body" \
  -H "Content-MD5: $(md5_b64 "$other")" -H "x-amz-content-sha256: $(sha256_hex "$body")")
[[ $code == 400 ]] || fail "PUT with a wrong Content-MD5 answered $code, expected 400"
grep -Eq '<Code>(BadDigest|InvalidDigest)</Code>' "$work/md5.out" ||
  fail "PUT with a wrong Content-MD5 was not refused as BadDigest: $(snippet "$work/md5.out")"
code=$(s3 "$S3_SECRET_KEY" "$work/miss.out" GET "$key3" -H "x-amz-content-sha256: $(sha256_hex "$empty")")
[[ $code == 404 ]] || fail "object with a wrong Content-MD5 exists afterwards (GET answered $code)"

echo "smoke s3: ok ($S3_ENDPOINT, bucket $S3_BUCKET)"
