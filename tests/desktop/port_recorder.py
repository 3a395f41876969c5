#!/usr/bin/env python3
"""Another account's listener on the service's port: accepts every connection and records, per connection, every
byte it brought (JSON lines: {"accepted": n} when accepted, {"closed": n, "received": "<latin-1 text>"} at its
end). Prints "ready <pid>" once listening. Run as the other account inside the test's network namespace.

--shapes lo,plain --switch-every S: from the first connection on, the listener changes shape every S seconds, bound
to the `lo` device or to none in turn; the next one listens before the last one closes, so the port is never free.
Each accepted entry names the shape that took it. --share N: N child processes hold the listener too (they end
with this one; "ready" then lists their pids after its own)."""
import argparse
import json
import os
import selectors
import socket
import threading
import time


def listener_of(shape, address, port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    if shape == "lo":
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"lo")
    listener.bind((address, port))
    listener.listen(64)
    return listener


def share(count):
    """Children that hold the listener until this process ends (their end of a pipe then reads its end)."""
    parent_alive, keep = os.pipe()
    children = []
    for _ in range(count):
        child = os.fork()
        if child == 0:
            os.close(keep)
            os.read(parent_alive, 1)
            os._exit(0)
        children.append(child)
    os.close(parent_alive)
    return keep, children


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--shapes", default="plain")
    parser.add_argument("--switch-every", type=float, default=0)
    parser.add_argument("--share", type=int, default=0)
    args = parser.parse_args()
    shapes = args.shapes.split(",")
    lock = threading.Lock()

    def record(entry):
        with lock, open(args.log, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def serve(connection, number):
        received = b""
        with connection:
            connection.settimeout(60)
            try:
                while chunk := connection.recv(65536):
                    received += chunk
            except OSError:
                pass
        record({"closed": number, "received": received.decode("latin-1")})

    listener = listener_of(shapes[0], args.address, args.port)
    _, children = share(args.share)  # the pipe stays open until this process ends
    print(" ".join(["ready", str(os.getpid())] + [str(child) for child in children]), flush=True)
    waiting = selectors.DefaultSelector()
    waiting.register(listener, selectors.EVENT_READ)
    number, turn = 0, 0
    next_switch = None
    while True:
        if args.switch_every and len(shapes) > 1 and next_switch and time.monotonic() >= next_switch:
            turn += 1
            replaced, listener = listener, listener_of(shapes[turn % len(shapes)], args.address, args.port)
            waiting.unregister(replaced)
            waiting.register(listener, selectors.EVENT_READ)
            replaced.close()
            next_switch += args.switch_every
        for _ in waiting.select(timeout=args.switch_every or None):
            connection, _ = listener.accept()
            number += 1
            next_switch = next_switch or time.monotonic() + args.switch_every
            record({"accepted": number, "shape": shapes[turn % len(shapes)]})
            threading.Thread(target=serve, args=(connection, number), daemon=True).start()


if __name__ == "__main__":
    main()
