"""This machine's systemd booted as PID 1 in a container on a copy of the machine: new PID, mount, network, UTS,
IPC and cgroup namespaces; the copy's root (an overlay, see machine_copy) as its root; a cgroup2 subtree of its
own at /sys/fs/cgroup; /proc/sys and /sys read-only; a private /dev; the capabilities that reach the machine's
clock, kernel modules and audit log taken away. Commands run in it through nsenter. Ending the container's PID 1
ends every process in it; the caller's mount namespace holds the mounts.

    container = SystemdContainer(root, cgroup_parent, log_path)   # root: the copy, already prepared
    container.boot(); container.run("systemctl", "is-system-running"); container.reboot(); container.end()

The module runs itself as the container's first process (--init): it mounts what the container sees, makes the
copy its root and executes systemd.
"""
import ctypes
import os
import signal
import subprocess
import sys
import threading
import time

SYSTEMD = "/lib/systemd/system"
# Capabilities systemd's units would use on the machine itself rather than on the container (the clock, kernel
# modules, raw devices, the kernel's audit and log buffers, wake-ups). CAP_SYS_BOOT stays: in a PID namespace,
# reboot() ends the container.
DROPPED_CAPABILITIES = ("sys_module", "sys_time", "sys_rawio", "wake_alarm", "block_suspend", "syslog",
                        "audit_control", "audit_read", "audit_write", "sys_pacct", "mac_admin", "mac_override",
                        "sys_tty_config")
COMMAND_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", "HOME": "/root", "TERM": "dumb",
               "SYSTEMD_PAGER": "cat", "SYSTEMD_COLORS": "0", "DEBIAN_FRONTEND": "noninteractive"}
DEVICES = ("null", "zero", "full", "random", "urandom", "tty")
# systemd's own units that would reach the machine (kernel modules and settings, binfmt, audit, devices, the
# clock, the network's configuration, terminals) or do needless work (timers, apt's PackageKit hook): masked in
# the copy. So are all
# the units this machine enabled (its own services: databases, resolvers, ...), found in its folders.
MASKED = ("systemd-modules-load.service", "kmod-static-nodes.service", "systemd-binfmt.service",
          "proc-sys-fs-binfmt_misc.automount", "proc-sys-fs-binfmt_misc.mount", "systemd-sysctl.service",
          "systemd-random-seed.service", "systemd-journald-audit.socket", "systemd-udevd.service",
          "systemd-udevd-control.socket", "systemd-udevd-kernel.socket", "systemd-udev-trigger.service",
          "systemd-udev-settle.service", "systemd-hwdb-update.service", "sys-kernel-config.mount",
          "sys-kernel-debug.mount", "sys-kernel-tracing.mount", "sys-fs-fuse-connections.mount",
          "dev-hugepages.mount", "systemd-networkd.service", "systemd-networkd.socket", "systemd-resolved.service",
          "systemd-timesyncd.service", "systemd-pstore.service", "systemd-firstboot.service",
          "systemd-remount-fs.service", "getty.target", "console-getty.service", "timers.target",
          "packagekit.service")


def cgroup2_mount(at):
    """The cgroup2 hierarchy mounted at `at` (in the caller's mount namespace) and the caller's cgroup in it."""
    os.makedirs(at, exist_ok=True)
    subprocess.run(["mount", "-t", "cgroup2", "cgroup2", at], check=True)
    with open("/proc/self/cgroup") as f:
        # No such line where every controller is in a version 1 hierarchy: then the new hierarchy's root.
        own = next((line.split("::", 1)[1].strip() for line in f if line.startswith("0::")), "/")
    return os.path.join(at, own.lstrip("/"))


def remove_cgroup(path):
    """Removes a cgroup and its children, the processes in them killed."""
    if not os.path.isdir(path):
        return
    kill = os.path.join(path, "cgroup.kill")
    if os.path.exists(kill):
        with open(kill, "w") as f:
            f.write("1")
    deadline = time.monotonic() + 30
    for folder, _, _ in sorted(os.walk(path), key=lambda entry: -entry[0].count("/")):
        while True:
            try:
                os.rmdir(folder)
                break
            except OSError:  # still populated for a moment after the kill
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)


def prepare(root, environment):
    """Makes the copy at `root` a machine to boot: units that would reach this machine masked, the Docker-style
    policy-rc.d of the machine's image gone (a Debian machine has none, and it would keep the maintainer scripts
    from starting anything), a journal in memory, and `environment` (name -> value) given to every unit."""
    etc = os.path.join(root, "etc/systemd/system")
    enabled = {name for folder in os.listdir(etc) if os.path.isdir(os.path.join(etc, folder))
               for name in os.listdir(os.path.join(etc, folder))}
    aliases = {name for name in os.listdir(etc) if os.path.islink(os.path.join(etc, name))}
    for unit in sorted(set(MASKED) | enabled | aliases):
        path = os.path.join(etc, unit)
        if os.path.lexists(path):
            os.remove(path)
        os.symlink("/dev/null", path)
    policy = os.path.join(root, "usr/sbin/policy-rc.d")
    if os.path.lexists(policy):
        os.remove(policy)
    for folder, name, text in (
            ("journald.conf.d", "package-test.conf", "[Journal]\nStorage=volatile\n"),
            ("system.conf.d", "package-test.conf", "[Manager]\nDefaultEnvironment=%s\n" % " ".join(
                '"%s=%s"' % item for item in sorted(environment.items())))):
        os.makedirs(os.path.join(root, "etc/systemd", folder), exist_ok=True)
        with open(os.path.join(root, "etc/systemd", folder, name), "w") as f:
            f.write(text)


class SystemdContainer:
    def __init__(self, root, cgroup_parent, log_path):
        self.root = root
        self.cgroup = os.path.join(cgroup_parent, "package-systemd-test-%d" % os.getpid())
        self.log_path = log_path
        self.launcher = None  # unshare, the parent of the container's PID 1
        self.pid1 = None  # the container's PID 1 as this namespace numbers it
        self.console = None  # the terminal that is the container's /dev/console: (reader, its far end)

    def boot(self, timeout=120):
        """Starts systemd and waits until it has finished booting (running, or degraded by a unit that failed)."""
        remove_cgroup(self.cgroup)
        os.mkdir(self.cgroup)
        procs = os.path.join(self.cgroup, "cgroup.procs")
        console = self._open_console()

        def join_cgroup():  # before unshare: the new cgroup namespace has the container's cgroup as its root
            with open(procs, "w") as f:
                f.write(str(os.getpid()))
        with open(self.log_path, "a") as log:
            self.launcher = subprocess.Popen(
                ["unshare", "--pid", "--mount", "--net", "--uts", "--ipc", "--cgroup", "--fork", "--kill-child",
                 sys.executable, os.path.abspath(__file__), "--init", self.root, console],
                preexec_fn=join_cgroup, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        self.pid1 = self._child_of(self.launcher.pid, timeout)
        state = ""
        deadline = time.monotonic() + timeout
        while state not in ("running", "degraded"):
            if self.launcher.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("systemd did not boot (%s, system %r); its log:\n%s" % (
                    self.launcher.returncode, state, self.log_tail()))
            time.sleep(0.2)
            state = self.run("systemctl", "is-system-running", ok=False).stdout.strip()
        return state

    def _open_console(self):
        """A terminal for systemd's console (systemd writes its messages there): what it shows goes to the log.
        Returns the path of its far end."""
        main, far = os.openpty()

        def copy():
            with open(self.log_path, "ab") as log:
                while True:
                    try:
                        data = os.read(main, 65536)
                    except OSError:  # closed at the end
                        return
                    if not data:
                        return
                    log.write(data)
                    log.flush()
        reader = threading.Thread(target=copy, daemon=True)
        reader.start()
        self.console = (main, far, reader)
        return os.ttyname(far)

    def _close_console(self):
        if self.console:
            main, far, reader = self.console
            os.close(far)
            os.close(main)
            reader.join(5)
            self.console = None

    def _child_of(self, pid, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                    children = f.read().split()
            except OSError:
                children = []
            if children:
                return int(children[0])
            if self.launcher.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError("the container did not start:\n" + self.log_tail())

    def command(self, *cmd):
        """`cmd` as run in the container: in its namespaces, root and working folder."""
        return ["nsenter", "--target", str(self.pid1), "--mount", "--uts", "--ipc", "--net", "--pid", "--cgroup",
                "--root", "--wd", "--", *cmd]

    def run(self, *cmd, ok=True, timeout=300, input=None):
        result = subprocess.run(self.command(*cmd), capture_output=True, text=True, env=COMMAND_ENV,
                                timeout=timeout, input=input)
        if ok and result.returncode != 0:
            raise AssertionError("in the container, %s failed (%d):\n%s%s" % (
                " ".join(cmd), result.returncode, result.stdout, result.stderr))
        return result

    def popen(self, *cmd, **kwargs):
        return subprocess.Popen(self.command(*cmd), env=COMMAND_ENV, **kwargs)

    def path(self, inside):
        """A path of the container as this process reaches it."""
        return os.path.join(self.root, inside.lstrip("/"))

    def reboot(self, timeout=120):
        """`systemctl reboot`: systemd stops every unit and ends the container; it boots again on the same copy."""
        self.run("systemctl", "reboot", ok=False)
        try:
            self.launcher.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the container did not end at reboot:\n" + self.log_tail())
        self._close_console()
        return self.boot(timeout)

    def end(self):
        """Kills the container's PID 1 (the kernel then kills every process in its PID namespace)."""
        if self.launcher is None:
            return
        if self.launcher.poll() is None and self.pid1:
            try:
                os.kill(self.pid1, signal.SIGKILL)
            except ProcessLookupError:
                pass
            try:
                self.launcher.wait(30)
            except subprocess.TimeoutExpired:
                self.launcher.kill()
                self.launcher.wait()
        remove_cgroup(self.cgroup)
        self._close_console()
        self.launcher = None

    def log_tail(self, lines=40):
        with open(self.log_path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])


# The container's first process ---------------------------------------------------------------------------------

def mount(*args):
    subprocess.run(["mount", *args], check=True)


def read_only_bind(path):
    mount("--bind", path, path)
    mount("-o", "remount,bind,ro", path)


def private_dev(root, console):
    dev = os.path.join(root, "dev")
    mount("-t", "tmpfs", "-o", "mode=755,nosuid", "dev", dev)
    for name in DEVICES:
        node = os.path.join(dev, name)
        open(node, "w").close()
        mount("--bind", "/dev/" + name, node)
    open(os.path.join(dev, "console"), "w").close()
    mount("--bind", console, os.path.join(dev, "console"))
    for folder in ("pts", "shm", "mqueue"):
        os.mkdir(os.path.join(dev, folder))
    mount("-t", "devpts", "-o", "newinstance,ptmxmode=0666,mode=620", "devpts", os.path.join(dev, "pts"))
    os.symlink("pts/ptmx", os.path.join(dev, "ptmx"))
    mount("-t", "tmpfs", "-o", "mode=1777,nosuid,nodev", "shm", os.path.join(dev, "shm"))
    for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"), ("stdout", "/proc/self/fd/1"),
                         ("stderr", "/proc/self/fd/2")):
        os.symlink(target, os.path.join(dev, name))


def init(root, console):
    """PID 1 of the new namespaces: mounts the container's view of the kernel, makes `root` the root and
    becomes systemd."""
    mount("-t", "proc", "proc", os.path.join(root, "proc"))
    for path in ("sys", "sysrq-trigger"):
        if os.path.exists(os.path.join(root, "proc", path)):
            read_only_bind(os.path.join(root, "proc", path))
    mount("-t", "sysfs", "-o", "ro,nosuid,nodev,noexec", "sysfs", os.path.join(root, "sys"))
    # This process's cgroup is the container's (join_cgroup): the root of the new cgroup namespace.
    mount("-t", "cgroup2", "-o", "nosuid,nodev,noexec", "cgroup2", os.path.join(root, "sys/fs/cgroup"))
    private_dev(root, console)
    mount("-t", "tmpfs", "-o", "mode=755,nosuid,nodev", "run", os.path.join(root, "run"))
    mount("-t", "tmpfs", "-o", "mode=1777,nosuid,nodev", "tmp", os.path.join(root, "tmp"))
    # pivot_root(".", "."), then the old root, stacked below, goes.
    os.chdir(root)
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.syscall(155, b".", b".") != 0:  # SYS_pivot_root on x86-64
        raise OSError(ctypes.get_errno(), "pivot_root")
    if libc.umount2(b".", 2) != 0:  # MNT_DETACH
        raise OSError(ctypes.get_errno(), "umount2")
    os.chdir("/")
    bounding = ",".join("-" + name for name in DROPPED_CAPABILITIES)
    os.execve("/usr/bin/setpriv", ["setpriv", "--bounding-set", bounding, "--inh-caps", "-all",
                                   "/lib/systemd/systemd", "--log-target=journal-or-kmsg", "--log-color=no",
                                   "--show-status=no", "--unit=multi-user.target"],
              {"container": "package-test", "PATH": COMMAND_ENV["PATH"], "LANG": "C.UTF-8"})


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--init":
        init(sys.argv[2], sys.argv[3])
    else:
        sys.exit("usage: systemd_container.py --init <root> <console terminal>")
