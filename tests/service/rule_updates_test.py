#!/usr/bin/env python3
"""Rule status, rule updates and the rule reload of set_config, against the rule-list fixture server, which the
service finds by name through a name server of the test's own (so does its GeoIP download, at a closed port)."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.request

from harness import NameServer, RunningService, core, wait_for

SERVICE = sys.argv.pop(1) if len(sys.argv) > 1 else "build/bin/zelto-service"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROVIDERS = os.path.join(ROOT, "tests", "fixtures", "rules", "providers")
SERVER = os.path.join(ROOT, "tests", "tools", "rule_list_server.py")
CONFIGURATIONS = {"global", "cn_blacklist", "cn_whitelist"}
ZERO_TIME = "0001-01-01T00:00:00Z"


class RuleListServer:
    """The fixture server on 127.0.0.1, reached as `host`; ended by its pid."""

    def __init__(self, host):
        self.process = subprocess.Popen([sys.executable, SERVER, PROVIDERS], stdout=subprocess.PIPE, text=True)
        self.base = "http://%s:%d" % (host, int(self.process.stdout.readline()))

    def post(self, path):
        urllib.request.urlopen(urllib.request.Request(self.base + path, data=b"", method="POST"), timeout=10)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)
        self.process.stdout.close()


class RuleUpdates(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        names = NameServer(self.folder.name, {"rules.test": "127.0.0.1", "geoip.test": "127.0.0.1"})
        self.addCleanup(names.stop)
        self.server = RuleListServer("rules.test")
        self.addCleanup(self.server.stop)
        os.environ["ZELTO_RULE_DOWNLOAD_BASE"] = self.server.base
        os.environ["ZELTO_GEOIP_DOWNLOAD_BASE"] = "http://geoip.test:9"
        self.cache = os.path.join(self.folder.name, "zelto", "cache")

    def entry(self, name):
        with open(os.path.join(self.cache, "rule_cache_%s.bin" % name), "rb") as f:
            return f.read()

    def test_status_update_and_reload(self):
        # The start-up update waits at the server until released, so the first status shows a fresh folder.
        self.server.post("/control/hold")
        with RunningService(SERVICE, self.folder.name) as service:
            fresh = core("get_rule_status")
            self.assertEqual((fresh["code"], fresh["message"]), (0, "Rule status"))
            self.assertEqual(set(fresh["data"]["rules"]), CONFIGURATIONS)
            for name, info in fresh["data"]["rules"].items():
                self.assertEqual(info["name"], name)
                self.assertEqual((info["last_updated"], info["update_available"]), (ZERO_TIME, True), name)
            self.assertEqual(fresh["data"]["update_status"], "idle")
            self.server.post("/control/release")

            updated = core("update_rules")
            self.assertEqual((updated["code"], updated["message"]), (0, "Rules updated"), updated)
            self.assertEqual({r["name"] for r in updated["data"]["updated_rules"]}, CONFIGURATIONS)
            for result in updated["data"]["updated_rules"]:
                self.assertTrue(result["success"], result)
                self.assertGreater(result["new_size"], 0, result)
            status = core("get_rule_status")["data"]
            for name, info in status["rules"].items():
                self.assertGreater(info["size"], 0, name)
                self.assertFalse(info["update_available"], name)
                self.assertNotEqual(info["last_updated"], ZERO_TIME)

            saved = core("set_config", {"proxy_rule": "global"})
            self.assertEqual(saved["code"], 0, saved)
            reloaded = lambda: any(r["msg"].startswith("Reloaded rule set: global, containing ")
                                   for r in service.log_records())
            self.assertTrue(wait_for(reloaded), "no reload line in the log")

            # With the lists gone from disk and the server stopped, the stored rules stay as they are.
            kept = {name: self.entry(name) for name in ("cn_blacklist", "cn_whitelist")}
            self.server.stop()
            shutil.rmtree(os.path.join(self.cache, "rules"))
            again = core("update_rules")
            self.assertEqual(again["message"], "Rules updated", again)
            for name, content in kept.items():
                self.assertEqual(self.entry(name), content, name)
        self.assertEqual(service.exit_code, 0)


if __name__ == "__main__":
    unittest.main()
