#!/usr/bin/env python3
"""Another account holds the service's port: in a network namespace of its own, a uid-65534 process listens on
127.0.0.1:1777 and records what reaches it; its listener is bound to the `lo` device at first, then changes shape
(bound to lo, to no device) every half second. The product program with the real interface connects there, sends
nothing (the recorder's log of received bytes stays empty), shows the service outage screens (the service bar,
then its Resolve page) and logs the holder's uid once, whatever its shape; the exit's stop call sends nothing
either. Then the real service, started in that namespace while 300 processes of that account share the listener,
exits with a short line naming the holder's uid and a few of its pids.

Run under `xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- port_holder_netns_test.py --app
<zelto-desktop> --service <zelto-service> --out <folder>`."""
import argparse
import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import desktop_test as desktop  # noqa: E402
import interface_screens_test as screens  # noqa: E402
from desktop_test import PATIENCE, Failure, check, wait_until  # noqa: E402

NOBODY = 65534
SERVICE_BAR = (250, 0, 388, 40)  # where the service bar's Resolve link shows
ALERT_RED = "rgb(220,38,38)"


def recorder_entries(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def check_nothing_received(path, what):
    entries = recorder_entries(path)
    received = [e["received"] for e in entries if "closed" in e and e["received"]]
    check(not received, "%s: bytes reached the other account's listener: %r" % (what, received[:3]))
    return sum("accepted" in e for e in entries)


def start_holder(session, in_ns, recorded, *options):
    """The other account's recorder on 127.0.0.1:1777; returns its process and the pids "ready" named."""
    open(recorded, "w").close()
    os.chown(recorded, NOBODY, NOBODY)
    holder = subprocess.Popen([*in_ns, "setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                               sys.executable, os.path.join(HERE, "port_recorder.py"), "--port", "1777",
                               "--log", recorded, *options], stdout=subprocess.PIPE, text=True)
    session.processes.append(holder)
    ready = holder.stdout.readline().split()
    check(ready[:1] == ["ready"], "the other account's listener did not start")
    return holder, [int(pid) for pid in ready[1:]]


def shapes_refused(path):
    return {e["shape"] for e in recorder_entries(path) if "accepted" in e}


def run_case(session, args, ns):
    in_ns = ["ip", "netns", "exec", ns]
    recorded = os.path.join(session.out, "holder-received.jsonl")
    holder, _ = start_holder(session, in_ns, recorded, "--shapes", "lo,plain", "--switch-every", "0.5")

    screens.use_language(session, "en-US")
    session.app_log = os.path.join(session.out, "app.log")
    app = session.spawn([*in_ns, args.app], "app.log")
    window = wait_until(session.visible_window, 30, "the visible window")
    shot = os.path.join(session.out, "port-held.png")
    # The interface's calls reach the holder (it accepts them) but bring it nothing, as if the service were down.
    wait_until(lambda: check_nothing_received(recorded, "while starting") >= 3, 30, "the interface's calls")
    wait_until(lambda: shapes_refused(recorded) == {"lo", "plain"}, 60, "calls to the holder in both shapes")
    resolve = wait_until(lambda: screens.colour_box(screens.screenshot(window, shot), SERVICE_BAR, ALERT_RED), 40,
                         "the service bar with its Resolve link")
    screens.screenshot(window, os.path.join(session.out, "port-held-bar.png"))
    screens.click(window, resolve[0] + resolve[2] // 2, resolve[1] + resolve[3] // 2)
    wait_until(lambda: screens.colour_box(screens.screenshot(window, shot), screens.ERROR_ICON, "rgb(211,47,47)"),
               PATIENCE, "the service-error page")
    screens.screenshot(window, os.path.join(session.out, "port-held-service-error.png"))

    code, _ = desktop.exit_gracefully(session, app)
    check(code == 0, "exit code %d" % code)
    calls = check_nothing_received(recorded, "after the exit")
    text = session.log_text()
    named = [line for line in text.splitlines() if "uid %d" % NOBODY in line]
    shapes = [e["shape"] for e in recorder_entries(recorded) if "accepted" in e]
    print("%d connections reached the holder (%d bound to lo, %d to no device), none with a byte; the log names it "
          "in: %s" % (calls, shapes.count("lo"), shapes.count("plain"), named))
    warnings = [line for line in text.splitlines() if "Nothing sent to the service" in line]
    check(len(warnings) == 1, "the holder should be logged once, whatever its shape: %s" % warnings)
    check(len(named) == 2, "the holder should be named once as such and once in the exit's stop failure: %s" % named)
    check("[WARN][zelto_desktop::service] Nothing sent to the service: the listener on 127.0.0.1:1777 belongs to "
          "uid 65534, not to the service's account (uid 0)" in named[0], "the warning: %s" % named[0])
    check("Failed to stop VPN: Failed to call action stop: the listener on 127.0.0.1:1777 belongs to uid 65534"
          in named[1], "the stop failure: %s" % named[1])

    # The service cannot listen, and says who holds its port, however many processes share it.
    holder.kill()
    holder.wait()
    _, holder_pids = start_holder(session, in_ns, recorded, "--share", "299")
    data = os.path.join(session.out, "service-data")
    subprocess.run(["rm", "-rf", data], check=True)
    os.makedirs(data)
    resolv = os.path.join(session.out, "resolv.conf")
    with open(resolv, "w") as f:
        f.write("nameserver 192.0.2.53\n")
    script = 'mount --make-rprivate / && mount --bind "$1" /etc/resolv.conf && exec "$2" run'
    started = time.monotonic()
    service = subprocess.run([*in_ns, "unshare", "--mount", "sh", "-c", script, "sh", resolv, args.service],
                             env=dict(os.environ, ProgramData=data), capture_output=True, text=True, timeout=60)
    lasted = time.monotonic() - started
    check(service.returncode == 1, "the service ended with %d: %s" % (service.returncode, service.stdout[-2000:]))
    with open(os.path.join(data, "zelto", "logs", "service.log")) as f:
        messages = [json.loads(line)["msg"] for line in f if line.strip()]
    exit_line = next((m for m in messages if m.startswith("[HTTP] Service will exit with error:")), None)
    print("the service exited after %.1f s; its exit line (%d characters): %s"
          % (lasted, len(exit_line or ""), exit_line))
    named = re.search(r"\(the port is held by uid 65534, pids (\d+) (\d+) (\d+) and 297 more\)$", exit_line or "")
    check(named and {int(pid) for pid in named.groups()} <= set(holder_pids) and len(exit_line) < 300,
          "the exit line does not name the holder (uid 65534, 3 of its 300 pids) briefly: %s" % exit_line)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--service", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    ns = "zelto-port-held-%d" % os.getpid()
    subprocess.run(["ip", "netns", "add", ns], check=True)
    session = None
    try:
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        session = desktop.Session(argparse.Namespace(app=args.app, out=args.out))
        run_case(session, args, ns)
    except Failure as failure:
        print("FAILED: %s" % failure)
        if session and os.path.exists(os.path.join(args.out, "app.log")):
            print(open(os.path.join(args.out, "app.log"), errors="replace").read()[-4000:])
        return 1
    finally:
        if session:
            session.stop_all()
        subprocess.run(["ip", "netns", "delete", ns])
    print("PASSED")
    return 0


if __name__ == "__main__":
    sys.exit(main())
