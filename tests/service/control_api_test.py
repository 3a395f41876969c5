#!/usr/bin/env python3
"""The control interface of a running service, driven the way the desktop program drives it."""
import json
import sys
import unittest

from harness import BASE, SharedService, core, ping, request, status_as, wait_for

SERVICE = sys.argv.pop(1) if len(sys.argv) > 1 else "build/bin/zelto-service"

DEFAULT_CONFIG = {
    "version": 4,
    "socks5": {"listen_at": "127.0.0.1:1080"},
    "j6": {"active_tunnel": None},
    "proxy_rule": "cn_whitelist",
    "filter": {"enabled": False, "allowed_macs": [], "default_action": "direct"},
}


class ControlInterface(SharedService):
    binary = SERVICE

    def test_http_surface(self):
        self.assertEqual(request("GET", "/ping")[::2], (200, "pong"))
        status, _, text = request("GET", "/core")
        self.assertEqual((status, text.strip()), (405, "Method not allowed"))

        status, headers, _ = request("OPTIONS", "/core", headers={
            "Origin": "http://localhost:1420", "Access-Control-Request-Method": "POST"})
        self.assertEqual(status, 204)
        self.assertEqual(headers.get("Access-Control-Allow-Origin"), "http://localhost:1420")

        before = len(self.service.log_records())
        status, _, _ = request("POST", "/core", json.dumps({"action": "get_config"}),
                               {"Origin": "http://localhost.example.org"})
        self.assertEqual(status, 403)
        self.assertFalse(any("get_config" in r["msg"] for r in self.service.log_records()[before:]),
                         "the refused request must not run")

        self.assertEqual(core("Status"), {"code": 400, "message": "Unsupported action", "data": None})

    def test_only_root_and_people_at_the_machine_are_served(self):
        # nobody (65534) is neither root nor a human account, and has no login session.
        secret = "s3cret-in-the-body"
        calls = [
            ("POST", "/core", json.dumps({"action": "get_config", "params": {"token": secret}})),
            ("POST", "/api/exec", json.dumps({"action": "api_request", "params": {"path": "/api/user/info"}})),
            ("POST", "/action/stop", None),
            ("GET", "/metrics", None),
            ("GET", "/ping", None),
        ]
        before = len(self.service.log_records())
        for method, path, body in calls:
            self.assertEqual(status_as(65534, method, BASE + path, body), 403, path)

        def messages():
            return [r["msg"] for r in self.service.log_records()[before:]]

        def refusals():
            return [m for m in messages() if m.startswith("[HTTP] Refused a caller")]

        self.assertTrue(wait_for(lambda: len(refusals()) == len(calls)), messages())
        self.assertEqual(len(refusals()), len(calls), messages())
        self.assertIn("uid 65534", refusals()[0])
        self.assertFalse(any(secret in m or "get_config" in m or "api_request" in m for m in messages()), messages())

        self.assertEqual(status_as(0, "GET", BASE + "/ping"), 200)
        self.assertEqual(core("get_config")["code"], 0)

    def test_configuration(self):
        answer = core("get_config")
        self.assertEqual((answer["code"], answer["message"]), (0, "获取成功"))
        self.assertEqual(answer["data"], DEFAULT_CONFIG)
        self.assertEqual(list(answer["data"]), list(DEFAULT_CONFIG), "keys in the record's order")

        refused = core("set_config", {"proxy_rule": "nope"})
        self.assertEqual(refused, {"code": 422, "message": "Invalid rule type: 无效的规则类型: nope", "data": None})
        self.assertEqual(core("get_config")["data"], DEFAULT_CONFIG, "nothing stored")

        saved = core("set_config", {"proxy_rule": "global"})
        self.assertEqual(saved["code"], 0)
        self.assertEqual(saved["data"]["proxy_rule"], "global")
        self.assertEqual(saved["data"]["socks5"], {"listen_at": ""})
        with_tunnel = core("set_config", {"j6": {"active_tunnel": {"name": "n", "url": "j6wss://h.example?addrs=x"}}})
        self.assertRegex(with_tunnel["data"]["j6"]["active_tunnel"]["id"], r"^[0-9a-f]{8}$",
                         "an active tunnel without an id gets one")
        self.assertEqual(core("get_active_tunnel")["data"], with_tunnel["data"]["j6"]["active_tunnel"])

        zero = core("set_config", {})["data"]
        self.assertEqual(zero, {"version": 4, "socks5": {"listen_at": ""}, "j6": {"active_tunnel": None},
                                "proxy_rule": "", "filter": {"enabled": False, "allowed_macs": [],
                                                             "default_action": ""}})
        core("set_config", DEFAULT_CONFIG)

        version = core("version")["data"]
        self.assertEqual((version["os"], version["arch"]), ("linux", "amd64"))
        names = {t["name"] for t in core("get_config_options")["data"]["rule_types"]}
        self.assertEqual(names, {"global", "cn_blacklist", "cn_whitelist"})

    def test_tunnels_round_trip_with_credentials_masked_in_the_log(self):
        url = "j6wss://secretuser:pw@node.example?addrs=192.0.2.1:443"
        added = core("add_self_hosted_tunnel", {"name": "n1", "url": url})
        self.assertEqual(added["code"], 0, added)
        tunnel = added["data"]
        self.assertRegex(tunnel["id"], r"^[0-9a-f]{8}$")
        self.assertEqual(tunnel["url"], url, "the answer keeps the whole URL")

        again = core("add_self_hosted_tunnel", {"name": "n2", "url": url})
        self.assertEqual(again["message"], "tunnel with same URL already exists: n1")

        updated = core("update_self_hosted_tunnel", {"id": tunnel["id"], "name": "renamed"})
        self.assertEqual(updated["data"]["name"], "renamed")
        self.assertEqual(core("get_self_hosted_tunnels")["data"], [updated["data"]])

        active = core("set_active_tunnel", {"tunnel": {"name": "n1", "url": url}})
        self.assertRegex(active["data"]["id"], r"^[0-9a-f]{8}$")
        self.assertEqual(core("get_active_tunnel")["data"], active["data"])

        self.assertEqual(core("remove_self_hosted_tunnel", {"id": tunnel["id"]})["data"], None)
        self.assertEqual(core("get_self_hosted_tunnels")["data"], [])
        self.assertEqual(core("remove_self_hosted_tunnel", {"id": tunnel["id"]})["message"],
                         "tunnel not found: " + tunnel["id"])
        core("set_active_tunnel", {"tunnel": None})

        with open(self.service.log_path, encoding="utf-8") as f:
            log_text = f.read()
        self.assertNotIn("secretuser", log_text)
        self.assertNotIn(":pw@", log_text)
        self.assertIn("j6wss://sec%2A%2A%2A@node.example", log_text)

    def test_hostile_inputs_leave_the_service_answering(self):
        nested = "[" * 100000 + "]" * 100000  # about 200 KB of nested arrays
        for path, body in (("/core", '{"action":"status","params":{"a":%s}}' % nested),
                           ("/action/status", '{"a":%s}' % nested),
                           ("/api/exec", '{"action":"status","params":{"a":%s}}' % nested)):
            status, _, text = request("POST", path, body, {"Content-Type": "application/json"})
            self.assertEqual((status, text.strip()), (400, "Invalid JSON body"), path)
            self.assertEqual(ping(), (200, "pong"), path)

        # An empty query before a fragment: the URL library of the platform reads past such a query.
        kept = core("add_self_hosted_tunnel", {"name": "kept", "url": "j6wss://h.example/?addrs=192.0.2.1"})["data"]
        for action, params, message in (
                ("add_self_hosted_tunnel", {"name": "n", "url": "j6wss://h?#x"},
                 "invalid tunnel URL: addrs parameter is required"),
                ("update_self_hosted_tunnel", {"id": kept["id"], "url": "j6wss://h?#x"},
                 "invalid tunnel URL: addrs parameter is required"),
                # Saved only when the dialler reads it the same way.
                ("add_self_hosted_tunnel", {"name": "n", "url": "j6wss://h/?addrs=,%20,"},
                 "invalid tunnel URL: addrs parameter is required"),
                ("add_self_hosted_tunnel", {"name": "n", "url": "j6wss://%3Ah/?addrs=192.0.2.1"},
                 'invalid tunnel URL: invalid URL escape "%3A"')):
            self.assertEqual(core(action, params), {"code": 400, "message": message, "data": None}, params)
            self.assertEqual(ping(), (200, "pong"))
        self.assertEqual(core("get_self_hosted_tunnels")["data"], [kept])
        core("remove_self_hosted_tunnel", {"id": kept["id"]})

if __name__ == "__main__":
    unittest.main()
