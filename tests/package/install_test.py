#!/usr/bin/python3
"""The Debian package installed into a throwaway copy of this machine: an overlay of / (changes kept in a tmpfs)
in mount, network, PID and IPC namespaces of the test's own, chrooted. Nothing reaches the machine itself; the
copy and every process in it end with the namespaces.

    install_test.py --deb <zelto_<version>_amd64.deb> --units <folder of the generated zelto.socket, zelto.service>
                    --identifier <application id> --installer-path <installed path of install-update>
                    --test-installer <install-update-test-key> --test-app <zelto-desktop-test-pages>
                    --scratch <empty folder>

In the copy: the package installs with apt offline (its dependencies are this machine's), its files are in
place and zelto.socket and zelto.service are enabled (zelto-profiling.socket has no enablement of its own); the
installed service, started as its unit starts it on sockets handed over, answers /ping; the program starts from
its desktop entry's Exec line under Xvfb. On the upgrade from a version before the socket unit, zelto.socket
is enabled only when zelto.service was. The update path: the updater (test build, key from the
environment) finds a newer package signed with minisign on a loopback https server, the installer (test build,
the same key) checks it again and installs it; a package the installer must refuse is refused, also when handed
to the installed one directly. The packaged program's own `install` and `uninstall` find the package's unit
running it and change nothing; a copy run from elsewhere refuses to install beside it, and its uninstall changes
nothing either. Then remove keeps the service's data folder and does not mask the units (a copy
of the program run from elsewhere installs and uninstalls its own units meanwhile), a reinstall enables them
again, and purge leaves nothing of the package, also not the units an `install` of a program at
/usr/bin/zelto-service wrote into /etc, marked or exactly as an earlier install wrote them; an administrator's
own copy of the package's unit there, or an edited unit, stays.
For each apt step, the maintainer scripts' calls of systemctl, deb-systemd-helper and deb-systemd-invoke are
recorded (with a systemd that looks running to them) and compared with what they must ask.
"""
import argparse
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import urllib.request

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
from update_fixture import CDN_PATH, UpdateFixture  # noqa: E402
from machine_copy import QUIET_ENV, check, leftovers, mount_overlay, repackage, run, wait_until  # noqa: E402

PACKAGE = "zelto"
WORK = "/tmp/package-test"  # inside the copy, on a tmpfs of its own
SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
XVFB = ["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", "dbus-run-session", "--"]


def base_env(**extra):
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": WORK + "/home", "LANG": "C.UTF-8",
           "XDG_RUNTIME_DIR": WORK + "/runtime", "DEBIAN_FRONTEND": "noninteractive", **QUIET_ENV}
    env.update(extra)
    return env


# What the maintainer scripts ask of systemd ------------------------------------------------------------------

RECORDER = WORK + "/record-bin"
SYSTEMD_CALLS = WORK + "/systemd-calls"
SYSTEMD_TOOLS = ("systemctl", "deb-systemd-helper", "deb-systemd-invoke")
# Each call is recorded as "<caller> <tool> <arguments>": the caller is the maintainer script (zelto.postinst,
# ...) or the program that made it. The helpers then do their work on the copy's files; what needs a running
# systemd (daemon-reload, start, stop, ...) is answered as done, and no unit counts as active.
RECORDING_TOOL = r"""#!/bin/sh
tool=$(basename "$0")
caller=$(cat /proc/$PPID/comm)
case $caller in
  sh|dash) caller=$(basename "$(tr '\0' '\n' </proc/$PPID/cmdline | sed -n 2p)") ;;
esac
echo "$caller $tool $*" >>%(calls)s
[ "$tool" = systemctl ] || exec /usr/bin/$tool "$@"
for word in "$@"; do
  case $word in
    -*) ;;
    daemon-reload|start|stop|restart|try-restart|reload|reset-failed) exit 0 ;;
    is-active) exit 3 ;;
    is-failed) exit 1 ;;
    *) break ;;
  esac
done
SYSTEMD_OFFLINE=1 exec /usr/bin/systemctl "$@"
""" % {"calls": SYSTEMD_CALLS}


def install_recorder():
    os.makedirs(RECORDER)
    for tool in SYSTEMD_TOOLS:
        path = os.path.join(RECORDER, tool)
        with open(path, "w") as f:
            f.write(RECORDING_TOOL)
        os.chmod(path, 0o755)


def systemd_calls(caller_prefix):
    """The recorded calls of callers whose name starts with `caller_prefix`, since the last look."""
    if not os.path.exists(SYSTEMD_CALLS):
        return []
    with open(SYSTEMD_CALLS) as f:
        lines = f.read().splitlines()
    os.remove(SYSTEMD_CALLS)
    return [line for line in lines if line.startswith(caller_prefix)]


def apt_get(*args):
    """apt-get with systemd seemingly running; answers what the package's maintainer scripts asked of it."""
    os.makedirs("/run/systemd/system")
    try:
        # apt runs dpkg with a PATH of its own (DPkg::Path): the recording tools go first in it.
        run("apt-get", "--yes", "--quiet", "-o", "DPkg::Path=%s:%s" % (RECORDER, base_env()["PATH"]), *args,
            env=base_env())
    finally:
        os.rmdir("/run/systemd/system")
    return systemd_calls(PACKAGE + ".")


def enable_calls(unit):
    return ["zelto.postinst deb-systemd-helper unmask " + unit,
            "zelto.postinst deb-systemd-helper --quiet was-enabled " + unit,
            "zelto.postinst deb-systemd-helper enable " + unit]


# On a first install both units are enabled and started; on an upgrade (and a reinstall after removal, which
# knows the version configured before) the service alone is restarted: the sockets keep the ports. Either way
# the script then asks whether the control socket failed to listen.
CONFIGURE_CALLS = enable_calls("zelto.service") + enable_calls("zelto.socket") + [
    "zelto.postinst systemctl --system daemon-reload"]
SOCKET_FAILED_CALL = "zelto.postinst systemctl --quiet is-failed zelto.socket"
FIRST_INSTALL_CALLS = CONFIGURE_CALLS + ["zelto.postinst deb-systemd-invoke start zelto.service zelto.socket",
                                         SOCKET_FAILED_CALL]
# An upgrade first asks whether the socket is new to this machine (an upgrade from before the socket unit).
SOCKET_SEEN_CALL = "zelto.postinst deb-systemd-helper --quiet debian-installed zelto.socket"
UPGRADE_CALLS = [SOCKET_SEEN_CALL] + CONFIGURE_CALLS + ["zelto.postinst deb-systemd-invoke restart zelto.service",
                                                        SOCKET_FAILED_CALL]
REMOVE_CALLS = ["zelto.prerm deb-systemd-invoke stop zelto.service zelto.socket zelto-profiling.socket",
                "zelto.postrm systemctl --system daemon-reload"]
PURGE_CALLS = ["zelto.postrm deb-systemd-helper purge zelto.service zelto.socket"]


def expect_calls(step, calls, expected):
    check(calls == expected, "%s asked of systemd:\n  %s\nnot:\n  %s" % (step, "\n  ".join(calls),
                                                                          "\n  ".join(expected)))


def installed_version():
    result = run("dpkg-query", "--showformat=${db:Status-Status} ${Version}", "--show", PACKAGE, ok=False)
    return result.stdout if result.returncode == 0 else ""


# The copy ---------------------------------------------------------------------------------------------------

def enter_copy(scratch, deb):
    """Mounts the overlay of / and chroots into it. Returns a descriptor of the overlay's change layer."""
    upper, root = mount_overlay(scratch)
    subprocess.run(["mount", "-t", "proc", "proc", root + "/proc"], check=True)
    subprocess.run(["mount", "-t", "sysfs", "sysfs", root + "/sys"], check=True)
    subprocess.run(["mount", "--rbind", "/dev", root + "/dev"], check=True)
    for tmpfs in ("/dev/shm", "/run", "/tmp"):
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", root + tmpfs], check=True)
    # The copy's own /tmp would hide a source or build folder under /tmp (a clone made there): those stay
    # seen at their paths.
    for tree in (SOURCE_ROOT, os.path.dirname(os.path.abspath(deb))):
        if tree.startswith("/tmp/"):
            os.makedirs(root + tree, exist_ok=True)
            subprocess.run(["mount", "--bind", tree, root + tree], check=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    upper_fd = os.open(upper, os.O_RDONLY | os.O_DIRECTORY)
    os.chroot(root)
    os.chdir("/")
    for folder in ("home", "runtime", "packages"):
        os.makedirs(os.path.join(WORK, folder), mode=0o700)
    # Recommended packages this machine lacks would need the archive: the copy takes none.
    with open("/etc/apt/apt.conf.d/99package-test", "w") as f:
        f.write('APT::Install-Recommends "false";\n')
    return upper_fd


# Steps ------------------------------------------------------------------------------------------------------

def install_package(args):
    deb = os.path.join(WORK, "packages", os.path.basename(args.deb))
    shutil.copy(args.deb, deb)
    version = run("dpkg-deb", "--showformat=${Version}", "--show", deb).stdout
    expect_calls("the first install", apt_get("install", deb), FIRST_INSTALL_CALLS)
    check(installed_version() == "installed " + version, "installed: %r" % installed_version())

    for name in UNITS:
        with open(os.path.join(args.units, name)) as generated, open("/lib/systemd/system/" + name) as packaged:
            check(packaged.read() == generated.read(), "the packaged %s is not the one the build made" % name)
    with open("/lib/systemd/system/zelto.service") as f:
        unit = f.read()
    check("\nExecStart=/usr/bin/zelto-service run --from-socket-unit\n" in unit, "unit:\n" + unit)
    for path in ("/usr/bin/zelto-service", "/usr/bin/zelto-desktop", args.installer_path):
        check(os.access(path, os.X_OK), path + " is not an installed program")
    for size in ("32x32", "192x192", "512x512"):
        check(os.path.isfile("/usr/share/icons/hicolor/%s/apps/%s.png" % (size, args.identifier)), "icon " + size)
    with open("/usr/share/polkit-1/actions/%s.install-update.policy" % args.identifier) as f:
        check('"org.freedesktop.policykit.exec.path">%s<' % args.installer_path in f.read(), "polkit action")
    control = run("dpkg-query", "--showformat=${Depends}\n${Recommends}", "--show", PACKAGE).stdout
    check("libc6 (>=" in control and "fonts-noto-color-emoji" in control, "dependencies: " + control)

    # Enabled: systemctl reads the unit files of the copy without a running systemd.
    check_enabled()

    # The same package again: dpkg's upgrade path.
    expect_calls("an upgrade", apt_get("install", "--reinstall", deb), UPGRADE_CALLS)
    check_enabled()
    return version


UNITS = ("zelto.socket", "zelto-profiling.socket", "zelto.service")
WANTS = {"zelto.socket": "sockets.target.wants", "zelto.service": "multi-user.target.wants"}


def check_enabled():
    """The control socket and the service linked from their targets (systemd finds a link's unit by its name: a
    link a removed package left, to its unit in /lib, serves a unit of the same name in /etc as well) and enabled
    as systemctl sees it."""
    for name in WANTS:
        wants = "/etc/systemd/system/%s/%s" % (WANTS[name], name)
        target = os.readlink(wants) if os.path.islink(wants) else ""
        check(os.path.basename(target) == name, "not enabled: %s -> %s" % (wants, target))
        check(run("systemctl", "is-enabled", name, ok=False).stdout.strip() == "enabled", name + " is-enabled")


def socket_follows_service_on_the_upgrade_that_brings_it(deb):
    """The version before the socket unit had zelto.service alone: deb-systemd-helper had no record of
    zelto.socket, and counts a unit it never saw as enabled. On the upgrade that brings the socket, it is
    enabled only when the service was: an administrator's disable of the service holds (a connection to an
    enabled socket would start the service)."""
    for service_enabled in (False, True):
        run("systemctl", "enable" if service_enabled else "disable", "zelto.service")
        # No record of it, no link: as the older version left it.
        run("deb-systemd-helper", "purge", "zelto.socket", env=dict(base_env(), DPKG_MAINTSCRIPT_PACKAGE=PACKAGE))
        follows = "enable" if service_enabled else "update-state"
        expected = [SOCKET_SEEN_CALL] + enable_calls("zelto.service")[:2] + [
            "zelto.postinst deb-systemd-helper %s zelto.service" % follows,
            "zelto.postinst deb-systemd-helper unmask zelto.socket",
            "zelto.postinst deb-systemd-helper --quiet was-enabled zelto.service",
            "zelto.postinst deb-systemd-helper %s zelto.socket" % follows,
            "zelto.postinst systemctl --system daemon-reload",
            "zelto.postinst deb-systemd-invoke restart zelto.service", SOCKET_FAILED_CALL]
        expect_calls("the upgrade that brings the socket (service %s)" % (
            "enabled" if service_enabled else "disabled"), apt_get("install", "--reinstall", deb), expected)
        for name in WANTS:
            state = run("systemctl", "is-enabled", name, ok=False).stdout.strip()
            check(state == ("enabled" if service_enabled else "disabled"), "%s is %s" % (name, state))
    check_enabled()


def desktop_entry(identifier):
    entry = {}
    with open("/usr/share/applications/%s.desktop" % identifier) as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                key, value = line.rstrip("\n").split("=", 1)
                entry[key] = value
    check(entry.get("Type") == "Application" and entry.get("Name") == "Zelto" and
          entry.get("Icon") == identifier and "Network" in entry.get("Categories", "").split(";"),
          "desktop entry %s" % entry)
    if shutil.which("desktop-file-validate"):
        run("desktop-file-validate", "/usr/share/applications/%s.desktop" % identifier)
    return entry


def start_service():
    """The installed service, started the way its unit says, on the sockets systemd-socket-activate holds as
    zelto.socket and zelto-profiling.socket would; answers /ping in this namespace."""
    with open("/lib/systemd/system/zelto.service") as f:
        exec_start = re.search(r"^ExecStart=(.*)$", f.read(), re.M).group(1)
    activate = ["systemd-socket-activate", "-l", "127.0.0.1:1777", "-l", "127.0.0.1:6060"]
    for name in base_env():
        activate += ["-E", name]
    log = open(os.path.join(WORK, "service.log"), "w")
    service = subprocess.Popen(activate + shlex.split(exec_start), stdout=log, stderr=subprocess.STDOUT,
                               env=base_env())

    def ping():
        check(service.poll() is None, "the service ended with %s" % service.returncode)
        try:
            with urllib.request.urlopen("http://127.0.0.1:1777/ping", timeout=2) as answer:
                return (answer.status, answer.read().decode())
        except OSError:
            return None
    check(wait_until(ping, 30, "the service's /ping") == (200, "pong"), "ping")
    return service


def process_named(name):
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/comm" % pid) as f:
                if f.read().strip() == name:
                    return int(pid)
        except (OSError, ValueError):
            pass
    return None


def start_program_from_entry(entry):
    """Runs the desktop entry's Exec line under Xvfb until the window is shown, then ends the program."""
    command = shlex.split(entry["Exec"])
    check(not any(arg.startswith("%") for arg in command), "field codes in Exec: " + entry["Exec"])
    log_path = os.path.join(WORK, "desktop.log")
    with open(log_path, "w") as log:
        session = subprocess.Popen(XVFB + command, stdout=log, stderr=subprocess.STDOUT, env=base_env())

    def log_text():
        with open(log_path, errors="replace") as f:
            return f.read()
    wait_until(lambda: "Adjusting window size to" in log_text() or session.poll() is not None, 60,
               "the program's window")
    check("Startup mode: normal" in log_text() and session.poll() is None, "the program did not start:\n" +
          log_text())
    os.kill(process_named("zelto-desktop"), signal.SIGTERM)
    check(session.wait(30) == 0, "the program's session ended with %s:\n%s" % (session.returncode, log_text()))


class Session:
    """What UpdateFixture needs of a test session."""

    def __init__(self, out):
        self.out = out
        self.processes = []


def update_path(args, version):
    updates = UpdateFixture(Session(os.path.join(WORK, "update")))
    packaged = os.path.join(WORK, "packages", os.path.basename(args.deb))
    newer = "0.3.%d" % (int(version.split(".")[2]) + 1) if re.fullmatch(r"0\.3\.\d+", version) else version + ".1"
    repackage(packaged, updates.path("newer.deb"), version=newer)
    shutil.copy(packaged, updates.path("same.deb"))
    repackage(packaged, updates.path("other.deb"), version="99.0.0", name="zelto-other")
    flipped = bytearray(open(updates.path("newer.deb"), "rb").read())
    flipped[len(flipped) // 2] ^= 0x01
    updates.write("flipped.deb", bytes(flipped))
    env = updates.env(300, 1000)
    env.update(ZELTO_DESKTOP_UPDATE_INSTALLER=args.test_installer)

    def hand_over(installer, name, signature):
        folder = os.path.join(WORK, "handed", name)
        os.makedirs(folder)
        shutil.copy(updates.path(name), folder)
        if signature is not None:
            with open(os.path.join(folder, name + ".minisig"), "w") as f:
                f.write(signature)
        return run(installer, os.path.join(folder, name), ok=False, env=base_env(**env))

    # Handed to the installers directly: each refused with its reason, nothing installed.
    refusals = [
        (args.test_installer, "newer.deb", updates.sign("newer.deb", key="b"), "not with the configured key"),
        (args.test_installer, "flipped.deb", updates.sign("newer.deb"), "does not match the package"),
        (args.test_installer, "newer.deb", None, "no signature beside the package"),
        (args.test_installer, "other.deb", updates.sign("other.deb"), "the package is zelto-other, not zelto"),
        (args.test_installer, "same.deb", updates.sign("same.deb"),
         "version %s is not newer than the installed version %s" % (version, version)),
        # The installed installer knows only the built-in key.
        (args.installer_path, "newer.deb", updates.sign("newer.deb"), "signature verification failed"),
    ]
    for installer, name, signature, reason in refusals:
        result = hand_over(installer, name, signature)
        print("%s %s: %d %s" % (os.path.basename(installer), name, result.returncode, result.stderr.strip()))
        check(result.returncode == 1 and reason in result.stderr.splitlines()[-1],
              "%s with %s: %d\n%s" % (installer, name, result.returncode, result.stderr))
        check(installed_version() == "installed " + version, "installed: %r" % installed_version())
        shutil.rmtree(os.path.join(WORK, "handed"))

    # Through the updater: the first release it finds carries the installed version under a higher number,
    # which the installer refuses (the updater logs why and carries on); the next is the newer package.
    updates.set_routes({
        CDN_PATH: [{"body": updates.manifest(newer + "0", "/pkg/same.deb", updates.sign("same.deb"))},
                   {"body": updates.manifest(newer, "/pkg/newer.deb", updates.sign("newer.deb"))}],
        "/pkg/same.deb": [{"file": updates.path("same.deb")}],
        "/pkg/newer.deb": [{"file": updates.path("newer.deb")}]})
    log_path = os.path.join(WORK, "updater.log")
    with open(log_path, "w") as log:
        app = subprocess.Popen(XVFB + [args.test_app, "--minimized"], stdout=log, stderr=subprocess.STDOUT,
                               env=base_env(**env))
    code = app.wait(180)
    with open(log_path, errors="replace") as f:
        lines = [line for line in f.read().splitlines() if "[updater]" in line]
    print("updater:\n  " + "\n  ".join(lines))
    check(code == 0, "the updater's program ended with %s" % code)
    check(installed_version() == "installed " + newer, "installed: %r" % installed_version())
    check(any(line.endswith("[updater] Failed to install update: the installer failed with exit code 1: "
                            "install-update: version %s is not newer than the installed version %s" % (version, version))
              for line in lines), "the refused install was not logged")
    check(any(line.endswith("[updater] Update available: %s -> %s" % (version, newer)) for line in lines),
          "no update to " + newer)
    check(not os.listdir(updates.path("tmp")), "the updater left its package behind")
    check(not [name for name in os.listdir("/var/tmp") if name.startswith("zelto-update-")],
          "the installer left its copy behind")
    for process in updates.session.processes:
        process.kill()
        process.wait()


def offline_systemctl_env():
    """The environment of `zelto-service install` and `uninstall` in the copy: systemctl works on the unit files
    of the copy and its calls are recorded; what needs a running systemd is answered as done."""
    return base_env(ZELTO_SYSTEMCTL=os.path.join(RECORDER, "systemctl"))


def unit_files():
    """Every unit file and link under the unit folders of the copy: path -> link target or content."""
    found = {}
    for top in ("/etc/systemd/system", "/lib/systemd/system"):
        for folder, _, files in os.walk(top):
            for name in files:
                path = os.path.join(folder, name)
                if os.path.islink(path):
                    found[path] = "-> " + os.readlink(path)
                else:
                    with open(path, "rb") as f:
                        found[path] = f.read()
    return found


def commands_beside_package(packaged):
    """`install` and `uninstall` beside the package's units. The packaged program's own: the package's unit
    already runs it, so each says so and changes nothing: no second unit in /etc that would shadow the package's
    and outlive its purge, and the service is not stopped. A copy run from elsewhere: its install is refused (its
    units would shadow the package's, and their uninstall would disable the package's units too), and its
    uninstall finds nothing of its own. None asks anything of systemctl."""
    systemd_calls("")
    copy = os.path.join(WORK, "elsewhere", "zelto-service")
    extract_copy(packaged, copy)
    for program, command, code, first_line in (
            ("/usr/bin/zelto-service", "install", 0,
             "ℹ️  服务已由软件包安装: /lib/systemd/system/zelto.service 运行本程序，未做任何更改。\n"),
            ("/usr/bin/zelto-service", "uninstall", 0,
             "ℹ️  服务由软件包安装: /lib/systemd/system/zelto.service 运行本程序，"
             "未做任何更改；如需卸载，请卸载该软件包。\n"),
            (copy, "install", 1,
             "❌ 安装服务失败: 软件包已安装服务: /lib/systemd/system/zelto.service 运行另一份程序。"
             "本程序的单元会遮盖软件包的单元，卸载时还会停用它们，因此未做任何更改。\n"),
            (copy, "uninstall", 0,
             "ℹ️  服务由软件包安装: /lib/systemd/system/zelto.service，未做任何更改；如需卸载，请卸载该软件包。\n")):
        before = unit_files()
        result = run(program, command, ok=False, env=offline_systemctl_env())
        print("%s %s: %d %s" % (program, command, result.returncode, result.stdout.splitlines()[:1]))
        check(result.returncode == code and result.stdout.startswith(first_line),
              "%s beside the package: %d\n%s%s" % (command, result.returncode, result.stdout, result.stderr))
        after = unit_files()
        check(after == before, "%s beside the package changed the unit files: %s" % (command, sorted(
            path for path in set(before) | set(after) if before.get(path) != after.get(path))))
        calls = systemd_calls("")
        check(calls == [], "%s beside the package called: %s" % (command, calls))
    shutil.rmtree(os.path.dirname(copy))


def extract_copy(packaged, program):
    """The packaged program, placed at `program`."""
    os.makedirs(os.path.dirname(program), exist_ok=True)
    extracted = os.path.join(WORK, "extracted")
    run("dpkg-deb", "-x", packaged, extracted)
    shutil.move(os.path.join(extracted, "usr/bin/zelto-service"), program)
    shutil.rmtree(extracted)


def install_copy(packaged, program):
    """`zelto-service install` of a copy of the packaged program placed at `program`: the units in /etc, marked
    as install's, enabled."""
    extract_copy(packaged, program)
    installed = run(program, "install", ok=False, env=offline_systemctl_env())
    check(installed.returncode == 0, "install of a copy at %s: %d\n%s%s" % (
        program, installed.returncode, installed.stdout, installed.stderr))
    print("install of a copy at %s asked: %s" % (program, systemd_calls("zelto-service")))
    for name in UNITS:
        with open("/etc/systemd/system/" + name) as f:
            check(f.readline() == "# Written by zelto-service install.\n", name + " is not marked")
    with open("/etc/systemd/system/zelto.service") as f:
        check("\nExecStart=%s run --from-socket-unit\n" % program in f.read(), "the unit does not start the copy")
    check_enabled()


def install_copy_from_elsewhere(packaged):
    """`zelto-service install` and `uninstall` of a copy of the program outside the package, as the manual page
    offers them."""
    program = os.path.join(WORK, "elsewhere", "zelto-service")
    install_copy(packaged, program)
    uninstalled = run(program, "uninstall", ok=False, env=offline_systemctl_env())
    left = [path for path in unit_files() if path.startswith("/etc/") and "zelto" in path]
    check(uninstalled.returncode == 0 and not left, "uninstall of the copy: %d %s\n%s%s" % (
        uninstalled.returncode, left, uninstalled.stdout, uninstalled.stderr))
    shutil.rmtree(os.path.dirname(program))


def remove(what):
    expect_calls(what, apt_get("remove", PACKAGE), REMOVE_CALLS)
    check(installed_version().startswith("config-files "), "after %s: %r" % (what, installed_version()))
    for path in ("/usr/bin/zelto-service", "/usr/bin/zelto-desktop") + tuple("/lib/systemd/system/" + name
                                                                             for name in UNITS):
        check(not os.path.lexists(path), "%s is left after %s" % (path, what))
    # Not masked (as Debian 12's debhelper scripts leave a removed unit): nothing stands in the way of units of
    # the same names written for a copy run from elsewhere.
    for name in UNITS:
        check(not os.path.lexists("/etc/systemd/system/" + name), "%s masked after %s" % (name, what))
    check(os.path.isdir("/var/lib/zelto"), what + " took the service's data folder")


def administrators_copy():
    """`systemctl edit --full zelto.service`: the package's unit copied to /etc with the administrator's own
    settings, no mark. Returns its text."""
    with open("/lib/systemd/system/zelto.service") as f:
        text = f.read().replace("\n[Service]\n", "\n[Service]\nEnvironment=ZELTO_ADMINISTRATOR_SETTING=1\n")
    with open("/etc/systemd/system/zelto.service", "w") as f:
        f.write(text)
    return text


def earlier_install_units():
    """zelto.service as `install` of /usr/bin/zelto-service wrote it before it marked its units, in each of its
    versions: ExecStart without and with `run`, each without and with LimitNOFILE, then with the manual page
    and After=network.target."""
    def unit(run_word, limit, documented):
        return ("[Unit]\nDescription=Zelto 控制服务器\n" +
                ("Documentation=man:zelto-service(8)\nAfter=network.target\n" if documented else "") +
                "StartLimitIntervalSec=0\n\n[Service]\nType=simple\nExecStart=/usr/bin/zelto-service%s\n"
                "User=root\nRestart=always\nRestartSec=3\n%sSyslogIdentifier=zelto\n\n"
                "[Install]\nWantedBy=multi-user.target\n" % (run_word, "LimitNOFILE=524288\n" if limit else ""))
    return [unit("", False, False), unit("", True, False), unit(" run", False, False), unit(" run", True, False),
            unit(" run", True, True)]


def purge_takes_earlier_install_units():
    """The package's purge script (the package removed, its configuration kept) on each unit an earlier install
    wrote: it goes, with its enablement link; the same unit edited stays."""
    unit = "/etc/systemd/system/zelto.service"
    link = "/etc/systemd/system/multi-user.target.wants/zelto.service"
    edited = earlier_install_units()[-1].replace("RestartSec=3", "RestartSec=5")
    package_link = os.readlink(link)  # the package's enablement, which removal keeps
    for text in earlier_install_units() + [edited]:
        with open(unit, "w") as f:
            f.write(text)
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(unit, link)
        run("/var/lib/dpkg/info/zelto.postrm", "purge",
            env=dict(base_env(), DPKG_MAINTSCRIPT_PACKAGE=PACKAGE, DPKG_MAINTSCRIPT_NAME="postrm"))
        if text == edited:
            check(os.path.exists(unit) and os.path.islink(link), "purge took an edited unit")
            os.remove(link)
            os.remove(unit)
        else:
            check(not os.path.lexists(unit) and not os.path.lexists(link), "purge left an earlier install's unit:\n"
                  + text)
    os.symlink(package_link, link)


def remove_and_purge(upper_fd, packaged):
    remove("remove")
    # A reinstall finds the units enabled before and enables them again.
    expect_calls("a reinstall", apt_get("install", packaged), UPGRADE_CALLS)
    check_enabled()

    remove("a second remove")
    purge_takes_earlier_install_units()
    # (Its uninstall disables the units, which a reinstall would then keep as the administrator's choice.)
    install_copy_from_elsewhere(packaged)
    # Units that an install of a program at /usr/bin/zelto-service wrote go with the package's purge.
    install_copy(packaged, "/usr/bin/zelto-service")
    os.remove("/usr/bin/zelto-service")
    expect_calls("a purge", apt_get("purge", PACKAGE), ["zelto.postrm systemctl --system daemon-reload"] +
                 PURGE_CALLS)
    check(installed_version() == "", "after purge: %r" % installed_version())
    left = leftovers("/proc/self/fd/%d" % upper_fd)
    check(not left, "left after purge: %s" % left)

    # An administrator's own copy of the package's unit is the administrator's: purge leaves it.
    expect_calls("an install after purge", apt_get("install", packaged), FIRST_INSTALL_CALLS)
    edited = administrators_copy()
    expect_calls("a purge", apt_get("purge", PACKAGE), REMOVE_CALLS + PURGE_CALLS)
    left = leftovers("/proc/self/fd/%d" % upper_fd)
    check(left == ["/etc/systemd/system/zelto.service"], "left after purge: %s" % left)
    with open("/etc/systemd/system/zelto.service") as f:
        check(f.read() == edited, "purge changed the administrator's copy of the unit")


def inside(args):
    upper_fd = enter_copy(args.scratch, args.deb)
    install_recorder()
    version = install_package(args)
    print("installed %s %s" % (PACKAGE, version))
    packaged = os.path.join(WORK, "packages", os.path.basename(args.deb))
    socket_follows_service_on_the_upgrade_that_brings_it(packaged)
    print("on the upgrade that brings it, the socket follows the service's enablement")
    commands_beside_package(packaged)
    print("zelto-service install and uninstall changed nothing beside the package's unit")
    entry = desktop_entry(args.identifier)
    service = start_service()
    print("service answers /ping")
    start_program_from_entry(entry)
    print("program started from its desktop entry")
    service.send_signal(signal.SIGTERM)
    check(service.wait(30) == 0, "the service ended with %s" % service.returncode)
    update_path(args, version)
    print("updated through the updater and the installer")
    remove_and_purge(upper_fd, packaged)
    print("removed, reinstalled, removed, a copy installed and uninstalled, install's units purged, "
          "an administrator's unit kept")


def main():
    parser = argparse.ArgumentParser()
    for option in ("deb", "units", "identifier", "installer-path", "test-installer", "test-app", "scratch"):
        parser.add_argument("--" + option, required=True)
    parser.add_argument("--inside", action="store_true")
    args = parser.parse_args()
    if args.inside:
        inside(args)
        return
    # PID 1 of the new PID namespace is the inner run: when it ends, everything started in the copy ends.
    os.makedirs(args.scratch, exist_ok=True)
    code = subprocess.run(["unshare", "--mount", "--net", "--pid", "--ipc", "--uts", "--fork", "--kill-child",
                           sys.executable, os.path.abspath(__file__), "--inside", *sys.argv[1:]]).returncode
    sys.exit(code)


if __name__ == "__main__":
    main()
