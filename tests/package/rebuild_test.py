#!/usr/bin/python3
"""A program of the package made again from objects compiled from scratch gives the package's bytes:

    rebuild_test.py --build <build folder> --deb <zelto_<version>_amd64.deb> --program <built zelto-service>
                    --installed <usr/bin/zelto-service> --strip-program <packaging/strip-program>
                    --scratch <folder> --sources <source file>...

Each source named is compiled again in the scratch folder with the build's own command (compile_commands.json,
no compiler cache), its precompiled header too when it uses one; the program is linked again with the build's
link command, those objects (or the archives that hold them) replaced, and stripped as the package strips it.
It must be the package's program byte for byte. The scratch folder is not the build's, so the debug
information differs from the build's (as two builds' differ where a precompiled header names temporaries);
only what the package keeps has to be the same. A sample costs seconds; the whole program would cost a build.
"""
import argparse
import json
import os
import shlex
import shutil
import subprocess
import sys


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
        self.program_inputs = set(ninja_tool(self.build, "inputs", args.program).split())
        self.headers_made = set()

    @staticmethod
    def output_of(entry):
        words = shlex.split(entry["command"])
        return os.path.normpath(words[words.index("-o") + 1])

    def compile_command(self, source):
        """The build's command that compiles `source` into an object of the program, without a launcher."""
        source = os.path.abspath(source)
        found = [(output, entry) for output, entry in self.commands.items()
                 if os.path.abspath(os.path.join(entry["directory"], entry["file"])) == source
                 and output in self.program_inputs]
        if len(found) != 1:
            raise AssertionError("%s: %d objects of the program" % (source, len(found)))
        output, entry = found[0]
        words = shlex.split(entry["command"])
        while os.path.basename(words[0]) == "ccache":
            words = words[1:]
        return output, words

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

    def compile(self, source):
        """Compiles `source` in the scratch folder; answers (the build's object, the new one)."""
        output, words = self.compile_command(source)
        for index, word in enumerate(words[:-1]):
            if word == "-include" and os.path.relpath(words[index + 1] + ".gch", self.build) in self.commands:
                self.make_header(words[index + 1])
                words[index + 1] = self.in_scratch(words[index + 1])
        os.makedirs(os.path.join(self.scratch, os.path.dirname(output)), exist_ok=True)
        run(words, cwd=self.scratch, env=self.env)
        return output, os.path.join(self.scratch, output)

    def link(self, program, objects):
        """Links `program` again with the build's command, the objects of `objects` (build's -> new) in place
        of the build's, inside their archives where they are archived. Answers the new program's path."""
        line = ninja_tool(self.build, "commands", program).splitlines()[-1]
        words = shlex.split(line)
        # CMake's Ninja link rule: ": && <linker command> && :".
        start = words.index("&&") + 1
        words = words[start:len(words) - 1 - words[::-1].index("&&")]
        archives = {}
        for old, new in objects.items():
            if old in words:
                words[words.index(old)] = new
                continue
            holders = [word for word in words if word.endswith(".a") and not os.path.isabs(word) and
                       old in ninja_tool(self.build, "query", word).split()]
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
        relinked = os.path.join(self.scratch, os.path.basename(words[output]))
        words[output] = relinked
        run(words, cwd=self.build, env=self.env)
        return relinked


def code_differs(old, new, scratch):
    """Whether two objects differ in more than their debug information."""
    stripped = []
    for index, path in enumerate((old, new)):
        stripped.append(os.path.join(scratch, "stripped-%d.o" % index))
        run(["strip", "--strip-debug", "-o", stripped[-1], path])
    with open(stripped[0], "rb") as first, open(stripped[1], "rb") as second:
        return first.read() != second.read()


def main():
    parser = argparse.ArgumentParser()
    for option in ("build", "deb", "program", "installed", "strip-program", "scratch"):
        parser.add_argument("--" + option, required=True)
    parser.add_argument("--sources", nargs="+", required=True)
    args = parser.parse_args()
    shutil.rmtree(args.scratch, ignore_errors=True)
    os.makedirs(args.scratch)

    args.program = os.path.relpath(os.path.abspath(args.program), os.path.abspath(args.build))
    rebuild = Rebuild(args)
    objects = dict(rebuild.compile(source) for source in args.sources)
    if not rebuild.headers_made:
        print("(none of the sources uses a precompiled header)")
    relinked = rebuild.link(args.program, objects)
    run([args.strip_program, relinked])

    packaged = os.path.join(args.scratch, "package")
    run(["dpkg-deb", "-x", args.deb, packaged])
    with open(os.path.join(packaged, args.installed), "rb") as f:
        expected = f.read()
    with open(relinked, "rb") as f:
        got = f.read()
    if got != expected:
        differing = [old for old, new in objects.items()
                     if code_differs(os.path.join(rebuild.build, old), new, args.scratch)]
        print("%s made again differs from the package's in %d bytes; objects whose code differs: %s" % (
            args.program, sum(a != b for a, b in zip(got, expected)) + abs(len(got) - len(expected)),
            differing or "none (what differs is not code)"))
        sys.exit(1)
    print("%s made again with %s compiled from scratch%s: the package's bytes" % (
        args.program, ", ".join(os.path.basename(source) for source in args.sources),
        " (and the precompiled header)" if rebuild.headers_made else ""))
    shutil.rmtree(args.scratch)


if __name__ == "__main__":
    main()
