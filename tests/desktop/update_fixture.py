"""Update manifests and packages for the desktop program's updater, signed by Debian's minisign (an independent
signer), served by update_server.py over loopback HTTPS with a test CA made by the tunnel tests' make-certs.sh.
"""
import base64
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MAKE_CERTS = os.path.join(HERE, "..", "peers", "j6server", "make-certs.sh")
CDN_PATH = "/zelto/desktop/cloudfront.latest.json"
MIRROR_PATH = "/zelto/desktop/d0.latest.json"


class UpdateFixture:
    def __init__(self, session):
        self.session = session
        self.dir = os.path.join(session.out, "updates")
        subprocess.run(["rm", "-rf", self.dir], check=True)
        os.makedirs(self.dir)
        subprocess.run([MAKE_CERTS, os.path.join(self.dir, "pki")], check=True)
        for name in ("a", "b"):
            subprocess.run(["minisign", "-G", "-W", "-p", self.path(name + ".pub"), "-s", self.path(name + ".key")],
                           check=True, capture_output=True)
        self.routes_file = self.path("routes.json")
        self.requests_file = self.path("requests.jsonl")
        self.installs_file = self.path("installs.jsonl")
        self.set_routes({})
        pki = os.path.join(self.dir, "pki")
        server = subprocess.Popen([sys.executable, os.path.join(HERE, "update_server.py"), "--cert",
                                   os.path.join(pki, "server.pem"), "--key", os.path.join(pki, "server.key"),
                                   "--routes", self.routes_file, "--log", self.requests_file],
                                  stdout=subprocess.PIPE, text=True)
        session.processes.append(server)
        # "localhost": the session's proxy settings send everything else to a dead proxy, and the updater
        # follows them.
        self.base = "https://localhost:%d" % int(server.stdout.readline().split()[1])
        os.makedirs(self.path("tmp"))

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def sign(self, name, key="a", comment="timestamp:1765764000\tfile:package"):
        """The .minisig text of file `name` (prehashed, as minisign signs by default)."""
        signature = self.path(name + "." + key + ".minisig")
        subprocess.run(["minisign", "-S", "-s", self.path(key + ".key"), "-m", self.path(name), "-x", signature,
                        "-t", comment], check=True, capture_output=True)
        with open(signature) as f:
            return f.read()

    def manifest(self, version, package_path, signature_text):
        return json.dumps({"version": version, "notes": "Release " + version, "pub_date": "2026-12-15T00:00:00Z",
                           "platforms": {"windows-x86_64": {"url": self.base + "/pkg/setup.exe", "signature": "x"},
                                         "linux-x86_64": {"url": self.base + package_path,
                                                          "signature": base64.b64encode(signature_text.encode()).decode()}}})

    def set_routes(self, routes):
        with open(self.routes_file + ".new", "w") as f:
            json.dump(routes, f)
        os.replace(self.routes_file + ".new", self.routes_file)

    def requests(self):
        return read_json_lines(self.requests_file)

    def installs(self):
        return read_json_lines(self.installs_file)

    def env(self, first_delay_ms, interval_ms):
        with open(self.path("a.pub"), "rb") as f:
            pubkey = base64.b64encode(f.read()).decode()
        return {"ZELTO_DESKTOP_UPDATE_ENDPOINT_CDN": self.base + CDN_PATH,
                "ZELTO_DESKTOP_UPDATE_ENDPOINT_MIRROR": self.base + MIRROR_PATH,
                "ZELTO_DESKTOP_UPDATER_PUBKEY": pubkey,
                "ZELTO_DESKTOP_UPDATE_CA_FILE": os.path.join(self.dir, "pki", "ca.pem"),
                "ZELTO_DESKTOP_UPDATE_INSTALLER": os.path.join(HERE, "stub_installer.sh"),
                "ZELTO_DESKTOP_UPDATE_FIRST_DELAY_MS": str(first_delay_ms),
                "ZELTO_DESKTOP_UPDATE_INTERVAL_MS": str(interval_ms),
                "STUB_INSTALLER_LOG": self.installs_file,
                "TMPDIR": self.path("tmp")}


def read_json_lines(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]
