#!/usr/bin/env python3
"""What the machine does to a connected service: a DHCP client or network manager rewrites the resolver file,
or the uplink gets a new IPv4 or IPv6 address (a new lease or prefix: same interface and gateway). Names
through the virtual DNS server and pages through the tunnel come back within 5 s; at stop the rewritten
resolver file stays, byte for byte. A program that keeps undoing our take-backs is left its file after a
bounded number of them, and the file is taken back once that program has been quiet; a program writing a new
file now and then is taken back every time. Uses the set-up of the end-to-end VPN test.

Arguments: the service binary, j6-testd, make-certs.sh."""
import os
import subprocess
import sys
import time
import unittest

import vpn_tunnel_netns_test as e2e

BACK_WITHIN = 5.0
# The quiet period after which a file left to a fighting program is taken back: 60 s in the product, shorter
# here to keep the run short (the unit test of the bound plays the real one out).
QUIET = 10.0
os.environ["ZELTO_DNS_GUARD_QUIET_MS"] = str(int(QUIET * 1000))
FIGHT_WARNING = "another program keeps rewriting /etc/resolv.conf"
BACK_ALLOWED = 3 * BACK_WITHIN  # what the uplink test asserts, so that a loaded machine does not fail it
NEW_LEASE_RESOLV = "# written by the DHCP client\nnameserver 192.0.2.99\nsearch lease.test\n"
# A new address on the uplink while connected to a tunnel address of the same family. IPv4 as a DHCP client
# applies a new lease: the old address goes (and the default route with it), the new one comes, the default
# route is put back through the same gateway. IPv6 as a renumbered network does it: the new address goes
# through duplicate detection first, the default route stays.
UPLINK_CHANGES = (
    {"family": "IPv4", "tunnel": e2e.TUNNEL_URL, "dialled_from": "203.0.113.7:",
     "change": (("ip", "addr", "del", "203.0.113.2/24", "dev", "up0"),
                ("ip", "addr", "add", "203.0.113.7/24", "dev", "up0"),
                ("ip", "route", "replace", "default", "via", "203.0.113.1", "dev", "up0"))},
    {"family": "IPv6", "tunnel": e2e.TUNNEL_URL6, "dialled_from": "[2001:db8::7]:",
     "change": (("ip", "-6", "addr", "del", "2001:db8::2/64", "dev", "up0"),
                ("ip", "-6", "addr", "add", "2001:db8::7/64", "dev", "up0"))},
)


class MachineChanges(e2e.ServiceInNetns):
    def connect(self, tunnel=e2e.TUNNEL_URL):
        self.start_vpn(tunnel)
        self.assertEqual(self.fetch(), "hello through the tunnel\n", self.log_tail())

    def names_virtual_resolver(self):
        with open(self.resolv, encoding="utf-8") as f:
            return "nameserver 198.18.0.2\n" in f.read()

    def test_resolver_file_rewritten_while_connected(self):
        routes4, routes6, _ = self.snapshot()
        self.connect()
        self.assertTrue(self.resolves(), self.log_tail())

        # Rewritten in place, as a writer does where the file is a mount point.
        with open(self.resolv, "w", encoding="utf-8") as f:
            f.write(NEW_LEASE_RESOLV)
        rewritten = time.monotonic()
        # A look-up while the file names the lease's server waits for that server's time-outs, so the file
        # is awaited first; the look-up after it must work at once.
        self.assertTrue(e2e.wait_for(self.names_virtual_resolver, BACK_WITHIN), self.log_tail())
        self.assertTrue(self.resolves(), self.log_tail())
        self.assertLess(time.monotonic() - rewritten, BACK_WITHIN)
        self.assertEqual(self.fetch(), "hello through the tunnel\n", self.log_tail())

        self.stop_vpn()
        self.assertEqual(self.snapshot(), (routes4, routes6, NEW_LEASE_RESOLV))

    def test_a_program_fighting_for_the_resolver_file_gets_it_back_once_quiet(self):
        """A program that re-asserts its own file whenever it finds ours (it looks every 100 ms): a bounded
        number of take-backs, then a warning and its file is left to it, also while it goes on rewriting it
        every 100 ms; once it stops, ours is back after the quiet period and names resolve. At stop its file
        is the one put back."""
        self.connect()
        self.addCleanup(self.disconnect_and_put_back_original)
        log_from = self.log_size()
        guarded = "# guarded by another resolver manager\nnameserver 192.0.2.98\n"
        # The first look finds the file of the start: no take-back. A file caught half-written is not counted.
        take_backs, taken_back_while_left, warned_at, last_write = -1, 0, None, None
        # Bounded by the test whether or not the warning comes.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and (warned_at is None or time.monotonic() - warned_at < QUIET + 5):
            with open(self.resolv, encoding="utf-8") as f:
                ours = "nameserver 198.18.0.2\n" in f.read()
            take_backs += ours
            taken_back_while_left += ours and warned_at is not None
            if ours or warned_at is not None:
                with open(self.resolv, "w", encoding="utf-8") as w:
                    w.write(guarded)
                last_write = time.monotonic()
            if warned_at is None and FIGHT_WARNING in self.log_text(log_from):
                warned_at = time.monotonic()
            time.sleep(0.1)
        self.assertIsNotNone(warned_at, self.log_tail())
        self.assertLessEqual(take_backs, 10, self.log_tail())
        self.assertEqual(taken_back_while_left, 0, self.log_tail())

        back = e2e.wait_for(self.names_virtual_resolver, QUIET + BACK_ALLOWED)
        back_after = time.monotonic() - last_write
        print(f"fight: {take_backs} take-backs, warned after them; ours back {back_after:.2f} s after its last "
              f"write (quiet period {QUIET:.0f} s)", file=sys.stderr)
        self.assertTrue(back, self.log_tail())
        self.assertGreaterEqual(back_after, QUIET - 1)
        self.assertTrue(self.resolves(), self.log_tail())

        self.stop_vpn()
        with open(self.resolv, encoding="utf-8") as f:
            self.assertEqual(f.read(), guarded)

    def test_a_program_writing_a_new_file_every_5_s_is_taken_back_each_time(self):
        """Twelve new files 5 s apart (a DHCP client renewing often): each is taken back at once and names
        resolve after each; none of it counts as a fight. At stop the last one is put back."""
        self.connect()
        self.addCleanup(self.disconnect_and_put_back_original)
        log_from = self.log_size()
        for n in range(12):
            written = time.monotonic()
            lease = f"# lease {n}\nnameserver 192.0.2.99\n"
            with open(self.resolv, "w", encoding="utf-8") as f:
                f.write(lease)
            # As in the single rewrite: the file first, so a look-up does not wait for the lease's server.
            self.assertTrue(e2e.wait_for(self.names_virtual_resolver, BACK_ALLOWED),
                            f"write {n}: {self.log_tail()}")
            self.assertTrue(self.resolves(), f"write {n}: {self.log_tail()}")
            time.sleep(max(0.0, written + 5 - time.monotonic()))
        self.assertNotIn(FIGHT_WARNING, self.log_text(log_from))
        self.stop_vpn()
        with open(self.resolv, encoding="utf-8") as f:
            self.assertEqual(f.read(), lease)

    def test_uplink_gets_a_new_address_while_connected(self):
        for case in UPLINK_CHANGES:
            with self.subTest(case["family"]):
                self.check_new_uplink_address(case)

    def check_new_uplink_address(self, case):
        self.connect(case["tunnel"])
        handshakes = len(self.handshakes())

        client = lambda argv: e2e.run(*e2e.in_ns(e2e.CLIENT_NS, *argv))
        for argv in case["change"]:
            client(argv)
        changed = time.monotonic()
        # A request made at once, with all the time it wants: it waits for the new path or fails, never hangs.
        early = subprocess.Popen(("nsenter", "-t", str(self.service.process.pid), "-n", "-m", "curl", "-s",
                                  "-m", "30", "http://web.test/hello.txt"), stdout=subprocess.DEVNULL)
        try:
            # Every request either waits for the new path or fails fast; one succeeds. The goal is
            # BACK_WITHIN; the test allows more, so a loaded machine does not fail it, and reports the figure.
            page = None
            while page is None and time.monotonic() - changed < BACK_ALLOWED:
                left = BACK_ALLOWED - (time.monotonic() - changed)
                answer = self.in_service("curl", "-s", "-m", f"{max(left, 0.2):.1f}",
                                         "http://web.test/hello.txt", timeout=BACK_ALLOWED + 5)
                if answer.returncode == 0:
                    page = answer.stdout
            back_after = time.monotonic() - changed
            print(f"{case['family']} uplink address changed: requests back after {back_after:.2f} s "
                  f"(goal {BACK_WITHIN:.0f} s)", file=sys.stderr)
            self.assertEqual(page, "hello through the tunnel\n", self.log_tail())
            self.assertLess(back_after, BACK_ALLOWED)
            try:
                early.wait(timeout=max(BACK_ALLOWED - (time.monotonic() - changed), 0.1))
            except subprocess.TimeoutExpired:
                self.fail("a request made during the change hung")
            self.assertEqual(self.core("status")["state"], "connected")
            # The tunnel was dialled again from the new address.
            fresh = self.handshakes()[handshakes:]
            self.assertTrue(any(r.get("remote", "").startswith(case["dialled_from"]) for r in fresh), fresh)
        finally:
            if early.poll() is None:
                early.kill()
            early.wait()
            self.stop_vpn()

    def disconnect_and_put_back_original(self):
        """The next case's start: disconnected, with the original resolver file (also after a failure)."""
        if self.core("status")["state"] != "disconnected":
            self.stop_vpn()
        with open(self.resolv, "w", encoding="utf-8") as f:
            f.write(e2e.ORIGINAL_RESOLV)

    def log_size(self):
        return os.path.getsize(self.log_path)

    def log_text(self, start=0):
        with open(self.log_path, "rb") as f:
            f.seek(start)
            return f.read().decode("utf-8", errors="replace")

    def handshakes(self):
        return [r for r in self.peer.records() if r["ev"] == "handshake"]


if __name__ == "__main__":
    unittest.main()
