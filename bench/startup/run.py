#!/usr/bin/env python3
"""Start-up of the shell on the example app against one bare GTK window with one web view showing the same page.

    bench/startup/run.py [BUILD_DIR] [--pairs N] [--warmup N] [--unsandboxed-baseline] [--no-stand-in]
                         [--baseline-args "ARGS"] [--smoke]

Both load a copy of examples/velbrook whose index.html also runs bench-ready.js, just before the app's own script
(nothing else changes): once the launch files are known, the page writes Date.now() into the launch file.
exec->ready is that moment minus the moment the harness started the program; PSS is summed over every process of
the run (the program, its web and network processes and whatever they started) one second after ready.

The baseline is what the shell is held to: its web process sandboxed as the shell's is, and its page given
desktop-stand-in.js, so that the app finds the members it calls while it starts and does the same work in both
windows. --unsandboxed-baseline and --no-stand-in take either away; --baseline-args adds pieces of the shell to the
baseline (see baseline_window.cpp) to measure what each costs.

Runs alternate in pairs (the order flips every pair), each with a fresh home and session bus, under one private X
server with a window manager. Each pair gives one difference, shell minus baseline; the figures are the medians of
those differences with their quartiles, as a share of the baseline's median. Where perf may trace the system, every
exec is recorded, and a split line per side gives when the network process and the web process were executed and
when the page's navigation started (its performance.timeOrigin), each from the harness's start of the program. The
last line is the summary."""

import argparse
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
# Both programs write their start-up steps to their log: a few lines, cheap beside a start.
TRACE = {"QUORVANE_DESKTOP_TRACE_STARTUP": "1"}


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
    """One start: exec->ready in ms, PSS in KiB summed over the run's processes and by process name, the run's
    pids, and the page's own times, for the split."""
    launch = os.path.join(work, f"ready-{n}.txt")
    with open(launch, "w") as out:
        out.write("waiting\n")
    log_path = os.path.join(work, f"run-{n}.log")
    with session.TempHome() as home, session.SessionBus(x, home) as bus, open(log_path, "w") as log:
        env = session.program_env(x, bus, home, extra_env)
        started_mono_ns = time.monotonic_ns()
        started_ns = time.time_ns()
        process = subprocess.Popen(argv + [launch] if argv[0].endswith("velbrook") else argv[:2] + [launch] + argv[2:],
                                   env=env, stdout=log, stderr=log, cwd=work)
        mark = session.wait_until(
            lambda: session.read_json(launch) or (process.poll() is not None and "exited"), 60, 0.005)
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
    steps = {}
    with open(log_path, errors="replace") as log:
        for line in log:
            if line.startswith("quorvane-trace "):
                _, stamp, step = line.rstrip("\n").split(" ", 2)
                steps.setdefault(step, (int(stamp) - started_mono_ns) / 1e6)
    return {
        "ready_ms": ready_ms, "pss_kib": sum(by_name.values()), "pss_by_name": by_name, "pid": process.pid,
        "pids": pids, "started_mono_ns": started_mono_ns, "steps": steps,
        "navigation_ms": mark["time_origin_ms"] - started_ns / 1e6 if mark.get("time_origin_ms") else None,
    }


# The steps of a start, each as milliseconds from the harness's start of the program.
STEPS = ("exec", "network process", "web process", "navigation", "ready")


def add_split(result, trace, program):
    def since_start(stamp_ns):
        return None if stamp_ns is None else (stamp_ns - result["started_mono_ns"]) / 1e6
    result["split"] = {
        "exec": since_start(trace.first_exec([result["pid"]], os.path.basename(program))),
        "network process": since_start(trace.first_exec(result["pids"], "WebKitNetworkProcess")),
        "web process": since_start(trace.first_exec(result["pids"], "WebKitWebProcess")),
        "navigation": result["navigation_ms"],
        "ready": result["ready_ms"],
    }


def spread(values):
    q1, q3 = session.quartiles(values)
    return f"{session.median(values):9.1f} {min(values):9.1f} {max(values):9.1f} {q1:9.1f} {q3:9.1f}"


def paired(shell, baseline):
    """Median, first and third quartile of the paired differences shell minus baseline, pairs where either side
    lacks the figure left out."""
    differences = [a - b for a, b in zip(shell, baseline) if a is not None and b is not None]
    if not differences:
        return None
    q1, q3 = session.quartiles(differences)
    return session.median(differences), q1, q3


def print_split(results, pairs):
    if not all("split" in r for side in results.values() for r in side):
        print("split: perf cannot trace execs here; no split")
        return
    median = session.median
    for side in ("shell", "baseline"):
        parts = []
        for step in STEPS:
            values = [r["split"][step] for r in results[side] if r["split"][step] is not None]
            parts.append(f"{step} {median(values):.0f}" if values else f"{step} -")
        print(f"{side} split (median ms from start): " + " -> ".join(parts))
    # The program's own steps, from its start-up trace, in the order the shell's first run took them.
    for side in ("shell", "baseline"):
        order = sorted(results[side][0]["steps"], key=results[side][0]["steps"].get)
        parts = [f"{step} {median([r['steps'][step] for r in results[side] if step in r['steps']]):.0f}"
                 for step in order]
        print(f"{side} own steps (median ms from start): " + ", ".join(parts))
    # Each step's own length (from the step before), paired: where the difference arises.
    parts = []
    for before, step in zip(STEPS, STEPS[1:]):
        def length(r):
            a, b = r["split"][before], r["split"][step]
            return None if a is None or b is None else b - a
        figure = paired([length(r) for r in results["shell"]], [length(r) for r in results["baseline"]])
        parts.append(f"{before}->{step} " + ("-" if figure is None else
                                               f"{figure[0]:+.0f} [{figure[1]:+.0f}, {figure[2]:+.0f}]"))
    print(f"split, shell minus baseline per step over {pairs} pairs (median [q1, q3] ms): " + ", ".join(parts))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", nargs="?", default=os.path.join(repo, "build"))
    parser.add_argument("--pairs", type=int, default=10)
    parser.add_argument("--warmup", type=int, default=1, help="unmeasured pairs first, so both start with warm caches")
    parser.add_argument("--unsandboxed-baseline", action="store_true",
                        help="the baseline's web process without the sandbox the shell's runs in")
    parser.add_argument("--no-stand-in", action="store_true",
                        help="the baseline's page without the stand-in for the shell's page object")
    parser.add_argument("--baseline-args", default="", help="pieces of the shell to add to the baseline")
    parser.add_argument("--smoke", action="store_true",
                        help="one pair without a warm-up: shows that the benchmark runs, too few pairs to measure")
    args = parser.parse_args()
    if args.smoke:
        args.pairs, args.warmup = 1, 0
    elif args.pairs < 10:
        parser.error("at least 10 pairs")
    build = os.path.abspath(args.build)
    subprocess.run(["ninja", "-C", build, "velbrook", "bench_startup_baseline"], check=True,
                   stdout=subprocess.DEVNULL)

    baseline_args = ([] if args.unsandboxed_baseline else ["--sandbox"]) \
        + ([] if args.no_stand_in else ["--script", os.path.join(here, "desktop-stand-in.js")]) \
        + shlex.split(args.baseline_args)
    work = tempfile.mkdtemp(prefix="qv-bench-startup-")
    results = {"shell": [], "baseline": []}
    loads = [session.load_averages()]
    try:
        app = copy_app(work)
        sides = {
            "shell": ([os.path.join(build, "velbrook")], {"QUORVANE_DESKTOP_ROOT": app, **TRACE}),
            "baseline": ([os.path.join(build, "bench", "bench_startup_baseline"), app] + baseline_args, TRACE),
        }
        n = 0
        with session.ExecTrace(work) as trace, session.XSession() as x:
            for pair in range(args.warmup + args.pairs):
                order = ["shell", "baseline"] if pair % 2 == 0 else ["baseline", "shell"]
                for side in order:
                    argv, env = sides[side]
                    result = run_once(argv, x, work, n, env)
                    n += 1
                    if pair >= args.warmup:
                        results[side].append(result)
        loads.append(session.load_averages())
        if trace.available:
            for side in results:
                for result in results[side]:
                    add_split(result, trace, sides[side][0][0])
    finally:
        shutil.rmtree(work, ignore_errors=True)

    median = session.median
    described = "sandboxed" if not args.unsandboxed_baseline else "unsandboxed"
    described += ", with the stand-in" if not args.no_stand_in else ", without the stand-in"
    print(f"{args.pairs} alternating pairs after {args.warmup} warm-up pair(s); PSS {SETTLE_S:g} s after ready; "
          f"baseline {described}" + (f", with {args.baseline_args}" if args.baseline_args else "")
          + f"; load averages {loads[0]} before, {loads[1]} after")
    print(f"{'':<22}{'median':>9} {'min':>9} {'max':>9} {'q1':>9} {'q3':>9}")
    for side in ("shell", "baseline"):
        print(f"{side + ' exec->ready ms':<22}{spread([r['ready_ms'] for r in results[side]])}")
        print(f"{side + ' PSS MiB':<22}{spread([r['pss_kib'] / 1024 for r in results[side]])}")
    for side in ("shell", "baseline"):
        names = sorted({name for r in results[side] for name in r["pss_by_name"]})
        parts = [f"{name} {median([r['pss_by_name'].get(name, 0) / 1024 for r in results[side]]):.1f}"
                 for name in names]
        print(f"{side} PSS by process (median MiB): " + ", ".join(parts))
    for side in ("shell", "baseline"):
        print(f"{side} exec->ready samples: " + " ".join(f"{r['ready_ms']:.0f}" for r in results[side]))
    for side in ("shell", "baseline"):
        print(f"{side} PSS samples (MiB): " + " ".join(f"{r['pss_kib'] / 1024:.0f}" for r in results[side]))
    print_split(results, args.pairs)

    base_ready = median([r["ready_ms"] for r in results["baseline"]])
    base_pss = median([r["pss_kib"] / 1024 for r in results["baseline"]])
    ready = paired([r["ready_ms"] for r in results["shell"]], [r["ready_ms"] for r in results["baseline"]])
    pss = paired([r["pss_kib"] / 1024 for r in results["shell"]], [r["pss_kib"] / 1024 for r in results["baseline"]])
    print(f"paired differences, shell minus baseline (median [q1, q3]): exec->ready {ready[0]:+.0f} ms "
          f"[{ready[1]:+.0f}, {ready[2]:+.0f}], PSS {pss[0]:+.1f} MiB [{pss[1]:+.1f}, {pss[2]:+.1f}]")
    print(f"startup: ready_ratio={1 + ready[0] / base_ready:.3f} ready_q1_ratio={1 + ready[1] / base_ready:.3f} "
          f"ready_q3_ratio={1 + ready[2] / base_ready:.3f} pss_ratio={1 + pss[0] / base_pss:.3f} "
          f"ready_ms={median([r['ready_ms'] for r in results['shell']]):.0f} baseline_ms={base_ready:.0f} "
          f"load={loads[1].split()[0]}")


if __name__ == "__main__":
    main()
