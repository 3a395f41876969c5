#!/usr/bin/env python3
"""Another account's listener on the service's port: accepts every connection and records, per connection, every
byte it brought (JSON lines: {"accepted": n} when accepted, {"closed": n, "received": "<latin-1 text>"} at its
end). Prints "ready <pid>" once listening. Run as the other account inside the test's network namespace."""
import argparse
import json
import os
import socket
import threading


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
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

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind((args.address, args.port))
    listener.listen(64)
    print("ready %d" % os.getpid(), flush=True)
    number = 0
    while True:
        connection, _ = listener.accept()
        number += 1
        record({"accepted": number})
        threading.Thread(target=serve, args=(connection, number), daemon=True).start()


if __name__ == "__main__":
    main()
