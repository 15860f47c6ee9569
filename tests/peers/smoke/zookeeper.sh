#!/usr/bin/env bash
# Smoke test of the ZooKeeper peer, with ZooKeeper's own Java client:
#  - plain port: authenticate as the digest user, create a node readable only by
#    that user, read it back; a session without the credentials is refused;
#  - TLS port (client certificate from the env file, server checked against the
#    peer's CA): read the node, change it, read the change, delete it;
#  - openssl checks that the TLS port refuses a client without a certificate.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$here/zookeeper/classpath.sh"
env_file=${TESSALINE_PEERS_DIR:-/tmp/tessaline-peers}/zookeeper.env
fail() { echo "smoke zookeeper: FAIL: $*" >&2; exit 1; }
[[ -f $env_file ]] || fail "$env_file missing; start the peer with tests/peers/zookeeper.sh start"
while IFS='=' read -r key value; do
  [[ $key =~ ^[A-Z_]+$ ]] && declare "$key=$value"
done <"$env_file"
for key in ZK_HOST ZK_PORT ZK_TLS_PORT ZK_URI ZK_CA ZK_CLIENT_CERT ZK_CLIENT_KEY \
  ZK_DIGEST_USER ZK_DIGEST_PASSWORD; do
  [[ -n ${!key:-} ]] || fail "$key not set in $env_file"
done
cp=$(zk_classpath) || fail "ZooKeeper's jars are missing"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# zk_cli SERVER [JVM FLAGS...]: runs the commands on stdin in one session and
# prints what they printed (stdout and stderr), whatever its exit status.
zk_cli() {
  local server=$1; shift
  timeout 60 java -Xmx128m -Dlog4j.configuration="file:$here/zookeeper/log4j-client.properties" "$@" \
    -cp "$cp" org.apache.zookeeper.ZooKeeperMain -server "$server" -waitforconnection -timeout 10000 \
    2>&1 || true
}

# has_line TEXT LINE: TEXT has LINE as a whole line.
has_line() { grep -qxF -- "$2" <<<"$1"; }

token=$RANDOM$RANDOM
node=/tessaline-smoke-$token
first=first-$token
second=second-$token
digest=$(printf '%s:%s' "$ZK_DIGEST_USER" "$ZK_DIGEST_PASSWORD" | openssl dgst -binary -sha1 | base64)
auth="addauth digest $ZK_DIGEST_USER:$ZK_DIGEST_PASSWORD"

# Plain port.
out=$(zk_cli "$ZK_URI" <<EOF
$auth
create $node $first digest:$ZK_DIGEST_USER:$digest:cdrwa
get $node
EOF
)
has_line "$out" "Created $node" || fail "create on the plain port failed:"$'\n'"$out"
has_line "$out" "$first" || fail "get on the plain port did not return '$first':"$'\n'"$out"

out=$(zk_cli "$ZK_URI" <<<"get $node")
grep -q "Insufficient permission" <<<"$out" ||
  fail "a session without the digest credentials could read $node:"$'\n'"$out"

# TLS port. The client takes Java key stores, so turn the PEM files into them.
pass=$(openssl rand -hex 8)
openssl pkcs12 -export -in "$ZK_CLIENT_CERT" -inkey "$ZK_CLIENT_KEY" \
  -out "$work/keystore.p12" -passout "pass:$pass" || fail "cannot pack $ZK_CLIENT_CERT"
keytool -importcert -noprompt -alias ca -file "$ZK_CA" -keystore "$work/truststore.p12" \
  -storetype PKCS12 -storepass "$pass" >/dev/null 2>&1 || fail "cannot import $ZK_CA"
tls_flags=(
  -Dzookeeper.client.secure=true
  -Dzookeeper.clientCnxnSocket=org.apache.zookeeper.ClientCnxnSocketNetty
  -Dzookeeper.ssl.keyStore.location="$work/keystore.p12"
  -Dzookeeper.ssl.keyStore.password="$pass"
  -Dzookeeper.ssl.keyStore.type=PKCS12
  -Dzookeeper.ssl.trustStore.location="$work/truststore.p12"
  -Dzookeeper.ssl.trustStore.password="$pass"
  -Dzookeeper.ssl.trustStore.type=PKCS12
)
out=$(zk_cli "$ZK_HOST:$ZK_TLS_PORT" "${tls_flags[@]}" <<EOF
$auth
get $node
set $node $second
get $node
delete $node
EOF
)
has_line "$out" "$first" || fail "get on the TLS port did not return '$first':"$'\n'"$out"
has_line "$out" "$second" || fail "set/get on the TLS port did not return '$second':"$'\n'"$out"

out=$(zk_cli "$ZK_URI" <<<"stat $node")
grep -q "Node does not exist: $node" <<<"$out" ||
  fail "$node still exists after delete over TLS:"$'\n'"$out"

# The TLS port must insist on a client certificate: the handshake of a client
# without one ends in a certificate alert from the server.
echo | timeout 10 openssl s_client -connect "$ZK_HOST:$ZK_TLS_PORT" -CAfile "$ZK_CA" \
  -verify_return_error -verify_ip "$ZK_HOST" >"$work/s_client.out" 2>&1 || true
grep -Eqi "alert (bad certificate|certificate required|handshake failure)" "$work/s_client.out" ||
  fail "the TLS port did not refuse a client without a certificate:"$'\n'"$(tail -n 20 "$work/s_client.out")"

echo "smoke zookeeper: ok (plain $ZK_URI with digest ACL, TLS $ZK_HOST:$ZK_TLS_PORT with client certificate)"
