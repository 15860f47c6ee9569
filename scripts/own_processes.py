#!/usr/bin/env python3
"""The processes a run started, found by descent, not by name.

    own_processes.py exec CMD [ARGS...]
        Makes this process the child subreaper of everything it starts and
        executes CMD in its place (same pid). A process that leaves its
        parent, as the peers do (setsid, then the starting script exits), is
        then adopted by CMD instead of by init, so it stays a descendant of
        the run.

    own_processes.py check PID
        Lists every live descendant of PID except this check itself and the
        processes between it and PID. Each one left is printed (pid, process
        group, command line), stopped (its process group where it leads one
        of its own, else the process: SIGTERM, then SIGKILL after 10 s), and
        the exit status is 1; 0 when none is left.
"""
import ctypes
import os
import signal
import sys
import time

PR_SET_CHILD_SUBREAPER = 36


def become_subreaper_and_exec(argv):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        err = ctypes.get_errno()
        sys.exit(f"own_processes: prctl(PR_SET_CHILD_SUBREAPER): {os.strerror(err)}")
    os.execvp(argv[0], argv)


def stat_of(pid):
    """(ppid, pgid, state) of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    # The command name is in parentheses and may hold spaces or parentheses.
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[1]), int(fields[2]), fields[0]


def command_of(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            args = f.read().split(b"\0")
    except OSError:
        return "?"
    return " ".join(a.decode(errors="replace") for a in args if a) or "?"


def descendants(root):
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        st = stat_of(int(name))
        if st is not None and st[2] != "Z":
            children.setdefault(st[0], []).append(int(name))
    found, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def chain_to(root):
    """This process and its ancestors below root."""
    chain, pid = set(), os.getpid()
    while pid > 1 and pid != root:
        chain.add(pid)
        st = stat_of(pid)
        if st is None:
            break
        pid = st[0]
    return chain


def alive(pid):
    st = stat_of(pid)
    return st is not None and st[2] != "Z"


def stop(pids, own_pgid):
    targets = []
    for pid in pids:
        st = stat_of(pid)
        if st is None:
            continue
        # A process group of its own is stopped whole; one shared with this
        # run's shell is not, or the shell would stop itself.
        targets.append(-st[1] if st[1] == pid and st[1] != own_pgid else pid)
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for t in targets:
            try:
                os.kill(t, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and any(alive(p) for p in pids):
            time.sleep(0.2)
        if not any(alive(p) for p in pids):
            return


def check(root):
    mine = chain_to(root)
    left = [p for p in descendants(root) if p not in mine]
    if not left:
        return 0
    print(f"own_processes: {len(left)} process(es) of this run still running:", file=sys.stderr)
    for pid in left:
        st = stat_of(pid)
        pgid = st[1] if st else "?"
        print(f"  pid {pid} (process group {pgid}): {command_of(pid)}", file=sys.stderr)
    root_st = stat_of(root)
    stop(left, root_st[1] if root_st else -1)
    return 1


def main(argv):
    if len(argv) >= 3 and argv[1] == "exec":
        become_subreaper_and_exec(argv[2:])
    if len(argv) == 3 and argv[1] == "check":
        return check(int(argv[2]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
