#!/usr/bin/python3
"""End-to-end tests of zelto-desktop: a real window under Xvfb with openbox and a session bus.

Run under `xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- desktop_test.py <case> --app <binary>
--out <folder>`. The binary is the desktop program built with the test pages of this folder, except for the
`interface` case, which runs the product program with the real web interface. ctest runs it all in namespaces
of its own (tests/tools/own_namespaces.py): the 127.0.0.1:1777 the program calls is the case's stand-in's.
"""
import argparse
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEAD_PROXY = "http://127.0.0.1:9"
# The limit of a wait that ends on a condition: it costs nothing when the condition comes early, and a loaded
# machine (a second test run beside this one, two cores) can take many times the quiet machine's seconds.
PATIENCE = 60


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise Failure("timed out waiting for " + what)


def run(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True).stdout


class Session:
    def __init__(self, args):
        self.app = args.app
        # The build's application id (the window class); callers that start the default build may leave it out.
        self.identifier = getattr(args, "identifier", "com.zelto.desktop")
        self.out = args.out
        os.makedirs(self.out, exist_ok=True)
        self.home = os.path.join(self.out, "home")
        subprocess.run(["rm", "-rf", self.home])
        os.makedirs(self.home)
        self.env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, "data"),
                        XDG_CACHE_HOME=os.path.join(self.home, "cache"),
                        XDG_CONFIG_HOME=os.path.join(self.home, "config"),
                        ProgramData=os.path.join(self.home, "ProgramData"),
                        WEBKIT_DISABLE_DMABUF_RENDERER="1",
                        http_proxy=DEAD_PROXY, HTTP_PROXY=DEAD_PROXY, all_proxy=DEAD_PROXY, ALL_PROXY=DEAD_PROXY)
        # The web view's own loads (the framed page of another origin at localhost) go around the dead proxy;
        # the program's native calls go to 127.0.0.1, which the proxy settings still cover.
        self.env["no_proxy"] = self.env["NO_PROXY"] = "localhost"
        # Links the program hands to the system's URL opener must not start a browser here.
        self.env["BROWSER"] = "true"
        # The updater's first check comes 5 s after start: it finds a closed loopback port, never the build's hosts.
        self.env["ZELTO_DESKTOP_UPDATE_ENDPOINT_CDN"] = "https://127.0.0.1:9/zelto/desktop/cloudfront.latest.json"
        self.env["ZELTO_DESKTOP_UPDATE_ENDPOINT_MIRROR"] = "https://127.0.0.1:9/zelto/desktop/d0.latest.json"
        self.processes = []
        self.service_log = os.path.join(self.out, "service-requests.jsonl")
        self.mode_file = os.path.join(self.out, "mode")
        self.set_mode("idle")
        self.wm = self.spawn(["openbox"], "openbox.log")
        try:
            wait_until(lambda: "window id" in run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"), PATIENCE, "openbox")
        except BaseException:
            self.stop_all()  # no caller holds the session yet
            raise

    def spawn(self, cmd, log_name, env=None):
        log = open(os.path.join(self.out, log_name), "w")
        process = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT, env=env or self.env)
        self.processes.append(process)
        return process

    def set_mode(self, mode):
        with open(self.mode_file, "w") as f:
            f.write(mode)

    def start_service(self, stop="ok", service_version="0.3.18", scenario=None):
        if os.path.exists(self.service_log):
            os.remove(self.service_log)
        extra = []
        if scenario is not None:
            path = os.path.join(self.out, "scenario.json")
            with open(path, "w") as f:
                json.dump(scenario, f)
            extra = ["--scenario", path]
        service = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_service.py"), "--log", self.service_log,
                                    "--mode-file", self.mode_file, "--stop", stop,
                                    "--service-version", service_version, *extra], stdout=subprocess.PIPE, text=True)
        self.processes.append(service)
        check(service.stdout.readline().strip() == "ready", "fake service did not start")
        return service

    def requests(self):
        if not os.path.exists(self.service_log):
            return []
        with open(self.service_log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def start_app(self, *args, log_name="app.log"):
        self.app_log = os.path.join(self.out, log_name)
        return self.spawn([self.app, *args], log_name)

    def log_text(self):
        with open(self.app_log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_line(self, text, timeout=PATIENCE):
        return wait_until(lambda: text in self.log_text(), timeout, "log line " + repr(text))

    def visible_window(self):
        ids = run("xdotool", "search", "--onlyvisible", "--name", "^Zelto").split()
        return ids[0] if ids else None

    def geometry(self, window):
        values = dict(line.split("=", 1) for line in run("xdotool", "getwindowgeometry", "--shell", window).split())
        return {k: int(v) for k, v in values.items() if k in ("X", "Y", "WIDTH", "HEIGHT")}

    def wm_state(self, window):
        return run("xprop", "-id", window, "WM_STATE")

    def stop_all(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGKILL)
                process.wait()


def exit_gracefully(session, app, timeout=PATIENCE):
    started = time.monotonic()
    app.send_signal(signal.SIGTERM)
    code = app.wait(timeout)
    return code, time.monotonic() - started


def case_window(session):
    app = session.start_app()
    session.wait_line("[INFO][zelto_desktop::window] Startup mode: normal")
    session.wait_line("Window size: 388x864 logical (screen: 1920x1080 physical, scale: 100%)")
    session.wait_line("Adjusting window size to 388x864 (portrait orientation)")
    window = wait_until(session.visible_window, PATIENCE, "the visible window")
    size = wait_until(lambda: (lambda g: g if (g["WIDTH"], g["HEIGHT"]) == (388, 864) else None)(session.geometry(window)),
                      5, "window size 388x864 (now %s)" % session.geometry(window))
    # Centred on the screen: the client area sits around the middle (the frame adds a title bar above it).
    check(abs(size["X"] + 194 - 960) <= 40 and abs(size["Y"] + 432 - 540) <= 60, "window not centred: %s" % size)
    # Its class is the application id, the desktop entry's StartupWMClass, by which docks find its icon.
    wm_class = run("xprop", "-id", window, "WM_CLASS")
    check(re.search(r'= "[^"]+", "%s"$' % re.escape(session.identifier), wm_class.strip()), "class " + wm_class)
    # The rendered page: its blue background fills the client area.
    shot = os.path.join(session.out, "screenshot.png")

    def page_painted():
        subprocess.run(["import", "-window", "root", shot], check=True)
        pixel = run("convert", shot, "-format", "%%[pixel:p{%d,%d}]" % (size["X"] + 194, size["Y"] + 600), "info:")
        return pixel.strip() in ("srgb(30,136,229)", "rgb(30,136,229)")

    wait_until(page_painted, PATIENCE, "the embedded page in the screenshot")

    # Closing the window only minimises it; the program lives on.
    subprocess.run(["xdotool", "windowactivate", "--sync", window, "key", "--clearmodifiers", "alt+F4"])
    session.wait_line("[DEBUG][zelto_desktop] Window close requested, hiding instead")
    session.wait_line("Window minimized (Windows)")
    wait_until(lambda: "Iconic" in session.wm_state(window), PATIENCE, "the window to be minimised")
    check(app.poll() is None, "the program ended when its window was closed")
    check("Exit requested" not in session.log_text(), "closing the window took the exit path")

    # A second start hands over to the first and ends; the first comes to the front. A hand-over that hangs waits
    # out the session bus's 25 s call time-out; the limit stays well below it, and well above a second start
    # among other tests' programs on a loaded machine.
    started = time.monotonic()
    second = subprocess.run([session.app], env=session.env, capture_output=True, timeout=PATIENCE)
    elapsed = time.monotonic() - started
    check(second.returncode == 0, "second start ended with %d" % second.returncode)
    check(elapsed < 12, "second start took %.1f s" % elapsed)
    wait_until(lambda: "Normal" in session.wm_state(window), PATIENCE, "the first window to come back")
    check(session.visible_window() == window, "the first window is not visible again")
    check(session.log_text().count("Startup mode:") == 1, "the second start ran a set-up of its own")

    code, _ = exit_gracefully(session, app)
    check(code == 0, "exit code %d after SIGTERM" % code)
    text = session.log_text()
    check("[INFO][zelto_desktop] Exit requested, stopping VPN before exit" in text, "no exit request line")
    check("[WARN][zelto_desktop::service] Failed to stop VPN: Failed to call action stop: " in text, "no stop warning")
    desktop_log = os.path.join(session.env["XDG_DATA_HOME"], "zelto", "logs", "desktop.log")
    with open(desktop_log, encoding="utf-8") as f:
        check("Startup mode: normal" in f.read(), "desktop.log lacks the start-up line")
    check(re.search(r"^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[INFO\]\[zelto_desktop::window\] Startup mode: normal$",
                    text, re.M), "log line format")


def case_minimized(session):
    session.start_service("ok")
    app = session.start_app("--minimized")
    session.wait_line("[INFO][zelto_desktop::window] Startup mode: minimized")
    # The page runs while hidden: it polls the service for its instructions.
    wait_until(lambda: sum(r["path"] == "/mode" for r in session.requests()) >= 3, PATIENCE, "the hidden page to run")
    check(session.visible_window() is None, "a window is visible after a --minimized start")
    check("Window size:" not in session.log_text(), "the size rule ran at a --minimized start")
    session.set_mode("show")
    window = wait_until(session.visible_window, PATIENCE, "show_window to show the window")
    wait_until(lambda: (lambda g: (g["WIDTH"], g["HEIGHT"]) == (430, 956))(session.geometry(window)), PATIENCE,
               "the definition's size 430x956 (now %s)" % session.geometry(window))
    code, _ = exit_gracefully(session, app)
    check(code == 0, "exit code %d" % code)
    stops = [r for r in session.requests() if r["path"] == "/action/stop"]
    check(len(stops) == 1, "stop calls: %s" % stops)
    check(stops[0]["method"] == "POST" and stops[0]["body"] == "{}" and
          stops[0]["headers"].get("content-type") == "application/json", "stop call: %s" % stops[0])
    check("[INFO][zelto_desktop::service] VPN stop requested, the service answered: VPN stop request accepted"
          in session.log_text(), "no line with the service's answer")


def case_bridge(session):
    session.start_service("ok")
    # The manual update check finds the running version on the update server.
    from update_fixture import CDN_PATH, UpdateFixture
    updates = UpdateFixture(session)
    updates.set_routes({CDN_PATH: [{"body": updates.manifest("0.3.18", "/pkg/p.deb", "")}]})
    session.env.update(updates.env(first_delay_ms=60000, interval_ms=60000))
    session.set_mode("bridge")
    app = session.start_app()
    record = wait_until(lambda: [r for r in session.requests() if r["path"] == "/record"], 60, "the page's results")
    results = json.loads(record[0]["body"])
    import gi
    gi.require_version("Gtk", "3.0")
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk, Gtk
    clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text()
    session.set_mode("exit")
    code = app.wait(30)
    failed = [r for r in results if not r["pass"]]
    for r in results:
        print(("PASS " if r["pass"] else "FAIL ") + r["name"] + ("" if r["pass"] else "  " + json.dumps(r)))
    print("frame of another origin: %s" % next(r for r in results if "frame" in r["name"])["got"])
    check(len(results) >= 45, "only %d results" % len(results))
    check(not failed, "%d bridge checks failed" % len(failed))
    check(clipboard == "zelto-clipboard-check", "clipboard holds %r" % clipboard)
    check(code == 3, "process exit code %s, expected 3" % code)
    text = session.log_text()
    check("[INFO][zelto_desktop] Setting locale to: en\n" in text, "no locale line")
    check("[INFO][zelto_desktop::updater] [updater] Manual update check triggered" in text, "no update line")
    check("[INFO][zelto_desktop::log_upload] Starting service log upload: reason=user_feedback_report" in text,
          "no upload line")
    check(text.count("Setting locale to:") == 2, "a refused set_locale was logged")
    stops = [r for r in session.requests() if r["path"] == "/action/stop"]
    check(len(stops) == 1 and stops[0]["body"] == "{}", "stop calls: %s" % stops)
    check("the service answered: VPN stop request accepted" in text, "no answer line (a proxy in the environment was used?)")
    paths = [r["path"] for r in session.requests()]
    check("/popup" not in paths, "a new window loaded a page")


EXIT_TABLE = [
    # (service behaviour, expected line, most seconds from SIGTERM to exit, fewest)
    ("ok", "[INFO][zelto_desktop::service] VPN stop requested, the service answered: VPN stop request accepted", 3, 0),
    ("unsupported", "[WARN][zelto_desktop::service] VPN stop returned code 400: Unsupported action", 3, 0),
    ("405", "[WARN][zelto_desktop::service] Failed to stop VPN: Action stop failed with status: 405 Method Not Allowed",
     3, 0),
    ("hang", "[WARN][zelto_desktop::service] Failed to stop VPN: Failed to call action stop: ", 6, 4.5),
    (None, "[WARN][zelto_desktop::service] Failed to stop VPN: Failed to call action stop: ", 2, 0),
]


def case_exit(session):
    for behaviour, line, most, fewest in EXIT_TABLE:
        service = session.start_service(behaviour) if behaviour else None
        app = session.start_app("--minimized", log_name="app-%s.log" % behaviour)
        session.wait_line("Startup mode: minimized")
        code, elapsed = exit_gracefully(session, app)
        text = session.log_text()
        print("%s: exit %d after %.2f s" % (behaviour, code, elapsed))
        check(code == 0, "%s: exit code %d" % (behaviour, code))
        check(text.index("Exit requested, stopping VPN before exit") < text.index("Stopping VPN before exit..."),
              "%s: order of the exit lines" % behaviour)
        check(line in text, "%s: missing %r" % (behaviour, line))
        check(fewest <= elapsed < most, "%s: exit took %.2f s" % (behaviour, elapsed))
        if behaviour:
            stops = [r for r in session.requests() if r["path"] == "/action/stop"]
            check(len(stops) == 1, "%s: stop calls %s" % (behaviour, stops))
        if service:
            service.kill()
            service.wait()


def plugin_call(session, command, number):
    """Has the test page call a plug-in command without arguments; answers its recorded outcome."""
    session.set_mode("%s#%d" % (command, number))

    def outcome():
        found = [json.loads(r["body"])["plugin"] for r in session.requests()
                 if r["path"] == "/record" and "plugin" in json.loads(r["body"])]
        return found[number - 1] if len(found) >= number else None

    result = wait_until(outcome, PATIENCE, "the page's call of " + command)
    check(result["cmd"] == command, "recorded %s" % result)
    return result


def case_autostart(session):
    # Launch at log-in: enable writes an XDG autostart entry whose command line starts this program hidden,
    # is_enabled reads it, disable removes it; a start from that command line shows no window until asked.
    import shlex
    entry = os.path.join(session.env["XDG_CONFIG_HOME"], "autostart", "com.zelto.desktop.desktop")
    session.start_service()
    app = session.start_app("--minimized")
    session.wait_line("Startup mode: minimized")
    check(plugin_call(session, "plugin:autostart|is_enabled", 1) == {"cmd": "plugin:autostart|is_enabled",
                                                                     "ok": True, "value": False}, "enabled at first")
    check(plugin_call(session, "plugin:autostart|enable", 2)["ok"], "enable failed")
    with open(entry) as f:
        text = f.read()
    print(text)
    from gi.repository import GLib
    keys = GLib.KeyFile()
    keys.load_from_data(text, len(text.encode()), GLib.KeyFileFlags.NONE)
    check(keys.get_string("Desktop Entry", "Type") == "Application", "entry type")
    command = shlex.split(keys.get_string("Desktop Entry", "Exec"))
    check(command == [os.path.realpath(session.app), "--minimized"], "the entry starts %s" % command)
    check(plugin_call(session, "plugin:autostart|is_enabled", 3)["value"] is True, "not enabled after enable")
    code, _ = exit_gracefully(session, app)
    check(code == 0, "exit code %d" % code)

    # The session starts the entry's command line: the page runs, no window shows until it asks.
    session.set_mode("idle")
    app = session.start_app(*command[1:], log_name="app-autostarted.log")
    session.wait_line("Startup mode: minimized")
    polls = sum(r["path"] == "/mode" for r in session.requests())
    wait_until(lambda: sum(r["path"] == "/mode" for r in session.requests()) >= polls + 5, PATIENCE,
               "the hidden page to run")
    check(session.visible_window() is None, "a window is visible after a start from the autostart entry")
    session.set_mode("show")
    wait_until(session.visible_window, PATIENCE, "the page's show_window to show the window")

    check(plugin_call(session, "plugin:autostart|disable", 4)["ok"], "disable failed")
    check(not os.path.exists(entry), "the entry is still there after disable")
    check(plugin_call(session, "plugin:autostart|is_enabled", 5)["value"] is False, "enabled after disable")
    check(plugin_call(session, "plugin:autostart|disable", 6)["ok"], "a second disable failed")
    code, _ = exit_gracefully(session, app)
    check(code == 0, "exit code %d" % code)


class SilentPeer:
    """A loopback listener that takes connections and never answers; keeps the first bytes of each."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.openings = []
        self.connections = []
        self.lock = threading.Lock()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(connection)
            threading.Thread(target=self.read_opening, args=(connection,), daemon=True).start()

    def read_opening(self, connection):
        try:
            opening = connection.recv(4096)
        except OSError:
            return
        with self.lock:
            self.openings.append(opening)

    def saw(self, predicate):
        with self.lock:
            return any(predicate(opening) for opening in self.openings)

    def close(self):
        self.listener.close()
        for connection in self.connections:
            connection.close()


def case_quit_in_flight(session):
    # Quitting while a log upload and a manual update check wait on peers that never answer ends the process
    # at once: their transfers are cancelled instead of running into their time-outs (a minute and more).
    peer = SilentPeer()
    try:
        proxy = "http://127.0.0.1:%d" % peer.port
        for name in ("https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
            session.env[name] = proxy  # the log bucket is reached through this proxy, which never answers
        hello = "https://localhost:%d/zelto/desktop/" % peer.port  # "localhost": past the proxy, to the peer
        session.env.update(ZELTO_DESKTOP_UPDATE_ENDPOINT_CDN=hello + "cloudfront.latest.json",
                           ZELTO_DESKTOP_UPDATE_ENDPOINT_MIRROR=hello + "d0.latest.json",
                           ZELTO_DESKTOP_UPDATE_FIRST_DELAY_MS="600000")
        session.start_service("ok")
        app = session.start_app("--minimized")
        session.set_mode("upload")
        wait_until(lambda: peer.saw(lambda b: b.startswith(b"CONNECT ")), PATIENCE,
                   "the log upload at the silent proxy")
        session.set_mode("check_update")
        wait_until(lambda: peer.saw(lambda b: b[:1] == b"\x16"), PATIENCE,
                   "the update check's TLS hello at the silent peer")
        try:
            code, elapsed = exit_gracefully(session, app, timeout=30)
        except subprocess.TimeoutExpired:
            raise Failure("the process was still running 30 s after the exit request")
        print("exit %d after %.2f s with a log upload and an update check in flight" % (code, elapsed))
        check(code == 0, "exit code %d" % code)
        check(elapsed < 5, "the process ended %.1f s after the exit request" % elapsed)
        text = session.log_text()
        check("Service log upload failed: Failed to upload to S3: cancelled" in text, "the upload was not cancelled")
        check("Service log upload cancelled: 0 files uploaded" in text, "the upload ran on after the cancel")
    finally:
        peer.close()


def control_actions(session):
    """The control actions the interface posted to the service, in order, as (action, raw body)."""
    return [(json.loads(r["body"]).get("action"), r["body"]) for r in session.requests()
            if r["path"] == "/core" and r["method"] == "POST"]


def count_action(session, action):
    return sum(name == action for name, _ in control_actions(session))


# Colours of the rendered interface in the screenshot of its 388x864 client area: the grey page, the white
# bottom navigation bar and the blue icon of its selected first tab.
PAGE_GREY = (194, 500, "(245,245,245)")
NAV_WHITE = [(10, 858, "(255,255,255)"), (378, 858, "(255,255,255)")]
NAV_SELECTED_BLUE = "(21,101,192)"


def interface_painted(shot):
    def pixel(x, y):
        return run("convert", shot, "-format", "%%[pixel:p{%d,%d}]" % (x, y), "info:").strip()

    if not all(pixel(x, y).endswith(colour) for x, y, colour in [PAGE_GREY, *NAV_WHITE]):
        return False
    histogram = run("convert", shot, "-crop", "78x50+0+814", "-format", "%c", "histogram:info:-")
    blue = sum(int(line.split(":")[0]) for line in histogram.splitlines() if NAV_SELECTED_BLUE in line)
    return blue >= 50


def case_interface(session):
    # The product program with the real interface: it reaches the service through the http plug-in, pushes its
    # locale, shows the window, and asks a service of another version (read against the program's version on a
    # platform read as desktop) once to restart, and a service of its own version never.
    for service_version, upgrades in (("0.3.17", 1), ("0.3.18", 0)):
        service = session.start_service(service_version=service_version)
        app = session.start_app(log_name="app-service-%s.log" % service_version)
        wait_until(lambda: count_action(session, "status") >= 4, PATIENCE, "four status polls")
        if upgrades:
            wait_until(lambda: count_action(session, "upgrade_service") >= 1, PATIENCE, "the upgrade_service request")
            polls = count_action(session, "status")
            wait_until(lambda: count_action(session, "status") >= polls + 2, PATIENCE, "two more status polls")
        actions = control_actions(session)
        check(actions[0] == ("status", '{"action":"status","params":{}}'), "first control request: %s" % (actions[0],))
        check(count_action(session, "upgrade_service") == upgrades,
              "service %s: upgrade_service sent %d times, expected %d" %
              (service_version, count_action(session, "upgrade_service"), upgrades))
        text = session.log_text()
        locale = re.search(r"\[INFO\]\[zelto_desktop\] Setting locale to: (\S+)$", text, re.M)
        check(locale, "no locale line")
        check(text.rfind("[DEBUG][zelto_desktop::window] Window shown and focused") > locale.start(),
              "show_window did not show the window after the locale was set")
        window = wait_until(session.visible_window, PATIENCE, "the visible window")
        if upgrades:
            shot = os.path.join(session.out, "interface.png")

            def painted():
                subprocess.run(["import", "-window", window, shot], check=True)
                return interface_painted(shot)

            wait_until(painted, PATIENCE, "the rendered interface in the screenshot")
        print("service %s: locale %s, control actions %s" % (service_version, locale.group(1),
                                                               [name for name, _ in actions]))
        code, _ = exit_gracefully(session, app)
        check(code == 0, "exit code %d" % code)
        service.kill()
        service.wait()


def pixel(shot, x, y):
    """The colour at (x, y) as the numbers of its "(r,g,b)" text."""
    text = run("convert", shot, "-format", "%%[pixel:p{%d,%d}]" % (x, y), "info:").strip()
    return tuple(int(v) for v in re.findall(r"\d+", text)[:3])


def chinese_locale(session):
    """LANG and LOCPATH of a zh_CN.UTF-8 locale, built from the system's locale sources once per build folder."""
    folder = os.path.join(session.out, "locale")
    if not os.path.exists(os.path.join(folder, "zh_CN.UTF-8", "LC_CTYPE")):
        os.makedirs(folder, exist_ok=True)
        made = subprocess.run(["localedef", "-i", "zh_CN", "-f", "UTF-8", os.path.join(folder, "zh_CN.UTF-8")],
                              capture_output=True, text=True)
        check(made.returncode == 0, "localedef zh_CN.UTF-8 failed: %s" % made.stderr)
    return {"LANG": "zh_CN.UTF-8", "LOCPATH": folder}


def case_input_method(session):
    # A Chinese session without an input-method framework: GTK would pick XIM by itself, and the web view would
    # stop painting once the log-in dialog's e-mail field takes focus. The program keeps to GTK's simple input
    # context, so the dialog shows and what is typed into the field appears.
    for name in ("GTK_IM_MODULE", "XMODIFIERS", "LC_ALL", "LC_CTYPE", "LANGUAGE"):
        session.env.pop(name, None)
    session.env.update(chinese_locale(session))
    session.start_service()
    app = session.start_app()
    window = wait_until(session.visible_window, PATIENCE, "the visible window")
    shot = os.path.join(session.out, "dashboard.png")

    def login_button():
        # The guest's log-in button: the first row of the primary blue down the middle of the node list.
        subprocess.run(["import", "-window", window, shot], check=True)
        if not interface_painted(shot):
            return None
        column = run("convert", shot, "-crop", "1x600+194+280", "txt:-")
        rows = [int(m.group(1)) for m in re.finditer(r"^0,(\d+): .*srgb\(21,101,192\)", column, re.M)]
        return 280 + rows[0] if rows else None

    # The dialog's backdrop darkens the page; its e-mail field has the focus.
    dialog = os.path.join(session.out, "login-dialog.png")

    def dialog_shown():
        subprocess.run(["import", "-window", window, dialog], check=True)
        return max(pixel(dialog, 20, 700)) < 150

    # On a loaded machine the button can be painted before the page takes clicks, so a click that opened
    # nothing is given again, a bounded number of times.
    for attempt in range(1, 5):
        top = wait_until(login_button, PATIENCE, "the dashboard with the log-in button")
        subprocess.run(["xdotool", "windowactivate", "--sync", window], check=True)
        subprocess.run(["xdotool", "mousemove", "--window", window, "194", str(top + 8), "click", "1"],
                       check=True)
        try:
            wait_until(dialog_shown, 10, "the log-in dialog to be painted")
            break
        except Failure:
            if attempt == 4:
                raise
    subprocess.run(["xdotool", "type", "--delay", "20", "user@example.com"], check=True)
    typed = os.path.join(session.out, "login-typed.png")

    def address_taken():
        # The whole address arrived and is painted: the dialog's send-code button turns from grey to blue.
        subprocess.run(["import", "-window", window, typed], check=True)
        column = run("convert", typed, "-crop", "1x864+100+0", "txt:-")
        return column.count("srgb(21,101,192)") >= 20

    wait_until(address_taken, PATIENCE, "the typed e-mail address to be painted")
    changed = subprocess.run(["compare", "-metric", "AE", dialog, typed, "null:"], capture_output=True, text=True)
    check(int(float(changed.stderr.split()[0])) > 1000, "the typed text changed only %s pixels" % changed.stderr)
    with open("/proc/%d/maps" % app.pid) as maps:
        check("im-xim" not in maps.read(), "the XIM input module was loaded")
    session.wait_line("[INFO][zelto_desktop::window] No input method configured: using GTK's simple input context")
    code, _ = exit_gracefully(session, app)
    check(code == 0, "exit code %d" % code)


CASES = {"window": case_window, "interface": case_interface, "minimized": case_minimized, "bridge": case_bridge,
         "exit": case_exit, "quit_in_flight": case_quit_in_flight, "input_method": case_input_method,
         "autostart": case_autostart}


def main(cases=CASES):
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(cases))
    parser.add_argument("--app", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--identifier", default="com.zelto.desktop", help="the build's application id")
    args = parser.parse_args()
    session = None
    try:
        session = Session(args)
        cases[args.case](session)
    except Failure as failure:
        print("FAILED: %s" % failure)
        for name in sorted(os.listdir(args.out)):
            if name.startswith("app") and name.endswith(".log"):
                print("---- %s" % name)
                print(open(os.path.join(args.out, name), errors="replace").read()[-4000:])
        return 1
    finally:
        if session:
            session.stop_all()
    print("PASSED")
    return 0


if __name__ == "__main__":
    sys.exit(main())
