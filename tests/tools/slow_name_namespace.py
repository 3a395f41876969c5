#!/usr/bin/env python3
"""Runs a command in network, mount and PID namespaces of its own whose only name server is
slow_name_server.py on 127.0.0.1: names under lookup.test are answered after 80-120 ms (see there).

Usage (root): slow_name_namespace.py COMMAND [ARG...]. Inside, loopback is up and nothing else; a resolver
file naming 127.0.0.1 and an nsswitch.conf with "hosts: files dns" are bind-mounted over the machine's
/etc/resolv.conf and /etc/nsswitch.conf in the private mount namespace only (the machine's files are never
written). Ends with the command's exit code (128 + the signal that ended it)."""
import os
import subprocess
import sys
import tempfile

INSIDE = "ZELTO_SLOW_NAME_NAMESPACE"
TOOLS = os.path.dirname(os.path.abspath(__file__))


def inside(command):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with tempfile.TemporaryDirectory() as folder:
        files = {"/etc/resolv.conf": "nameserver 127.0.0.1\n", "/etc/nsswitch.conf": "hosts: files dns\n"}
        for target, text in files.items():
            private = os.path.join(folder, os.path.basename(target))
            with open(private, "w", encoding="utf-8") as f:
                f.write(text)
            subprocess.run(["mount", "--bind", private, target], check=True)
        server = subprocess.Popen([sys.executable, os.path.join(TOOLS, "slow_name_server.py"), "127.0.0.1"],
                                  stdout=subprocess.PIPE, text=True)
        try:
            if server.stdout.readline().strip() != "ready":
                raise RuntimeError("the name server did not start")
            code = subprocess.run(command, check=False).returncode
        finally:
            server.terminate()
            print(f"slow name server: {server.communicate(timeout=30)[0].strip()}", flush=True)
    return code if code >= 0 else 128 - code


def main():
    command = sys.argv[1:]
    if not command:
        sys.exit(__doc__)
    if os.environ.get(INSIDE):
        sys.exit(inside(command))
    env = dict(os.environ, **{INSIDE: "1"})
    sys.exit(subprocess.run(["unshare", "--net", "--mount", "--propagation", "private", "--pid", "--fork",
                             "--mount-proc", sys.executable, os.path.abspath(__file__), *command],
                            env=env, check=False).returncode)


if __name__ == "__main__":
    main()
