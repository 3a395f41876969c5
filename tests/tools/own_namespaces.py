#!/usr/bin/python3
"""Runs a test's command in network, PID and mount namespaces of its own (needs root):

    own_namespaces.py [--uplink] <command> [<argument>...]

The command gets a loopback of its own (127.0.0.1:1777 and 6060 are free whatever the machine serves there),
sees only its own processes in a /proc of its own (a service's look for zelto-desktop finds only the test's),
and its mounts, its named network namespaces (/run/netns) included, are its own: a resolver file bind-mounted
over /etc/resolv.conf never reaches the machine. This process is the namespaces' first one: it reaps orphans,
hands SIGTERM, SIGINT and SIGHUP on to the command and exits with the command's exit code, after which the
kernel ends whatever the command left running in them. ZELTO_OWN_NAMESPACES=1 tells the command where it runs.

--uplink: the namespace also looks connected to a network, for a service that asks for a default route: a veth
uplink0 at 192.0.2.2/24 with the default route through 192.0.2.1, which nothing answers (what is sent there
stays in the namespace).
"""
import os
import signal
import subprocess
import sys

MARK = "ZELTO_OWN_NAMESPACES"
UPLINK = "--uplink"
FORWARDED = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


def enter(command):
    # --kill-child: the namespaces end with this process, also when a test runner kills it.
    os.execvp("unshare", ["unshare", "--net", "--pid", "--fork", "--kill-child", "--mount-proc",
                          "--propagation", "private", "--", sys.executable, os.path.abspath(__file__), *command])


def ip(*words):
    subprocess.run(["ip", *words], check=True)


def run_as_first_process(command):
    ip("link", "set", "lo", "up")
    if command[0] == UPLINK:
        command = command[1:]
        ip("link", "add", "uplink0", "type", "veth", "peer", "name", "uplink0-end")
        ip("link", "set", "uplink0-end", "up")
        ip("addr", "add", "192.0.2.2/24", "dev", "uplink0")
        ip("link", "set", "uplink0", "up")
        ip("route", "add", "default", "via", "192.0.2.1")
    os.makedirs("/run/netns", exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "zelto-test-netns", "/run/netns"], check=True)
    os.environ[MARK] = "1"
    child = os.fork()
    if child == 0:
        os.execvp(command[0], command)
    for signum in FORWARDED:
        signal.signal(signum, lambda signum, _: os.kill(child, signum))
    while True:
        pid, status = os.wait()
        if pid == child:
            code = os.waitstatus_to_exitcode(status)
            return code if code >= 0 else 128 - code


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    if os.getpid() != 1:
        enter(sys.argv[1:])
    sys.exit(run_as_first_process(sys.argv[1:]))
