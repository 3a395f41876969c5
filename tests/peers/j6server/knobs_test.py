#!/usr/bin/env python3
"""The fault knobs of j6-testd take effect on the wire, as seen by its reference client (built on
the same reference libraries). Knobs whose effect only shows after a heartbeat or keep-alive
period (-no-pong, -silent) are left to the client's own tests."""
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
        n = 0

        def server(*flags):
            nonlocal n
            n += 1
            return Server(TESTD, certs, os.path.join(tmp, f"events{n}.jsonl"), *flags)

        def wss(s, *args, ok=True):
            return client(TESTD, "-url", s.wss_url, "-ca", f"{certs}/ca.pem", "-target", s.addr["echo"], *args, ok=ok)

        with server("-upgrade-status", "401") as s:
            err = wss(s, ok=False).stderr
            check("status 401" in err and s.events("handshake")[0]["status"] == 401, "-upgrade-status 401")
            check(not s.events("path_open"), "-upgrade-status: no path joins")

        with server("-deflate", "bad") as s:
            err = wss(s, ok=False).stderr
            check("compression" in err and s.events("handshake")[0]["deflate"] == "bad",
                  "-deflate bad: the client refuses the answer")

        with server("-deflate", "off") as s:
            wss(s, "-bytes", "10000", "-paths", "1")
            binary = [r["len"] for r in s.events("ws_frame") if r["op"] in ("binary", "continuation")]
            check(not any(r["rsv1"] for r in s.events("ws_frame")), "-deflate off: nothing compressed")
            check(max(binary) <= 4096, f"-deflate off: client frames of at most 4096 bytes ({max(binary)})")

        with server("-inject", "bad-version") as s:
            err = wss(s, "-bytes", "100000", ok=False).stderr
            inj = s.events("inject")
            check(len(inj) == 1 and inj[0]["ver"] == 2, "-inject bad-version: one version-2 frame sent")
            check("invalid protocol" in err, "-inject bad-version: client stream fails with invalid protocol")

        with server("-inject", "server-syn") as s:
            wss(s, "-bytes", "100000", "-streams", "2")
            inj = s.events("inject")
            check(len(inj) == 1 and inj[0]["cmd"] == "SYN" and inj[0]["sid"] == 2,
                  "-inject server-syn: SYN 2 sent once, streams unaffected")

        with server("-socks-reply", "5") as s:
            err = wss(s, ok=False).stderr
            check("socks5 reply 5" in err and s.events("socks")[0]["reply"] == 5, "-socks-reply 5")

        with server("-socks-atyp", "4", "-socks-extra", "0a0b") as s:
            # The two extra bytes are not echo data, so the content check must fail right there.
            err = wss(s, "-bytes", "100", ok=False).stderr
            check("content differs in [0," in err, "-socks-atyp 4 and -socks-extra: reply parsed, extra bytes follow it")

        with server("-drop-path-after", "1000000") as s:
            out = wss(s, "-paths", "2", "-streams", "2", "-bytes", str(8 << 20)).stdout
            check("2 ok, 0 failed" in out, "-drop-path-after: 2 x 8 MiB echoed intact across the drop")
            drop = s.events("path_drop")
            closed = [r for r in s.events("path_close") if r["path"] == 0]
            check(len(drop) == 1 and drop[0]["path"] == 0 and closed and "1000" in closed[0]["reason"],
                  "-drop-path-after: path 0 dropped with a close frame and answered")

        with server("-udp-src-atyp", "ipv6") as s:
            wss(s, "-mode", "udp-echo", "-count", "5", "-size", "100")
            units = [r["unit"] for r in s.events("udp") if r["dir"] == "in"]
            check(units == [122] * 5, f"-udp-src-atyp ipv6: 22-byte headers ({units})")

    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
