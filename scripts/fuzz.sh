#!/usr/bin/env bash
# The long fuzzing run: every fuzz target (the request path, the token check,
# the JSON arguments, MD5 in lanes, the stores' answers) for N minutes each under
# AddressSanitizer and UndefinedBehaviorSanitizer, from the seeds under
# tests/fuzz/corpus/. CI
# runs each for 60 s through the test command.
#
# Usage: scripts/fuzz.sh [--minutes N (60)]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
minutes=60
while (($#)); do
  case $1 in
    --minutes) minutes=$2; shift 2 ;;
    *) echo "usage: $0 [--minutes N]" >&2; exit 2 ;;
  esac
done
if ! [[ $minutes =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz: --minutes takes a whole number of minutes, at least 1" >&2
  exit 2
fi
exec bash "$root/tests/fuzz/run.sh" $((minutes * 60))
