#!/usr/bin/env bash
# Provisions everything one instance of the data service needs before it can
# start, on peers that tests/peers/*.sh started, with tessaline-admin only:
#
#   - a certificate directory: the configuration store's CA and client pair,
#     and a fresh host key pair (epublickey.pem, eprivatekey.pem);
#   - a configuration tree of its own (TESSALINE_ZK_ROOT, so that several
#     instances share one ZooKeeper): a new master key wrapped for this host
#     under the server-key node of a new UUID, the database address, user and
#     sealed password, the log level;
#   - a database of its own (several instances share one MariaDB) with an S3
#     cloud account on the S3 peer, a bucket, an agent, a policy, a plain tier
#     and an encrypting tier, and a pool encryption policy;
#   - the queue topics the service consumes, unless they exist;
#   - an access token for the agent (role "server").
#
# Usage: scripts/provision.sh [BUILD_DIR [OUT_DIR]]
#   BUILD_DIR  where tessaline-admin was built (default: build)
#   OUT_DIR    the instance's directory, made if missing, must be empty
#              (default: a new /tmp/tessaline-instance.XXXXXX)
# Environment:
#   TESSALINE_PEERS_DIR  the peers' directory with mariadb.env, zookeeper.env,
#                        kafka.env and s3.env (default /tmp/tessaline-peers);
#                        the clustered peers' env files carry the same keys
#                        (ZK_TLS_URI and KAFKA_URI then name three servers)
#   TESSALINE_ZK_ROOT    the instance's configuration root
#                        (default /tessaline-<instance>)
#   TESSALINE_LOG_LEVEL  the log level stored for the service (default info)
#   TESSALINE_INSTANCE   a name for the instance, [a-z0-9] (default: random)
#   TESSALINE_CLOUD      the store of the instance's cloud account: s3 (the S3
#                        peer, default), gcs (the GCS emulator peer, reached
#                        through STORAGE_EMULATOR_HOST with a service-account
#                        key file made here) or azure (Azurite, reached through
#                        TESSALINE_AZURE_BLOB_ENDPOINT with its shared key)
#
# Writes OUT_DIR/service.env (mode 0600): every variable the service reads,
# then, for clients, DATA_URL, TOKEN, PLAIN_TIER_ID, ENC_TIER_ID and what
# was made (database, bucket, account). Start the service from OUT_DIR:
#   cd OUT_DIR && set -a && . ./service.env && set +a && exec BUILD_DIR/src/service/tessaline-data
# The last line on standard output is the path of service.env. No secret is
# ever printed; the files that hold one are mode 0600.
set -euo pipefail
umask 077

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
OUT=${2:-}
PEERS=${TESSALINE_PEERS_DIR:-/tmp/tessaline-peers}

say() { echo "[provision] $*" >&2; }
die() {
  say "error: $*"
  exit 1
}

BUILD=$(cd "$BUILD" 2>/dev/null && pwd) || die "no build directory $1"
ADMIN=$BUILD/tools/admin/tessaline-admin
[[ -x $ADMIN ]] || die "$ADMIN is not built (cmake --build $BUILD --target tessaline-admin)"
CLOUD=${TESSALINE_CLOUD:-s3}
case $CLOUD in
  s3 | gcs | azure) ;;
  *) die "TESSALINE_CLOUD=$CLOUD: give s3, gcs or azure" ;;
esac
STORE_PEER=$CLOUD
[[ $CLOUD == azure ]] && STORE_PEER=azurite
for peer in mariadb zookeeper kafka $STORE_PEER; do
  [[ -f $PEERS/$peer.env ]] || die "$PEERS/$peer.env missing: start the peers (tests/peers/$peer.sh start)"
done

# Reads KEY from a peer's env file.
peer_value() {
  local v
  v=$(grep -m1 "^$2=" "$PEERS/$1.env" | cut -d= -f2-) || true
  [[ -n $v ]] || die "$2 missing in $PEERS/$1.env"
  printf '%s' "$v"
}

# A TCP port that nothing listens on now (see free_port.py).
free_port() { python3 "$ROOT/scripts/free_port.py"; }

# A loopback address on which port 6060 (the diagnostics listener's fixed
# port) is free, so that several instances each get their diagnostics pages.
free_diag_address() {
  python3 - <<'PY'
import random, socket
for _ in range(200):
    addr = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(0, 255), random.randint(1, 254))
    s = socket.socket()
    try:
        s.bind((addr, 6060))
    except OSError:
        continue
    finally:
        s.close()
    print(addr)
    break
else:
    raise SystemExit("no loopback address with port 6060 free")
PY
}

INSTANCE=${TESSALINE_INSTANCE:-$(openssl rand -hex 4)}
[[ $INSTANCE =~ ^[a-z0-9]+$ ]] || die "TESSALINE_INSTANCE must be lower-case letters and digits"
if [[ -z $OUT ]]; then
  OUT=$(mktemp -d /tmp/tessaline-instance.XXXXXX)
else
  mkdir -p "$OUT"
  [[ -z $(ls -A "$OUT") ]] || die "$OUT is not empty"
fi
OUT=$(cd "$OUT" && pwd)
chmod 700 "$OUT"
LOG=$OUT/provision.log
: >"$LOG"

ZK_ROOT_PATH=${TESSALINE_ZK_ROOT:-/tessaline-$INSTANCE}
DB_NAME=tessaline_$INSTANCE
BUCKET=tessaline-$INSTANCE
ACCOUNT=$CLOUD-$INSTANCE
AGENT=agent-$INSTANCE
SERVER_ID=$(cat /proc/sys/kernel/random/uuid)
LOG_LEVEL=${TESSALINE_LOG_LEVEL:-info}

say "instance $INSTANCE in $OUT"

# --- certificate directory -------------------------------------------------
CERTS=$OUT/certs
mkdir -p "$CERTS/rootCAs"
install -m 0644 "$(peer_value zookeeper ZK_CA)" "$CERTS/rootCAs/SSCert.pem"
install -m 0644 "$(peer_value zookeeper ZK_CLIENT_CERT)" "$CERTS/servercert.pem"
install -m 0600 "$(peer_value zookeeper ZK_CLIENT_KEY)" "$CERTS/serverkey.pem"
install -m 0600 /dev/null "$OUT/zk.password"
peer_value zookeeper ZK_DIGEST_PASSWORD >"$OUT/zk.password"

# What tessaline-admin reads, the same as the service.
# An ensemble's env file names all its TLS ports in ZK_TLS_URI; a single
# server's gives one host and port.
if grep -q '^ZK_TLS_URI=' "$PEERS/zookeeper.env"; then
  export ZK_URI
  ZK_URI=$(peer_value zookeeper ZK_TLS_URI)
else
  export ZK_URI="$(peer_value zookeeper ZK_HOST):$(peer_value zookeeper ZK_TLS_PORT)"
fi
export ZK_USER
ZK_USER=$(peer_value zookeeper ZK_DIGEST_USER)
export ZK_PASSWORD_FILE=$OUT/zk.password
export TESSALINE_ZK_ROOT=$ZK_ROOT_PATH
export TESSALINE_CERTS_DIR=$CERTS
# The cloud-store clients' extra authorities, where a deployment keeps them.
export TESSALINE_S3_ROOT_CA_FILE=$CERTS/rootCAs/SSCert.pem
export UUID=$SERVER_ID
unset ZK_PASSWORD DB_URI DB_USER DB_PASS

# admin ARGS...: one tessaline-admin command in the instance directory; its
# output goes to the log (the tool prints no secret), and to standard output
# for the caller to read ids from.
admin() {
  local out
  if ! out=$(cd "$OUT" && "$ADMIN" "$@" 2>>"$LOG"); then
    echo "tessaline-admin $1 $2: failed" >>"$LOG"
    tail -n 5 "$LOG" >&2
    die "tessaline-admin $1 $2 failed (log: $LOG)"
  fi
  printf '%s\n' "$out" >>"$LOG"
  printf '%s\n' "$out"
}
# The same with the instance's database.
admin_db() { admin --database "$DB_NAME" "$@"; }
# The last number of the tool's "added ... with id N" / "added tier N:" line.
id_of() { grep -oE '(id |tier )[0-9a-f-]+' <<<"$1" | tail -n1 | cut -d' ' -f2; }

# --- keys and configuration ---------------------------------------------
admin keys generate --dir "$CERTS" >/dev/null
# The master key exists only long enough to be wrapped.
MASTER_FILE=$OUT/master.key
admin keys wrap-master --generate --master-file "$MASTER_FILE" --to serverkey \
  --server-id "$SERVER_ID" >/dev/null
rm -f "$MASTER_FILE"

admin params set loglevel "$LOG_LEVEL" >/dev/null
DB_ADDRESS="$(peer_value mariadb MARIADB_HOST):$(peer_value mariadb MARIADB_PORT)"
DB_USER_NAME=$(peer_value mariadb MARIADB_USER)
admin params set dburi "$DB_ADDRESS" >/dev/null
admin params set dbuser "$DB_USER_NAME" >/dev/null
peer_value mariadb MARIADB_PASSWORD | (cd "$OUT" && "$ADMIN" params seal db_cred >>"$LOG" 2>&1) ||
  die "sealing the database password failed (log: $LOG)"
# The queue's address stays out of the tree (kafkauri empty), so the service
# takes the plain listener from KAFKA_URI and KAFKA_SECURE_MODE. The topics
# the service consumes must exist before it starts.
export KAFKA_URI
KAFKA_URI=$(peer_value kafka KAFKA_URI)
export KAFKA_SECURE_MODE=no
admin topics create >/dev/null

# --- database rows ------------------------------------------------------
STORE_ENV=
if [[ $CLOUD == gcs ]]; then
  # The emulator takes every request without a token; the key file is still
  # a real one (an RSA key of its own), as the service parses it whole.
  export STORAGE_EMULATOR_HOST
  STORAGE_EMULATOR_HOST=$(peer_value gcs GCS_ENDPOINT)
  STORE_ENV="STORAGE_EMULATOR_HOST=$STORAGE_EMULATOR_HOST"
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$OUT/gcs-key.pem" 2>>"$LOG" ||
    die "making the service-account key failed (log: $LOG)"
  jq -n --rawfile key "$OUT/gcs-key.pem" --arg project "$(peer_value gcs GCS_PROJECT)" \
    --arg email "tessaline-$INSTANCE@local.invalid" \
    '{type: "service_account", project_id: $project, private_key_id: "local",
      private_key: $key, client_email: $email,
      token_uri: "http://127.0.0.1:9/token"}' >"$OUT/gcs-key.json"
  rm -f "$OUT/gcs-key.pem"
  (cd "$OUT" && "$ADMIN" --database "$DB_NAME" cloudaccount add --name "$ACCOUNT" --type GCS \
    --key-file "$OUT/gcs-key.json" >>"$LOG" 2>&1) ||
    die "adding the cloud account failed (log: $LOG)"
elif [[ $CLOUD == azure ]]; then
  # Azurite's address with the storage-account name as the template's
  # {account}: http://127.0.0.1:PORT/{account}.
  AZURE_ACCOUNT=$(peer_value azurite AZURE_ACCOUNT)
  export TESSALINE_AZURE_BLOB_ENDPOINT
  TESSALINE_AZURE_BLOB_ENDPOINT="$(peer_value azurite AZURE_BLOB_ENDPOINT)"
  TESSALINE_AZURE_BLOB_ENDPOINT="${TESSALINE_AZURE_BLOB_ENDPOINT%/*}/{account}"
  STORE_ENV="TESSALINE_AZURE_BLOB_ENDPOINT=$TESSALINE_AZURE_BLOB_ENDPOINT"
  peer_value azurite AZURE_KEY | (cd "$OUT" && "$ADMIN" --database "$DB_NAME" cloudaccount add \
    --name "$ACCOUNT" --type Azure --storage-account "$AZURE_ACCOUNT" --secret-stdin \
    >>"$LOG" 2>&1) || die "adding the cloud account failed (log: $LOG)"
else
  S3_ENDPOINT=$(peer_value s3 S3_ENDPOINT)
  S3_REGION=$(peer_value s3 S3_REGION)
  peer_value s3 S3_SECRET_KEY | (cd "$OUT" && "$ADMIN" --database "$DB_NAME" cloudaccount add \
    --name "$ACCOUNT" --type S3OTH --uri "$S3_ENDPOINT" --region "$S3_REGION" \
    --key-id "$(peer_value s3 S3_ACCESS_KEY)" --secret-stdin >>"$LOG" 2>&1) ||
    die "adding the cloud account failed (log: $LOG)"
fi
admin_db container create --account-name "$ACCOUNT" --bucket "$BUCKET" >/dev/null
AGENT_ID=$(id_of "$(admin_db agent add --name "$AGENT" --host "$(hostname)")")
POLICY_ID=$(id_of "$(admin_db policy add --name "policy-$INSTANCE" --description "local stack")")
PLAIN_TIER_ID=$(id_of "$(admin_db tier add --agent-id "$AGENT_ID" --volume /plain \
  --account-name "$ACCOUNT" --bucket "$BUCKET" --policy-id "$POLICY_ID")")
ENC_TIER_ID=$(id_of "$(admin_db tier add --agent-id "$AGENT_ID" --volume /encrypted \
  --account-name "$ACCOUNT" --bucket "$BUCKET" --policy-id "$POLICY_ID" --encrypt)")
admin_db encryption-policy set --mode pool --pool-size 16 --key-size 256 >/dev/null
ACCOUNT_ID=$(admin_db cloudaccount list | awk -v n="$ACCOUNT" '$2 == n { print $1 }')
[[ -n $AGENT_ID && -n $POLICY_ID && -n $PLAIN_TIER_ID && -n $ENC_TIER_ID && -n $ACCOUNT_ID ]] ||
  die "an id could not be read from the tool's output (log: $LOG)"

# --- the agent's token ----------------------------------------------------
# One week: long enough for a benchmark, short enough not to outlive a test
# machine's peers by much.
TOKEN=$(cd "$OUT" && "$ADMIN" token mint --sub "$AGENT" --type sauth --role server \
  --expires-in 604800 2>>"$LOG") || die "minting the agent token failed (log: $LOG)"
[[ -n $TOKEN ]] || die "the minted token is empty"

# --- the environment file -------------------------------------------------
PORT=$(free_port)
DIAG=$(free_diag_address)
ENV_FILE=$OUT/service.env
install -m 0600 /dev/null "$ENV_FILE"
cat >"$ENV_FILE" <<EOF
# Instance $INSTANCE, provisioned $(date -u '+%Y-%m-%d %H:%M:%S') UTC by scripts/provision.sh.
# Start the service from $OUT with these variables exported.
ZK_URI=$ZK_URI
ZK_USER=$ZK_USER
ZK_PASSWORD_FILE=$OUT/zk.password
TESSALINE_ZK_ROOT=$ZK_ROOT_PATH
TESSALINE_CERTS_DIR=$CERTS
TESSALINE_S3_ROOT_CA_FILE=$TESSALINE_S3_ROOT_CA_FILE
UUID=$SERVER_ID
DB_URI=$DB_ADDRESS
DB_USER=$DB_USER_NAME
TESSALINE_DB_NAME=$DB_NAME
KAFKA_URI=$KAFKA_URI
KAFKA_SECURE_MODE=no
DATA_SERVER_PORT=$PORT
TESSALINE_DIAG_ADDR=$DIAG
$STORE_ENV
# For clients and scripts.
TESSALINE_INSTANCE=$INSTANCE
TESSALINE_INSTANCE_DIR=$OUT
DATA_URL=http://127.0.0.1:$PORT
DIAG_URL=http://$DIAG:6060
TOKEN=$TOKEN
PLAIN_TIER_ID=$PLAIN_TIER_ID
ENC_TIER_ID=$ENC_TIER_ID
CLOUD_ACCOUNT_ID=$ACCOUNT_ID
CLOUD_ACCOUNT_NAME=$ACCOUNT
BUCKET=$BUCKET
TESSALINE_CLOUD=$CLOUD
AGENT_ID=$AGENT_ID
EOF
say "database $DB_NAME, bucket $BUCKET, tiers $PLAIN_TIER_ID (plain) and $ENC_TIER_ID (encrypting), port $PORT"
echo "$ENV_FILE"
