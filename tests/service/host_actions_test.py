"""The service's own actions through the real service: log level, memory figures, the metrics document, the
network repair while disconnected, and quit and upgrade, which end the process with code 0."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from harness import RunningService, SharedService, core, ping, request, wait_for

SERVICE = sys.argv.pop(1) if len(sys.argv) > 1 else "build/bin/zelto-service"


class HostActions(SharedService):
    binary = SERVICE

    def test_set_log_level(self):
        cases = [("trace", "TRACE"), ("debug", "DEBUG"), ("info", "INFO"), ("warn", "WARN"), ("error", "ERROR"),
                 ("verbose", "INFO"), ("", "INFO"), (None, "INFO")]
        for given, level in cases:
            answer = core("set_log_level", {} if given is None else {"level": given})
            self.assertEqual((answer["code"], answer["message"]), (0, "Log level set"), given)
            self.assertEqual(answer["data"]["level"], level, given)
            self.assertEqual(list(answer["data"]),
                             ["level", "path", "mode", "max_size", "max_backups", "max_age", "compress"])
        self.assertEqual(core("set_log_level", {"level": 3}),
                         {"code": 400, "message": "Invalid parameters", "data": None})
        # At TRACE the status polls' trace lines reach the file, written as debug entries.
        core("set_log_level", {"level": "TRACE"})
        core("status")
        core("set_log_level", {"level": "DEBUG"})
        polls = [r for r in self.service.log_records() if r["msg"].startswith("[poll]")]
        self.assertTrue(polls)
        self.assertTrue(all(r["level"] == "debug" for r in polls), polls[:3])

    def test_memory_actions(self):
        metrics = core("get_metrics")
        self.assertEqual(metrics["message"], "Metrics retrieved successfully")
        self.assertEqual(list(metrics["data"]), [
            "tasks", "heapAllocMB", "heapSysMB", "heapAllocKB", "heapSysKB", "heapInuseKB", "heapIdleKB",
            "stackInuseKB", "numGC", "lastGCTimeSec", "lastGCPauseUs", "nextGCKB"])
        self.assertGreaterEqual(metrics["data"]["tasks"], 1)
        self.assertGreater(metrics["data"]["heapAllocKB"], 0)

        dump = core("dump_memory")
        self.assertEqual(dump["message"], "Memory dump retrieved")
        self.assertEqual(list(dump["data"]), [
            "tasks", "heapAllocKB", "heapSysKB", "heapIdleKB", "heapInuseKB", "heapReleasedKB", "heapObjects",
            "stackInuseKB", "stackSysKB", "mspanInuseKB", "mspanSysKB", "mcacheInuseKB", "mcacheSysKB",
            "buckHashSysKB", "gcSysKB", "otherSysKB", "totalSysKB", "numGC", "lastGCPauseUs", "nextGCKB",
            "gcCPUPercent", "totalAllocKB", "mallocs", "frees"])

        gc = core("force_gc")
        self.assertEqual(gc["message"], "GC completed and memory released")
        self.assertEqual(list(gc["data"]), ["beforeHeapAllocKB", "afterHeapAllocKB", "beforeHeapIdleKB",
                                            "afterHeapIdleKB", "freedKB", "releasedToOSKB", "numGC"])
        self.assertGreaterEqual(gc["data"]["numGC"], 1)
        self.assertGreater(core("get_metrics")["data"]["lastGCTimeSec"], 0)
        # One count of collections, whichever document reports it.
        runtime = json.loads(request("GET", "/metrics")[2])["runtime"]
        self.assertEqual(runtime["num_gc"], core("get_metrics")["data"]["numGC"])
        self.assertEqual(runtime["num_gc"], core("dump_memory")["data"]["numGC"])

    def test_metrics_document(self):
        status, _, text = request("GET", "/metrics")
        self.assertEqual(status, 200)
        document = json.loads(text)
        self.assertEqual(list(document), ["timestamp", "uptime", "runtime", "control", "dns", "tun", "log"])
        self.assertEqual(document["control"]["manager"], {"running": False, "state": "disconnected", "start_at": 0})
        self.assertEqual(list(document["dns"]), ["total_requests", "noise_filtered", "cache_hits",
                                                 "upstream_queries", "errors", "cache", "computed"])
        self.assertEqual(document["tun"]["device_name"], "wintun777")
        self.assertEqual(list(document["tun"]["dialer"]), ["interface_name", "interface_index", "routing_mark"])

    def test_fix_network_while_disconnected(self):
        self.assertEqual(core("fix_network"), {"code": 0, "message": "Network settings opened",
                                               "data": {"action": "opened_settings"}})
        self.assertEqual(core("status")["data"]["state"], "disconnected")


class ProcessEndingActions(unittest.TestCase):
    def run_action(self, action, expected):
        with tempfile.TemporaryDirectory() as folder:
            with RunningService(SERVICE, folder) as service:
                asked = time.monotonic()
                self.assertEqual(core(action), expected)
                code = service.process.wait(timeout=10)
                took = time.monotonic() - asked
            self.assertEqual(code, 0)
            return took

    def test_quit_service(self):
        took = self.run_action("quit_service", {"code": 0, "message": "Service will exit in 100ms", "data": None})
        self.assertGreaterEqual(took, 0.1)

    def test_upgrade_service(self):
        took = self.run_action("upgrade_service", {
            "code": 0, "message": "Service will restart to complete upgrade",
            "data": {"upgrading": True, "message": "Service will restart in 500ms, please wait for reconnection"}})
        self.assertGreaterEqual(took, 0.5)


def children_of(pid):
    with open(f"/proc/{pid}/task/{pid}/children", encoding="ascii") as f:
        return f.read().split()


class DesktopMonitor(unittest.TestCase):
    """The service in a PID namespace of its own, so that only the stand-in desktop program (a copy of sleep
    named zelto-desktop) can be seen: once it has been seen and is killed, the monitor reports it lost."""

    def test_lost_desktop_program_is_noticed(self):
        with tempfile.TemporaryDirectory() as folder:
            fake = os.path.join(folder, "zelto-desktop")
            shutil.copy("/bin/sleep", fake)
            env = dict(os.environ, ProgramData=folder)
            # sh is the namespace's first process (which ignores signals it has no handler for); the service
            # is its child and ends on SIGTERM as usual (SIGINT is ignored in a shell's background job).
            outer = subprocess.Popen(["unshare", "--pid", "--fork", "--mount-proc", "sh", "-c", '"$0" run & wait',
                                      SERVICE], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            service_pid = None
            try:
                self.assertTrue(wait_for(lambda: ping() is not None))
                shell_pid = children_of(outer.pid)[0]
                service_pid = children_of(shell_pid)[0]
                # nsenter forks the program into the namespace and waits for it.
                desktop = subprocess.Popen(["nsenter", "-t", service_pid, "-p", "-m", fake, "60"])
                self.assertTrue(wait_for(lambda: children_of(desktop.pid)))
                time.sleep(6)  # one look of the monitor sees it
                os.kill(int(children_of(desktop.pid)[0]), signal.SIGKILL)
                desktop.wait()
                log = os.path.join(folder, "zelto", "logs", "service.log")
                line = "[daemon] Desktop process 'zelto-desktop.exe' lost, stopping VPN..."

                def noticed():
                    with open(log, encoding="utf-8") as f:
                        return any(json.loads(l).get("msg") == line for l in f if l.strip())
                self.assertTrue(wait_for(noticed, 7))
                self.assertEqual(core("status")["data"]["state"], "disconnected")
            finally:
                if service_pid:
                    os.kill(int(service_pid), signal.SIGTERM)
                outer.wait(timeout=20)


if __name__ == "__main__":
    unittest.main()
