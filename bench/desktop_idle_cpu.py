#!/usr/bin/python3
"""CPU of the product program zelto-desktop while its window sits idle on the dashboard with a node chosen.

Starts the program under Xvfb with openbox and a session bus of its own (as the desktop tests do), behind a
stand-in of the service on 127.0.0.1:1777 that reports a disconnected service whose chosen node is a
self-hosted tunnel, so the connect control is ready to start. Then, for each window state, it reads the CPU
time of the UI process (zelto-desktop) and of the web-view processes it started over the measuring period and
prints it as a share of one core:

  shown       the window on screen and focused
  unfocused   the window on screen while another window has the focus
  hidden      the window closed to the tray (hidden, the program running on)
  stopped     the window on screen again, the service gone for 12 s (the interface shows it failed)

A stand-in that failed any request, or a page that never asked for its dashboard's data, fails the run (exit 1)
rather than measure a broken page.

Run it by hand, as root, on an otherwise quiet machine:

  /usr/bin/python3 bench/desktop_idle_cpu.py --app build/bin/zelto-desktop [--seconds 30]

It runs itself again as the desktop tests run: in namespaces of its own (tests/tools/own_namespaces.py), so that
the stand-in's 127.0.0.1:1777 is its own whatever the machine serves there and no service elsewhere sees its
zelto-desktop, with what it leaves running ended (tests/desktop/end_leftovers.py).
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from types import SimpleNamespace

HERE = os.path.dirname(os.path.abspath(__file__))
DESKTOP_TESTS = os.path.join(HERE, "..", "tests", "desktop")
sys.path.insert(0, DESKTOP_TESTS)

TUNNEL = {"id": "bench-tunnel", "name": "Bench tunnel", "url": "j6wss://bench.zelto.test?addrs=192.0.2.10:443"}
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def serve_dashboard_service(out):
    """The recording stand-in of the desktop tests, with a configuration whose active node is TUNNEL."""
    import fake_service

    class Handler(fake_service.Handler):
        def _control_answer(self, body):
            action = json.loads(body or b"{}").get("action")
            if action == "get_config":
                return {"code": 0, "message": "OK", "data": {
                    "version": 4, "socks5": {"listen_at": "127.0.0.1:1080"}, "j6": {"active_tunnel": TUNNEL},
                    "proxy_rule": "cn_whitelist", "filter": {"enabled": False, "allowed_macs": [], "default_action": "direct"}}}
            if action == "get_self_hosted_tunnels":
                return {"code": 0, "message": "OK", "data": [TUNNEL]}
            return super()._control_answer(body)

    mode_file = os.path.join(out, "mode")
    with open(mode_file, "w") as f:
        f.write("idle")
    server = fake_service.FakeServiceServer(
        SimpleNamespace(log=os.path.join(out, "service-requests.jsonl"), mode_file=mode_file, stop="ok",
                        service_version="0.3.18"), handler=Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def check_stand_in(server, Failure):
    """A stand-in that failed a request measured a broken page: the run fails, loudly."""
    if server.failures:
        raise Failure("the stand-in service failed %d request(s); the first:\n%s" %
                      (len(server.failures), server.failures[0]))
    with open(server.args.log) as f:
        actions = [json.loads(json.loads(line)["body"] or "{}").get("action") for line in f
                   if json.loads(line)["path"] == "/core"]
    for action in ("status", "get_config", "get_self_hosted_tunnels"):
        if action not in actions:
            raise Failure("the page never asked the stand-in for %s: it did not reach the dashboard" % action)


def cpu_ticks(pid):
    """User + system time of one process in clock ticks, or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return int(fields[11]) + int(fields[12])


def descendants(pid):
    """(pid, name) of every process below pid (the web view may start its processes through a sandbox)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        parents[int(entry)] = (int(stat.rsplit(")", 1)[1].split()[1]), name)
    found, below = [], {pid}
    for _ in range(4):
        for p, (parent, name) in parents.items():
            if parent in below and p not in below:
                below.add(p)
                found.append((p, name))
    return found


def measure(groups, seconds):
    """Share of one core (percent) each group of processes used over `seconds`."""
    before = {name: [cpu_ticks(p) or 0 for p in pids] for name, pids in groups.items()}
    started = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - started
    result = {}
    for name, pids in groups.items():
        used = sum((cpu_ticks(p) or b) - b for p, b in zip(pids, before[name]))
        result[name] = 100.0 * used / CLOCK_TICKS / elapsed
    return result


def report(args, results, shot):
    print("zelto-desktop idle on the dashboard (node chosen%s), %d s per state, %% of one core:" %
          (", reduced motion" if args.reduced_motion else "", args.seconds))
    print("%-10s %8s %8s %10s %14s" % ("state", "ui", "web", "ui+web", "other webkit"))
    for state, r in results:
        print("%-10s %8.1f %8.1f %10.1f %14.1f" % (state, r["ui"], r["web"], r["ui"] + r["web"],
                                                  r["other web-view processes"]))
    print("screenshot of the dashboard: %s" % shot)
    return 0


def run(args):
    from desktop_test import Failure, Session, run as run_cmd, wait_until

    out = args.out or tempfile.mkdtemp(prefix="zelto-idle-cpu-")
    session = Session(SimpleNamespace(app=args.app, out=out))
    server = serve_dashboard_service(out)
    if args.reduced_motion:
        # GTK's animation switch is what the web view reports to the page as prefers-reduced-motion.
        gtk_config = os.path.join(session.env["XDG_CONFIG_HOME"], "gtk-3.0")
        os.makedirs(gtk_config, exist_ok=True)
        with open(os.path.join(gtk_config, "settings.ini"), "w") as f:
            f.write("[Settings]\ngtk-enable-animations=0\n")
    try:
        app = session.start_app()
        window = wait_until(session.visible_window, 30, "the visible window")
        session.wait_line("Window shown and focused", 30)
        web = wait_until(lambda: [p for p, name in descendants(app.pid) if name.startswith("WebKitWebProces")], 30,
                         "the web process")
        others = [p for p, name in descendants(app.pid) if name.startswith("WebKit") and p not in web]
        groups = {"ui": [app.pid], "web": web, "other web-view processes": others}
        # The interface loads, settles on the dashboard and shows the chosen node before the first period.
        time.sleep(args.settle)
        shot = os.path.join(out, "dashboard.png")
        subprocess.run(["import", "-window", window, shot], check=True)

        results = []
        subprocess.run(["xdotool", "windowactivate", "--sync", window], check=False)
        results.append(("shown", measure(groups, args.seconds)))
        if args.shown_only:
            check_stand_in(server, Failure)
            return report(args, results, shot)

        # Another window takes the focus; the program's window stays on screen.
        other = subprocess.Popen(["xmessage", "-geometry", "200x80+1500+100", "focus"], env=session.env)
        session.processes.append(other)
        other_window = wait_until(lambda: run_cmd("xdotool", "search", "--onlyvisible", "--name", "^xmessage$").split(),
                                  10, "the other window")[0]
        subprocess.run(["xdotool", "windowactivate", "--sync", other_window], check=False)
        time.sleep(1)
        results.append(("unfocused", measure(groups, args.seconds)))
        other.kill()
        other.wait()

        subprocess.run(["xdotool", "windowactivate", "--sync", window, "key", "--clearmodifiers", "alt+F4"])
        session.wait_line("Window close requested, hiding instead")
        time.sleep(1)
        results.append(("hidden", measure(groups, args.seconds)))
        check_stand_in(server, Failure)

        # The service goes away while the window shows: past the 10 s after which the interface calls it failed.
        subprocess.run([args.app], env=session.env, check=False, timeout=10)  # a second start shows the window
        wait_until(session.visible_window, 10, "the window shown again")
        subprocess.run(["xdotool", "windowactivate", "--sync", window], check=False)
        server.shutdown()
        server.server_close()
        time.sleep(12)
        stopped_shot = os.path.join(out, "service-stopped.png")
        subprocess.run(["import", "-window", window, stopped_shot], check=True)
        results.append(("stopped", measure(groups, args.seconds)))

        return report(args, results, shot)
    except Failure as failure:
        print("FAILED: %s" % failure)
        return 1
    finally:
        session.stop_all()
        server.shutdown()
        server.server_close()
        if not args.out:
            shutil.rmtree(os.path.join(out, "home"), ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--app", required=True, help="the product program, build/bin/zelto-desktop")
    parser.add_argument("--seconds", type=int, default=30, help="length of each measuring period")
    parser.add_argument("--settle", type=float, default=10, help="seconds from the shown window to the first period")
    parser.add_argument("--reduced-motion", action="store_true", help="run with the desktop's animations switched off")
    parser.add_argument("--shown-only", action="store_true", help="measure the shown window only")
    parser.add_argument("--out", help="folder for logs and the screenshot (default: a new temporary folder)")
    args = parser.parse_args()
    args.app = os.path.abspath(args.app)
    if "ZELTO_IDLE_CPU_INNER" not in os.environ:
        # Namespaces, a display, a window manager's screen and a session bus of the benchmark's own.
        env = dict(os.environ, ZELTO_IDLE_CPU_INNER="1")
        return subprocess.call([sys.executable, os.path.join(HERE, "..", "tests", "tools", "own_namespaces.py"),
                                sys.executable, os.path.join(DESKTOP_TESTS, "end_leftovers.py"),
                                "xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", "dbus-run-session", "--",
                                sys.executable, os.path.abspath(__file__), *sys.argv[1:]], env=env)
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
