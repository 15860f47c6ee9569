#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the local stack need.
# Idempotent: packages already present are skipped, and the package lists are
# refreshed at most once per run of this script.
set -euo pipefail

# The README's list of packages is this one (tests/unit/ops/deps_test.sh).
PACKAGES=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config
  # libraries (Boost's headers only: Beast and Asio need no compiled Boost)
  libboost-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libmariadb-dev
  unixodbc-dev librdkafka-dev libfmt-dev libcli11-dev prometheus-cpp-dev
  libgoogle-perftools-dev libgtest-dev libbenchmark-dev libpugixml-dev
  # database drivers the ODBC connector loads: SQL Server through FreeTDS, and
  # MariaDB's, which the ODBC tests run against
  tdsodbc odbc-mariadb
  # fuzzing (libFuzzer; clang 16 for std::source_location) and the HTTP benchmark
  clang-16 libclang-rt-16-dev wrk
  # peers and the tools their scripts use
  mariadb-server mariadb-client zookeeper default-jre-headless
  openssl curl python3 ca-certificates kcat jq
  # the clustered peers: Galera replication for MariaDB, rsync for its state
  # transfers, HAProxy in front of the database nodes
  galera-4 rsync haproxy
  # the metrics test parses the exposition with the Prometheus text parser;
  # the OpenAPI validator lives in a virtual environment of its own
  python3-prometheus-client python3-venv
  # the Debian packages: help2man makes the manual pages at build time; their
  # test uses dpkg-shlibdeps, lintian, and systemd-analyze for the unit's
  # syntax check (installing systemd starts nothing where it is not the
  # running init)
  help2man dpkg-dev lintian systemd
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Go and Node.js build two of the peers; machines that already carry newer
# toolchains keep theirs.
command -v go >/dev/null 2>&1 || missing+=(golang-go)
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
command -v mvn >/dev/null 2>&1 || missing+=(maven)

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO=sudo
  # Keep package scripts from starting system services (MariaDB, ZooKeeper):
  # the tests run their own unprivileged instances.
  policy=/usr/sbin/policy-rc.d
  created_policy=0
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod +x "$policy"
    created_policy=1
  fi
  trap '[[ $created_policy -eq 1 ]] && $SUDO rm -f "$policy"' EXIT
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "install-deps: all packages present"
fi
