# What the single ZooKeeper peer and the ensemble share: the programs they
# need, the digest of a user's password, and the certificates. Sourced after
# lib.sh and classpath.sh.

require_programs() {
  local p
  for p in java keytool openssl; do
    command -v "$p" >/dev/null 2>&1 || peer_die "$p not found; run scripts/install-deps.sh"
  done
  zk_classpath >/dev/null || peer_die "Debian's zookeeper package is not installed"
}

# ZooKeeper's digest for user:password, as the server stores it in ACLs.
digest_of() { printf '%s:%s' "$1" "$2" | openssl dgst -binary -sha1 | base64; }

# make_certs DIR PASSWORD: a CA, server and client certificates in PEM, and the
# server's PKCS12 key store and trust store. The server checks the client's
# certificate against the client's address too, so both carry the loopback
# names.
make_certs() {
  local both=$'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth,clientAuth'
  make_test_certs "$1" zookeeper "$both" "$both"
  make_java_stores "$1" "$2"
}
