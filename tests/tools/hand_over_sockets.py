#!/usr/bin/python3
"""Hands sockets to a program as a service manager does: puts the descriptors it is given on 3, 4, ... (in
order), sets LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES (each socket named zelto.socket) and execs the program.

usage: hand_over_sockets.py LISTEN_FDS self|parent FD... -- PROGRAM [ARG...]

LISTEN_FDS is set as given (it may count more or fewer than the descriptors handed); LISTEN_PID names this
process (self, which the exec keeps) or its parent (sockets meant for another process).
"""
import fcntl
import os
import sys

listen_fds, listen_pid = sys.argv[1], sys.argv[2]
separator = sys.argv.index("--")
given = [int(fd) for fd in sys.argv[3:separator]]
program = sys.argv[separator + 1:]
# Out of the way first, so that moving one onto its place does not close another still to be moved.
high = [fcntl.fcntl(fd, fcntl.F_DUPFD, 10 + len(given)) for fd in given]
for fd in given:
    os.close(fd)
for target, fd in enumerate(high, start=3):
    os.dup2(fd, target)
    os.close(fd)
os.environ.update(LISTEN_PID=str(os.getpid() if listen_pid == "self" else os.getppid()), LISTEN_FDS=listen_fds,
                  LISTEN_FDNAMES=":".join(["zelto.socket"] * len(given)))
os.execv(program[0], program)
