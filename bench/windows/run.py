#!/usr/bin/env python3
"""The cost of each app window: the shell on a copy of examples/suite opening 1, 4 and 8 windows of its notes app
from the hub, against bench_windows_bare, a plain program that shows the same hub page and opens as many web views
on the same notes page from one sandboxed web context.

    bench/windows/run.py [BUILD_DIR] [--rounds N] [--counts 1,4,8]

The copy differs from the example in two scripts, each loaded just before the page's own: bench-hub.js in the hub,
bench-app.js in notes. The hub reads the plan from its launch file, says it is up, and waits for the harness, which
takes the memory of the hub alone one second later; then the hub asks for all the windows at once, each with a
file of its own in the launch file's folder (granted as the folder of a ".qvsheets" file), and each window's page
writes when it is ready. open ms is from the hub's asking until the last window's page was ready; PSS per window
is the rise of PSS, summed over every process of the run, from the hub alone to one second after the last window
was ready, divided by the number of windows. The bare program's pages get desktop-stand-in.js, which answers the
same calls after a round trip each.

Each round starts both programs once for each count, the order flipping every pair, each run with a fresh home and
session bus under one private X server with a window manager. Ratios are of the medians of the paired ratios. The
last line is the summary, over all counts."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
repo = os.path.dirname(os.path.dirname(here))
sys.path.insert(0, os.path.join(repo, "bench", "support"))
import session  # noqa: E402

SETTLE_S = 1.0


def add_script(html_path, tag, script):
    with open(html_path) as source:
        html = source.read()
    if html.count(tag) != 1:
        sys.exit(f"{html_path} no longer loads its script in one tag {tag}")
    with open(html_path, "w") as out:
        out.write(html.replace(tag, f'<script src="{script}"></script>\n' + tag))


def copy_suite(work):
    root = os.path.join(work, "suite")
    shutil.copytree(os.path.join(repo, "examples", "suite"), root)
    app = os.path.join(root, "app")
    shutil.copy(os.path.join(here, "bench-hub.js"), app)
    add_script(os.path.join(app, "index.html"), '<script src="hub.js"></script>', "bench-hub.js")
    notes = os.path.join(app, "apps", "notes")
    shutil.copy(os.path.join(here, "bench-app.js"), notes)
    add_script(os.path.join(notes, "index.html"), '<script src="notes.js"></script>', "bench-app.js")
    return app


def pss_of(pid):
    return sum(filter(None, (session.pss_kib(each) for each in session.descendants(pid))))


def run_once(argv, x, work, n, count, extra_env):
    """One start with count windows: (open ms, PSS per window in KiB, hub-alone PSS in KiB)."""
    folder = os.path.join(work, f"run-{n}")
    os.makedirs(folder)
    plan = os.path.join(folder, "plan.qvsheets")
    with open(plan, "w") as out:
        json.dump({"windows": count}, out)
    marks = [os.path.join(folder, f"window-{i}.txt") for i in range(count)]
    for mark in marks:
        open(mark, "w").close()
    log_path = os.path.join(work, f"run-{n}.log")
    with session.TempHome() as home, session.SessionBus(x, home) as bus, open(log_path, "w") as log:
        env = session.program_env(x, bus, home, extra_env)
        process = subprocess.Popen(argv + [plan], env=env, stdout=log, stderr=log, cwd=work)

        def fail(what):
            session.stop(process)
            tail = open(log_path, errors="replace").read().splitlines()[-40:]
            sys.exit(f"run {n} ({argv[0]}, {count} windows) {what}; end of its log:\n" + "\n".join(tail))

        def gone():
            return process.poll() is not None and "exited"

        up = session.wait_until(
            lambda: (session.read_json(plan) or {}).get("hub_ready_ms") or gone(), 60, 0.005)
        if not up or up == "exited":
            fail("never had its hub up")
        time.sleep(SETTLE_S)
        hub_pss = pss_of(process.pid)
        with open(plan + ".go", "w") as out:
            json.dump({"windows": count, "go": True}, out)
        os.replace(plan + ".go", plan)

        def ready():
            found = [session.read_json(mark) for mark in marks]
            return all(found) and found
        found = session.wait_until(lambda: ready() or gone(), 120, 0.005)
        report = session.wait_until(
            lambda: (session.read_json(plan) or {}).get("asked_ms") and session.read_json(plan), 30, 0.005)
        if not isinstance(found, list) or not report:
            fail("never had all its windows ready")
        last_ms = max(mark["ready_ms"] for mark in found)
        time.sleep(max(0.0, last_ms / 1000 + SETTLE_S - time.time()))
        pids = session.descendants(process.pid)
        total_pss = sum(filter(None, (session.pss_kib(pid) for pid in pids)))
        session.stop(process)
        session.wait_until(lambda: not any(os.path.exists(f"/proc/{pid}") for pid in pids), 10, 0.02)
    return last_ms - report["asked_ms"], (total_pss - hub_pss) / count, hub_pss


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", nargs="?", default=os.path.join(repo, "build"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--counts", default="1,4,8")
    parser.add_argument("--warmup", type=int, default=1, help="unmeasured rounds first")
    args = parser.parse_args()
    counts = [int(each) for each in args.counts.split(",")]
    build = os.path.abspath(args.build)
    subprocess.run(["ninja", "-C", build, "velbrook", "bench_windows_bare"], check=True, stdout=subprocess.DEVNULL)

    work = tempfile.mkdtemp(prefix="qv-bench-windows-")
    results = {(side, count): [] for side in ("shell", "bare") for count in counts}
    loads = [session.load_averages()]
    try:
        app = copy_suite(work)
        sides = {
            "shell": ([os.path.join(build, "velbrook")], {"QUORVANE_DESKTOP_ROOT": app}),
            "bare": ([os.path.join(build, "bench", "bench_windows_bare"), app,
                      os.path.join(here, "desktop-stand-in.js")], {}),
        }
        n = 0
        with session.XSession() as x:
            for round_ in range(args.warmup + args.rounds):
                for index, count in enumerate(counts):
                    order = ["shell", "bare"] if (round_ + index) % 2 == 0 else ["bare", "shell"]
                    for side in order:
                        argv, env = sides[side]
                        result = run_once(argv, x, work, n, count, env)
                        n += 1
                        if round_ >= args.warmup:
                            results[(side, count)].append(result)
        loads.append(session.load_averages())
    finally:
        shutil.rmtree(work, ignore_errors=True)

    median = session.median
    print(f"{args.rounds} rounds after {args.warmup} warm-up round(s), one pair per count each; "
          f"load averages {loads[0]} before, {loads[1]} after")
    print(f"{'windows':>7} {'side':<6}{'open ms':>9}{'q1':>8}{'q3':>8}{'PSS/window MiB':>16}{'q1':>7}{'q3':>7}"
          f"{'hub MiB':>9}")
    pss_ratios, open_ratios = [], []
    for count in counts:
        for side in ("shell", "bare"):
            rows = results[(side, count)]
            opened = [r[0] for r in rows]
            pss = [r[1] / 1024 for r in rows]
            q1, q3 = session.quartiles(opened)
            p1, p3 = session.quartiles(pss)
            print(f"{count:>7} {side:<6}{median(opened):>9.0f}{q1:>8.0f}{q3:>8.0f}{median(pss):>16.1f}{p1:>7.1f}"
                  f"{p3:>7.1f}{median([r[2] / 1024 for r in rows]):>9.1f}")
        shell, bare = results[("shell", count)], results[("bare", count)]
        open_pairs = [a[0] / b[0] for a, b in zip(shell, bare)]
        pss_pairs = [a[1] / b[1] for a, b in zip(shell, bare)]
        open_ratios += open_pairs
        pss_ratios += pss_pairs
        o1, o3 = session.quartiles(open_pairs)
        p1, p3 = session.quartiles(pss_pairs)
        print(f"{count:>7} shell/bare paired: open {median(open_pairs):.3f} [{o1:.3f}, {o3:.3f}], "
              f"PSS per window {median(pss_pairs):.3f} [{p1:.3f}, {p3:.3f}]")
    for side in ("shell", "bare"):
        first = median([r[0] for r in results[(side, counts[0])]]) / counts[0]
        last = median([r[0] for r in results[(side, counts[-1])]]) / counts[-1]
        first_pss = median([r[1] for r in results[(side, counts[0])]]) / 1024
        last_pss = median([r[1] for r in results[(side, counts[-1])]]) / 1024
        print(f"{side} growth {counts[0]}->{counts[-1]} windows: open ms per window {first:.0f} -> {last:.0f}, "
              f"PSS per window {first_pss:.1f} -> {last_pss:.1f} MiB")
    print(f"windows: pss_per_window_ratio={median(pss_ratios):.3f} open_ms_ratio={median(open_ratios):.3f} "
          f"load={loads[1].split()[0]}")


if __name__ == "__main__":
    main()
