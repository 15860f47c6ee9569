#!/usr/bin/env bash
# The end-of-run check of the test command (scripts/own_processes.py) and the
# peers' stop (stop_pid in tests/peers/lib.sh), on processes made to be left:
#
#   - a process that left its session and its parent (as every peer does) is
#     still found under the run's shell, named, stopped, and fails the check;
#   - so is one in the shell's own process group, without the shell being
#     stopped with it;
#   - a peer whose recorded leader is gone but whose child still runs in its
#     group is stopped whole by stop_pid, and then nothing is left;
#   - a run that left nothing passes and prints nothing.
#
#   own_processes_test.sh SOURCE_DIR
set -uo pipefail
root=$1
own=$root/scripts/own_processes.py
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# in_run SCRIPT: runs SCRIPT in a shell made subreaper as test.sh is; its
# output in $out, its status in $rc. The scripts see $own, $root and $tmp.
in_run() {
  out=$(own=$own root=$root tmp=$tmp timeout 60 python3 "$own" exec bash -c "$1" 2>&1)
  rc=$?
}

# pid_gone PIDFILE: true when the process whose pid the file holds has ended.
pid_gone() {
  local pid state
  pid=$(cat "$1" 2>/dev/null) || return 1
  state=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1)
  [[ -z $state || $state == Z ]]
}

# Detached: a starter script puts the sleeper in a session of its own and
# exits, so the sleeper's parent is gone; without the subreaper it would
# belong to init and no longer to the run.
in_run '
  bash -c '\''setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! >"$tmp/detached.pid"'\''
  python3 "$own" check $$; echo "check=$?"'
[[ $out == *"check=1"* ]] || fail "a detached process passed the check: $out"
[[ $out == *"pid $(cat "$tmp/detached.pid" 2>/dev/null) "*"sleep 300"* ]] ||
  fail "the detached process is not named: $out"
pid_gone "$tmp/detached.pid" || fail "the detached process still runs after the check"

# In the shell's own process group: stopped by pid, the shell lives on.
in_run '
  sleep 300 & echo $! >"$tmp/same-group.pid"
  python3 "$own" check $$; echo "check=$?"; echo "shell still here"'
[[ $out == *"check=1"* && $out == *"sleep 300"* ]] || fail "a process in the shell's group passed: $out"
[[ $out == *"shell still here"* ]] || fail "the check stopped the run's own shell: $out"
pid_gone "$tmp/same-group.pid" || fail "the process in the shell's group still runs after the check"

# A peer whose leader exits at once and leaves its child in the group: the
# stop must not take the leader's end for the group's.
in_run '
  export TESSALINE_PEERS_DIR=$tmp/peers PEER=leaky
  source "$root/tests/peers/lib.sh"
  mkdir -p "$(peer_dir)"
  start_bg leader "$tmp/leaky.log" bash -c "sleep 300 & echo \$! >$tmp/child.pid; exit 0"
  for _ in $(seq 1 40); do [[ -s $tmp/child.pid ]] && break; sleep 0.1; done
  stop_pid leader
  python3 "$own" check $$; echo "check=$?"'
[[ $out == *"check=0"* ]] || fail "stop_pid left the leader's child running: $out"
pid_gone "$tmp/child.pid" || fail "the leader's child still runs after stop_pid"

# Nothing left: the check passes quietly.
in_run 'sleep 0.1 & wait; python3 "$own" check $$; echo "check=$?"'
[[ $out == "check=0" ]] || fail "a run that left nothing: $out"

if ((failures)); then
  echo "$failures failures"
  exit 1
fi
echo "own processes: all cases pass"
