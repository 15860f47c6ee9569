#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each for a bounded time, starting from
# the seeds under tests/fuzz/corpus/. Usage: tests/fuzz/run.sh [seconds-each]
# (scripts/fuzz.sh --minutes N runs them longer).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
SECONDS_EACH=${1:-60}
BUILD=${TESSALINE_FUZZ_BUILD:-$ROOT/build-fuzz}
JOBS=${TESSALINE_JOBS:-2}

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALINE_FUZZ=ON -DTESSALINE_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all" \
  >/dev/null
TARGETS=(fuzz_request fuzz_token fuzz_json_args fuzz_md5 fuzz_store_answers)
cmake --build "$BUILD" -j "$JOBS" --target "${TARGETS[@]}"

status=0
for target in "${TARGETS[@]}"; do
  corpus=$(mktemp -d)
  cp "$ROOT/tests/fuzz/corpus/$target/"* "$corpus/"
  echo "fuzz: $target for ${SECONDS_EACH}s"
  if ! "$BUILD/tests/fuzz/$target" -max_total_time="$SECONDS_EACH" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 "$corpus" 2>"$corpus.log"; then
    tail -60 "$corpus.log"
    status=1
  else
    grep -E "stat::number_of_executed_units|Done" "$corpus.log" | tail -2
  fi
  rm -rf "$corpus" "$corpus.log"
done
exit $status
