#!/usr/bin/env python3
"""Start-up of the shell on the example app against one bare GTK window with one web view showing the same page.

    bench/startup/run.py [BUILD_DIR] [--pairs N] [--warmup N] [--baseline-args "ARGS"]

Both load a copy of examples/velbrook whose index.html also runs bench-ready.js, just before the app's own script
(nothing else changes): once the launch files are known, the page writes Date.now() into the launch file. exec->ready is that moment minus the
moment the harness started the program; PSS is summed over every process of the run (the program, its web and
network processes and whatever they started) one second after ready. Runs alternate in pairs (the order flips every
pair), each with a fresh home and session bus, under one private X server with a window manager. --baseline-args
adds pieces of the shell to the baseline (see baseline_window.cpp) to measure what each costs. The last line is the
summary."""

import argparse
import json
import os
import shlex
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


def copy_app(work):
    """The example app with the ready script added just before the app's own script; nothing else differs. The
    shell hands the launch files out once, so the ready script, running first, is the one that gets them (the app's
    own call then gets none, in every run alike)."""
    root = os.path.join(work, "velbrook")
    shutil.copytree(os.path.join(repo, "examples", "velbrook"), root)
    app = os.path.join(root, "app")
    shutil.copy(os.path.join(here, "bench-ready.js"), app)
    index = os.path.join(app, "index.html")
    with open(index) as source:
        html = source.read()
    tag = '<script src="app.js"></script>'
    if html.count(tag) != 1:
        sys.exit("examples/velbrook/app/index.html no longer loads app.js in one script tag")
    with open(index, "w") as out:
        out.write(html.replace(tag, '<script src="bench-ready.js"></script>\n' + tag))
    return app


def read_mark(path):
    try:
        with open(path) as mark:
            return json.load(mark)
    except (OSError, ValueError):
        return None


def wait_gone(pids, timeout=10):
    alive = lambda: [pid for pid in pids if os.path.exists(f"/proc/{pid}")]  # noqa: E731
    session.wait_until(lambda: not alive(), timeout, 0.02)
    for pid in alive():
        try:
            os.kill(pid, 9)
        except OSError:
            pass
    session.wait_until(lambda: not alive(), timeout, 0.02)


def run_once(argv, x, work, n, extra_env):
    """One start: exec->ready in ms, PSS in KiB summed over the run's processes, and PSS by process name."""
    launch = os.path.join(work, f"ready-{n}.txt")
    with open(launch, "w") as out:
        out.write("waiting\n")
    log_path = os.path.join(work, f"run-{n}.log")
    with session.TempHome() as home, session.SessionBus(x, home) as bus, open(log_path, "w") as log:
        env = session.program_env(x, bus, home, extra_env)
        started_ns = time.time_ns()
        process = subprocess.Popen(argv + [launch] if argv[0].endswith("velbrook") else argv[:2] + [launch] + argv[2:],
                                   env=env, stdout=log, stderr=log, cwd=work)
        mark = session.wait_until(lambda: read_mark(launch) or (process.poll() is not None and "exited"), 60, 0.005)
        if not isinstance(mark, dict):
            session.stop(process)
            tail = open(log_path, errors="replace").read().splitlines()[-40:]
            sys.exit(f"run {n} ({argv[0]}) never became ready; end of its log:\n" + "\n".join(tail))
        ready_ms = mark["ready_ms"] - started_ns / 1e6
        time.sleep(max(0.0, mark["ready_ms"] / 1000 + SETTLE_S - time.time()))
        pids = session.descendants(process.pid)
        by_name = {}
        for pid in pids:
            pss = session.pss_kib(pid)
            if pss is not None:
                name = session.process_name(pid)
                by_name[name] = by_name.get(name, 0) + pss
        session.stop(process)
        wait_gone(pids)
    return ready_ms, sum(by_name.values()), by_name


def spread(values):
    q1, q3 = session.quartiles(values)
    return f"{session.median(values):9.1f} {min(values):9.1f} {max(values):9.1f} {q1:9.1f} {q3:9.1f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", nargs="?", default=os.path.join(repo, "build"))
    parser.add_argument("--pairs", type=int, default=10)
    parser.add_argument("--warmup", type=int, default=1, help="unmeasured pairs first, so both start with warm caches")
    parser.add_argument("--baseline-args", default="", help="pieces of the shell to add to the baseline")
    args = parser.parse_args()
    if args.pairs < 10:
        parser.error("at least 10 pairs")
    build = os.path.abspath(args.build)
    subprocess.run(["ninja", "-C", build, "velbrook", "bench_startup_baseline"], check=True,
                   stdout=subprocess.DEVNULL)

    work = tempfile.mkdtemp(prefix="qv-bench-startup-")
    results = {"shell": [], "baseline": []}
    try:
        app = copy_app(work)
        sides = {
            "shell": ([os.path.join(build, "velbrook")], {"QUORVANE_DESKTOP_ROOT": app}),
            "baseline": ([os.path.join(build, "bench", "bench_startup_baseline"), app]
                         + shlex.split(args.baseline_args), {}),
        }
        n = 0
        with session.XSession() as x:
            for pair in range(args.warmup + args.pairs):
                order = ["shell", "baseline"] if pair % 2 == 0 else ["baseline", "shell"]
                for side in order:
                    argv, env = sides[side]
                    result = run_once(argv, x, work, n, env)
                    n += 1
                    if pair >= args.warmup:
                        results[side].append(result)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    median = session.median
    print(f"{args.pairs} alternating pairs after {args.warmup} warm-up pair(s); PSS {SETTLE_S:g} s after ready"
          + (f"; baseline with {args.baseline_args}" if args.baseline_args else ""))
    print(f"{'':<22}{'median':>9} {'min':>9} {'max':>9} {'q1':>9} {'q3':>9}")
    stats = {}
    for side in ("shell", "baseline"):
        ready = [r[0] for r in results[side]]
        pss = [r[1] / 1024 for r in results[side]]
        stats[side] = (median(ready), median(pss))
        print(f"{side + ' exec->ready ms':<22}{spread(ready)}")
        print(f"{side + ' PSS MiB':<22}{spread(pss)}")
    for side in ("shell", "baseline"):
        names = sorted({name for r in results[side] for name in r[2]})
        parts = [f"{name} {median([r[2].get(name, 0) / 1024 for r in results[side]]):.1f}" for name in names]
        print(f"{side} PSS by process (median MiB): " + ", ".join(parts))
    for side in ("shell", "baseline"):
        print(f"{side} exec->ready samples: " + " ".join(f"{r[0]:.0f}" for r in results[side]))
    for side in ("shell", "baseline"):
        print(f"{side} PSS samples (MiB): " + " ".join(f"{r[1] / 1024:.0f}" for r in results[side]))
    ready_ratio = stats["shell"][0] / stats["baseline"][0]
    pss_ratio = stats["shell"][1] / stats["baseline"][1]
    print(f"startup: ready_ratio={ready_ratio:.2f} pss_ratio={pss_ratio:.2f} "
          f"ready_ms={stats['shell'][0]:.0f} baseline_ms={stats['baseline'][0]:.0f}")


if __name__ == "__main__":
    main()
