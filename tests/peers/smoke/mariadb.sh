#!/usr/bin/env bash
# Smoke test of the MariaDB peer: logs in over TCP with the test user's
# password and echoes a fresh value through the server, then does the same over
# TLS with the server certificate checked against the peer's CA and the client
# certificate presented.
set -euo pipefail
env_file=${TESSALINE_PEERS_DIR:-/tmp/tessaline-peers}/mariadb.env
fail() { echo "smoke mariadb: FAIL: $*" >&2; exit 1; }
[[ -f $env_file ]] || fail "$env_file missing; start the peer with tests/peers/mariadb.sh start"
while IFS='=' read -r key value; do
  [[ $key =~ ^[A-Z_]+$ ]] && declare "$key=$value"
done <"$env_file"
for key in MARIADB_HOST MARIADB_PORT MARIADB_USER MARIADB_PASSWORD MARIADB_CA \
  MARIADB_CLIENT_CERT MARIADB_CLIENT_KEY; do
  [[ -n ${!key:-} ]] || fail "$key not set in $env_file"
done

client() {
  mariadb --no-defaults --protocol=tcp --connect-timeout=10 -h "$MARIADB_HOST" -P "$MARIADB_PORT" \
    -u "$MARIADB_USER" --batch --skip-column-names "$@"
}
token="smoke-$RANDOM$RANDOM"

got=$(client -p"$MARIADB_PASSWORD" -e "SELECT 1, '$token'" 2>&1) ||
  fail "plain TCP query failed: $got"
[[ $got == "1	$token" ]] || fail "plain TCP query returned '$got', wanted '1	$token'"

if out=$(client -p"wrong-$MARIADB_PASSWORD" -e "SELECT 1" 2>&1); then
  fail "a wrong password was accepted: $out"
fi

got=$(client -p"$MARIADB_PASSWORD" --ssl --ssl-verify-server-cert --ssl-ca="$MARIADB_CA" \
  --ssl-cert="$MARIADB_CLIENT_CERT" --ssl-key="$MARIADB_CLIENT_KEY" \
  -e "SELECT 1, '$token', VARIABLE_VALUE FROM information_schema.SESSION_STATUS
      WHERE VARIABLE_NAME = 'Ssl_version'" 2>&1) || fail "TLS query failed: $got"
want=$'^1\t'"$token"$'\tTLSv1\\.[23]$'
[[ $got =~ $want ]] || fail "TLS query returned '$got', wanted '1	$token	TLSv1.x'"

echo "smoke mariadb: ok (TCP and TLS round trips on $MARIADB_HOST:$MARIADB_PORT)"
