#!/usr/bin/python3
"""The Debian package's contents as Debian users expect them, read from the built .deb (no root):

    contents_test.py --deb <zelto_<version>_amd64.deb> --identifier <application id> --web <web interface folder>
                     -- <make-deb command line that built the package>

- the programs are hardened (position independent, full RELRO with immediate binding, stack protector,
  fortified functions), as readelf shows and lintian agrees;
- the manual pages are there, compressed with gzip -9n, and render without warnings;
- copyright names the npm packages compiled into zelto-desktop with the licences of their lock entries;
- the desktop entry names the window class the program sets;
- the package is reproducible: every file carries the last commit's time, and packing the same build again
  gives the same bytes.
"""
import argparse
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

ARGS = None
# (program, links a fortified libc function): every libc call of the update installer has its sizes checked at
# compile time, so it links none (the package overrides lintian's tag for it).
PROGRAMS = (("usr/bin/zelto-service", True), ("usr/bin/zelto-desktop", True),
            ("usr/lib/zelto-desktop/install-update", False))
MAN_PAGES = ("usr/share/man/man8/zelto-service.8.gz", "usr/share/man/man1/zelto-desktop.1.gz")


def run(*cmd, **kwargs):
    return subprocess.run(cmd, capture_output=True, text=True, check=True, **kwargs).stdout


class PackageContents(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="package-contents-")
        cls.root = os.path.join(cls.scratch, "root")
        run("dpkg-deb", "-x", ARGS.deb, cls.root)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def path(self, relative):
        return os.path.join(self.root, relative)

    def test_programs_are_hardened(self):
        for program, fortified in PROGRAMS:
            with self.subTest(program=program):
                header = run("readelf", "-W", "--file-header", "--program-headers", "--dynamic",
                             self.path(program))
                self.assertTrue(re.search(r"Type:\s+DYN", header), "not position independent")
                self.assertTrue("GNU_RELRO" in header, "no RELRO")
                self.assertTrue(re.search(r"\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*\bNOW\b", header), "no immediate binding")
                imported = run("readelf", "-W", "--dyn-syms", self.path(program))
                self.assertTrue("__stack_chk_fail" in imported, "no stack protector")
                if fortified:
                    self.assertTrue(re.search(r"\b__(?!stack_chk)\w+_chk\b", imported), "no fortified function")
        tags = "no-manual-page,hardening-no-fortify-functions,hardening-no-bindnow,hardening-no-relro,hardening-no-pie"
        found = subprocess.run(["lintian", "--display-info", "--tags", tags, ARGS.deb], capture_output=True,
                               text=True)
        self.assertEqual(found.stdout.strip(), "", found.stderr)

    def test_manual_pages(self):
        for page in MAN_PAGES:
            with self.subTest(page=page):
                with open(self.path(page), "rb") as f:
                    header = f.read(10)
                # gzip -9n: no name, no time stamp, the best compression.
                self.assertEqual(header[:3], b"\x1f\x8b\x08")
                self.assertEqual(header[3] & 0x08, 0, "a file name is stored")
                self.assertEqual(header[4:8], b"\0\0\0\0", "a time stamp is stored")
                self.assertEqual(header[8], 2, "not compressed with -9")
                rendered = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", self.path(page)],
                                          capture_output=True, text=True, env={**os.environ, "MANWIDTH": "80"})
                self.assertEqual((rendered.returncode, rendered.stderr), (0, ""))
                self.assertIn(os.path.basename(page).split(".")[0], rendered.stdout)

    def test_copyright_names_the_npm_licences(self):
        with open(self.path("usr/share/doc/zelto/copyright"), encoding="utf-8") as f:
            paragraphs = [p for p in f.read().split("\n\n") if p.strip()]
        files = {}
        licences = set()
        for paragraph in paragraphs:
            fields = dict(re.findall(r"^([A-Za-z-]+): ?(.*)$", paragraph, re.M))
            if "Files" in fields:
                files[fields["Files"]] = fields.get("License")
                self.assertTrue(fields.get("Copyright"), paragraph)
            elif "License" in fields:
                licences.add(fields["License"])
        with open(os.path.join(ARGS.web, "package.json"), encoding="utf-8") as f:
            dependencies = json.load(f)["dependencies"]
        with open(os.path.join(ARGS.web, "package-lock.json"), encoding="utf-8") as f:
            locked = json.load(f)["packages"]
        # Every package the interface depends on, and what the main ones depend on in turn.
        for name in list(dependencies) + ["react-dom", "scheduler", "@mui/system", "@emotion/cache"]:
            with self.subTest(package=name):
                self.assertEqual(files.get("desktop/web/node_modules/%s/*" % name),
                                 locked["node_modules/" + name]["license"])
        self.assertNotIn("desktop/web/node_modules/vite/*", files, "a build tool is listed")
        self.assertNotIn("desktop/web/node_modules/typescript/*", files, "a build tool is listed")
        used = {word for path, licence in files.items() if path.startswith("desktop/web/")
                for word in licence.split() if word not in ("or", "and")}
        self.assertEqual(licences - {"proprietary"}, used, "each licence used has its text, and only those")
        self.assertIn("/usr/share/common-licenses/Apache-2.0", "\n".join(paragraphs))

    def test_desktop_entry_names_the_window_class(self):
        with open(self.path("usr/share/applications/%s.desktop" % ARGS.identifier), encoding="utf-8") as f:
            self.assertIn("\nStartupWMClass=%s\n" % ARGS.identifier, f.read())

    def test_reproducible(self):
        epoch = int(run("git", "-C", os.path.dirname(os.path.abspath(__file__)), "log", "-1", "--format=%ct"))
        for part in ("--fsys-tarfile", "--ctrl-tarfile"):
            tar = subprocess.run(["dpkg-deb", part, ARGS.deb], capture_output=True, check=True).stdout
            with tarfile.open(fileobj=io.BytesIO(tar)) as members:
                dates = {member.name: member.mtime for member in members}
            self.assertEqual({name for name, mtime in dates.items() if mtime != epoch}, set(),
                             "not dated by the last commit (%d)" % epoch)
        again = os.path.join(self.scratch, "again.deb")
        command = list(ARGS.make_deb)
        command[1] = again
        env = {key: value for key, value in os.environ.items() if key != "SOURCE_DATE_EPOCH"}
        subprocess.run(command, check=True, capture_output=True, env=env)
        with open(ARGS.deb, "rb") as first, open(again, "rb") as second:
            self.assertTrue(first.read() == second.read(), "two builds of the package differ")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--deb", required=True)
    parser.add_argument("--identifier", required=True)
    parser.add_argument("--web", required=True)
    parser.add_argument("make_deb", nargs=argparse.REMAINDER)
    ARGS, rest = parser.parse_known_args()
    if ARGS.make_deb and ARGS.make_deb[0] == "--":
        ARGS.make_deb = ARGS.make_deb[1:]
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
