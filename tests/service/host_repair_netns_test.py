#!/usr/bin/env python3
"""Every way the service can end or repair while the VPN is connected leaves the client namespace's routes
(all tables), rules, reverse-path filters and resolver file as they were before the start: a crash on the
run task, quit_service, fix_network, and a kill -9 followed by a new start. A second `run` beside the
connected service leaves them as the connected service has them, and a start on a full data folder fails
and changes nothing. A resolver file that is a symbolic link comes back as that link; a data folder that
fills while connected still lets the service take the resolver file back. A kept record of the resolver
file that cannot be read is set aside with a warning and blocks no connect. Uses the set-up of the end-to-end
VPN test, with the service's test build (which can crash on request).

Arguments: the service's test build, j6-testd, make-certs.sh."""
import json
import os
import signal
import time
import unittest

import vpn_tunnel_netns_test as e2e


class RepairEndToEnd(e2e.VPNEndToEnd):
    # The inherited browse test belongs to the other file.
    test_connect_browse_lose_peer_recover_and_stop_cleanly = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = e2e.tempfile.TemporaryDirectory()
        cls.network = e2e.Network().__enter__()
        cls.processes = []
        try:
            # Strict filtering, so a loosened uplink that stays loose shows.
            e2e.run(*e2e.in_ns(e2e.CLIENT_NS, "sysctl", "-qw", "net.ipv4.conf.up0.rp_filter=1"))
            cls.start_servers(cls.tmp.name)
            cls.data_root = os.path.join(cls.tmp.name, "data")
            os.makedirs(cls.data_root)
        except BaseException:
            cls.tearDownClass()
            raise

    def setUp(self):
        # A fresh service per case, on one data folder; its resolver file starts as the original.
        self.__class__.start_service_again()

    def tearDown(self):
        self.service.stop(signal.SIGINT)

    @classmethod
    def start_service_again(cls, data_root=None, tmpfs_size=None, etc_changes=None):
        """A service on `data_root` (the class's data folder unless given), which with `tmpfs_size` is a
        tmpfs of that size, mounted in the service's own mount namespace. With `etc_changes` (a folder)
        the service sees a private /etc: the machine's, overlaid with that folder's entries, where every
        change goes; otherwise the class's resolver file is bind-mounted over /etc/resolv.conf."""
        folder = cls.tmp.name
        data_root = data_root or cls.data_root
        cls.resolv = os.path.join(folder, "resolv.conf")
        if not os.path.exists(cls.resolv):
            with open(cls.resolv, "w") as f:
                f.write(e2e.ORIGINAL_RESOLV)
        env = dict(os.environ, ProgramData=data_root, J6_ANTIBLOCK_CA=cls.ca, **cls.upstreams())
        script = 'mount --make-rprivate / && '
        if etc_changes:
            work = etc_changes + ".work"
            os.makedirs(work, exist_ok=True)
            script += f'mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1,workdir={work}" /etc && '
        else:
            script += 'mount --bind "$1" /etc/resolv.conf && '
        if tmpfs_size:
            script += f'mount -t tmpfs -o size={tmpfs_size} tmpfs "$3" && '
        script += 'exec "$2" run'
        cls.service = e2e.Process(e2e.in_ns(e2e.CLIENT_NS, "unshare", "--mount", "sh", "-c", script, "sh",
                                            etc_changes or cls.resolv, e2e.SERVICE, data_root),
                                  env=env, log=os.path.join(folder, "service.out"))
        cls.log_path = os.path.join(data_root, "zelto", "logs", "service.log")
        if tmpfs_size:  # seen through the service's own view of the files while it runs
            cls.log_path = f"/proc/{cls.service.process.pid}/root{cls.log_path}"
        if not e2e.wait_for(lambda: cls.core_or_none("status"), 30):
            raise RuntimeError("the service never answered")

    @staticmethod
    def upstreams():
        return {f"ZELTO_DNS_{kind}_UPSTREAM_{n}": e2e.DNS_IP + ":53" for kind in ("DIRECT", "PROXY") for n in (1, 2)}

    def machine(self):
        routes4, routes6, resolv = self.snapshot()
        client = lambda *argv: e2e.run(*e2e.in_ns(e2e.CLIENT_NS, *argv)).stdout
        filters = client("sh", "-c", "grep -H . /proc/sys/net/ipv4/conf/*/rp_filter")
        rules = client("ip", "-j", "rule", "show"), client("ip", "-j", "-6", "rule", "show")
        return routes4, routes6, resolv, filters, rules

    def resolver_file(self):
        """/etc/resolv.conf as the service sees it: ("link", target text) or ("file", bytes)."""
        kind = self.in_service("stat", "-c", "%F", "/etc/resolv.conf").stdout.strip()
        if kind == "symbolic link":
            return "link", self.in_service("readlink", "/etc/resolv.conf").stdout
        return "file", self.in_service("cat", "/etc/resolv.conf").stdout

    def connect(self):
        before = self.machine()
        self.start_vpn()
        during = self.machine()
        self.assertNotEqual(during[2], before[2], "the resolver file points at the adapter")
        self.assertIn("up0/rp_filter:2", during[3], "the uplink is loose while connected")
        return before

    def test_crash_repairs(self):
        before = self.connect()
        self.assertEqual(self.core("test_crash", {"kind": "throw"}), None)
        self.assertEqual(self.service.process.wait(timeout=30), 3)
        self.assertEqual(self.machine(), before)

    def test_quit_service_repairs(self):
        before = self.connect()
        self.core("quit_service")
        self.assertEqual(self.service.process.wait(timeout=30), 0)
        self.assertEqual(self.machine(), before)

    def test_fix_network_repairs(self):
        before = self.connect()
        # While connected, the metrics document carries the live figures of the modules.
        self.assertEqual(self.fetch(), "hello through the tunnel\n", self.log_tail())
        metrics = json.loads(e2e.run(*e2e.in_ns(e2e.CLIENT_NS, "curl", "-s", "-m", "10",
                                                "http://127.0.0.1:1777/metrics")).stdout)
        self.assertEqual(list(metrics), ["timestamp", "uptime", "runtime", "control", "dns", "tun", "j6", "log"])
        self.assertEqual(metrics["control"]["manager"]["state"], "connected")
        self.assertGreater(metrics["dns"]["total_requests"], 0)
        self.assertGreater(metrics["dns"]["cache"]["entries"], 0)
        self.assertGreater(metrics["runtime"]["num_threads"], 1)
        self.assertNotIn("e2e-user", metrics["j6"]["tunnel"])
        self.assertGreaterEqual(metrics["j6"]["multipath"]["active_paths"], 1, metrics["j6"])
        self.assertEqual(metrics["tun"]["device_name"], "wintun777")
        self.assertEqual(self.core("fix_network"), {"action": "opened_settings"})
        self.assertEqual(self.core("status")["state"], "disconnected")
        self.assertEqual(self.machine(), before)

    def test_service_stop_while_connected_stops_the_vpn_before_the_monitor(self):
        before = self.connect()
        self.assertEqual(self.service.stop(signal.SIGINT), 0)
        self.assertEqual(self.machine(), before)
        with open(self.log_path, encoding="utf-8") as f:
            messages = [json.loads(line)["msg"] for line in f if line.strip()]
        start = len(messages) - messages[::-1].index("[daemon] Cleaning up resources...")
        order = ["[daemon] Stopping profiling server...", "[daemon] Stopping VPN service before cleanup...",
                 "[daemon] VPN service stopped successfully", "[daemon] Stopping process monitor...",
                 "[daemon] Cleanup completed"]
        self.assertEqual([m for m in messages[start:] if m in order], order)

    def test_kill_then_start_repairs(self):
        before = self.connect()
        self.service.stop(signal.SIGKILL)
        self.start_service_again()
        self.assertEqual(self.machine(), before)

    def test_second_instance_leaves_the_connected_machine_alone(self):
        self.connect()
        connected = self.machine()
        # In the first one's namespaces (its resolver file too) and on its data folder, as a manual run
        # beside the unit would be.
        second = self.in_service("env", f"ProgramData={self.data_root}", f"J6_ANTIBLOCK_CA={self.ca}",
                                 *(f"{k}={v}" for k, v in self.upstreams().items()), e2e.SERVICE, "run")
        self.assertEqual(self.machine(), connected)
        self.assertNotEqual(second.returncode, 0, second)
        self.assertIn(f"another zelto-service is running (pid {self.service.process.pid})", second.stderr)
        self.assertEqual(self.core("status")["state"], "connected")
        self.assertEqual(self.fetch(), "hello through the tunnel\n", self.log_tail())

    def test_start_on_a_full_data_folder_fails_and_changes_nothing(self):
        self.service.stop(signal.SIGINT)
        full_root = os.path.join(self.tmp.name, "full")
        os.makedirs(full_root, exist_ok=True)
        self.start_service_again(full_root, tmpfs_size="4m")
        before = self.machine()
        self.core("set_config", {"proxy_rule": "global"})
        self.core("set_active_tunnel", {"tunnel": {"name": "e2e", "url": e2e.TUNNEL_URL}})
        # Fills the tmpfs as the service sees it; dd ends at "no space left".
        self.in_service("dd", "if=/dev/zero", f"of={full_root}/filler", "bs=64k")
        self.assertTrue(self.core("start")["accepted"])
        status = self.await_status(lambda s: s["state"] in ("connected", "error"), 60)
        self.assertEqual(status["state"], "error", status)
        self.assertIn("failed to keep the original DNS settings", status["error"]["message"], status)
        self.assertIn("no space left on device", status["error"]["message"].lower(), status)
        self.assertEqual(self.machine(), before)

    def test_a_resolver_link_is_put_back_at_stop_and_after_a_kill(self):
        """Where resolvconf keeps /etc/resolv.conf as a link (systemd-resolved not running), the link and its
        target come back exactly; so does a link another program puts in place while connected."""
        self.service.stop(signal.SIGINT)
        etc = os.path.join(self.tmp.name, "etc-with-link")
        targets = os.path.join(self.tmp.name, "run-resolvconf")
        os.makedirs(etc)
        os.makedirs(targets)
        link_texts = [os.path.join(targets, "resolv.conf"), "../" + os.path.join(targets, "interface")[1:]]
        for text, path in zip(link_texts, ("resolv.conf", "interface")):
            with open(os.path.join(targets, path), "w", encoding="utf-8") as f:
                f.write(f"# generated by resolvconf\n{e2e.ORIGINAL_RESOLV}# {path}\n")
        os.symlink(link_texts[0], os.path.join(etc, "resolv.conf"))
        targets_before = {name: open(os.path.join(targets, name), "rb").read() for name in os.listdir(targets)}
        self.start_service_again(etc_changes=etc)

        for link_text, while_connected in ((link_texts[0], False), (link_texts[1], True)):
            before = ("link", link_text + "\n")
            self.start_vpn()
            if while_connected:
                self.in_service("ln", "-sfn", link_text, "/etc/resolv.conf")
                self.assertTrue(e2e.wait_for(lambda: "nameserver 198.18.0.2\n" in self.resolver_file()[1], 5),
                                self.log_tail())
            self.assertEqual(self.resolver_file()[0], "file")
            self.assertIn("nameserver 198.18.0.2\n", self.resolver_file()[1])
            self.assertTrue(self.resolves(), self.log_tail())
            self.stop_vpn()
            self.assertEqual(self.resolver_file(), before)
            # Killed while connected: the next start puts the link back.
            self.start_vpn()
            self.service.stop(signal.SIGKILL)
            self.start_service_again(etc_changes=etc)
            self.assertEqual(self.resolver_file(), before)
        self.assertEqual({name: open(os.path.join(targets, name), "rb").read() for name in os.listdir(targets)},
                         targets_before)

    def test_a_full_data_folder_while_connected_still_takes_the_resolver_file_back(self):
        """The rewritten file cannot be saved: our servers come back anyway and the stop puts it back."""
        self.service.stop(signal.SIGINT)
        full_root = os.path.join(self.tmp.name, "full-while-connected")
        os.makedirs(full_root)
        self.start_service_again(full_root, tmpfs_size="4m")
        self.start_vpn()
        self.in_service("dd", "if=/dev/zero", f"of={full_root}/filler", "bs=64k")
        new_lease = "# written by the DHCP client\nnameserver 192.0.2.99\nsearch lease.test\n"
        with open(self.resolv, "w", encoding="utf-8") as f:
            f.write(new_lease)
        rewritten = time.monotonic()
        self.assertTrue(e2e.wait_for(lambda: "nameserver 198.18.0.2\n" in self.resolver_file()[1], 5))
        self.assertTrue(self.resolves())
        self.assertLess(time.monotonic() - rewritten, 5)
        self.stop_vpn()
        with open(self.resolv, encoding="utf-8") as f:
            self.assertEqual(f.read(), new_lease)
        with open(self.resolv, "w", encoding="utf-8") as f:  # the next case's original
            f.write(e2e.ORIGINAL_RESOLV)

    def test_an_unreadable_resolver_record_is_set_aside_and_connects_work(self):
        """A record this build cannot read (a damaged length, a later version's): the service starts, the
        record is kept aside and named in a warning, names resolve through the VPN, and the resolver file in
        place comes back at stop."""
        record = os.path.join(self.data_root, "zelto", "network", "resolv.conf.kept")
        aside = record + ".unreadable"
        header = "zelto resolv.conf record 1\n"
        rows = {"length 2^64-1": header + "original-file 18446744073709551615\nx 1\nA\n",
                "a later version": "zelto resolv.conf record 2\noriginal-file 0\n\n"}
        for name, text in rows.items():
            with self.subTest(name):
                self.service.stop(signal.SIGINT)
                os.makedirs(os.path.dirname(record), exist_ok=True)
                with open(record, "w", encoding="utf-8") as f:
                    f.write(text)
                log_from = os.path.getsize(self.log_path)
                self.start_service_again()
                before = self.machine()
                self.connect()
                self.assertTrue(self.resolves(), self.log_tail())
                with open(aside, encoding="utf-8") as f:
                    self.assertEqual(f.read(), text)
                with open(self.log_path, "rb") as f:
                    f.seek(log_from)
                    warnings = [json.loads(line)["msg"] for line in f.read().decode().splitlines()
                                if line.strip() and json.loads(line)["level"] == "warn"]
                self.assertEqual(len([w for w in warnings if record in w and aside in w]), 1, warnings)
                self.stop_vpn()
                self.assertEqual(self.machine(), before)
                os.remove(aside)


if __name__ == "__main__":
    unittest.main()
