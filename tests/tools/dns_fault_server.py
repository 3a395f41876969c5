#!/usr/bin/env python3
"""A loopback UDP DNS server that misbehaves on purpose, for the upstream exchange tests.

Usage: dns_fault_server.py MODE. Binds 127.0.0.1 on a port the system picks and prints that port as its
first line. Modes:
  silent        reads queries and never answers
  oversize      answers with a datagram longer than 4096 bytes
  wrongid       answers with another id, then with a proper reply
  wrongquestion answers for another name, then with a proper reply
  wrongonly     answers only with another id
  servfail      answers SERVFAIL
  upper         answers with the question name in upper case (still the same question)
"""
import socket
import struct
import sys


def question_end(query):
    i = 12
    while query[i] != 0:
        i += 1 + query[i]
    return i + 1 + 4


def reply(query, rcode=0, id_delta=0, question=None, padding=b""):
    qid = (struct.unpack("!H", query[:2])[0] + id_delta) & 0xFFFF
    question = question if question is not None else query[12:question_end(query)]
    header = struct.pack("!HHHHHH", qid, 0x8180 | rcode, 1, 0, 0, 0)
    return header + question + padding


def other_name(query):
    q = bytearray(query[12:question_end(query)])
    q[1] = ord("q") if q[1] != ord("q") else ord("r")  # first letter of the first label
    return bytes(q)


def main():
    mode = sys.argv[1]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    print(sock.getsockname()[1], flush=True)
    while True:
        query, peer = sock.recvfrom(65535)
        if len(query) < 17 or mode == "silent":
            continue
        if mode == "oversize":
            sock.sendto(reply(query, padding=b"\0" * 5000), peer)
        elif mode in ("wrongid", "wrongonly"):
            sock.sendto(reply(query, id_delta=1), peer)
            if mode == "wrongid":
                sock.sendto(reply(query), peer)
        elif mode == "wrongquestion":
            sock.sendto(reply(query, question=other_name(query)), peer)
            sock.sendto(reply(query), peer)
        elif mode == "servfail":
            sock.sendto(reply(query, rcode=2), peer)
        elif mode == "upper":
            q = query[12:question_end(query)]
            sock.sendto(reply(query, question=q[:-4].upper() + q[-4:]), peer)


if __name__ == "__main__":
    main()
