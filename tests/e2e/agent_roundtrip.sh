#!/usr/bin/env bash
# The agent against the service process: a private instance provisioned on
# the running peers, tessaline-data started on it, and tessaline-agent
# putting, getting and removing files on the plain and the encrypting tier:
#
#   - a file of three full chunks and a short last one, a file of exactly two
#     full chunks, and an empty file (which has no chunk: its manifest lists
#     none, get makes an empty file, rm sends nothing);
#   - every file comes back byte for byte;
#   - the journals hold one chunk and one object row per chunk, with the
#     chunk's length, the key id 0 only on the plain tier, and the stored
#     object is 28 bytes longer than the chunk on the encrypting tier;
#   - rm counts the use down to 0 and leaves the rows for the sweep; rm --now
#     removes rows and objects, after which get fails and leaves no file;
#   - a manifest whose MD5 does not match the service's bytes fails get; a
#     bad token fails at once (401, no retries) and is never printed; an
#     unknown tier fails without writing a manifest;
#   - at the end no chunk or object row is left, and the service stops with
#     status 0 on SIGTERM.
#
#   - a byte flipped in a stored object fails get with the service's
#     checksum message (503).
#
# Usage: agent_roundtrip.sh BUILD_DIR   (ctest passes it; peers from
# TESSALINE_PEERS_DIR; TESSALINE_CLOUD=s3 (default), gcs or azure chooses
# the store of the instance; Azurite keeps no file per blob, so there the
# checks of stored files are left out). Exits 77 when the peers are not
# running.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-${TESSALINE_BUILD_DIR:-}}
[[ -n $BUILD ]] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
BUILD=$(cd "$BUILD" && pwd)
PEERS=${TESSALINE_PEERS_DIR:-/tmp/tessaline-peers}
DATA_BIN=$BUILD/src/service/tessaline-data
AGENT_BIN=$BUILD/tools/agent/tessaline-agent
ADMIN_BIN=$BUILD/tools/admin/tessaline-admin
MiB4=4194304

CLOUD=${TESSALINE_CLOUD:-s3}
export TESSALINE_CLOUD=$CLOUD
# Where the store peer keeps a bucket's objects, one file each, as stored.
STORE_PEER=$CLOUD
case $CLOUD in
  s3) STORE_ROOT=$PEERS/s3/root ;;
  gcs) STORE_ROOT=$PEERS/gcs/data ;;
  azure) STORE_ROOT="" STORE_PEER=azurite ;;
  *) echo "FAIL: TESSALINE_CLOUD=$CLOUD" >&2; exit 1 ;;
esac
for peer in mariadb zookeeper kafka $STORE_PEER; do
  if [[ ! -f $PEERS/$peer.env ]]; then
    echo "SKIP: $peer peer not running (no $PEERS/$peer.env)"
    exit 77
  fi
done
for bin in "$DATA_BIN" "$AGENT_BIN" "$ADMIN_BIN"; do
  [[ -x $bin ]] || { echo "FAIL: $bin is not built" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/tessaline-e2e-agent.XXXXXX)
SERVICE_PID=""
PASSED=0
step() { echo "--- $*"; }
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cleanup() {
  local status=$?
  if [[ -n $SERVICE_PID ]] && kill -0 "$SERVICE_PID" 2>/dev/null; then
    kill -KILL "$SERVICE_PID" 2>/dev/null || true
    wait "$SERVICE_PID" 2>/dev/null || true
  fi
  if ((PASSED)); then
    # The bucket first: removing it reads the account from the database.
    (cd "$WORK/instance" && "$ADMIN_BIN" --database "$TESSALINE_DB_NAME" container remove \
      --account-name "$CLOUD_ACCOUNT_NAME" --bucket "$BUCKET" >/dev/null 2>&1) ||
      echo "the bucket $BUCKET could not be removed" >&2
    sql_server "DROP DATABASE IF EXISTS $TESSALINE_DB_NAME" || true
    rm -rf "$WORK"
  else
    echo "the instance, its logs and files are kept in $WORK" >&2
    [[ -f $WORK/service.log ]] && tail -n 30 "$WORK/service.log" >&2
  fi
  exit "$status"
}
trap cleanup EXIT

# --- instance and service ---------------------------------------------------
step "provisioning a private instance in $WORK/instance"
bash "$ROOT/scripts/provision.sh" "$BUILD" "$WORK/instance" >"$WORK/provision.out" 2>&1 ||
  { cat "$WORK/provision.out" >&2; fail "provisioning failed"; }
set -a
# shellcheck disable=SC1091
source "$WORK/instance/service.env"
set +a

# The database, as the test reads it: a client options file (mode 0600)
# keeps the password off the command line.
(
  umask 077
  printf '[client]\nhost=%s\nport=%s\nuser=%s\npassword=%s\n' \
    "$(grep -m1 '^MARIADB_HOST=' "$PEERS/mariadb.env" | cut -d= -f2-)" \
    "$(grep -m1 '^MARIADB_PORT=' "$PEERS/mariadb.env" | cut -d= -f2-)" \
    "$(grep -m1 '^MARIADB_USER=' "$PEERS/mariadb.env" | cut -d= -f2-)" \
    "$(grep -m1 '^MARIADB_PASSWORD=' "$PEERS/mariadb.env" | cut -d= -f2-)" >"$WORK/my.cnf"
)
sql_server() { mariadb --defaults-extra-file="$WORK/my.cnf" -N -B -e "$1"; }
sql() { mariadb --defaults-extra-file="$WORK/my.cnf" -N -B "$TESSALINE_DB_NAME" -e "$1"; }

step "starting the service on $DATA_URL"
(cd "$WORK/instance" && exec "$DATA_BIN") >"$WORK/service.log" 2>&1 &
SERVICE_PID=$!
deadline=$((SECONDS + 90))
until [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 2 -X POST \
  "$DATA_URL/api/v1/data/isalive") == 200 ]]; do
  kill -0 "$SERVICE_PID" 2>/dev/null || fail "the service exited during start-up"
  ((SECONDS < deadline)) || fail "the service did not answer within 90 s"
  sleep 0.5
done

# --- helpers ------------------------------------------------------------------
AGENT_OUTPUT=$WORK/agent.output
agent() { "$AGENT_BIN" --no-progress "$@" >>"$AGENT_OUTPUT" 2>&1; }
# manifest_field MANIFEST EXPRESSION: a Python expression over the manifest m.
manifest_field() { python3 -c "import json,sys; m=json.load(open(sys.argv[1])); print($2)" "$1"; }
# The manifest's chunk ids as a quoted SQL list.
chunk_list() { manifest_field "$1" "','.join(\"'\"+c['chunk_id']+\"'\" for c in m['chunks'])"; }
rows_of() {
  local ids
  ids=$(chunk_list "$1")
  [[ -n $ids ]] || { echo 0; return; }
  sql "SELECT COUNT(*) FROM core_chunk_journal c JOIN core_object_journal o ON c.objectid = o.objectid WHERE c.chunkid IN ($ids)"
}
expect_eq() { [[ $1 == "$2" ]] || fail "$3: got '$1', want '$2'"; }

# --- files ----------------------------------------------------------------------
head -c $((3 * MiB4 + 12345)) /dev/urandom >"$WORK/multi"
head -c $((2 * MiB4)) /dev/urandom >"$WORK/exact"
: >"$WORK/empty"
declare -A CHUNKS=([multi]=4 [exact]=2 [empty]=0)
declare -A LAST=([multi]=12345 [exact]=$MiB4 [empty]=none)

for tier in plain enc; do
  tier_id=$PLAIN_TIER_ID
  [[ $tier == enc ]] && tier_id=$ENC_TIER_ID
  for f in multi exact empty; do
    m=$WORK/$f.$tier.json
    step "put/get $f on the $tier tier ($tier_id)"
    agent put "$WORK/$f" --tier "$tier_id" --manifest "$m" || fail "put $f to $tier"
    expect_eq "$(manifest_field "$m" "len(m['chunks'])")" "${CHUNKS[$f]}" "chunks of $f"
    expect_eq "$(manifest_field "$m" "m['file_size']")" "$(stat -c %s "$WORK/$f")" "size of $f"
    expect_eq "$(manifest_field "$m" "m['chunks'][-1]['length'] if m['chunks'] else 'none'")" \
      "${LAST[$f]}" "last chunk of $f"
    agent get "$m" "$WORK/$f.$tier.out" || fail "get $f from $tier"
    cmp "$WORK/$f" "$WORK/$f.$tier.out" || fail "$f from the $tier tier differs from the original"
    expect_eq "$(rows_of "$m")" "${CHUNKS[$f]}" "journal rows of $f on $tier"
  done
done

step "journal rows and stored objects"
for tier in plain enc; do
  ids=$(chunk_list "$WORK/multi.$tier.json")
  # Every chunk row names an object holding the chunk's length, and the key
  # id says whether it is sealed.
  while read -r objectid size enckey; do
    if [[ $tier == plain ]]; then
      expect_eq "$enckey" 0 "key id of a plain chunk"
    else
      [[ $enckey != 0 ]] || fail "a chunk of the encrypting tier has key id 0"
    fi
    [[ -n $STORE_ROOT ]] || continue
    file=$STORE_ROOT/$BUCKET/$objectid
    [[ -f $file ]] || fail "object $objectid is not in the bucket"
    stored=$(stat -c %s "$file")
    if [[ $tier == plain ]]; then
      expect_eq "$stored" "$size" "stored size of a plain chunk"
    else
      expect_eq "$stored" "$((size + 28))" "stored size of a sealed chunk"
    fi
  done < <(sql "SELECT o.objectid, o.size, o.enckey FROM core_chunk_journal c JOIN core_object_journal o ON c.objectid = o.objectid WHERE c.chunkid IN ($ids)")
done
expect_eq "$(sql "SELECT COUNT(*) FROM core_object_journal WHERE usecount <> 1")" 0 "objects not in use once"

step "a manifest that does not match the stored bytes"
python3 - "$WORK/exact.plain.json" "$WORK/tampered.json" <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))
m["chunks"][1]["md5"] = "1B2M2Y8AsgTpgAmY7PhCfg=="  # the MD5 of nothing
json.dump(m, open(sys.argv[2], "w"))
PY
if agent --retries 1 get "$WORK/tampered.json" "$WORK/tampered.out"; then
  fail "get of a tampered manifest succeeded"
fi
grep -q "do not match the manifest's MD5" "$AGENT_OUTPUT" || fail "no MD5 mismatch reported"
[[ ! -e $WORK/tampered.out && ! -e $WORK/tampered.out.part ]] || fail "a failed get left a file"

step "a byte flipped in a stored object fails get with the checksum message"
for tier in plain enc; do
  [[ -n $STORE_ROOT ]] || break
  first=$(chunk_list "$WORK/exact.$tier.json" | cut -d, -f1)
  objectid=$(sql "SELECT objectid FROM core_chunk_journal WHERE chunkid = $first")
  file=$STORE_ROOT/$BUCKET/$objectid
  cp -p "$file" "$WORK/kept.$tier"
  byte=$(od -An -tu1 -j1000 -N1 "$file" | tr -d ' ')
  printf "\\$(printf '%03o' $((byte ^ 255)))" | dd of="$file" bs=1 seek=1000 conv=notrunc status=none
  cmp -s "$file" "$WORK/kept.$tier" && fail "the byte was not flipped"
  if agent --retries 0 get "$WORK/exact.$tier.json" "$WORK/damaged.$tier.out"; then
    fail "get of a damaged $tier object succeeded"
  fi
  grep -q "Error checksum mismatches for chunk id" "$AGENT_OUTPUT" ||
    fail "no checksum message for a damaged $tier object"
  grep -q "HTTP 503" "$AGENT_OUTPUT" || fail "no 503 for a damaged $tier object"
  [[ ! -e $WORK/damaged.$tier.out ]] || fail "a failed get left a file"
  cp -p "$WORK/kept.$tier" "$file"
done

step "a bad token fails at once and is never printed"
BAD_TOKEN="${TOKEN%.*}.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
start=$SECONDS
if TOKEN=$BAD_TOKEN agent --retries 5 put "$WORK/exact" --tier "$PLAIN_TIER_ID" --manifest "$WORK/bad.json"; then
  fail "put with a bad token succeeded"
fi
((SECONDS - start < 10)) || fail "a refused token was retried"
grep -q "HTTP 401" "$AGENT_OUTPUT" || fail "no 401 reported for a bad token"
[[ ! -e $WORK/bad.json ]] || fail "a failed put wrote a manifest"

step "an unknown tier"
if agent put "$WORK/exact" --tier 999999 --manifest "$WORK/nowhere.json"; then
  fail "put to an unknown tier succeeded"
fi
grep -q "HTTP 400" "$AGENT_OUTPUT" || fail "no 400 reported for an unknown tier"
[[ ! -e $WORK/nowhere.json ]] || fail "a failed put wrote a manifest"

step "rm counts the use down, rm --now removes rows and objects"
multi_ids=$(chunk_list "$WORK/multi.plain.json")
agent rm "$WORK/multi.plain.json" || fail "rm multi from plain"
expect_eq "$(sql "SELECT COUNT(*) FROM core_chunk_journal c JOIN core_object_journal o ON c.objectid = o.objectid WHERE c.chunkid IN ($multi_ids) AND o.usecount = 0")" \
  4 "objects counted down to 0"
for m in multi.plain multi.enc exact.enc exact.plain empty.plain empty.enc; do
  ids=$(chunk_list "$WORK/$m.json")
  objects=""
  if [[ -n $ids ]]; then
    objects=$(sql "SELECT objectid FROM core_chunk_journal WHERE chunkid IN ($ids)")
  fi
  agent rm --now "$WORK/$m.json" || fail "rm --now $m"
  expect_eq "$(rows_of "$WORK/$m.json")" 0 "journal rows of $m after rm --now"
  for objectid in $objects; do
    [[ -z $STORE_ROOT || ! -e $STORE_ROOT/$BUCKET/$objectid ]] ||
      fail "object $objectid of $m is still stored"
    expect_eq "$(sql "SELECT COUNT(*) FROM core_object_journal WHERE objectid = '$objectid'")" 0 \
      "object row $objectid of $m"
  done
done
if agent --retries 0 get "$WORK/multi.enc.json" "$WORK/gone.out"; then
  fail "get after rm --now succeeded"
fi
[[ ! -e $WORK/gone.out && ! -e $WORK/gone.out.part ]] || fail "a failed get left a file"
expect_eq "$(sql "SELECT COUNT(*) FROM core_chunk_journal")" 0 "chunk rows left"
expect_eq "$(sql "SELECT COUNT(*) FROM core_object_journal")" 0 "object rows left"

step "the token never reached an output or a log line"
if grep -qF "$TOKEN" "$AGENT_OUTPUT" "$WORK/service.log" ||
  grep -qF "$BAD_TOKEN" "$AGENT_OUTPUT" "$WORK/service.log"; then
  fail "a token was printed"
fi

step "SIGTERM stops the service with status 0"
kill -TERM "$SERVICE_PID"
status=0
for _ in $(seq 1 120); do
  kill -0 "$SERVICE_PID" 2>/dev/null || break
  sleep 0.25
done
kill -0 "$SERVICE_PID" 2>/dev/null && fail "the service did not stop within 30 s"
wait "$SERVICE_PID" || status=$?
SERVICE_PID=""
expect_eq "$status" 0 "exit status after SIGTERM"

PASSED=1
echo "PASS: agent round trip"
