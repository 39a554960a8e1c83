#!/usr/bin/env python3
"""Writes cmake/fuzz_link_sets.txt: the library sources the fuzz targets' links pull in.

The fuzz build compiles only these sources of the libraries its targets name (cmake/KqBuild.cmake),
instead of every source of them. This builds the fuzz targets from whole libraries in a build folder
of its own (clang, one object a source, so each object the linker takes names its source), links
each target again with the linker's trace and keeps every library object the linker took. Run it
after a change that gives a fuzz target a new dependency; until then the test script falls back to
whole libraries when a trimmed link fails.

Usage: tools/ci/fuzz_link_sets.py [build folder, default build/fuzz-sets] [-j N]
"""
import argparse
import json
import os
import re
import shlex
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUTPUT = os.path.join(ROOT, "cmake", "fuzz_link_sets.txt")
# ld.bfd names a thin archive's member by its path, mold as "archive(member)".
MEMBER = re.compile(r"((?:[^\s()]*/)?CMakeFiles/([^/()]+)\.dir/[^\s()]+\.o)\)?$")
HEADER = """\
# The library sources the fuzz targets link (tools/ci/fuzz_link_sets.py writes this file): the fuzz
# build compiles only these of the libraries named here; a library not named keeps all its sources.
# "<library>" alone names a library none of whose sources a fuzz target links; "<build>/" stands for
# the build folder (generated sources).
"""


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, text=True, **kw)


def fuzz_targets(build):
    helps = run(["cmake", "--build", build, "--target", "help"], capture_output=True).stdout
    return re.findall(r"^(fuzz_[A-Za-z0-9_]+):", helps, re.M)


def object_sources(build):
    """Object path (relative to the build folder) to its source, from the compile database."""
    found = {}
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        for entry in json.load(f):
            args = shlex.split(entry["command"])
            found[os.path.normpath(args[args.index("-o") + 1])] = os.path.normpath(entry["file"])
    return found


def link_command(build, target):
    commands = run(["ninja", "-C", build, "-t", "commands", f"bin/{target}"], capture_output=True).stdout
    return commands.strip().splitlines()[-1]


def traced_members(build, target, link):
    """The library objects the linker took for one target."""
    out = os.path.join(build, "fuzz_link_sets", target)
    # ld.bfd's trace names only the members it takes (mold's names every one it reads).
    # mold's own options mean nothing to ld.bfd.
    link = link.replace(" -Wl,--no-fork", "")
    link = link.replace(f"-o bin/{target} ", f"-o {shlex.quote(out)} -fuse-ld=bfd -Wl,--trace ")
    trace = run(["bash", "-c", link], cwd=build, capture_output=True).stdout
    os.remove(out)
    members = []
    for line in trace.splitlines():
        line = line.strip()
        m = MEMBER.search(line)
        if m and not m.group(2).startswith("fuzz_"):
            members.append((m.group(2), os.path.normpath(m.group(1))))
    return members


def libraries_of(link):
    """The project's static libraries on a link line (the build folder's archives)."""
    return [os.path.basename(t)[3:-2] for t in shlex.split(link)
            if t.endswith(".a") and not os.path.isabs(t) and os.path.basename(t).startswith("lib")]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build", "fuzz-sets"))
    parser.add_argument("-j", default="4")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    env = dict(os.environ, CC="clang-14", CXX="clang++-14")
    run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DKQ_FUZZ=ON",
         "-DKQ_TESTS=OFF", "-DKQ_BENCHMARKS=OFF", "-DKQ_FUZZ_LINK_SETS=OFF", "-DKQ_UNITY=OFF"], env=env, stdout=subprocess.DEVNULL)
    targets = fuzz_targets(build)
    run(["cmake", "--build", build, "-j", args.j, "--target", *targets])
    os.makedirs(os.path.join(build, "fuzz_link_sets"), exist_ok=True)
    sources = object_sources(build)
    kept, libraries = set(), set()
    for target in targets:
        link = link_command(build, target)
        libraries.update(libraries_of(link))
        for lib, obj in traced_members(build, target, link):
            src = sources[obj]
            if src.startswith(build + os.sep):
                src = "<build>/" + os.path.relpath(src, build)
            else:
                src = os.path.relpath(src, ROOT)
            kept.add((lib, src))
    with open(OUTPUT, "w", encoding="utf-8") as out:
        out.write(HEADER)
        for lib in sorted(libraries):
            rows = sorted(src for name, src in kept if name == lib)
            for src in rows or [""]:
                out.write(f"{lib}\t{src}\n".replace("\t\n", "\n"))
    print(f"{len(kept)} sources of {len(libraries)} libraries for {len(targets)} fuzz targets: {OUTPUT}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
