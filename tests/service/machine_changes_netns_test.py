#!/usr/bin/env python3
"""What the machine does to a connected service: a DHCP client or network manager rewrites the resolver file,
or the uplink gets a new address (a new lease: same interface and gateway). Names through the virtual DNS
server and pages through the tunnel come back within 5 s; at stop the rewritten resolver file stays, byte for
byte. A program that guards the file as well is left its file after a bounded number of take-backs. Uses the
set-up of the end-to-end VPN test.

Arguments: the service binary, j6-testd, make-certs.sh."""
import subprocess
import time
import unittest

import vpn_tunnel_netns_test as e2e

BACK_WITHIN = 5.0
NEW_LEASE_RESOLV = "# written by the DHCP client\nnameserver 192.0.2.99\nsearch lease.test\n"
OLD_ADDRESS, NEW_ADDRESS, GATEWAY = "203.0.113.2", "203.0.113.7", "203.0.113.1"


class MachineChanges(e2e.ServiceInNetns):
    def connect(self):
        self.start_vpn()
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

    def test_a_program_guarding_the_resolver_file_is_left_its_file(self):
        """A program re-asserting its own file every 100 ms: at most 10 take-backs, then a warning naming the
        conflict, and the program's file stays, also at stop."""
        self.connect()
        guarded = "# guarded by another resolver manager\nnameserver 192.0.2.98\n"
        warning = "another program keeps rewriting /etc/resolv.conf"
        take_backs, warned_at = -1, None  # the first rewrite replaces the file of the start, no take-back
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and (warned_at is None or time.monotonic() - warned_at < 2):
            with open(self.resolv, encoding="utf-8") as f:
                current = f.read()
            if current != guarded:
                # Counted by our servers, so a file caught half-written is not counted twice.
                take_backs += "nameserver 198.18.0.2\n" in current
                with open(self.resolv, "w", encoding="utf-8") as w:
                    w.write(guarded)
            if warned_at is None and warning in self.log_text():
                warned_at = time.monotonic()
            time.sleep(0.1)
        self.assertIsNotNone(warned_at, self.log_tail())
        self.assertLessEqual(take_backs, 10)
        self.assertGreaterEqual(take_backs, 1)
        self.stop_vpn()
        with open(self.resolv, encoding="utf-8") as f:
            self.assertEqual(f.read(), guarded)
        with open(self.resolv, "w", encoding="utf-8") as f:  # the next case's original
            f.write(e2e.ORIGINAL_RESOLV)

    def test_uplink_gets_a_new_address_while_connected(self):
        self.connect()
        handshakes = len(self.handshakes())

        # A new lease as a DHCP client applies it: the old address goes (and the default route with it),
        # the new one comes, the default route is put back through the same gateway.
        client = lambda *argv: e2e.run(*e2e.in_ns(e2e.CLIENT_NS, *argv))
        client("ip", "addr", "del", OLD_ADDRESS + "/24", "dev", "up0")
        client("ip", "addr", "add", NEW_ADDRESS + "/24", "dev", "up0")
        client("ip", "route", "replace", "default", "via", GATEWAY, "dev", "up0")
        changed = time.monotonic()
        # A request made at once, with all the time it wants: it waits for the new path or fails, never hangs.
        early = subprocess.Popen(("nsenter", "-t", str(self.service.process.pid), "-n", "-m", "curl", "-s",
                                  "-m", "30", "http://web.test/hello.txt"), stdout=subprocess.DEVNULL)

        # Every request either waits for the new path or fails fast; one succeeds within the bound.
        page = None
        while page is None and time.monotonic() - changed < BACK_WITHIN:
            left = BACK_WITHIN - (time.monotonic() - changed)
            answer = self.in_service("curl", "-s", "-m", f"{max(left, 0.2):.1f}",
                                     "http://web.test/hello.txt", timeout=BACK_WITHIN + 5)
            if answer.returncode == 0:
                page = answer.stdout
        self.assertEqual(page, "hello through the tunnel\n", self.log_tail())
        self.assertLess(time.monotonic() - changed, BACK_WITHIN + 0.5)
        try:
            early.wait(timeout=max(BACK_WITHIN + 1 - (time.monotonic() - changed), 0.1))
        except subprocess.TimeoutExpired:
            early.kill()
            early.wait()
            self.fail("a request made during the change hung")
        self.assertEqual(self.core("status")["state"], "connected")
        # The tunnel was dialled again from the new address.
        fresh = self.handshakes()[handshakes:]
        self.assertTrue(any(r.get("remote", "").startswith(NEW_ADDRESS + ":") for r in fresh), fresh)

        self.stop_vpn()

    def log_text(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def handshakes(self):
        return [r for r in self.peer.records() if r["ev"] == "handshake"]


if __name__ == "__main__":
    unittest.main()
