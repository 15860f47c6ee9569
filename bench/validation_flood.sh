#!/usr/bin/env bash
# Validations of an S3 account whose endpoint accepts connections and never
# answers, against uploads made meanwhile: provisions an instance on the
# running peers (TESSALINE_PEERS_DIR), starts tessaline-data from BUILD_DIR,
# sends VALIDATIONS account validations at once to a silent endpoint, then,
# 3 s later, 10 uploads of 64 KiB at once, each allowed 10 s; prints how the
# uploads and the validations were answered (curl's status, 000 for none)
# 15 s after the validations began, and stops what it started.
#
#   bench/validation_flood.sh [BUILD_DIR (build)] [VALIDATIONS (220)] [SERVICE_BUILD_DIR]
#
# SERVICE_BUILD_DIR (default BUILD_DIR) is where the tessaline-data to try
# was built, for comparing another build's service on the same set-up.
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
COUNT=${2:-220}
SERVICE_BUILD=$(cd "${3:-$BUILD}" && pwd)
HERE=$(cd "$(dirname "$0")/.." && pwd)
WORK=$(mktemp -d /tmp/validation-flood.XXXXXX)
SVC= SILENT=
cleanup() {
  [[ -n $SILENT ]] && kill "$SILENT" 2>/dev/null || true
  [[ -n $SVC ]] && kill "$SVC" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

TESSALINE_LOG_LEVEL=error bash "$HERE/scripts/provision.sh" "$BUILD" "$WORK/instance" >/dev/null
set -a
. "$WORK/instance/service.env"
set +a
(cd "$WORK/instance" && exec "$SERVICE_BUILD/src/service/tessaline-data") >"$WORK/service.log" 2>&1 &
SVC=$!
for _ in $(seq 100); do
  curl -s -o /dev/null -X POST "$DATA_URL/api/v1/data/isalive" && break
  sleep 0.2
done

# The silent endpoint: accepts, reads nothing, answers nothing.
python3 -c '
import socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0)); s.listen(4096)
print(s.getsockname()[1], flush=True)
held = []
while True:
    held.append(s.accept()[0])
' >"$WORK/silent.port" &
SILENT=$!
sleep 0.5
PORT=$(head -1 "$WORK/silent.port")
ARG=$(printf '{"name":"v","type":"S3OTH","uri":"http://127.0.0.1:%s","region":"us-east-1","secKeyId":"AKID","secKey":"secret"}' "$PORT")

for _ in $(seq "$COUNT"); do
  curl -s -o /dev/null -w '%{http_code}\n' --max-time 15 -X POST -H "HLX-Arg: $ARG" \
    "$DATA_URL/api/v1/data/cloudaccounts/validate" >>"$WORK/validations" &
done
sleep 3
head -c 65536 /dev/urandom >"$WORK/chunk"
SUM=$(openssl md5 -binary "$WORK/chunk" | base64)
for _ in $(seq 10); do
  curl -s -o /dev/null -w '%{http_code} %{time_total}\n' --max-time 10 -X POST \
    -H "Authorization: Bearer $TOKEN" \
    -H "HLX-Arg: {\"runid\":1,\"tierid\":$PLAIN_TIER_ID,\"checksum\":\"$SUM\"}" \
    --data-binary @"$WORK/chunk" "$DATA_URL/api/v1/objects/upload_chunk" >>"$WORK/uploads" &
done
sleep 13
echo "uploads (count, status):"
awk '{print $1}' "$WORK/uploads" | sort | uniq -c
echo "slowest upload: $(sort -k2 -n "$WORK/uploads" | tail -1 | awk '{print $2}') s"
echo "validations after 15 s (count, status):"
awk '{print $1}' "$WORK/validations" | sort | uniq -c
echo "service log and answers: $WORK"
