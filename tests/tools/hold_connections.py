"""Opens N TCP connections to HOST:PORT one after another, reads the first line of each, then holds them
all open without traffic until SIGTERM. Several ports (a comma list) take turns, for more connections than
one port's source ports allow.

    hold_connections.py HOST PORT[,PORT...] N

Prints N once every connection has its line; exits 1 when one fails.
"""

import signal
import socket
import sys

host, ports, count = sys.argv[1], [int(p) for p in sys.argv[2].split(",")], int(sys.argv[3])
held = []
for i in range(count):
    conn = socket.create_connection((host, ports[i % len(ports)]), timeout=20)
    if not conn.makefile("rb").readline().endswith(b"\n"):
        sys.exit(1)
    held.append(conn)
print(count, flush=True)
signal.pause()  # SIGTERM ends the process
