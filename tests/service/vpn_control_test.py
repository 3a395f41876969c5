#!/usr/bin/env python3
"""The VPN commands and the status poll of a running service, and the VPN state file read back at start-up.
The service runs in the machine's own namespace here, so no test starts it with an active tunnel: that would
put the adapter and its routes on this machine (vpn_tunnel_netns_test.py connects for real, in namespaces)."""
import datetime
import json
import os
import sys
import tempfile
import unittest

from harness import RunningService, SharedService, core, wait_for

SERVICE = sys.argv.pop(1) if len(sys.argv) > 1 else "build/bin/zelto-service"


def accepted(command):
    text = f"VPN {command} request accepted"
    return {"code": 0, "message": text, "data": {"accepted": True, "message": text + ", poll status for updates"}}


class VPNCommands(SharedService):
    binary = SERVICE

    def status(self):
        answer = core("status")
        self.assertEqual((answer["code"], answer["message"]), (0, "Status retrieved successfully"))
        return answer["data"]

    def await_status(self, predicate):
        self.assertTrue(wait_for(lambda: predicate(self.status())), self.status())
        return self.status()

    def messages(self):
        return [r["msg"] for r in self.service.log_records()]

    def stop_and_wait(self):
        self.assertEqual(core("stop"), accepted("stop"))
        self.await_status(lambda s: s["state"] == "disconnected")

    def test_1_disconnected_status_and_refused_reconnect(self):
        status = self.status()
        self.assertEqual(list(status), ["state", "running", "startAt", "serviceVersion", "networkAvailable"])
        self.assertEqual((status["state"], status["running"], status["startAt"], status["networkAvailable"]),
                         ("disconnected", False, 0, True))
        self.assertEqual(core("reconnect"), {"code": 400, "message": "VPN is not running", "data": None})

    def test_2_start_without_tunnel_shows_511_without_retry(self):
        self.assertEqual(core("start"), accepted("start"))
        status = self.await_status(lambda s: s["state"] == "error")
        self.assertEqual(status["error"], {"code": 511, "message": "no active tunnel configured"})
        self.assertTrue(status["running"])
        self.assertGreater(status["startAt"], 0)
        self.assertNotIn("retrying", status)

        self.assertEqual(core("start"), accepted("start"))
        self.assertTrue(wait_for(lambda: "[VPNManager] Service already running, skipping startup" in self.messages()))
        self.assertEqual(core("reconnect"), accepted("reconnect"), "error counts as running")
        self.await_status(lambda s: s.get("error", {}).get("code") == 512)
        self.assertFalse(any("Error retry" in m for m in self.messages()))

        self.stop_and_wait()
        status = self.status()
        self.assertEqual(status["startAt"], 0)
        self.assertNotIn("error", status)
        # The stop clears the reconnect intent just after the state reads "disconnected".
        state_file = os.path.join(self.folder.name, "zelto", "service-state.json")
        self.assertTrue(wait_for(lambda: os.path.exists(state_file)))
        with open(state_file, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["auto_reconnect"], False)

    def test_4_commands_run_in_arrival_order(self):
        done = self.messages().count("[handler] VPN stopped successfully")
        for _ in range(20):
            self.assertEqual(core("start"), accepted("start"))
            self.assertEqual(core("stop"), accepted("stop"))
        self.assertTrue(wait_for(lambda: self.messages().count("[handler] VPN stopped successfully") == done + 20,
                                 seconds=60))
        self.assertEqual(self.status()["state"], "disconnected")


class StateFileAtStartUp(unittest.TestCase):
    def run_with_state(self, saved_minutes_ago):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        os.makedirs(os.path.join(folder.name, "zelto"))
        saved = datetime.datetime.now().astimezone() - datetime.timedelta(minutes=saved_minutes_ago)
        with open(os.path.join(folder.name, "zelto", "service-state.json"), "w", encoding="utf-8") as f:
            json.dump({"vpn_connected": True, "server_id": "abcd1234", "last_save_time": saved.isoformat(),
                       "auto_reconnect": True}, f)
        return RunningService(SERVICE, folder.name)

    def test_fresh_state_logs_the_reconnect_intent_only(self):
        with self.run_with_state(59) as service:
            messages = lambda: [r["msg"] for r in service.log_records()]
            self.assertIn("[state] Loaded previous state: VPN=true, Server=abcd1234, AutoReconnect=true", messages())
            self.assertTrue(wait_for(lambda: "[state] Auto-reconnect delay completed, ready to reconnect" in messages(),
                                     seconds=20))
            self.assertIn("[state] Auto-reconnecting to server: abcd1234 (will trigger after 5s delay)", messages())
            self.assertEqual(core("status")["data"]["state"], "disconnected")
        self.assertEqual(service.exit_code, 0)

    def test_stale_state_is_ignored(self):
        with self.run_with_state(61) as service:
            messages = [r["msg"] for r in service.log_records()]
            self.assertIn("[state] State file too old, ignoring", messages)
            self.assertTrue(any(m.startswith("[state] State saver initialized: ") for m in messages))
        self.assertEqual(service.exit_code, 0)


if __name__ == "__main__":
    unittest.main()
