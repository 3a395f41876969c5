"""Opens N TCP connections to HOST:PORT one after another, reads the first line of each, then holds them
all open without traffic until SIGTERM.

    hold_connections.py HOST PORT N

Prints N once every connection has its line; exits 1 when one fails.
"""

import signal
import socket
import sys

host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
held = []
for _ in range(count):
    conn = socket.create_connection((host, port), timeout=20)
    if not conn.makefile("rb").readline().endswith(b"\n"):
        sys.exit(1)
    held.append(conn)
print(count, flush=True)
signal.pause()  # SIGTERM ends the process
