#!/usr/bin/python3
"""The Debian package's contents as Debian users expect them, read from the built .deb (no root):

    contents_test.py --deb <zelto_<version>_amd64.deb> --identifier <application id> --web <web interface folder>
                     -- <make-deb command line that built the package>

- the programs are hardened (position independent, full RELRO with immediate binding, stack protector,
  fortified functions), as readelf shows and lintian agrees;
- the manual pages are there, compressed with gzip -9n, and render without warnings;
- copyright names the C/C++ code compiled in, and each npm package of the interface with the licence of its
  lock entry, its holders as its licence file states them, and whether it is compiled into zelto-desktop
  (the bundle's record) or installed for the build only; each licence named has its text;
- the desktop entry names the window class the program sets;
- the systemd units: zelto.socket holds 127.0.0.1:1777 and zelto-profiling.socket 127.0.0.1:6060, both
  start zelto.service, which wants (not requires) them and runs the program as from its socket unit; none
  carries the mark of the units `zelto-service install` writes;
- the package is reproducible: every file and the build stamp in zelto-service carry the build's source time
  (the built commit's unless SOURCE_DATE_EPOCH is set), and packing the same build again gives the same
  bytes. (That another build gives the same programs is rebuild_test.py's: objects compiled from scratch.)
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
import time
import unittest
from importlib.machinery import SourceFileLoader
from importlib.util import module_from_spec, spec_from_loader

ARGS = None
sys.dont_write_bytecode = True
_loader = SourceFileLoader("npm_copyright", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                                         "packaging", "npm-copyright"))
NPM_COPYRIGHT = module_from_spec(spec_from_loader("npm_copyright", _loader))
_loader.exec_module(NPM_COPYRIGHT)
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

    def copyright_paragraphs(self):
        """(fields, whether the License field carries its text) of each paragraph of the copyright file."""
        with open(self.path("usr/share/doc/zelto/copyright"), encoding="utf-8") as f:
            text = f.read()
        found = []
        for paragraph in (p for p in text.split("\n\n") if p.strip()):
            fields = dict(re.findall(r"^([A-Za-z-]+): ?(.*)$", paragraph, re.M))
            found.append((fields, bool(re.search(r"^License: .*\n ", paragraph, re.M))))
        return found

    def test_copyright_names_each_npm_package_and_what_it_is(self):
        files = {fields["Files"]: fields for fields, _ in self.copyright_paragraphs() if "Files" in fields}
        with open(os.path.join(ARGS.web, "package.json"), encoding="utf-8") as f:
            dependencies = json.load(f)["dependencies"]
        with open(os.path.join(ARGS.web, "package-lock.json"), encoding="utf-8") as f:
            locked = json.load(f)["packages"]
        with open(os.path.join(ARGS.web, "bundled-packages.json"), encoding="utf-8") as f:
            bundled = set(json.load(f))
        # Every package the interface depends on, and what the main ones depend on in turn.
        for name in list(dependencies) + ["react-dom", "scheduler", "@mui/system", "@emotion/cache"]:
            with self.subTest(package=name):
                self.assertEqual(files["desktop/web/node_modules/%s/*" % name]["License"],
                                 locked["node_modules/" + name]["license"])
        self.assertNotIn("desktop/web/node_modules/vite/*", files, "a development tool is listed")
        self.assertNotIn("desktop/web/node_modules/typescript/*", files, "a development tool is listed")
        # What the bundler rendered is "compiled into zelto-desktop", and only that: a Babel plugin and a
        # command-line helper installed with the runtime dependencies are named as the build's only.
        compiled = {path[len("desktop/web/"):-len("/*")] for path, fields in files.items()
                    if fields.get("Comment", "").endswith(", compiled into zelto-desktop")}
        self.assertEqual(compiled, bundled)
        for path in ("node_modules/react", "node_modules/@mui/material", "node_modules/qrcode"):
            self.assertIn(path, bundled)
        for path in ("node_modules/@emotion/babel-plugin", "node_modules/babel-plugin-macros", "node_modules/yargs"):
            self.assertIn("installed for the build only", files["desktop/web/%s/*" % path]["Comment"])
        for path, fields in files.items():
            with self.subTest(files=path):
                self.assertTrue(fields.get("Copyright"), fields)
                self.assertNotRegex(fields["Copyright"], r"LIABLE|HOLDERS|^[\d\s,-]+$|authors$")

    def test_copyright_names_the_compiled_in_code_and_gives_each_licence(self):
        paragraphs = self.copyright_paragraphs()
        files = {fields["Files"]: fields["License"] for fields, _ in paragraphs if "Files" in fields}
        for path, licence in (("/usr/include/boost/*", "BSL-1.0"), ("/usr/include/nlohmann/*", "MIT"),
                              ("/usr/lib/gcc/x86_64-linux-gnu/12/libbacktrace.a", "BSD-3-Clause")):
            self.assertEqual(files.get(path), licence, path)
        named = {word for fields, has_text in paragraphs if "Files" in fields and not has_text
                 for word in fields["License"].split() if word not in ("or", "and")}
        texts = [fields["License"] for fields, _ in paragraphs if "License" in fields and "Files" not in fields]
        self.assertEqual(sorted(texts), sorted(named), "each licence named has its text once, and only those")
        with open(self.path("usr/share/doc/zelto/copyright"), encoding="utf-8") as f:
            self.assertIn("/usr/share/common-licenses/Apache-2.0", f.read())

    def test_copyright_statements_are_read_from_licence_files(self):
        cases = [
            # The MIT disclaimer, wrapped so that a line starts with its "COPYRIGHT HOLDERS".
            ("Copyright (c) 2019 Federico Zivolo\n\nThe above copyright notice and this permission notice shall"
             "\nbe included\nCOPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM", ["2019 Federico Zivolo"]),
            # The holder on the lines below the year.
            ("Copyright (C) 2008\n  Wyatt Baldwin <self@wyattbaldwin.com>\n  All rights reserved\n",
             ["2008 Wyatt Baldwin <self@wyattbaldwin.com>"]),
            # Statements inside a sentence; no year.
            ("pngjs2 original work Copyright (c) 2015 Luke Page & Original Contributors\n"
             "pngjs derived work Copyright (c) 2012 Kuba Niegowski\n",
             ["2015 Luke Page & Original Contributors", "2012 Kuba Niegowski"]),
            ("Copyright (c) Facebook, Inc. and its affiliates.\n", ["Facebook, Inc. and its affiliates."]),
            ("Copyright 2011 Gary Court. All rights reserved.\n", ["2011 Gary Court"]),
            # The BSD disclaimer and a quoted example name no holder.
            ("IN NO EVENT SHALL THE COPYRIGHT HOLDER OR CONTRIBUTORS BE LIABLE\n"
             'i.e., "Copyright (c) 2001, 2002 Python Software Foundation; All Rights Reserved"\n', []),
        ]
        for text, holders in cases:
            with self.subTest(text=text):
                self.assertEqual(NPM_COPYRIGHT.statements_in(text), holders)

    def test_desktop_entry_names_the_window_class(self):
        with open(self.path("usr/share/applications/%s.desktop" % ARGS.identifier), encoding="utf-8") as f:
            self.assertIn("\nStartupWMClass=%s\n" % ARGS.identifier, f.read())

    def test_socket_units_hold_one_port_each_for_the_service(self):
        units = {}
        for name in ("zelto.socket", "zelto-profiling.socket", "zelto.service"):
            with open(self.path("lib/systemd/system/" + name), encoding="utf-8") as f:
                units[name] = f.read()
            # The package's purge would take an administrator's `systemctl edit --full` copy for install's.
            self.assertNotIn("# Written by zelto-service install.", units[name])
        for name, port in (("zelto.socket", 1777), ("zelto-profiling.socket", 6060)):
            socket_lines = units[name].splitlines()
            self.assertEqual([line for line in socket_lines if line.startswith("ListenStream=")],
                             ["ListenStream=127.0.0.1:%d" % port])
            self.assertIn("Accept=no", socket_lines)
        self.assertIn("WantedBy=sockets.target", units["zelto.socket"].splitlines())
        self.assertNotIn("Service=", units["zelto.socket"])  # it starts the service of its own name
        self.assertIn("Service=zelto.service", units["zelto-profiling.socket"].splitlines())
        self.assertNotIn("[Install]", units["zelto-profiling.socket"])  # the service's start starts it
        service_lines = units["zelto.service"].splitlines()
        for line in ("Wants=zelto.socket zelto-profiling.socket",
                     "After=network.target zelto.socket zelto-profiling.socket",
                     "ExecStart=/usr/bin/zelto-service run --from-socket-unit", "Restart=always", "RestartSec=3"):
            self.assertIn(line, service_lines)
        self.assertNotIn("Requires=", units["zelto.service"])  # a failed socket must not keep the service dead

    def test_reproducible(self):
        # Every date is the build's source time: the files' and the build stamp in zelto-service.
        epoch = ARGS.epoch
        for part in ("--fsys-tarfile", "--ctrl-tarfile"):
            tar = subprocess.run(["dpkg-deb", part, ARGS.deb], capture_output=True, check=True).stdout
            with tarfile.open(fileobj=io.BytesIO(tar)) as members:
                dates = {member.name: member.mtime for member in members}
            self.assertEqual({name for name, mtime in dates.items() if mtime != epoch}, set(),
                             "not dated by the build's source time (%d)" % epoch)
        with open(self.path("usr/bin/zelto-service"), "rb") as f:
            stamps = re.findall(rb"\d{4}-\d\d-\d\d_\d\d:\d\d:\d\d", f.read())
        self.assertEqual(stamps, [time.strftime("%Y-%m-%d_%H:%M:%S", time.gmtime(epoch)).encode()])
        if ARGS.epoch_from == "commit":
            committed = subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(__file__)), "log", "-1",
                                        "--format=%ct", ARGS.commit], capture_output=True, text=True)
            if committed.returncode == 0:
                self.assertEqual(epoch, int(committed.stdout), "not the time of the commit built")
        else:
            self.assertIn(ARGS.epoch_from, ("environment", "clock"))
        # Packing the same build again gives the same bytes.
        again = os.path.join(self.scratch, "again.deb")
        command = [again if part == ARGS.deb else part for part in ARGS.make_deb]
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
    parser.add_argument("--epoch", type=int, required=True)
    parser.add_argument("--epoch-from", required=True)
    parser.add_argument("--commit", required=True)
    parser.add_argument("make_deb", nargs=argparse.REMAINDER)
    ARGS, rest = parser.parse_known_args()
    if ARGS.make_deb and ARGS.make_deb[0] == "--":
        ARGS.make_deb = ARGS.make_deb[1:]
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
