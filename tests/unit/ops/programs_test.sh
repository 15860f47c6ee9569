#!/usr/bin/env bash
# Every program answers --version with the line "<program> <version>" (the
# service adds a second, "commit <git describe or version>") and --help with its usage, both with exit status 0 and nothing on standard
# error. The service refuses any other argument (or a second one) with its
# usage line on standard error and exit status 2, before anything starts; the
# tools name their exit statuses in --help and end a command line that does
# not parse with status 2.
#
#   programs_test.sh VERSION PROGRAM...   (the service among them)
set -uo pipefail
version=$1
shift
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# run NAME ARGS...: the program's status in $rc, its outputs in $out and $err.
run() {
  local prog=$1
  shift
  # A program that started its service instead of answering is ended.
  timeout 20 "$prog" "$@" >"$tmp/out" 2>"$tmp/err"
  rc=$?
  out=$(cat "$tmp/out")
  err=$(cat "$tmp/err")
}

for prog in "$@"; do
  name=$(basename "$prog")
  run "$prog" --version
  expected="$name $version"
  [[ $name == tessaline-data ]] && expected+=$'\n'"commit ?*"
  # shellcheck disable=SC2053 # the commit line is a pattern
  [[ $rc -eq 0 && $out == $expected && $out != *"commit "*[[:space:]]* && -z $err ]] ||
    fail "$name --version: status $rc, output '$out', errors '$err'"
  run "$prog" --help
  [[ $rc -eq 0 && $out == *"Usage: $name"* && $out == *"Settings (environment):"* && -z $err ]] ||
    fail "$name --help: status $rc, errors '$err'"
  if [[ $name == tessaline-data ]]; then
    for args in "--bogus" "-v" "run" "--help extra" "--version --help"; do
      # shellcheck disable=SC2086
      run "$prog" $args
      [[ $rc -eq 2 && -z $out && $err == *"Usage: tessaline-data"* ]] ||
        fail "tessaline-data $args: status $rc, output '$out', errors '$err'"
    done
    run "$prog" --settings-reference
    [[ $rc -eq 0 && $out == "| Variable | Default | Meaning |"* ]] ||
      fail "tessaline-data --settings-reference: status $rc"
  else
    # The tools name their exit statuses in --help, and a command line that
    # does not parse ends with 2, whatever CLI11 numbers its error, before
    # any command runs (no master key or service is needed to get there).
    [[ $out == *"Exit status"*"0 "*"1 "*"2"*"usage error"* ]] ||
      fail "$name --help names no exit statuses"
    usage=("--bogus" "" "nosuch" "--url")
    [[ $name == tessaline-admin ]] &&
      usage+=("token" "token mint --role r" "token mint --sub s --role r --expires-in 0"
        "token mint --sub s --role r --expires-in -1"
        "token mint --sub s --role r --no-expiry --expires-in 60")
    for args in "${usage[@]}"; do
      # shellcheck disable=SC2086
      run "$prog" $args
      [[ $rc -eq 2 && -z $out && -n $err ]] ||
        fail "$name $args: status $rc, output '$out', errors '$err'"
    done
  fi
done

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all programs answer --help and --version"
