#!/usr/bin/python3
"""Runs a desktop test's command line and ends whatever it leaves behind:

    end_leftovers.py <command> [<argument>...]

xvfb-run signals its Xvfb without waiting for it, and a test that fails or is killed can leave its window
manager, session bus, fake service or the program's web processes running. This process becomes their
subreaper: every process the command starts that outlives its parent becomes a child of this one. Once the
command has ended (or a SIGTERM, SIGINT or SIGHUP came), each such child still running is sent SIGTERM, then
SIGKILL after a grace period, and reaped. Exits with the command's exit code.
"""
import ctypes
import os
import signal
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
GRACE_SECONDS = 10


def own_children():
    """The pids whose parent is this process (orphans of the command land here)."""
    me, found = os.getpid(), []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        # The command name is in parentheses and may hold spaces: the fields after it are fixed.
        state, parent = stat[stat.rindex(")") + 2:].split()[:2]
        if int(parent) == me:
            found.append((int(name), stat[stat.index("(") + 1:stat.rindex(")")], state))
    return found


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def signal_quietly(pid, signum):
    try:
        os.kill(pid, signum)
    except ProcessLookupError:
        pass  # it ended meanwhile


def end_leftovers():
    """Ends every child still running: SIGTERM, then SIGKILL after the grace period; answers their names."""
    reap()
    running = [(pid, name) for pid, name, state in own_children() if state != "Z"]
    for pid, _ in running:
        signal_quietly(pid, signal.SIGTERM)
    deadline = time.monotonic() + GRACE_SECONDS
    while time.monotonic() < deadline:
        reap()
        if not own_children():
            return running
        time.sleep(0.05)
    for pid, _, _ in own_children():
        signal_quietly(pid, signal.SIGKILL)
    while own_children():
        reap()
        time.sleep(0.05)
    return running


def main():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")
    command = subprocess.Popen(sys.argv[1:])

    def forward(signum, _frame):
        if command.poll() is None:
            command.send_signal(signal.SIGTERM)

    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, forward)
    code = command.wait()
    ended = end_leftovers()
    if ended:
        print("ended what the test left running: %s" % ", ".join("%s (%d)" % (name, pid) for pid, name in ended),
              file=sys.stderr)
    return code if code >= 0 else 128 - code


if __name__ == "__main__":
    sys.exit(main())
