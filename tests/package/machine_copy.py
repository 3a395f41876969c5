"""A throwaway copy of this machine for the package tests: an overlay of / whose changes stay in a tmpfs, what the
copy gained that names the package, a package packed again with other control fields, and the small helpers the
tests share. The caller is root in a mount namespace of its own: the mounts end with it."""
import os
import re
import shlex
import shutil
import stat
import subprocess
import time

# The service and the programs never reach a build's public hosts (and the copies have no route anyway).
QUIET_ENV = {"ZELTO_ENTRY_MIRRORS": "http://127.0.0.1:9/", "ZELTO_RULE_DOWNLOAD_BASE": "http://127.0.0.1:9",
             "ZELTO_GEOIP_DOWNLOAD_BASE": "http://127.0.0.1:9",
             "ZELTO_DESKTOP_UPDATE_ENDPOINT_CDN": "https://127.0.0.1:9/zelto/desktop/cloudfront.latest.json",
             "ZELTO_DESKTOP_UPDATE_ENDPOINT_MIRROR": "https://127.0.0.1:9/zelto/desktop/d0.latest.json"}
# Folders of the copy that never count as the package's: mounted anew in it, or kept apart for tests.
NOT_THE_PACKAGES = ("tmp", "run", "dev", "proc", "sys")


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def wait_until(probe, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        check(time.monotonic() < deadline, "timed out waiting for " + what)
        time.sleep(0.1)


def run(*cmd, ok=True, env=None, timeout=300):
    result = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=timeout)
    if ok and result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (shlex.join(cmd), result.returncode, result.stdout,
                                                        result.stderr))
    return result


def mount_overlay(scratch):
    """Mounts an overlay of / at <scratch>/root, its changes in a tmpfs at `scratch`. Returns (upper, root): the
    folder of the changes and the copy's root."""
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8g,mode=700", "package-test", scratch], check=True)
    upper, work, root = (os.path.join(scratch, name) for name in ("upper", "work", "root"))
    for folder in (upper, work, root):
        os.mkdir(folder)
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                    "lowerdir=/,upperdir=%s,workdir=%s" % (upper, work), root], check=True)
    return upper, root


def leftovers(upper, also_not=()):
    """Paths the copy gained that name the package (removed files show as whiteouts and do not count). `upper`
    is the overlay's change folder (or a path to it such as /proc/self/fd/<n>); `also_not` names more folders,
    relative to /, that do not count."""
    found = []
    for folder, dirs, files in os.walk(upper):
        relative = os.path.relpath(folder, upper)
        if relative.split("/")[0] in NOT_THE_PACKAGES or relative in also_not:
            dirs[:] = []
            continue
        for name in dirs + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            whiteout = stat.S_ISCHR(info.st_mode) and info.st_rdev == 0
            if "zelto" in name.lower() and not whiteout:
                found.append("/" + os.path.normpath(os.path.join(relative, name)))
    return found


def repackage(source, out, version=None, name=None, change=None):
    """`source` with another version (and name), packed again by dpkg-deb. `change(unpacked folder)` may change
    its files first; md5sums is written anew for what is then there."""
    unpacked = out + ".d"
    run("dpkg-deb", "--raw-extract", source, unpacked)
    control = os.path.join(unpacked, "DEBIAN", "control")
    with open(control) as f:
        text = f.read()
    if version:
        text = re.sub(r"^Version: .*$", "Version: " + version, text, flags=re.M)
    if name:
        text = re.sub(r"^Package: .*$", "Package: " + name, text, flags=re.M)
    with open(control, "w") as f:
        f.write(text)
    if change:
        change(unpacked)
        files = sorted(os.path.relpath(os.path.join(folder, file), unpacked)
                       for folder, dirs, names in os.walk(unpacked) for file in names
                       if not os.path.relpath(folder, unpacked).startswith("DEBIAN"))
        sums = subprocess.run(["md5sum", "--", *files], cwd=unpacked, capture_output=True, text=True,
                              check=True)
        with open(os.path.join(unpacked, "DEBIAN", "md5sums"), "w") as f:
            f.write(sums.stdout)
    run("dpkg-deb", "--root-owner-group", "-Zgzip", "-z1", "--build", unpacked, out)
    shutil.rmtree(unpacked)
    return out
