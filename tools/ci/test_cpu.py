#!/usr/bin/env python3
"""CPU time of each CTest test of a build, its children included: each test runs alone (ctest -I)
in a cpuacct cgroup of its own, so what a test starts and does not wait for (a bus daemon, an
X server, the engine) is counted too. Needs root and the cgroup v1 cpuacct controller.

  tools/ci/test_cpu.py BUILD OUT.tsv [--jobs 4] [--tests FILE] [--top 40]

Tests that share a RESOURCE_LOCK run one after another on a worker of their own, the others on
the remaining workers. OUT.tsv gets one line per test: name, user s, system s, wall s, passed;
a test already listed there is not run again (so a stopped run resumes). Prints the top tests by
CPU and the totals as a Markdown table.
"""
import argparse
import concurrent.futures
import json
import os
import signal
import subprocess
import threading
import time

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


def run_one(build, env, index, name, group_tag):
    group = f"{CGROUP}/kq-test-cpu-{group_tag}-{index}"
    os.makedirs(group, exist_ok=True)
    start = time.time()
    proc = subprocess.run(["sh", "-c", f'echo $$ > {group}/cgroup.procs; exec ctest --test-dir "$0" -I {index},{index} '
                           "--timeout 300 --output-on-failure", build], env=env, capture_output=True, text=True)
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
    os.rmdir(group)
    return name, user, system, wall, "100% tests passed" in proc.stdout, proc.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("out")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--tests", help="a file of test names, one a line: only those")
    parser.add_argument("--top", type=int, default=40)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", ASAN_OPTIONS="max_free_fill_size=4096",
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
        name, user, system, wall, passed, output = result
        with written:
            with open(args.out, "a") as f:
                f.write(f"{name}\t{user:.2f}\t{system:.2f}\t{wall:.2f}\t{passed}\n")
            if not passed:
                with open(args.out + ".failed", "a") as f:
                    f.write(f"==== {name}\n{output[-6000:]}\n")

    def serial(chain):
        for index, name, _locks in chain:
            record(run_one(build, env, index, name, tag))

    locked = [t for t in tests if t[2]]
    free = [t for t in tests if not t[2]]
    chain = threading.Thread(target=serial, args=(locked,))
    chain.start()
    with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs - 1)) as pool:
        for result in pool.map(lambda t: run_one(build, env, t[0], t[1], tag), free):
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


if __name__ == "__main__":
    main()
