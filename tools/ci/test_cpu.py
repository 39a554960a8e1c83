#!/usr/bin/env python3
"""CPU time of each CTest test of a build, its children included: each test runs alone (ctest -I)
in a cpuacct cgroup of its own, so what a test starts and does not wait for (a bus daemon, an
X server, the engine) is counted too. Needs root and the cgroup v1 cpuacct controller.

  tools/ci/test_cpu.py BUILD OUT.tsv [--jobs 4] [--tests FILE] [--top 40] [--processes]

Tests that share a RESOURCE_LOCK run one after another on a worker of their own, the others on
the remaining workers. OUT.tsv gets one line per test: name, user s, system s, wall s, passed;
a test already listed there is not run again (so a stopped run resumes). Prints the top tests by
CPU and the totals as a Markdown table.

With --processes each test's CPU is also split by the kind of process that spent it (bramo, Xvfb,
the buses, the test panel, the tree client, the core, the test program, ...): the group's processes
are read from /proc every 10 ms and each keeps what it had spent when last seen. A child that lived
too briefly to be seen is counted, once reaped, in its parent's "children of" line; what neither
shows (CPU after the last look, orphans) is "unseen". The split goes to OUT.tsv.processes as one
JSON line per test, and the table sums it over the tests run.
"""
import argparse
import concurrent.futures
import json
import os
import signal
import subprocess
import threading
import time
from collections import defaultdict

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CGROUP = "/sys/fs/cgroup/cpuacct"


def tests_of(build):
    info = json.loads(subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], check=True,
                                     capture_output=True, text=True).stdout)
    out = []
    for index, test in enumerate(info["tests"], start=1):
        locks = [lock for p in test.get("properties", []) if p["name"] == "RESOURCE_LOCK" for lock in p["value"]]
        out.append((index, test["name"], sorted(locks)))
    return out


TICK = os.sysconf("SC_CLK_TCK")


def kind_of(comm, cmdline):
    """What a process is, for the split: by its command line, as the harness starts each."""
    words = cmdline.split("\0")
    exe = os.path.basename(words[0]) if words and words[0] else comm
    text = " ".join(words)
    if exe.startswith("python"):
        for script, kind in (("test_panel", "test panel"), ("accessibility_tree", "tree client (python)")):
            if script in text:
                return kind
        return "python (other)"
    if exe == "dbus-daemon":
        return "dbus-daemon (accessibility bus)" if "at-spi" in text else "dbus-daemon (session bus)"
    # A name cut to the kernel's 15 characters, read before its command line was.
    if exe.endswith("_tests") or (exe == comm and len(comm) == 15 and comm.rsplit("_", 1)[-1] in "tests"):
        return "test program"
    if exe.startswith("zuvavoroz"):
        return "core (" + exe + ")"
    known = {"bramo": "bramo", "Xvfb": "Xvfb", "at-spi-bus-launcher": "at-spi launcher",
             "at-spi2-registryd": "at-spi registry", "ctest": "ctest", "sh": "sh", "xray": "engine (xray)"}
    return known.get(exe, exe)


class ProcessWatch:
    """Polls a cgroup's processes and keeps, for each (pid, start time), its kind, its parent and
    its own and reaped children's CPU ticks when first and last seen."""

    def __init__(self, group):
        self.group = group
        self.seen = {}
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def look(self):
        try:
            pids = open(f"{self.group}/cgroup.procs").read().split()
        except OSError:
            return
        alive = set()
        for pid in pids:
            try:
                stat = open(f"/proc/{pid}/stat").read()
            except OSError:
                continue
            comm = stat[stat.index("(") + 1:stat.rindex(")")]
            fields = stat[stat.rindex(")") + 2:].split()
            key = (int(pid), int(fields[19]))
            alive.add(key)
            own, reaped = int(fields[11]) + int(fields[12]), int(fields[13]) + int(fields[14])
            entry = self.seen.get(key)
            if entry is None or entry["comm"] != comm:
                try:
                    # An argument need not be UTF-8 text; the kind is told by the program and its script.
                    cmdline = open(f"/proc/{pid}/cmdline", errors="replace").read().rstrip("\0")
                except OSError:
                    cmdline = ""
                if entry is None:
                    entry = self.seen[key] = {"ppid": int(fields[1]), "first_reaped": reaped}
                entry.update(comm=comm, kind=kind_of(comm, cmdline))
            entry.update(own=own, reaped=reaped, alive=True)
        for key, entry in self.seen.items():
            if key not in alive:
                entry["alive"] = False

    def run(self):
        while not self.stop.is_set():
            self.look()
            time.sleep(0.01)

    def finish(self, total_seconds):
        self.stop.set()
        self.thread.join()
        split = defaultdict(float)
        by_pid = defaultdict(list)
        for (pid, _), entry in self.seen.items():
            by_pid[entry["ppid"]].append(entry)
        for (pid, _), entry in self.seen.items():
            split[entry["kind"]] += entry["own"] / TICK
            # What it reaped, less what the reaped children it was seen to have spent.
            known = sum(c["own"] + c["reaped"] for c in by_pid[pid] if not c["alive"])
            brief = (entry["reaped"] - entry["first_reaped"] - known) / TICK
            if brief > 0:
                split["children of " + entry["kind"]] += brief
        split["unseen"] = total_seconds - sum(split.values())
        return dict(split)


def run_one(build, env, index, name, group_tag, processes=False):
    group = f"{CGROUP}/kq-test-cpu-{group_tag}-{index}"
    os.makedirs(group, exist_ok=True)
    start = time.time()
    proc = subprocess.Popen(["sh", "-c", f'echo $$ > {group}/cgroup.procs; exec ctest --test-dir "$0" -I {index},{index} '
                             "--timeout 300 --output-on-failure", build], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    watch = ProcessWatch(group) if processes else None
    stdout = proc.communicate()[0]
    wall = time.time() - start
    # What the test left running is ended here, so the group can go.
    for _ in range(50):
        left = open(f"{group}/cgroup.procs").read().split()
        if not left:
            break
        for pid in left:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.1)
    user = int(open(f"{group}/cpuacct.usage_user").read()) / 1e9
    system = int(open(f"{group}/cpuacct.usage_sys").read()) / 1e9
    split = watch.finish(user + system) if watch else None
    os.rmdir(group)
    return name, user, system, wall, "100% tests passed" in stdout, stdout, split


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("out")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--tests", help="a file of test names, one a line: only those")
    parser.add_argument("--top", type=int, default=40)
    parser.add_argument("--processes", action="store_true", help="also split each test's CPU by process kind")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", ASAN_OPTIONS="max_free_fill_size=4096:intercept_tls_get_addr=0",
               LSAN_OPTIONS=f"suppressions={ROOT}/.ci/lsan.supp", UBSAN_OPTIONS="print_stacktrace=1")
    tests = tests_of(build)
    if args.tests:
        wanted = set(open(args.tests).read().split())
        tests = [t for t in tests if t[1] in wanted]
    done = {line.split("\t")[0] for line in open(args.out)} if os.path.exists(args.out) else set()
    tests = [t for t in tests if t[1] not in done]
    tag = str(os.getpid())
    written = threading.Lock()

    def record(result):
        name, user, system, wall, passed, output, split = result
        with written:
            with open(args.out, "a") as f:
                f.write(f"{name}\t{user:.2f}\t{system:.2f}\t{wall:.2f}\t{passed}\n")
            if split is not None:
                with open(args.out + ".processes", "a") as f:
                    f.write(json.dumps({"test": name, "split": split}) + "\n")
            if not passed:
                with open(args.out + ".failed", "a") as f:
                    f.write(f"==== {name}\n{output[-6000:]}\n")

    def serial(chain):
        for index, name, _locks in chain:
            record(run_one(build, env, index, name, tag, args.processes))

    locked = [t for t in tests if t[2]]
    free = [t for t in tests if not t[2]]
    chain = threading.Thread(target=serial, args=(locked,))
    chain.start()
    with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs - 1)) as pool:
        for result in pool.map(lambda t: run_one(build, env, t[0], t[1], tag, args.processes), free):
            record(result)
    chain.join()

    rows = [line.rstrip("\n").split("\t") for line in open(args.out)]
    rows.sort(key=lambda r: -(float(r[1]) + float(r[2])))
    print("| test | user s | system s | CPU s | wall s | passed |\n|---|---:|---:|---:|---:|---|")
    for name, user, system, wall, passed in rows[: args.top]:
        print(f"| {name} | {user} | {system} | {float(user) + float(system):.1f} | {wall} | {passed} |")
    user = sum(float(r[1]) for r in rows)
    system = sum(float(r[2]) for r in rows)
    print(f"\n{len(rows)} tests: {user / 60:.1f} user + {system / 60:.1f} system = {(user + system) / 60:.1f} CPU-minutes")
    if os.path.exists(args.out + ".processes"):
        split = defaultdict(float)
        for line in open(args.out + ".processes"):
            for kind, seconds in json.loads(line)["split"].items():
                split[kind] += seconds
        print("\n| process | CPU s |\n|---|---:|")
        for kind, seconds in sorted(split.items(), key=lambda item: -item[1]):
            print(f"| {kind} | {seconds:.1f} |")


if __name__ == "__main__":
    main()
