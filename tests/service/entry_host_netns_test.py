#!/usr/bin/env python3
"""The cloud API's entry host stays outside the tunnel through rule changes. In the end-to-end set-up (the
service connected through j6-testd), a mirror publishes the entry record whose host is "api.test"; after
`set_config` to another rule and back, new connections to the host, by address and by name, leave through
the uplink: the host's web server sees the client's own address, and the tunnel peer never opens them.

Arguments: the service binary, j6-testd, make-certs.sh. Environment: ZELTO_TEST_ENTRY_PASSPHRASE."""
import json
import os
import re
import subprocess
import sys
import time
import unittest

import vpn_tunnel_netns_test as e2e  # takes the three arguments off sys.argv

ENTRY_HOST, ENTRY_IP = "api.test", "198.51.100.90"
CLIENT_IP = "203.0.113.2"  # the uplink's address: what the far end sees of a connection outside the tunnel
TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools")
REQUEST = re.compile(r'^(\S+) - - \[[^]]*\] "GET (\S+) HTTP')


class EntryHostOutsideTheTunnel(e2e.ServiceInNetns):
    HOST_ADDRESSES = dict(e2e.ServiceInNetns.HOST_ADDRESSES, **{ENTRY_HOST: ENTRY_IP})

    @classmethod
    def start_servers(cls, folder):
        e2e.run(*e2e.in_ns(e2e.INTERNET_NS, "ip", "addr", "add", ENTRY_IP + "/32", "dev", "lo"))
        # The entry's web server; its log names the client of every request.
        cls.entry_log = os.path.join(folder, "entry.log")
        os.makedirs(os.path.join(folder, "entry"))
        cls.processes.append(e2e.Process(e2e.in_ns(e2e.INTERNET_NS, "python3", "-m", "http.server", "80",
                                                   "--bind", ENTRY_IP, "--directory",
                                                   os.path.join(folder, "entry")),
                                         log=cls.entry_log))
        # The mirror, on the client's loopback, publishes the record the service fetches once at start-up.
        keys = subprocess.run([sys.executable, os.path.join(TOOLS, "entry_record_writer.py"),
                               os.environ["ZELTO_TEST_ENTRY_PASSPHRASE"],
                               json.dumps({"entry": f"https://{ENTRY_HOST}/"})],
                              capture_output=True, text=True, check=True).stdout.split()
        document = os.path.join(folder, "document.json")
        with open(document, "w", encoding="utf-8") as f:
            json.dump({"name": "unlock-it", "keys": keys}, f)
        cls.mirror_log = os.path.join(folder, "mirror.jsonl")
        cls.mirror = subprocess.Popen(e2e.in_ns(e2e.CLIENT_NS, sys.executable,
                                                os.path.join(TOOLS, "entry_mirror_server.py"), "document",
                                                document, cls.mirror_log), stdout=subprocess.PIPE, text=True)
        port = cls.mirror.stdout.readline().strip()
        if not port:
            raise RuntimeError("the mirror reported no port")
        os.environ["ZELTO_ENTRY_MIRRORS"] = f"http://127.0.0.1:{port}/"
        super().start_servers(folder)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        mirror = getattr(cls, "mirror", None)
        if mirror:
            mirror.terminate()
            mirror.wait(timeout=20)
            mirror.stdout.close()

    def clients_of(self, path):
        with open(self.entry_log, encoding="utf-8") as f:
            return [m.group(1) for m in map(REQUEST.match, f) if m and m.group(2) == path]

    def tunnelled_to_entry(self):
        return [r for r in self.peer.records()
                if r["ev"] == "socks" and r.get("cmd") == "CONNECT" and r.get("target", "").startswith(ENTRY_IP)]

    def assert_outside_the_tunnel(self, label):
        """A new connection by address and one by name (after a new look-up) reach the entry's server from
        the uplink's address."""
        for how, host in (("by-address", ENTRY_IP), ("by-name", ENTRY_HOST)):
            path = f"/{label}-{how}"
            self.in_service("curl", "-s", "-o", "/dev/null", "-m", "10", f"http://{host}{path}")
            clients = e2e.wait_for(lambda: self.clients_of(path), 60)
            self.assertEqual(clients, [CLIENT_IP], (path, self.log_tail()))
        self.assertEqual(self.tunnelled_to_entry(), [])

    def test_entry_host_stays_outside_the_tunnel_through_rule_changes(self):
        # The record is fetched and made current at start-up; it takes one key derivation once asked for.
        self.assertTrue(e2e.wait_for(lambda: os.path.exists(self.mirror_log), 30), "the mirror was never asked")
        time.sleep(2)
        self.core("set_config", {"proxy_rule": "global"})
        self.core("set_active_tunnel", {"tunnel": {"name": "e2e", "url": e2e.TUNNEL_URL}})
        self.assertTrue(self.core("start")["accepted"])
        status = self.await_status(lambda s: s["state"] in ("connected", "error"), 60)
        self.assertEqual(status["state"], "connected", status)

        lookup = self.in_service("getent", "hosts", ENTRY_HOST)
        self.assertEqual(lookup.stdout.split()[:1], [ENTRY_IP], (lookup, self.log_tail()))
        self.assert_outside_the_tunnel("before")
        # Everything else goes through the tunnel.
        self.assertEqual(self.fetch(), "hello through the tunnel\n", self.log_tail())

        # The interface sends the rule at every choice: to another one and back, each a reload of the rules.
        for rule in ("cn_whitelist", "global"):
            self.assertEqual(self.core("set_config", {"proxy_rule": rule})["proxy_rule"], rule)
        self.assert_outside_the_tunnel("after")

        self.assertTrue(self.core("stop")["accepted"])
        self.await_status(lambda s: s["state"] == "disconnected", 60)


if __name__ == "__main__":
    unittest.main()
