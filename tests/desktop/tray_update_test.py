#!/usr/bin/python3
"""End-to-end tests of zelto-desktop's tray icon and updater, run like desktop_test.py (same Session, same lock):
`xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- tray_update_test.py <case> --app <test build>
--out <folder>`.

tray: a stand-in StatusNotifierWatcher (sni_watcher.py) on the session bus, and this script as the host reading
the item and its menu over D-Bus. update_*: manifests and minisign-signed packages on a loopback https server
(update_fixture.py), installed by a stub installer.
"""
import hashlib
import json
import os
import re
import subprocess
import sys
import time
import urllib.request

import dbus

import desktop_test
from desktop_test import PATIENCE, check, exit_gracefully, wait_until
from update_fixture import CDN_PATH, MIRROR_PATH, UpdateFixture, read_json_lines

HERE = os.path.dirname(os.path.abspath(__file__))
FAVICON = os.path.join(HERE, "..", "..", "desktop", "web", "public", "favicon.png")
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
MENU_TEXTS = {
    "zh-CN": ["显示窗口", "隐藏窗口", "separator", "退出"],
    "ja": ["ウィンドウを表示", "ウィンドウを隠す", "separator", "終了"],
    "zh-HK": ["顯示視窗", "隱藏視窗", "separator", "退出"],
}
# The tooltip under the title "Zelto": the VPN's state as the service reports it, in the interface's language.
TOOLTIPS = {
    ("zh-CN", "disconnected"): "未连接",
    ("zh-CN", "connected"): "已连接",
    ("ja", "connected"): "接続済み",
    ("zh-HK", "connected"): "已連接",
    ("zh-HK", "reconnecting"): "重新連接中...",
}


def page_records(session, key):
    return [json.loads(r["body"])[key] for r in session.requests()
            if r["path"] == "/record" and key in json.loads(r["body"])]


class Host:
    """The notification-area host's side: reads the registered item and its menu, clicks."""

    def __init__(self, service):
        self.bus = dbus.SessionBus()
        self.item = self.bus.get_object(service, "/StatusNotifierItem")
        self.properties = self.item.GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE)
        self.menu = self.bus.get_object(service, self.properties["Menu"])

    def layout(self):
        revision, (root, root_properties, children) = self.menu.GetLayout(0, -1, [], dbus_interface=MENU)
        check(root == 0 and root_properties.get("children-display") == "submenu", "menu root %s" % root_properties)
        entries = [(int(number), properties) for number, properties, _ in children]
        return int(revision), entries

    def tooltip(self):
        title_icon, pixmaps, title, text = self.item.Get(ITEM, "ToolTip", dbus_interface=dbus.PROPERTIES_IFACE)
        check(str(title_icon) == "" and len(pixmaps) == 0 and str(title) == "Zelto", "tooltip heading")
        return str(text)

    def labels(self):
        return [str(p.get("label", p.get("type", ""))) for _, p in self.layout()[1]]

    def number(self, position):
        return self.layout()[1][position][0]

    def click(self, number):
        self.menu.Event(dbus.Int32(number), "clicked", dbus.Int32(0), dbus.UInt32(0), dbus_interface=MENU)


def window_state(session, window):
    return "Iconic" if "Iconic" in session.wm_state(window) else "Normal"


def case_tray(session):
    session.start_service("slow")
    app = session.start_app("--minimized")
    # No watcher on the bus yet: the error is logged, and the item registers once one appears.
    session.wait_line("[ERROR][zelto_desktop] Failed to initialize tray: no StatusNotifierWatcher on the session bus")
    registrations_file = os.path.join(session.out, "registrations.jsonl")
    if os.path.exists(registrations_file):
        os.remove(registrations_file)
    watcher = subprocess.Popen([sys.executable, os.path.join(HERE, "sni_watcher.py"), "--log", registrations_file],
                               stdout=subprocess.PIPE, text=True)
    session.processes.append(watcher)
    check(watcher.stdout.readline().strip() == "ready", "the watcher did not start")
    session.wait_line("[INFO][zelto_desktop::tray] System tray initialized")
    registrations = [r for r in read_json_lines(registrations_file) if "service" in r]
    check(len(registrations) == 1 and registrations[0]["service"] == "org.kde.StatusNotifierItem-%d-1" % app.pid,
          "registrations %s" % registrations)
    host = Host(registrations[0]["service"])
    check(host.bus.get_name_owner(registrations[0]["service"]) == registrations[0]["sender"], "registered by another")
    p = host.properties
    check((p["Id"], p["Category"], p["Status"], p["Title"], bool(p["ItemIsMenu"]), str(p["Menu"])) ==
          ("main_tray", "ApplicationStatus", "Active", "Zelto", False, "/MenuBar"), "item properties %s" % dict(p))
    icons = [(int(w), int(h), bytes(data)) for w, h, data in p["IconPixmap"]]
    # The program's icon, each pixel as A, R, G, B.
    rgba = subprocess.run(["convert", FAVICON, "rgba:-"], capture_output=True, check=True).stdout
    argb = b"".join(bytes([rgba[i + 3], rgba[i], rgba[i + 1], rgba[i + 2]]) for i in range(0, len(rgba), 4))
    check(icons == [(32, 32, argb)] and len(argb) == 4096, "icon %s" % [(w, h, len(d)) for w, h, d in icons])

    def tooltip_is(locale, state):
        wait_until(lambda: host.tooltip() == TOOLTIPS[(locale, state)], PATIENCE,
                   "tooltip %r (now %r)" % (TOOLTIPS[(locale, state)], host.tooltip()))

    def set_vpn_state(state):
        tooltips = sum("new_tooltip" in r for r in read_json_lines(registrations_file))
        urllib.request.urlopen(urllib.request.Request("http://127.0.0.1:1777/test/vpn-state", state.encode()))
        # Hosts learn of the change from the NewToolTip signal.
        wait_until(lambda: sum("new_tooltip" in r for r in read_json_lines(registrations_file)) > tooltips, PATIENCE,
                   "NewToolTip after the state became " + state)

    tooltip_is("zh-CN", "disconnected")
    set_vpn_state("connected")
    tooltip_is("zh-CN", "connected")

    check(host.labels() == MENU_TEXTS["zh-CN"], "default labels %s" % host.labels())
    check(all(bool(props.get("enabled", True)) for _, props in host.layout()[1]), "a disabled entry")
    for locale in ("ja", "zh-HK"):
        revision, entries = host.layout()
        session.set_mode("locale:" + locale)
        wait_until(lambda: host.labels() == MENU_TEXTS[locale], PATIENCE,
                   "%s labels (now %s)" % (locale, host.labels()))
        new_revision = host.layout()[0]
        check(new_revision > revision, "the layout revision did not grow")
        # Hosts learn of the new menu from the LayoutUpdated signal.
        wait_until(lambda: {"layout_updated": new_revision, "parent": 0, "sender": registrations[0]["sender"]}
                   in read_json_lines(registrations_file), PATIENCE, "LayoutUpdated %d" % new_revision)
        session.wait_line("[DEBUG][zelto_desktop::tray] Tray menu updated for locale: " + locale)
        tooltip_is(locale, "connected")
        # An entry of the replaced menu is gone: a host's click on it does nothing.
        try:
            host.click(entries[3][0])
            check(False, "a click on the old menu's quit entry was accepted")
        except dbus.DBusException:
            pass
        check(app.poll() is None, "the program ended on an old menu entry")

    set_vpn_state("reconnecting")
    tooltip_is("zh-HK", "reconnecting")

    # A left click (Activate) shows the window of the minimised start.
    check(session.visible_window() is None, "a window is visible before the tray showed it")
    host.item.Activate(dbus.Int32(0), dbus.Int32(0), dbus_interface=ITEM)
    window = wait_until(session.visible_window, PATIENCE, "Activate to show the window")
    session.wait_line("Window shown and focused")
    subprocess.run(["import", "-window", "root", os.path.join(session.out, "tray-activate.png")], check=True)
    host.click(host.number(1))
    wait_until(lambda: window_state(session, window) == "Iconic", PATIENCE, "the hide entry to minimise the window")
    # Right and middle clicks do not show it.
    host.item.ContextMenu(dbus.Int32(0), dbus.Int32(0), dbus_interface=ITEM)
    host.item.SecondaryActivate(dbus.Int32(0), dbus.Int32(0), dbus_interface=ITEM)
    time.sleep(0.5)
    check(window_state(session, window) == "Iconic", "a right or middle click showed the window")
    host.click(host.number(0))
    wait_until(lambda: window_state(session, window) == "Normal", PATIENCE, "the show entry to bring the window back")

    # Quit: the window goes away before the (slow) stop call, which is sent once, and the program ends with 0.
    shown_log_lines = session.log_text().count("Window shown and focused")
    host.click(host.number(3))
    wait_until(lambda: any(r["path"] == "/action/stop" for r in session.requests()), PATIENCE, "the stop call")
    check(app.poll() is None and session.visible_window() is None, "the window stayed up during the stop call")
    code = app.wait(PATIENCE)
    check(code == 0, "exit code %d" % code)
    stops = [r for r in session.requests() if r["path"] == "/action/stop"]
    check(len(stops) == 1 and stops[0]["method"] == "POST" and stops[0]["body"] == "{}", "stop calls %s" % stops)
    text = session.log_text()
    order = ["[INFO][zelto_desktop::tray] Quit menu item clicked, stopping VPN and exiting app",
             "[INFO][zelto_desktop] Exit requested, stopping VPN before exit",
             "[INFO][zelto_desktop::service] Stopping VPN before exit...",
             "[INFO][zelto_desktop::service] VPN stop requested, the service answered: VPN stop request accepted"]
    position = 0
    for line in order:
        found = text.find(line, position)
        check(found >= 0, "missing, or out of order: %r" % line)
        position = found + len(line)
    check(text.count("Stopping VPN before exit...") == 1, "more than one stop call logged")
    check(text.count("Window shown and focused") == shown_log_lines, "quit showed the window")


def start_with_tray(session, *args):
    """The program with a stand-in notification-area host on the bus; answers (app, host)."""
    watcher = subprocess.Popen([sys.executable, os.path.join(HERE, "sni_watcher.py"),
                                "--log", os.path.join(session.out, "registrations.jsonl")], stdout=subprocess.PIPE, text=True)
    session.processes.append(watcher)
    check(watcher.stdout.readline().strip() == "ready", "the watcher did not start")
    app = session.start_app(*args)
    session.wait_line("[INFO][zelto_desktop::tray] System tray initialized")
    return app, Host("org.kde.StatusNotifierItem-%d-1" % app.pid)


def case_quit_hung(session):
    # Quit while the service takes the stop call and never answers: the window is gone at once, the run loop
    # serves the tray all through the call's time-out (a click is answered, and leaves the window hidden), and
    # the program ends after that one call.
    session.start_service("hang")
    app, host = start_with_tray(session)
    wait_until(session.visible_window, PATIENCE, "the visible window")
    quit_at = time.monotonic()
    host.click(host.number(3))
    wait_until(lambda: session.visible_window() is None, 1, "the window to go at the quit")
    gone = time.monotonic() - quit_at
    wait_until(lambda: any(r["path"] == "/action/stop" for r in session.requests()), PATIENCE, "the stop call")
    clicked_at = time.monotonic()
    host.item.Activate(dbus.Int32(0), dbus.Int32(0), dbus_interface=ITEM)
    answered = time.monotonic() - clicked_at
    check(app.poll() is None, "the program ended before the stop call's time-out")
    session.wait_line("Tray click while exiting: the window stays hidden", 2)
    time.sleep(0.5)
    check(session.visible_window() is None, "a tray click during the exit showed the window")
    code = app.wait(10)
    ended = time.monotonic() - quit_at
    print("window gone %.2f s after Quit; tray click answered in %.3f s; program ended after %.1f s" %
          (gone, answered, ended))
    check(code == 0, "exit code %d" % code)
    check(answered < 1, "the tray click waited %.2f s" % answered)
    check(4.5 <= ended < 8, "the program ended %.1f s after Quit" % ended)
    stops = [r for r in session.requests() if r["path"] == "/action/stop"]
    check(len(stops) == 1, "stop calls %s" % stops)
    check("[WARN][zelto_desktop::service] Failed to stop VPN: Failed to call action stop: " in session.log_text(),
          "the stop call's failure is not logged")


def updater_lines(session):
    return re.findall(r"\]\[zelto_desktop::updater\] (\[updater\] .*)$", session.log_text(), re.M)


def start_update_app(session, updates, first_delay_ms, interval_ms, **overrides):
    session.env.update(updates.env(first_delay_ms, interval_ms), **overrides)
    return session.start_app("--minimized")


def package(updates, name, size=1_000_000):
    return updates.write(name, os.urandom(size))


def check_installed(updates, package_path):
    installs = wait_until(updates.installs, PATIENCE, "the installer to run")
    with open(package_path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    check(len(installs) == 1, "installs %s" % installs)
    install = installs[0]
    check(install["argc"] == 1 and install["sha256"] == digest, "installer got %s" % install)
    # The signature file beside the package: the .minisig the manifest carried (signed with key "a").
    with open(package_path + ".a.minisig", "rb") as f:
        check(install["signature_sha256"] == hashlib.sha256(f.read()).hexdigest(), "signature file %s" % install)
    check(install["folder_mode"] == "700" and install["file_mode"] == "600", "package folder or file not private: %s" % install)
    check(os.path.dirname(os.path.dirname(install["package"])) == updates.path("tmp") and
          install["package"].endswith("/" + os.path.basename(package_path)), "package at %s" % install["package"])


def case_update_install(session):
    # A newer release on the first endpoint: the automatic check downloads, verifies and installs it, and the
    # program ends with 0 without a stop call.
    session.start_service("ok")
    updates = UpdateFixture(session)
    pkg = package(updates, "zelto-desktop_0.3.19_amd64.deb")
    updates.set_routes({CDN_PATH: [{"body": updates.manifest("0.3.19", "/pkg/zelto-desktop_0.3.19_amd64.deb",
                                                             updates.sign("zelto-desktop_0.3.19_amd64.deb"))}],
                        "/pkg/zelto-desktop_0.3.19_amd64.deb": [{"file": pkg, "rate": 4_000_000}]})
    app = start_update_app(session, updates, 300, 60000)
    check_installed(updates, pkg)
    code = app.wait(PATIENCE)
    check(code == 0, "exit code %d" % code)
    lines = updater_lines(session)
    progress = [int(m) for m in re.findall(r"^\[updater\] Download progress: (\d+)%$", "\n".join(lines), re.M)]
    print("updater lines:\n  " + "\n  ".join(lines))
    expected = ["[updater] Starting auto-updater (check interval: 60s)", "[updater] Checking for updates...",
                "[updater] Update available: 0.3.18 -> 0.3.19", "[updater] Downloading update..."] + \
               ["[updater] Download progress: %d%%" % p for p in progress] + \
               ["[updater] Download completed", "[updater] Downloaded 1000000 bytes, preparing installation..."]
    check(lines == expected, "updater lines %s" % lines)
    check(len(progress) >= 5 and progress[0] >= 10 and progress[-1] <= 100 and
          all(b >= a + 10 for a, b in zip(progress, progress[1:])), "progress %s" % progress)
    check(not [r for r in session.requests() if r["path"] == "/action/stop"], "a stop call on the update path")
    check("Exit requested" not in session.log_text(), "the update's exit went through the run loop")
    paths = [r["path"] for r in updates.requests()]
    check(paths == [CDN_PATH, "/pkg/zelto-desktop_0.3.19_amd64.deb"], "requests %s" % paths)


def case_update_refused(session):
    # The first endpoint answers 503, so each cycle reads the second, whose package fails its check in four
    # ways, one per cycle: nothing runs, and each failure is logged. The fifth cycle's package is good, but
    # the installer is missing: that failure is logged too, and the package's folder is gone again.
    session.start_service("ok")
    updates = UpdateFixture(session)
    good = package(updates, "good.deb", 200_000)
    flipped = bytearray(open(good, "rb").read())
    flipped[1234] ^= 0x40
    updates.write("flipped.deb", bytes(flipped))
    package(updates, "other.deb", 1000)
    signature = updates.sign("good.deb")
    edited = signature.replace("trusted comment: timestamp:1765764000", "trusted comment: timestamp:1765764001")
    check(edited != signature, "the trusted comment was not edited")
    bad = [
        ("bad signature", "/pkg/good.deb", updates.sign("other.deb"), "does not match the package"),
        ("wrong key id", "/pkg/good.deb", updates.sign("good.deb", key="b"), "not with the configured key"),
        ("edited trusted comment", "/pkg/good.deb", edited, "trusted comment signature does not match"),
        ("flipped byte", "/pkg/flipped.deb", signature, "does not match the package"),
    ]
    updates.set_routes({CDN_PATH: [{"status": 503, "body": "busy"}],
                        MIRROR_PATH: [{"body": updates.manifest("0.3.19", url, sig)} for _, url, sig, _ in bad] +
                                     [{"body": updates.manifest("0.3.19", "/pkg/good.deb", signature)}],
                        # The first download takes 1.5 s, longer than the pause between checks.
                        "/pkg/good.deb": [{"file": good, "rate": 133_000}, {"file": good}],
                        "/pkg/flipped.deb": [{"file": updates.path("flipped.deb")}]})
    app = start_update_app(session, updates, 200, 1000, ZELTO_DESKTOP_UPDATE_INSTALLER=updates.path("missing"))
    session.wait_line("[ERROR][zelto_desktop::updater] [updater] Failed to install update: failed to start the "
                      "installer: ", PATIENCE)
    check(app.poll() is None, "the program ended")
    failures = [line for line in updater_lines(session) if "Failed to download update: " in line]
    for (name, _, _, reason), line in zip(bad, failures):
        print("%s: %s" % (name, line))
        check(line.startswith("[updater] Failed to download update: signature verification failed: ") and reason in line,
              "%s: %s" % (name, line))
    check(len(failures) == 4 and session.log_text().count("[updater] Download completed") == 5,
          "failures %s, or no completion line before a check" % failures)
    check(not os.listdir(updates.path("tmp")), "a package was left behind: %s" % os.listdir(updates.path("tmp")))
    requests = updates.requests()
    paths = [r["path"] for r in requests]
    check(paths[:6] == [CDN_PATH, MIRROR_PATH, "/pkg/good.deb", CDN_PATH, MIRROR_PATH, "/pkg/good.deb"],
          "requests %s" % paths)
    # The pause of 1 s counts from the end of a check, download included, not from its start.
    pause = requests[3]["time"] - requests[2]["time"]
    check(pause >= 1.5 + 1.0 - 0.2, "the second check came %.2f s after the first download began" % pause)
    code, _ = exit_gracefully(session, app)
    check(code == 0, "exit code %d" % code)


def case_update_manual(session):
    # The running version on the endpoint, then an older one: nothing to do, automatically or on request. Then
    # a newer release, which the next manual check downloads and installs.
    session.start_service("ok")
    updates = UpdateFixture(session)
    updates.set_routes({CDN_PATH: [{"body": updates.manifest(version, "/pkg/p.deb", "")}
                                   for version in ("0.3.18", "0.3.17")]})
    app = start_update_app(session, updates, 200, 60000)
    session.wait_line("[INFO][zelto_desktop::updater] [updater] No updates available (current version is latest)")
    session.set_mode("check_update")
    answers = wait_until(lambda: page_records(session, "check_update_now"), PATIENCE, "the manual check's answer")
    check(answers == [{"ok": True, "value": "Already on latest version"}], "answers %s" % answers)
    check([r["path"] for r in updates.requests()] == [CDN_PATH, CDN_PATH], "requests %s" % updates.requests())

    pkg = package(updates, "zelto.deb")
    updates.set_routes({CDN_PATH: [{"body": updates.manifest("0.3.19", "/pkg/zelto.deb", updates.sign("zelto.deb"))}],
                        "/pkg/zelto.deb": [{"file": pkg}]})
    session.set_mode("check_update#2")
    check_installed(updates, pkg)
    check(app.wait(PATIENCE) == 0, "exit code")
    lines = updater_lines(session)
    check(lines == ["[updater] Starting auto-updater (check interval: 60s)", "[updater] Checking for updates...",
                    "[updater] No updates available (current version is latest)",
                    "[updater] Manual update check triggered", "[updater] No updates available",
                    "[updater] Manual update check triggered",
                    "[updater] Update available: 0.3.18 -> 0.3.19, downloading...",
                    "[updater] Installing (preparing)..."], "updater lines %s" % lines)
    check(len(page_records(session, "check_update_now")) == 1, "the installing check answered")
    check(not [r for r in session.requests() if r["path"] == "/action/stop"], "a stop call on the update path")


def case_update_concurrent(session):
    # A manual check as soon as the page runs and the automatic one shortly after, while the first one's slow
    # download is under way: one install, and the other check is told an update is in progress.
    session.start_service("ok")
    updates = UpdateFixture(session)
    pkg = package(updates, "zelto.deb")
    updates.set_routes({CDN_PATH: [{"body": updates.manifest("0.3.19", "/pkg/zelto.deb", updates.sign("zelto.deb"))}],
                        "/pkg/zelto.deb": [{"file": pkg, "rate": 250_000}]})
    session.set_mode("check_update")
    app = start_update_app(session, updates, 1500, 60000)
    check_installed(updates, pkg)
    check(app.wait(PATIENCE) == 0, "exit code")
    text = session.log_text()
    manual_refused = page_records(session, "check_update_now") == [{"ok": False, "error": "Update already in progress"}]
    auto_refused = "[ERROR][zelto_desktop::updater] [updater] Failed to check for updates: Update already in progress" in text
    print("manual check refused: %s, automatic check refused: %s" % (manual_refused, auto_refused))
    check(manual_refused != auto_refused, "exactly one check must have been refused")
    if auto_refused:
        check("[updater] Update available: 0.3.18 -> 0.3.19, downloading..." in text and
              "[updater] Installing (preparing)..." in text, "the manual path's lines")
    paths = [r["path"] for r in updates.requests()]
    check(paths.count("/pkg/zelto.deb") == 1, "requests %s" % paths)
    time.sleep(0.5)
    check(len(updates.installs()) == 1, "installs %s" % updates.installs())


CASES = {"tray": case_tray, "quit_hung": case_quit_hung, "update_install": case_update_install,
         "update_refused": case_update_refused, "update_manual": case_update_manual, "update_concurrent": case_update_concurrent}

if __name__ == "__main__":
    sys.exit(desktop_test.main(CASES))
