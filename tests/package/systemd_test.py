#!/usr/bin/python3
"""The Debian package on this machine's own systemd, booted as PID 1 in a container on a throwaway copy of the
machine (systemd_container, machine_copy). Each row is a step, checked by what systemd shows of both units
(ActiveState, SubState, UnitFileState, Result), by /ping asked as root, and by who holds the listening socket
of 127.0.0.1:1777: the service on the socket unit's descriptors is the one systemd (PID 1) holds too.

    systemd_test.py --deb <zelto_<version>_amd64.deb> --scratch <empty folder> --log <file> [--rows name,...]
                    [--status-after-each]

A bind loop is a program of uid 65534 binding 127.0.0.1:1777, 0.0.0.0:1777, [::]:1777 and 127.0.0.1:6060
again and again, holding what it wins until it ends. "The version before the socket unit" is the package
packed again with a lower version, the unit and maintainer scripts of that time (before-socket-unit/) and no
socket unit: its program, started without sockets, binds its own ports as that version did.

Every row runs, each failure shows both units' status and the journal's last lines, and a table of the rows
ends the output.
"""
import argparse
import json
import os
import queue
import shutil
import subprocess
import sys
import threading
import time
import traceback

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
from machine_copy import QUIET_ENV, check, leftovers, mount_overlay, repackage  # noqa: E402
from systemd_container import SystemdContainer, cgroup2_mount, prepare  # noqa: E402

PACKAGE = "zelto"
UNITS = ("zelto.socket", "zelto.service")
WORK = "/var/tmp/package-test"  # in the copy: the packages, the service's data folder, the loops' stop files
DATA = WORK + "/data"
BEFORE_SOCKET_UNIT = os.path.join(HERE, "before-socket-unit")
LOOP_ADDRESSES = ("127.0.0.1:1777", "0.0.0.0:1777", "[::]:1777", "127.0.0.1:6060")
NOBODY = ("setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups")
# A condition on systemd's state is given this long: a restart waits 3 s (RestartSec), a start takes about 1 s.
SETTLE_SECONDS = 60

# Run in the container as root: both units as systemd shows them, /ping, who holds each listening socket of
# the service's ports, and the service's processes.
PROBE = r"""
import json, os, subprocess, urllib.request
units = ("zelto.socket", "zelto.service")
shown = subprocess.run(["systemctl", "show", "-p", "LoadState,ActiveState,SubState,UnitFileState,Result,MainPID",
                        *units], capture_output=True, text=True).stdout
blocks = [dict(line.split("=", 1) for line in block.splitlines() if "=" in line)
          for block in shown.strip().split("\n\n")]
try:
    with urllib.request.urlopen("http://127.0.0.1:1777/ping", timeout=5) as answer:
        ping = "%d %s" % (answer.status, answer.read().decode())
except Exception as error:
    ping = str(error)
listening = {}
for table in ("/proc/net/tcp", "/proc/net/tcp6"):
    with open(table) as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            port = int(fields[1].split(":")[1], 16)
            if fields[3] == "0A" and port in (1777, 6060):
                listening.setdefault(str(port), []).append(fields[9])
holders, services = {}, []
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        with open("/proc/%s/comm" % pid) as f:
            if f.read().strip() == "zelto-service":
                services.append(int(pid))
        for fd in os.listdir("/proc/%s/fd" % pid):
            link = os.readlink("/proc/%s/fd/%s" % (pid, fd))
            if link.startswith("socket:["):
                holders.setdefault(link[8:-1], set()).add(int(pid))
    except OSError:
        pass
print(json.dumps({"units": dict(zip(units, blocks)), "ping": ping, "services": services,
                  "ports": {port: [sorted(holders.get(inode, ())) for inode in inodes]
                            for port, inodes in listening.items()}}))
"""

# Run as uid 65534: binds each address given ("host:port", "[v6]:port") again and again until the stop file
# appears or the time is up, listens on what it wins and holds it until it ends.
BIND_LOOP = r"""
import json, os, socket, sys, time
seconds, stop, addresses = float(sys.argv[1]), sys.argv[2], sys.argv[3:]
targets = []
for address in addresses:
    host, port = address.rsplit(":", 1)
    family = socket.AF_INET6 if host.startswith("[") else socket.AF_INET
    targets.append((address, family, host.strip("[]"), int(port)))
held, attempts = {}, 0
print("looping", os.getpid(), flush=True)
deadline = time.monotonic() + seconds
while time.monotonic() < deadline and not os.path.exists(stop):
    for address, family, host, port in targets:
        if address in held:
            continue
        attempts += 1
        s = socket.socket(family, socket.SOCK_STREAM)
        # As any server sets it: binds over the port's connections in TIME_WAIT, never over a listener.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((host, port))
            s.listen()
            held[address] = s
            print("won", address, flush=True)
        except OSError:
            s.close()
print(json.dumps({"attempts": attempts, "won": sorted(held)}), flush=True)
"""

# Run as uid 65534: one connection to the control interface; what came of it.
CONNECT = r"""
import socket
try:
    with socket.create_connection(("127.0.0.1", 1777), timeout=3) as s:
        s.sendall(b"GET /ping HTTP/1.0\r\n\r\n")
        print("answered: %r" % s.recv(64))
except OSError as error:
    print("not answered: %s" % error)
"""


class State:
    def __init__(self, probed):
        self.units = probed["units"]
        self.ping = probed["ping"]
        self.ports = probed["ports"]
        self.services = probed["services"]

    def __str__(self):
        return "; ".join(["%s %s" % (name, " ".join("%s=%s" % item for item in sorted(unit.items())))
                          for name, unit in self.units.items()] +
                         ["ping: " + self.ping, "listeners (holders): %s" % self.ports,
                          "zelto-service processes: %s" % self.services])

    def main_pid(self):
        return int(self.units["zelto.service"].get("MainPID", "0"))

    def unit(self, name, key):
        return self.units[name].get(key, "")


# What a state must show: each returns what is wrong ([] when nothing).

def serving(state, enabled="enabled"):
    """Both units up and enabled as given, /ping answered, the service on the socket unit's descriptor."""
    wrong = []
    for name, sub_states in (("zelto.socket", ("listening", "running")), ("zelto.service", ("running",))):
        if state.unit(name, "ActiveState") != "active" or state.unit(name, "SubState") not in sub_states:
            wrong.append("%s is %s/%s" % (name, state.unit(name, "ActiveState"), state.unit(name, "SubState")))
        if enabled and state.unit(name, "UnitFileState") != enabled:
            wrong.append("%s is %s" % (name, state.unit(name, "UnitFileState")))
    if state.ping != "200 pong":
        wrong.append("/ping: " + state.ping)
    wrong += on_socket_descriptor(state)
    return wrong


def on_socket_descriptor(state):
    listeners = state.ports.get("1777", [])
    if len(listeners) != 1 or not {1, state.main_pid()} <= set(listeners[0]):
        return ["127.0.0.1:1777's listeners are held by %s, not by systemd and the service (%d)" % (
            listeners, state.main_pid())]
    return []


def stopped(state, enabled=None):
    """Neither unit active, nothing listening on the ports, no service process."""
    wrong = ["%s is %s" % (name, state.unit(name, "ActiveState")) for name in UNITS
             if state.unit(name, "ActiveState") not in ("inactive", "failed", "")]
    if enabled:
        wrong += ["%s is %s" % (name, state.unit(name, "UnitFileState")) for name in UNITS
                  if state.unit(name, "UnitFileState") != enabled]
    if state.ports:
        wrong.append("listening: %s" % state.ports)
    if state.services:
        wrong.append("zelto-service runs: %s" % state.services)
    return wrong


def gone(state):
    return ["%s is %s" % (name, state.unit(name, "LoadState")) for name in UNITS
            if state.unit(name, "LoadState") != "not-found"] + stopped(state)


class BindLoop:
    """A uid-65534 program binding `addresses` again and again for at most `seconds` (see BIND_LOOP)."""

    def __init__(self, harness, addresses=LOOP_ADDRESSES, seconds=120):
        self.container = harness.container
        self.stop_file = "%s/stop-%d" % (WORK, time.monotonic_ns())
        self.process = self.container.popen(*NOBODY, "python3", "-c", BIND_LOOP, str(seconds), self.stop_file,
                                            *addresses, stdout=subprocess.PIPE, text=True)
        # Its lines through a queue: a line read ahead into the pipe's buffer would escape a wait on the pipe.
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(line.strip()) for line in self.process.stdout],
                         daemon=True).start()
        first = self.line()
        check(first.startswith("looping "), "the bind loop did not start: %r" % first)
        self.pid = int(first.split()[1])  # as the container numbers it

    def line(self, timeout=SETTLE_SECONDS):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return ""

    def holds(self):
        line = self.line()
        if not line.startswith("won "):
            sockets = self.container.run("ss", "-tanpe", ok=False).stdout
            raise AssertionError("the holder did not bind its address: %r; the sockets:\n%s" % (line, sockets))

    def end(self):
        """Stops the loop; returns {"attempts": n, "won": [addresses]}."""
        with open(self.container.path(self.stop_file), "w"):
            pass
        self.process.wait(60)
        os.remove(self.container.path(self.stop_file))
        while True:  # the last line is the summary
            line = self.line()
            if line.startswith("{"):
                return json.loads(line)
            check(line, "the bind loop ended without its summary")


class Harness:
    def __init__(self, container, packages, upper):
        self.container = container
        self.packages = packages  # "current" and "before": paths in the copy
        self.upper = upper

    def sh(self, *cmd, ok=True):
        return self.container.run(*cmd, ok=ok)

    def probe(self):
        return State(json.loads(self.sh("python3", "-c", PROBE).stdout))

    def settle(self, condition, what, timeout=SETTLE_SECONDS):
        """Waits until `condition(state)` finds nothing wrong; returns that state."""
        deadline = time.monotonic() + timeout
        while True:
            state = self.probe()
            wrong = condition(state)
            if not wrong:
                return state
            if time.monotonic() > deadline:
                raise AssertionError("%s: not within %d s: %s\n  state: %s" % (what, timeout, "; ".join(wrong),
                                                                             state))
            time.sleep(0.3)

    def stays(self, condition, what, seconds):
        """`condition(state)` finds nothing wrong for `seconds`."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            state = self.probe()
            wrong = condition(state)
            check(not wrong, "%s: %s\n  state: %s" % (what, "; ".join(wrong), state))
            time.sleep(0.3)

    def apt(self, *args):
        result = self.sh("apt-get", "--yes", "--quiet", *args, ok=False)
        output = (result.stdout + result.stderr).strip().splitlines()
        check(result.returncode == 0, "apt-get %s: %d\n%s" % (" ".join(args), result.returncode,
                                                             "\n".join(output[-20:])))
        # What the maintainer scripts said (apt and dpkg's own lines left out).
        said = [line for line in output if line.strip() and not line.startswith(
            ("Reading", "Building", "Note,", "The following", "  ", "0 upgraded", "1 upgraded", "Need to get",
             "After this", "Get:", "(Reading", "Preparing", "Unpacking", "Setting up", "Processing", "Selecting",
             "Removing", "Purging", "Suggested", "Recommended", "Package", "WARNING: apt does not", "Fetched",
             "Use 'apt autoremove'", "debconf: delaying", "Error: GDBus.Error"))]
        if said:
            print("  apt-get %s said: %s" % (args[-1].rsplit("/", 1)[-1], " | ".join(said)))
        return said

    def service_command(self, command):
        result = self.sh("zelto-service", command, ok=False)
        print("  zelto-service %s: %d %s" % (command, result.returncode,
                                             " | ".join((result.stdout + result.stderr).strip().splitlines())))
        return result

    def connect_as_nobody(self):
        return self.sh(*NOBODY, "python3", "-c", CONNECT).stdout.strip()

    def clean_machine(self):
        """No package and no unit of its name (a row's starting point, after a purge that may have left one)."""
        self.sh("dpkg", "--purge", PACKAGE)
        self.sh("find", "/etc/systemd/system", "-name", "zelto.*", "-delete")
        self.sh("systemctl", "daemon-reload")
        self.sh("systemctl", "reset-failed", ok=False)

    def install_before_socket_unit(self):
        self.apt("install", self.packages["before"])
        # The version before binds its own ports: systemd holds none of them.
        self.settle(lambda state: [] if state.unit("zelto.service", "ActiveState") == "active" and
                    state.ping == "200 pong" and state.ports.get("1777") == [[state.main_pid()]] else ["not yet"],
                    "the version before the socket unit serving on its own ports")
        print("  %s installed and serving on its own ports" % os.path.basename(self.packages["before"]))

    def stop_all(self):
        """Every unit of the package stopped, the ports free (a row's starting point, not checked)."""
        self.sh("systemctl", "stop", "zelto*")

    def start_both(self):
        """Brings both units up as an administrator would (a row's starting point, not checked)."""
        self.sh("systemctl", "reset-failed", *UNITS, ok=False)
        self.sh("systemctl", "start", *UNITS, ok=False)

    def report(self):
        """Both units' status and the journal's last lines, for a failed row."""
        for cmd in (("systemctl", "status", "--no-pager", "--full", "--lines=0", *UNITS),
                    ("journalctl", "--no-pager", "--lines=40", "--output=short-monotonic")):
            result = self.sh(*cmd, ok=False)
            print("  $ %s\n%s" % (" ".join(cmd), "\n".join("    " + line for line in
                                                          (result.stdout + result.stderr).splitlines())))


# Rows ---------------------------------------------------------------------------------------------------------

def row_install(h):
    """apt-get install on a machine without the package: both units enabled and up, the service on the socket's
    descriptors for both ports."""
    h.apt("install", h.packages["current"])
    state = h.settle(serving, "after the install")
    listeners = state.ports.get("6060", [])
    check(len(listeners) == 1 and {1, state.main_pid()} <= set(listeners[0]),
          "127.0.0.1:6060 is not served from a descriptor systemd holds: %s" % state)


def row_restart_and_kill(h):
    """Restarts and kill -9s of the service while a uid-65534 loop binds the ports: it wins none, and the
    service comes back each time on the socket's descriptors."""
    loop = BindLoop(h)
    try:
        for step in ("restart", "restart", "kill", "kill", "kill"):
            before = h.probe().main_pid()
            if step == "restart":
                check(h.service_command("restart").returncode == 0, "zelto-service restart failed")
            else:
                check(before > 0, "no service process to kill")  # (kill -9 0 would hit this test's group)
                h.sh("kill", "-9", str(before))
            h.settle(lambda state: serving(state) + ([] if state.main_pid() != before else ["not restarted"]),
                     "back after %s of %d" % (step, before))
    finally:
        result = loop.end()
    print("  the bind loop: %d attempts, won %s" % (result["attempts"], result["won"]))
    check(result["attempts"] > 0 and result["won"] == [], "the bind loop won %s" % result["won"])


def row_stop_stays_stopped(h):
    """`zelto-service stop`: the service stays stopped, also when any account connects; `start` brings both
    units back."""
    check(h.service_command("stop").returncode == 0, "zelto-service stop failed")
    print("  a uid-65534 connection: " + h.connect_as_nobody())
    h.stays(lambda state: [] if state.unit("zelto.service", "ActiveState") in ("inactive", "failed") and
            not state.services else ["zelto.service is %s" % state.unit("zelto.service", "ActiveState")],
            "after zelto-service stop and a connection", 5)
    check(h.service_command("start").returncode == 0, "zelto-service start failed")
    h.settle(serving, "after zelto-service start")


def row_start_while_held(h):
    """`zelto-service start` while another account holds 127.0.0.1:1777: it fails and names the holder; the
    service comes up by itself once the holder has gone, on the socket's descriptors."""
    h.stop_all()
    holder = BindLoop(h, ("127.0.0.1:1777",))
    try:
        holder.holds()
        result = h.service_command("start")
        said = result.stdout + result.stderr
        check(result.returncode != 0, "zelto-service start succeeded while the port was held")
        check("65534" in said and str(holder.pid) in said,
              "zelto-service start does not name the holder (uid 65534, pid %d)" % holder.pid)
    finally:
        holder.end()
    h.settle(serving, "once the holder has gone")


def row_profiling_port_held(h):
    """Another program on 127.0.0.1:6060 alone: the control interface still serves."""
    h.stop_all()
    holder = BindLoop(h, ("127.0.0.1:6060",))
    try:
        holder.holds()
        h.service_command("start")
        h.settle(serving, "with 127.0.0.1:6060 held by another program")
    finally:
        holder.end()
    h.service_command("restart")  # takes the profiling port again


def row_copy_beside_package(h):
    """`zelto-service install` and `uninstall` of a copy run from elsewhere: the package's units keep their
    state (enabled, up) and the copy leaves no unit behind."""
    h.start_both()
    h.settle(serving, "before the copy's install")
    program = WORK + "/elsewhere/zelto-service"
    h.sh("install", "-D", "/usr/bin/zelto-service", program)
    for command in ("install", "uninstall"):
        result = h.sh(program, command, ok=False)
        print("  the copy's %s: %d %s" % (command, result.returncode, " | ".join(
            (result.stdout + result.stderr).strip().splitlines())))
    h.sh("rm", "-r", os.path.dirname(program))
    left = h.sh("find", "/etc/systemd/system", "-name", "zelto*", "-type", "f").stdout.split()
    check(not left, "the copy left its units: %s" % left)
    h.settle(serving, "the package's units after the copy's install and uninstall")


def row_remove(h):
    """apt-get remove: both units stopped and gone, the ports free."""
    h.apt("remove", PACKAGE)
    h.settle(gone, "after remove")


def row_purge(h):
    """apt-get purge: nothing of the package left in the copy, also not the unit (and its enablement) that
    `zelto-service install` of the packaged program wrote before the socket unit."""
    etc = h.container.path("/etc/systemd/system")
    shutil.copy(os.path.join(BEFORE_SOCKET_UNIT, "zelto.service"), etc)
    link = os.path.join(etc, "multi-user.target.wants/zelto.service")
    if os.path.lexists(link):  # removal kept the package's enablement: the same name
        os.remove(link)
    os.symlink("/etc/systemd/system/zelto.service", link)
    h.apt("purge", PACKAGE)
    h.settle(gone, "after purge")
    left = leftovers(h.upper, also_not=(WORK.lstrip("/"),))
    check(not left, "left after purge: %s" % left)


def row_upgrade(h):
    """The upgrade from the version before the socket unit: both units up, the service on the socket's
    descriptors."""
    h.clean_machine()
    h.install_before_socket_unit()
    h.apt("install", h.packages["current"])
    h.settle(serving, "after the upgrade")


def row_upgrade_under_bind_loop(h):
    """The same upgrade while a uid-65534 loop binds the ports across it: the maintainer script says so when the
    loop took the control port, and the service comes back by itself once the loop has ended, on the socket's
    descriptors."""
    h.clean_machine()
    h.install_before_socket_unit()
    loop = BindLoop(h)
    try:
        said = h.apt("install", h.packages["current"])
        time.sleep(3)  # a restart's RestartSec: the loop stays across the service's first attempts
    finally:
        result = loop.end()
    print("  the bind loop: %d attempts, won %s" % (result["attempts"], result["won"]))
    if any(address.endswith(":1777") for address in result["won"]):
        check(any("zelto.socket" in line for line in said), "the upgrade did not say that zelto.socket could "
              "not listen")
    h.settle(serving, "once the bind loop has ended")


def row_disabled_stays_disabled(h):
    """zelto.service disabled and stopped under the version before: the upgrade leaves both units disabled and
    down, and so does a reboot; a connection then starts nothing."""
    h.clean_machine()
    h.install_before_socket_unit()
    h.sh("systemctl", "disable", "--now", "zelto.service")
    h.apt("install", h.packages["current"])
    h.settle(lambda state: stopped(state, enabled="disabled"), "after the upgrade")
    print("  rebooted: " + h.container.reboot())
    print("  a uid-65534 connection: " + h.connect_as_nobody())
    h.stays(lambda state: stopped(state, enabled="disabled"), "after a reboot and a connection", 3)


ROWS = (("install", row_install), ("restart-kill", row_restart_and_kill), ("stop", row_stop_stays_stopped),
        ("start-held", row_start_while_held), ("profiling-port", row_profiling_port_held),
        ("copy", row_copy_beside_package), ("remove", row_remove), ("purge", row_purge),
        ("upgrade", row_upgrade), ("upgrade-bind-loop", row_upgrade_under_bind_loop),
        ("disabled", row_disabled_stays_disabled))


def run_rows(harness, names, status_after_each):
    results = []
    for name, row in ROWS:
        if names and name not in names:
            continue
        print("== %s: %s" % (name, " ".join(row.__doc__.split())), flush=True)
        started = time.monotonic()
        try:
            row(harness)
            outcome = "ok"
            if status_after_each:
                harness.report()
        except Exception as error:  # the row failed: show why, then go on with the next
            outcome = "FAILED: " + (str(error).splitlines() or [type(error).__name__])[0]
            print("  " + "\n  ".join(traceback.format_exception_only(error)[-1].rstrip().splitlines()))
            try:
                harness.report()
            except Exception as error:
                print("  (no status: %s)" % error)
        results.append((name, "%.1f s" % (time.monotonic() - started), outcome))
        print("  -> %s" % outcome, flush=True)
    width = max(len(name) for name, _, _ in results)
    print("\n".join("%-*s  %7s  %s" % (width, *result) for result in results))
    return all(outcome == "ok" for _, _, outcome in results)


# The copy ---------------------------------------------------------------------------------------------------

def before_socket_unit(unpacked):
    """The package as it was before the socket unit: the service's unit and the maintainer scripts of then."""
    os.remove(os.path.join(unpacked, "lib/systemd/system/zelto.socket"))
    shutil.copy(os.path.join(BEFORE_SOCKET_UNIT, "zelto.service"),
                os.path.join(unpacked, "lib/systemd/system/zelto.service"))
    for script in ("postinst", "prerm", "postrm"):
        shutil.copy(os.path.join(BEFORE_SOCKET_UNIT, script), os.path.join(unpacked, "DEBIAN", script))
        os.chmod(os.path.join(unpacked, "DEBIAN", script), 0o755)


def prepare_copy(root, deb):
    """The packages in the copy's work folder (current and before); the copy made bootable."""
    packages = os.path.join(root, WORK.lstrip("/"), "packages")
    os.makedirs(packages)
    os.chmod(os.path.dirname(packages), 0o755)
    current = os.path.join(packages, os.path.basename(deb))
    shutil.copy(deb, current)
    version = subprocess.run(["dpkg-deb", "--showformat=${Version}", "--show", deb], capture_output=True,
                             text=True, check=True).stdout
    before = repackage(current, os.path.join(packages, "%s_%s~before.socket_amd64.deb" % (PACKAGE, version)),
                       version=version + "~before.socket", change=before_socket_unit)
    prepare(root, {"ProgramData": DATA, **QUIET_ENV})
    # Recommended packages this machine lacks would need the archive: the copy takes none.
    with open(os.path.join(root, "etc/apt/apt.conf.d/99package-test"), "w") as f:
        f.write('APT::Install-Recommends "false";\n')
    inside = {"current": current, "before": before}
    return {name: "/" + os.path.relpath(path, root) for name, path in inside.items()}


def inside(args):
    os.makedirs(args.scratch, exist_ok=True)
    upper, root = mount_overlay(args.scratch)
    packages = prepare_copy(root, args.deb)
    cgroup_parent = cgroup2_mount(os.path.join(args.scratch, "cgroup"))
    with open(args.log, "w"):
        pass
    container = SystemdContainer(root, cgroup_parent, args.log)
    started = time.monotonic()
    try:
        print("booted: %s in %.1f s" % (container.boot(), time.monotonic() - started), flush=True)
        ok = run_rows(Harness(container, packages, upper), args.rows.split(",") if args.rows else [],
                      args.status_after_each)
    finally:
        container.end()
    print("%.0f s in all" % (time.monotonic() - started))
    return ok


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--deb", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--log", required=True, help="systemd's console, for a boot that failed")
    parser.add_argument("--rows", help="only these rows (names, comma-separated)")
    parser.add_argument("--status-after-each", action="store_true", help="both units' status after each row")
    parser.add_argument("--inside", action="store_true")
    args = parser.parse_args()
    if args.inside:
        sys.exit(0 if inside(args) else 1)
    # A mount namespace of its own: the copy's mounts end with the test.
    code = subprocess.run(["unshare", "--mount", "--fork", "--kill-child", sys.executable,
                           os.path.abspath(__file__), "--inside", *sys.argv[1:]]).returncode
    sys.exit(code)


if __name__ == "__main__":
    main()
