#!/usr/bin/env python3
"""Smoke test of j6-testd: its reference client moves data through the server over raw TCP, plain
WebSocket and TLS WebSocket with two paths, and the event log shows the handshake and the frames."""
import os
import subprocess
import sys
import tempfile

from peer_harness import Server, check, client

TESTD, MAKE_CERTS = sys.argv[1], sys.argv[2]


def main():
    with tempfile.TemporaryDirectory() as tmp:
        certs = os.path.join(tmp, "certs")
        subprocess.run([MAKE_CERTS, certs], check=True)
        with Server(TESTD, certs, os.path.join(tmp, "events.jsonl")) as s:
            run(s, certs)
    print("1 passed, 0 failed")


def run(s, certs):
    addr = s.addr

    # Raw TCP: the multiplexer alone; a 40000-byte write leaves as 32768 + 7232.
    client(TESTD, "-raw", addr["raw"], "-target", addr["echo"], "-bytes", "40000")
    events = s.events()
    frames = [r for r in events if r["ev"] == "frame" and r["session"].startswith("raw-")]
    check(any(f["dir"] == "in" and f["cmd"] == "SYN" and f["sid"] == 3 for f in frames), "raw: SYN for stream 3")
    lens = [f["len"] for f in frames if f["dir"] == "in" and f["cmd"] == "PSH" and f["sid"] == 3]
    check(lens[-2:] == [32768, 7232], f"raw: PSH 32768 then 7232 (got {lens})")
    socks = [r for r in events if r["ev"] == "socks"]
    check(socks and socks[-1]["target"] == addr["echo"] and socks[-1]["atyp"] == 3, "raw: SOCKS5 CONNECT target logged")

    # TLS WebSocket, two paths of one session, four streams echoing 1 MiB each.
    out = client(TESTD, "-url", s.wss_url, "-ca", f"{certs}/ca.pem", "-paths", "2", "-streams", "4",
                 "-target", addr["echo"], "-bytes", str(1 << 20)).stdout
    check("4 ok, 0 failed" in out, "wss: 4 streams x 1 MiB echoed")
    events = s.events()
    hs = [r for r in events if r["ev"] == "handshake" and r["listener"] == "wss"]
    check(len(hs) == 2 and hs[0]["session"] == hs[1]["session"], "wss: two paths share one session id")
    h = hs[0]
    wss_port = addr["wss"].rsplit(":", 1)[1]
    check(h["path"] == "/j6v3" and h["host"] == f"tunnel.test:{wss_port}" and h["sni"] == "tunnel.test",
          "wss: path, Host and SNI")
    check(h["user_agent_ok"] and h["session_id_ok"] and "X-J6-Session-Id" in h["header_names"],
          "wss: User-Agent and session id header")
    check(h["auth"] == "basic" and h["authorization"] == "Basic dXNlcjo=" and h["token"] == "",
          "wss: Basic credentials of the URL user, no token")
    check(h["deflate_offer_ok"] and h["deflate"] == "accepted" and h["status"] == 101, "wss: deflate offer accepted")
    opened = [r for r in events if r["ev"] == "path_open" and r["session"] == h["session"]]
    check([p["path"] for p in opened] == [0, 1], "wss: paths 0 and 1 joined")
    check(any(r["ev"] == "ws_frame" and r.get("session") == h["session"] and r["op"] == "binary"
              for r in events), "wss: WebSocket frames logged per path")

    # Plain WebSocket and the source target; UDP inside a stream.
    ws_url = f"j6ws://{addr['ws']}/?addrs={addr['ws']}"
    out = client(TESTD, "-url", ws_url, "-paths", "1", "-mode", "download", "-target", addr["source"],
                 "-bytes", str(3 << 20)).stdout
    check("1 ok, 0 failed" in out, "ws: 3 MiB download")
    out = client(TESTD, "-url", s.wss_url, "-ca", f"{certs}/ca.pem", "-mode", "udp-echo", "-count", "20",
                 "-target", addr["echo"]).stdout
    check("1 ok, 0 failed" in out, "wss: 20 UDP datagrams echoed in a stream")

    # A server certificate from a CA the client does not trust fails, and the server sees it.
    client(TESTD, "-url", s.wss_url, "-ca", f"{certs}/foreign-ca.pem", "-target", addr["echo"], ok=False)
    check(s.events("tls_fail"), "wss: foreign CA refused by the client")


if __name__ == "__main__":
    main()
