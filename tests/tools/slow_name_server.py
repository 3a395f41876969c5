#!/usr/bin/env python3
"""A UDP name server that answers late, at the edge of a look-up's own wait: every query for a name under
lookup.test is answered after 80-120 ms (uniform jitter, each query on its own), A queries with ANSWER.

Usage: slow_name_server.py ADDRESS [ANSWER]. Binds ADDRESS port 53 (ANSWER defaults to 198.51.100.7) and
prints "ready" once it listens. A first label "slow<ms>" fixes the delay (slow2000.lookup.test: 2 s);
"silent" is never answered; names outside lookup.test get NXDOMAIN at once. On SIGTERM it prints how many
queries it answered and ends.
"""
import heapq
import random
import selectors
import signal
import socket
import struct
import sys
import time

ZONE = ("lookup", "test")
JITTER = (0.080, 0.120)


def parse_question(query):
    """(labels, qtype, end of the question) of a query, or None."""
    labels, i = [], 12
    while i < len(query) and query[i] != 0:
        length = query[i]
        labels.append(query[i + 1:i + 1 + length].decode("ascii", "replace").lower())
        i += 1 + length
    if i + 5 > len(query):
        return None
    return labels, struct.unpack("!H", query[i + 1:i + 3])[0], i + 5


def reply(query, end, rcode, address=None):
    flags = 0x8180 | rcode  # a response, recursion desired and available
    header = struct.pack("!HHHHHH", struct.unpack("!H", query[:2])[0], flags, 1, 1 if address else 0, 0, 0)
    answer = b""
    if address:
        answer = struct.pack("!HHHIH", 0xC00C, 1, 1, 0, 4) + socket.inet_aton(address)
    return header + query[12:end] + answer


def main():
    address = sys.argv[1]
    answer_address = sys.argv[2] if len(sys.argv) > 2 else "198.51.100.7"
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, 53))
    sock.setblocking(False)
    selector = selectors.DefaultSelector()
    selector.register(sock, selectors.EVENT_READ)
    due = []  # (when, sequence, datagram, peer)
    answered = 0
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    print("ready", flush=True)
    sequence = 0
    while not stopping:
        now = time.monotonic()
        while due and due[0][0] <= now:
            _, _, datagram, peer = heapq.heappop(due)
            sock.sendto(datagram, peer)
            answered += 1
        timeout = max(0.0, due[0][0] - now) if due else 1.0
        for _ in selector.select(min(timeout, 1.0)):
            while True:
                try:
                    query, peer = sock.recvfrom(4096)
                except BlockingIOError:
                    break
                question = parse_question(query) if len(query) > 12 else None
                if question is None:
                    continue
                labels, qtype, end = question
                if tuple(labels[-2:]) != ZONE:
                    sock.sendto(reply(query, end, 3), peer)
                    continue
                first = labels[0] if len(labels) > 2 else ""
                if first == "silent":
                    continue
                delay = random.uniform(*JITTER)
                if first.startswith("slow") and first[4:].isdigit():
                    delay = int(first[4:]) / 1000
                sequence += 1
                datagram = reply(query, end, 0, answer_address if qtype == 1 else None)
                heapq.heappush(due, (time.monotonic() + delay, sequence, datagram, peer))
    print(f"answered {answered}", flush=True)


if __name__ == "__main__":
    main()
