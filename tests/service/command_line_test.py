#!/usr/bin/env python3
"""The command line of zelto-service, run as a user would: usage, version, and the systemd commands against a
temporary unit folder and a fake systemctl that records its calls."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SERVICE = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build/bin/zelto-service")
FAKE_SYSTEMCTL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_systemctl")

USAGE = """用法: zelto-service [command]

系统服务管理命令：
  install     安装系统服务（需要管理员权限）
  uninstall   卸载系统服务（需要管理员权限）
  start       启动系统服务（需要管理员权限）
  stop        停止系统服务（需要管理员权限）
  restart     重启系统服务（需要管理员权限）
  status      查看服务状态

其他命令：
  run         在前台运行服务（由系统服务管理器调用）
  version     显示版本信息
  help        显示本帮助信息

注意事项：
  - 系统服务管理命令（install/uninstall/start/stop/restart）需要管理员权限
  - macOS: 使用 sudo zelto-service install
  - Linux: 使用 sudo zelto-service install
  - Windows: 以管理员身份运行命令提示符
"""

RULE = "━" * 29
HEAD = f"{RULE}\n   Zelto 系统服务状态\n{RULE}\n\n"
RUNNING = (HEAD + "✅ 状态: 运行中\n\n服务信息:\n  - 名称: zelto\n  - HTTP API: http://127.0.0.1:1777\n\n操作:\n"
           f"  停止服务: {SERVICE} stop\n  重启服务: {SERVICE} restart\n\n{RULE}\n")
STOPPED = (HEAD + f"⏸️  状态: 已停止\n\n操作:\n  启动服务: {SERVICE} start\n  卸载服务: {SERVICE} uninstall\n\n"
           f"{RULE}\n")
NOT_INSTALLED = ("❌ 无法获取服务状态: service zelto is not installed\n\n可能的原因:\n"
                 "  - 服务未安装，请先运行: install\n  - 需要管理员权限\n")

SHOW_ACTIVE = "LoadState=loaded\nActiveState=active\n"
SHOW_INACTIVE = "LoadState=loaded\nActiveState=inactive\n"
SHOW_NOT_FOUND = "LoadState=not-found\nActiveState=inactive\n"
NOBODY = 65534
# Listens on 127.0.0.1:1777, says "held", and waits to be killed.
HOLD_PORT = """
import signal, socket
listener = socket.socket()
listener.bind(("127.0.0.1", 1777))
listener.listen()
print("held", flush=True)
signal.pause()
"""


def systemd_analyze_works():
    """Whether `systemd-analyze verify` can judge a unit here: a known-good unit must pass."""
    if shutil.which("systemd-analyze") is None:
        return False
    with tempfile.TemporaryDirectory() as folder:
        unit = os.path.join(folder, "probe.service")
        with open(unit, "w", encoding="utf-8") as f:
            f.write("[Service]\nExecStart=/bin/true\n")
        try:
            probe = subprocess.run(["systemd-analyze", "--man=no", "verify", unit], capture_output=True,
                                   timeout=30)
        except subprocess.TimeoutExpired:
            return False
        return probe.returncode == 0 and not probe.stderr


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        root = self.folder.name
        self.units = os.path.join(root, "units")
        self.fake = os.path.join(root, "fake")
        os.makedirs(self.units)
        os.makedirs(self.fake)
        self.unit_path = os.path.join(self.units, "zelto.service")
        self.socket_path = os.path.join(self.units, "zelto.socket")
        self.profiling_path = os.path.join(self.units, "zelto-profiling.socket")
        self.env = dict(os.environ, ProgramData=os.path.join(root, "data"), ZELTO_SYSTEMD_UNIT_DIR=self.units,
                        ZELTO_SYSTEMCTL=FAKE_SYSTEMCTL, FAKE_SYSTEMCTL_DIR=self.fake)

    def tearDown(self):
        self.folder.cleanup()

    def run_service(self, *args):
        done = subprocess.run([SERVICE, *args], env=self.env, capture_output=True, timeout=30)
        return done.returncode, done.stdout.decode("utf-8")

    def answer_show(self, text):
        with open(os.path.join(self.fake, "show"), "w", encoding="utf-8") as f:
            f.write(text)

    def calls(self):
        """The fake systemctl's calls since the last look."""
        path = os.path.join(self.fake, "calls")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
        os.remove(path)
        return lines

    def test_help_and_unknown_words_print_the_usage(self):
        for args in (["help"], ["start", "help"], ["run", "help"], ["bogus"], ["Install"]):
            with self.subTest(args=args):
                self.assertEqual(self.run_service(*args), (0, USAGE))
                self.assertEqual(self.calls(), [])

    def test_commands_that_only_print_create_nothing(self):
        """No data folder before and none after; nothing on standard error (no log file tried and given up)."""
        data = self.env["ProgramData"]
        self.answer_show(SHOW_ACTIVE)
        for args in (["help"], ["version"], ["status"], ["bogus"], ["run", "help"]):
            with self.subTest(args=args):
                done = subprocess.run([SERVICE, *args], env=self.env, capture_output=True, timeout=30)
                self.assertEqual((done.returncode, done.stderr), (0, b""))
                self.assertFalse(os.path.exists(data))

    def test_version_names_the_build(self):
        version = os.environ["ZELTO_EXPECTED_VERSION"]
        commit = os.environ["ZELTO_EXPECTED_COMMIT"]
        expected = f"zelto-service version: {version}"
        if commit not in ("", "unknown"):
            expected += "+" + commit[:7]
        self.assertEqual(self.run_service("version"), (0, expected + "\n"))

    def test_install_once_then_uninstall(self):
        """The three units, marked as install's, the control socket and the service enabled (started by `start`);
        uninstall stops, disables and removes them, the sockets first."""
        self.assertEqual(self.run_service("install"),
                         (0, f"✅ 服务安装成功!\n\n后续操作:\n  启动服务: {SERVICE} start\n"
                             f"  查看状态: {SERVICE} status\n"))
        self.assertEqual(self.calls(), ["daemon-reload", "enable zelto.socket zelto.service"])
        self.assertTrue(os.path.isfile(os.path.join(self.env["ProgramData"], "zelto", "logs", "service.log")))
        units = {}
        for path, lines in ((self.unit_path, ("Description=Zelto 控制服务器",
                                              "Wants=zelto.socket zelto-profiling.socket",
                                              f'ExecStart={os.path.realpath(SERVICE)} run --from-socket-unit',
                                              "User=root", "Restart=always", "RestartSec=3",
                                              "WantedBy=multi-user.target")),
                            (self.socket_path, ("ListenStream=127.0.0.1:1777", "Accept=no",
                                                "WantedBy=sockets.target")),
                            (self.profiling_path, ("ListenStream=127.0.0.1:6060", "Accept=no",
                                                   "Service=zelto.service"))):
            with open(path, encoding="utf-8") as f:
                units[path] = f.read()
            self.assertTrue(units[path].startswith("# Written by zelto-service install.\n"), units[path])
            for line in lines:
                self.assertIn("\n" + line + "\n", units[path])
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o644)
        if systemd_analyze_works():
            verified = subprocess.run(["systemd-analyze", "--man=no", "verify", self.socket_path, self.profiling_path,
                                       self.unit_path],
                                      capture_output=True, text=True, timeout=30)
            self.assertEqual((verified.returncode, verified.stderr), (0, ""))

        self.assertEqual(self.run_service("install"),
                         (1, f"❌ 安装服务失败: service zelto already exists: {self.unit_path}\n\n提示:\n"
                             "  - macOS/Linux: 使用 sudo zelto-service install\n"
                             "  - Windows: 以管理员身份运行命令提示符\n"))
        for path, text in units.items():
            with open(path, encoding="utf-8") as f:
                self.assertEqual(f.read(), text)
        self.assertEqual(self.calls(), [])

        self.answer_show(SHOW_ACTIVE)
        self.assertEqual(self.run_service("uninstall"), (0, "正在停止服务...\n✅ 服务卸载成功!\n"))
        stop = "stop zelto.socket zelto-profiling.socket zelto.service"
        self.assertEqual(self.calls(), ["show zelto.service --property=LoadState,ActiveState", stop, stop,
                                        "disable zelto.socket zelto.service", "daemon-reload"])
        self.assertEqual(os.listdir(self.units), [])

    def test_status_frames_follow_systemd(self):
        for show, expected in ((SHOW_ACTIVE, RUNNING), (SHOW_INACTIVE, STOPPED), (SHOW_NOT_FOUND, NOT_INSTALLED)):
            with self.subTest(show=show):
                self.answer_show(show)
                self.assertEqual(self.run_service("status"), (0, expected))

    def test_status_without_a_systemctl_reports_the_failure(self):
        self.env["ZELTO_SYSTEMCTL"] = os.path.join(self.fake, "missing-systemctl")
        code, out = self.run_service("status")
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith("❌ 无法获取服务状态: systemctl show zelto.service"), out)
        self.assertTrue(out.endswith("\n\n可能的原因:\n  - 服务未安装，请先运行: install\n  - 需要管理员权限\n"), out)

    def test_failed_start_points_at_install(self):
        with open(os.path.join(self.fake, "fail"), "w", encoding="utf-8") as f:
            f.write("start\n")
        self.assertEqual(self.run_service("start"),
                         (1, "❌ 启动服务失败: systemctl start zelto.service: exit status 1: "
                             "Failed to start unit: simulated failure\n\n提示:\n"
                             "  - 如果服务未安装，请先运行: install\n"
                             "  - macOS/Linux: 使用 sudo zelto-service start\n"
                             "  - Windows: 以管理员身份运行命令提示符\n"))

    def test_start_and_restart_fail_naming_the_holder_while_the_socket_cannot_listen(self):
        """systemctl starts the service although zelto.socket failed (another account holds 127.0.0.1:1777): the
        service does not serve, and the command says so, naming the holder."""
        with open(self.socket_path, "w", encoding="utf-8") as f:
            f.write("[Socket]\nListenStream=127.0.0.1:1777\n")
        with open(os.path.join(self.fake, "show.zelto.socket"), "w", encoding="utf-8") as f:
            f.write("ActiveState=failed\n")
        holder = subprocess.Popen(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--",
                                   sys.executable, "-c", HOLD_PORT], stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline().strip(), "held")
        for command, failure in (("start", "启动服务失败"), ("restart", "重启服务失败")):
            with self.subTest(command=command):
                code, out = self.run_service(command)
                self.assertEqual(code, 1)
                self.assertEqual(out.splitlines()[0],
                                 f"❌ {failure}: zelto.socket is failed, not listening on 127.0.0.1:1777 (the port is "
                                 f"held by uid {NOBODY}, pid {holder.pid}); the service starts by itself once the "
                                 "port is free")
                self.assertEqual(self.calls(), [f"{command} zelto.service", "show zelto.socket --property=ActiveState"])


if __name__ == "__main__":
    unittest.main()
