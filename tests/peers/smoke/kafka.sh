#!/usr/bin/env bash
# Smoke test of the Kafka peer, with kcat (librdkafka): on each listener,
# produce one message to a topic that does not exist yet (so the broker creates
# it) and consume it back from the beginning. Over SSL the broker certificate is
# checked against the peer's CA and hostname; the producer presents the client
# certificate, the consumer none.
set -euo pipefail
env_file=${TESSALINE_PEERS_DIR:-/tmp/tessaline-peers}/kafka.env
fail() { echo "smoke kafka: FAIL: $*" >&2; exit 1; }
[[ -f $env_file ]] || fail "$env_file missing; start the peer with tests/peers/kafka.sh start"
while IFS='=' read -r key value; do
  [[ $key =~ ^[A-Z_]+$ ]] && declare "$key=$value"
done <"$env_file"
for key in KAFKA_URI KAFKA_TLS_URI KAFKA_CA KAFKA_CLIENT_CERT KAFKA_CLIENT_KEY; do
  [[ -n ${!key:-} ]] || fail "$key not set in $env_file"
done
command -v kcat >/dev/null || fail "kcat not installed"

token=$RANDOM$RANDOM
tls=(-X security.protocol=ssl -X ssl.ca.location="$KAFKA_CA"
  -X ssl.endpoint.identification.algorithm=https)
client_cert=(-X ssl.certificate.location="$KAFKA_CLIENT_CERT" -X ssl.key.location="$KAFKA_CLIENT_KEY")

# round_trip NAME BROKER PRODUCER-FLAGS -- CONSUMER-FLAGS
round_trip() {
  local name=$1 broker=$2; shift 2
  local producer=() consumer=() topic message got
  while [[ $# -gt 0 && $1 != -- ]]; do producer+=("$1"); shift; done
  [[ $# -gt 0 ]] && shift
  consumer=("$@")
  topic=tessaline-smoke-$name-$token
  message="$name message $token"

  got=$(printf '%s\n' "$message" |
    timeout 60 kcat -b "$broker" "${producer[@]}" -X message.timeout.ms=30000 -P -t "$topic" 2>&1) ||
    fail "$name: producing to $topic on $broker failed: $got"
  got=$(timeout 60 kcat -b "$broker" "${consumer[@]}" -C -t "$topic" -o beginning -c 1 -q -f '%s\n' 2>&1) ||
    fail "$name: consuming from $topic on $broker failed: $got"
  [[ $got == "$message" ]] || fail "$name: consumed '$got' from $topic, wanted '$message'"
}

round_trip plain "$KAFKA_URI"
round_trip tls "$KAFKA_TLS_URI" "${tls[@]}" "${client_cert[@]}" -- "${tls[@]}"

echo "smoke kafka: ok (produce and consume on $KAFKA_URI and, over SSL, on $KAFKA_TLS_URI)"
