#!/usr/bin/env python3
"""The connect flow for real: zelto-desktop with the real interface under Xvfb, in the client namespace of
vpn_tunnel_netns_test.py next to the real service (whose 127.0.0.1:1777 is then private to that namespace),
the tunnel peer and the web server in the internet namespace. The test's self-hosted tunnel is stored and made
the active one over the control interface; a click on the round connect control brings the service to
"connected", a page of the internet namespace comes through the tunnel, and the window shows the connected look.

Run under `xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session --`. Arguments: the desktop program, an
output folder, then the service binary, j6-testd and make-certs.sh."""
import json
import os
import subprocess
import sys
import time
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
APP, OUT = (sys.argv.pop(1) for _ in range(2)) if len(sys.argv) > 5 else (None, None)
sys.path.insert(0, os.path.join(HERE, "..", "service"))

import desktop_test as desktop  # noqa: E402
import vpn_tunnel_netns_test as e2e  # noqa: E402  (takes the three service arguments off sys.argv)

# The round connect control's centre within the 388x864 client area at 100 %.
CONNECT_BUTTON = (194, 113)
# Plain parts of the control's gradient left and right of its icon and label.
CONTROL_SIDES = ((110, 103), (258, 103))


class DesktopConnectsThroughTunnel(e2e.VPNEndToEnd):
    # The parent's own test stays in its file.
    test_connect_browse_lose_peer_recover_and_stop_cleanly = None

    @classmethod
    def setUpClass(cls):
        # The interface asks a service of another version than its own to restart; a supervisor starts it again.
        os.environ["SUPERVISED_SERVICE"], e2e.SERVICE = e2e.SERVICE, os.path.join(HERE, "supervise.sh")
        super().setUpClass()
        try:
            cls.session = desktop.Session(types.SimpleNamespace(app=APP, out=OUT))
        except BaseException:
            super().tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        session = getattr(cls, "session", None)
        if session:
            session.stop_all()
        super().tearDownClass()

    def start_desktop(self):
        """The program in the client namespace; the X server and the session bus are reached by their paths."""
        self.session.app_log = os.path.join(OUT, "app.log")
        return self.session.spawn(e2e.in_ns(e2e.CLIENT_NS, APP), "app.log")

    def screenshot(self, window, name):
        shot = os.path.join(OUT, name)
        subprocess.run(["import", "-window", window, shot], check=True)
        return shot

    @staticmethod
    def looks_connected(shot):
        """Both sides of the control are green (the connected gradient; the pointer rests elsewhere)."""
        for x, y in CONTROL_SIDES:
            mean = desktop.run("convert", shot, "-crop", f"20x20+{x}+{y}", "-format",
                               "%[fx:mean.r] %[fx:mean.g] %[fx:mean.b]", "info:").split()
            red, green, blue = map(float, mean)
            if not (green > red + 0.15 and green > blue + 0.15):
                return False
        return True

    def test_click_connects_and_pages_come_through_the_tunnel(self):
        self.assertEqual(self.core("set_config", {"proxy_rule": "global"})["proxy_rule"], "global")
        added = self.core("add_self_hosted_tunnel", {"name": "e2e", "url": e2e.TUNNEL_URL})
        self.core("set_active_tunnel", {"tunnel": added})
        self.assertEqual(self.core("get_active_tunnel")["id"], added["id"])

        app = self.start_desktop()
        window = desktop.wait_until(self.session.visible_window, 30, "the visible window")
        desktop.wait_until(lambda: desktop.interface_painted(self.screenshot(window, "before.png")), 30,
                           "the rendered interface")
        self.await_service_settled()

        # The interface reads the tunnel list and the active tunnel before it enables the control; a click on a
        # disabled control changes nothing, so click until the service is on its way.
        def clicked():
            self.screenshot(window, "before-click.png")
            subprocess.run(["xdotool", "mousemove", "--window", window, *map(str, CONNECT_BUTTON), "click", "1"],
                           check=True)
            return self.left_disconnected()

        desktop.wait_until(clicked, 30, "a click on the connect control to start the service")
        status = self.await_status(lambda s: s["state"] in ("connected", "error"), 60)
        self.assertEqual(status["state"], "connected", (status, self.log_tail()))

        self.assertEqual(self.fetch(), "hello through the tunnel\n", self.log_tail())
        targets = {r.get("target") for r in self.peer.records() if r["ev"] == "socks"}
        self.assertIn(f"{e2e.WEB_IP}:80", targets)

        # Away from the control, which shows its stop look while the pointer is on it.
        subprocess.run(["xdotool", "mousemove", "--window", window, "194", "600"], check=True)
        shot = desktop.wait_until(lambda: (lambda s: s if self.looks_connected(s) else None)(
            self.screenshot(window, "connected.png")), 15, "the connected look of the control")
        print(f"connected screen: {shot}", file=sys.stderr)

        # The program's exit stops the VPN.
        code, _ = desktop.exit_gracefully(self.session, app)
        self.assertEqual(code, 0)
        self.await_status(lambda s: s["state"] == "disconnected", 30)

    def log_messages(self):
        try:
            with open(self.log_path, encoding="utf-8") as f:
                return [json.loads(line)["msg"] for line in f if line.strip()]
        except (OSError, ValueError):
            return []

    def current_run(self):
        """The service log's messages since the service last started."""
        messages = self.log_messages()
        starts = [i for i, m in enumerate(messages) if m == "HTTP server started successfully"]
        return messages[starts[-1]:] if starts else []

    def await_service_settled(self):
        """The interface of this run has read the tunnel list from a service it did not ask to restart (it
        asks at its first status answer, once per run)."""
        def settled():
            run = self.current_run()
            return any("get_self_hosted_tunnels" in m for m in run) and not any("upgrade_service" in m for m in run)
        self.assertTrue(e2e.wait_for(settled, 30), self.log_tail())
        time.sleep(1)
        self.assertTrue(settled(), self.log_tail())
        self.assertEqual(self.await_status(lambda s: True, 30)["state"], "disconnected")

    def left_disconnected(self):
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            if self.core("status")["state"] != "disconnected":
                return True
            time.sleep(0.2)
        return False


if __name__ == "__main__":
    unittest.main()
