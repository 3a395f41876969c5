#!/usr/bin/python3
"""The programs of the package made again from objects compiled from scratch give the package's bytes:

    rebuild_test.py --build <build folder> --deb <zelto_<version>_amd64.deb> --strip-program <packaging/strip-program>
                    --scratch <folder> --commit <the build's commit>
                    --program <built program> <its path in the package> [--program ...]
                    [--sources <source file>...]

For each program a sample of its objects is compiled again in the scratch folder with the build's own command
(compile_commands.json, no compiler cache), its precompiled header too when it uses one; the program is linked
again with the build's link command, those objects (or the archives that hold them) replaced, and stripped as
the package strips it. It must be the package's program byte for byte. The scratch folder is not the build's,
so the debug information differs from the build's (as two builds' differ where a precompiled header names
temporaries); only what the package keeps has to be the same. A sample costs seconds; the whole programs would
cost a build.

The sample of a program: every object whose translation unit names a date or time macro (__DATE__, __TIME__,
__TIMESTAMP__ in its source or in any file of ours it includes, as the build's dependency log records them):
the compiler's clock is the one input a build cannot pin, so no such object escapes; its own sources (the
objects on its link line, those written by us); one object picked by the commit, so that over many commits
every object is compiled again; and the objects of the sources named.
"""
import argparse
import hashlib
import json
import os
import shlex
import shutil
import subprocess
import sys

DATE_TIME_MACROS = (b"__DATE__", b"__TIME__", b"__TIMESTAMP__")


def run(cmd, **kwargs):
    result = subprocess.run(cmd, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (shlex.join(cmd), result.returncode, result.stdout,
                                                        result.stderr))
    return result.stdout


def ninja_tool(build, *args):
    return run(["ninja", "-C", build, "-t", *args])


class Rebuild:
    def __init__(self, args):
        self.build = os.path.abspath(args.build)
        self.scratch = os.path.abspath(args.scratch)
        self.env = {**os.environ, "CCACHE_DISABLE": "1", "LC_ALL": "C"}
        with open(os.path.join(self.build, "compile_commands.json")) as f:
            self.commands = {self.output_of(entry): entry for entry in json.load(f)}
        self.headers_made = set()
        self.compiled = {}
        self.archives = {}

    @staticmethod
    def output_of(entry):
        words = shlex.split(entry["command"])
        return os.path.normpath(words[words.index("-o") + 1])

    def source_of(self, output):
        entry = self.commands[output]
        return os.path.abspath(os.path.join(entry["directory"], entry["file"]))

    def objects_of(self, program):
        """The compiled objects linked into `program`: those on its link line and the members of its archives
        (not the tools that made its generated sources, which are inputs of its build too)."""
        objects = set()
        for word in self.link_command(program):
            if word.endswith(".a") and not os.path.isabs(word):
                objects |= self.members_of(word)
            else:
                objects.add(word)
        return sorted(objects & self.commands.keys())

    def link_command(self, program):
        """The build's command that links `program`, without CMake's ": && ... && :" around it."""
        words = shlex.split(ninja_tool(self.build, "commands", program).splitlines()[-1])
        start = words.index("&&") + 1
        return words[start:len(words) - 1 - words[::-1].index("&&")]

    def own_objects(self, program):
        """The objects on the program's link line made from sources of ours (not generated in the build)."""
        return sorted(word for word in self.link_command(program)
                      if word in self.commands and not self.source_of(word).startswith(self.build + os.sep))

    def members_of(self, archive):
        """The objects the build puts into `archive` (a path in the build folder)."""
        if archive not in self.archives:
            self.archives[archive] = set(ninja_tool(self.build, "query", archive).split())
        return self.archives[archive]

    def compile_words(self, output):
        """The build's command that compiles the object `output`, without a launcher."""
        words = shlex.split(self.commands[output]["command"])
        while os.path.basename(words[0]) == "ccache":
            words = words[1:]
        return words

    def in_scratch(self, path):
        """A path of the build folder moved to the scratch folder."""
        relative = os.path.relpath(path, self.build)
        return os.path.join(self.scratch, relative)

    def make_header(self, header):
        """The precompiled header `header` (<header>.gch) of the build, made again in the scratch folder."""
        if header in self.headers_made:
            return
        gch = os.path.relpath(header + ".gch", self.build)
        output, words = gch, shlex.split(self.commands[gch]["command"])
        source = words[-1]
        for path in (header, source):
            os.makedirs(os.path.dirname(self.in_scratch(path)), exist_ok=True)
            shutil.copy(path, self.in_scratch(path))
        words = [self.in_scratch(word) if word in (header, source) else word for word in words]
        os.makedirs(os.path.join(self.scratch, os.path.dirname(output)), exist_ok=True)
        run(words, cwd=self.scratch, env=self.env)
        self.headers_made.add(header)

    def compile(self, output):
        """Compiles the object `output` in the scratch folder (once); answers the new object's path."""
        if output in self.compiled:
            return self.compiled[output]
        words = self.compile_words(output)
        for index, word in enumerate(words[:-1]):
            if word == "-include" and os.path.relpath(words[index + 1] + ".gch", self.build) in self.commands:
                self.make_header(words[index + 1])
                words[index + 1] = self.in_scratch(words[index + 1])
        os.makedirs(os.path.join(self.scratch, os.path.dirname(output)), exist_ok=True)
        run(words, cwd=self.scratch, env=self.env)
        self.compiled[output] = os.path.join(self.scratch, output)
        return self.compiled[output]

    def link(self, program, objects):
        """Links `program` again with the build's command, the objects of `objects` (build's -> new) in place
        of the build's, inside their archives where they are archived. Answers the new program's path."""
        words = self.link_command(program)
        archives = {}
        for old, new in objects.items():
            if old in words:
                words[words.index(old)] = new
                continue
            holders = [word for word in words if word.endswith(".a") and not os.path.isabs(word) and
                       old in self.members_of(word)]
            if len(holders) != 1:
                raise AssertionError("%s is in %d archives of the link" % (old, len(holders)))
            archives.setdefault(holders[0], []).append(new)
        for archive, members in archives.items():
            copy = self.in_scratch(os.path.join(self.build, archive))
            os.makedirs(os.path.dirname(copy), exist_ok=True)
            shutil.copy(os.path.join(self.build, archive), copy)
            names = run(["ar", "t", copy]).split()
            for member in members:
                if names.count(os.path.basename(member)) != 1:
                    raise AssertionError("%s holds %s %d times" % (archive, os.path.basename(member),
                                                                   names.count(os.path.basename(member))))
            # Replaced in place, by the member's name: the link reads the archive in the same order.
            run(["ar", "r", copy, *members], env=self.env)
            words[words.index(archive)] = copy
        output = words.index("-o") + 1
        relinked = os.path.join(self.scratch, "programs", os.path.basename(words[output]))
        os.makedirs(os.path.dirname(relinked), exist_ok=True)
        words[output] = relinked
        run(words, cwd=self.build, env=self.env)
        return relinked


class DateTimeScan:
    """Which objects' translation units name a date or time macro, from the build's dependency log: the
    source and every file it includes that lies in the source or build folder (system headers are the
    machine's, the same in every build of it)."""

    def __init__(self, rebuild, source_folder):
        self.rebuild = rebuild
        self.ours = (os.path.abspath(source_folder) + os.sep, rebuild.build + os.sep)
        self.deps = self.dependency_log()
        self.mentions = {}

    def dependency_log(self):
        deps, current = {}, None
        for line in ninja_tool(self.rebuild.build, "deps").splitlines():
            if not line.strip():
                current = None
            elif not line[0].isspace():
                current = os.path.normpath(line.split(":")[0])
                deps[current] = []
            elif current is not None:
                deps[current].append(os.path.normpath(os.path.join(self.rebuild.build, line.strip())))
        return deps

    def names_a_macro(self, path):
        if path not in self.mentions:
            try:
                with open(path, "rb") as f:
                    text = f.read()
            except OSError:
                text = b""
            self.mentions[path] = any(macro in text for macro in DATE_TIME_MACROS)
        return self.mentions[path]

    def files_of(self, output):
        files = [self.rebuild.source_of(output)] + self.deps.get(output, [])
        # An object built with a precompiled header reads what the header's compile read.
        words = self.rebuild.compile_words(output)
        for index, word in enumerate(words[:-1]):
            if word == "-include":
                files += self.deps.get(os.path.relpath(words[index + 1] + ".gch", self.rebuild.build), [])
        return [path for path in files if path.startswith(self.ours)]

    def objects(self, outputs):
        """Those of `outputs` that name a macro, and those whose includes the log does not know."""
        return [output for output in outputs
                if output not in self.deps or any(self.names_a_macro(path) for path in self.files_of(output))]


def picked_by_commit(rebuild, objects, commit, taken):
    """One object not yet taken, chosen by a hash of the commit and the object's name; generated sources (the
    embedded web interface, megabytes of bytes to compile) are left to the date and time scan."""
    left = [output for output in objects if output not in taken and
            not rebuild.source_of(output).startswith(rebuild.build + os.sep)]
    if not left:
        return []
    return [min(left, key=lambda output: hashlib.sha256((commit + output).encode()).digest())]


def code_differs(old, new, scratch):
    """Whether two objects differ in more than their debug information."""
    stripped = []
    for index, path in enumerate((old, new)):
        stripped.append(os.path.join(scratch, "stripped-%d.o" % index))
        run(["strip", "--strip-debug", "-o", stripped[-1], path])
    with open(stripped[0], "rb") as first, open(stripped[1], "rb") as second:
        return first.read() != second.read()


def sample(rebuild, scan, program, commit, sources):
    """The objects of `program` to compile again, each with the reason it was chosen."""
    objects = rebuild.objects_of(program)
    chosen = {}
    for reason, outputs in (("names a date or time macro", scan.objects(objects)),
                            ("its own source", rebuild.own_objects(program)),
                            ("named", [o for o in objects if rebuild.source_of(o) in sources])):
        for output in outputs:
            chosen.setdefault(output, reason)
    for output in picked_by_commit(rebuild, objects, commit, chosen):
        chosen[output] = "picked by the commit"
    return chosen


def check_program(rebuild, program, installed, chosen, packaged, strip_program):
    """Links `program` again with the chosen objects compiled anew; answers an error text or None."""
    objects = {output: rebuild.compile(output) for output in chosen}
    relinked = rebuild.link(program, objects)
    run([strip_program, relinked])
    with open(os.path.join(packaged, installed.lstrip("/")), "rb") as f:
        expected = f.read()
    with open(relinked, "rb") as f:
        got = f.read()
    if got == expected:
        return None
    differing = [old for old, new in objects.items()
                 if code_differs(os.path.join(rebuild.build, old), new, rebuild.scratch)]
    return "%s made again differs from the package's in %d bytes; objects whose code differs: %s" % (
        program, sum(a != b for a, b in zip(got, expected)) + abs(len(got) - len(expected)),
        differing or "none (what differs is not code)")


def main():
    parser = argparse.ArgumentParser()
    for option in ("build", "deb", "strip-program", "scratch", "commit"):
        parser.add_argument("--" + option, required=True)
    parser.add_argument("--program", nargs=2, action="append", required=True, metavar=("BUILT", "INSTALLED"))
    parser.add_argument("--sources", nargs="+", default=[])
    args = parser.parse_args()
    shutil.rmtree(args.scratch, ignore_errors=True)
    os.makedirs(args.scratch)

    rebuild = Rebuild(args)
    top = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    scan = DateTimeScan(rebuild, top)
    sources = {os.path.abspath(source) for source in args.sources}
    packaged = os.path.join(args.scratch, "package")
    run(["dpkg-deb", "-x", args.deb, packaged])
    failures = []
    for built, installed in args.program:
        program = os.path.relpath(os.path.abspath(built), rebuild.build)
        chosen = sample(rebuild, scan, program, args.commit, sources)
        for output, reason in sorted(chosen.items()):
            print("%s: %s (%s)" % (program, os.path.relpath(rebuild.source_of(output), top), reason))
        error = check_program(rebuild, program, installed, chosen, packaged, args.strip_program)
        if error:
            failures.append(error)
            print(error)
        else:
            print("%s made again with %d objects compiled from scratch: the package's bytes" % (program, len(chosen)))
    named = {rebuild.source_of(output) for output in rebuild.compiled}
    missing = sources - named
    if missing:
        failures.append("sources of no program: %s" % sorted(missing))
        print(failures[-1])
    if failures:
        sys.exit(1)
    if rebuild.headers_made:
        print("(precompiled headers made again: %d)" % len(rebuild.headers_made))
    shutil.rmtree(args.scratch)


if __name__ == "__main__":
    main()
