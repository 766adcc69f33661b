#!/usr/bin/env python3
"""What each piece of the shell's start costs on its own: the shell, the bare baseline window, and the baseline with
one piece of the shell added (the web-process sandbox, the bridge extension, the flags and bridge scripts, website
data folders of its own, a registered GtkApplication), and with all of them, started in turn, round after round.

    bench/startup/pieces.py [BUILD_DIR] [--rounds N]

Prints the medians of exec->ready and PSS of each and the difference to the bare baseline. Not a benchmark with a
goal: it says where the shell's start-up time and memory go."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
repo = os.path.dirname(os.path.dirname(here))
sys.path.insert(0, os.path.join(repo, "bench", "support"))
sys.path.insert(0, here)
import run  # noqa: E402
import session  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", nargs="?", default=os.path.join(repo, "build"))
    parser.add_argument("--rounds", type=int, default=10)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    subprocess.run(["ninja", "-C", build, "velbrook", "bench_startup_baseline"], check=True,
                   stdout=subprocess.DEVNULL)

    work = tempfile.mkdtemp(prefix="qv-bench-pieces-")
    try:
        app = run.copy_app(work)
        flags = os.path.join(work, "flags.js")
        with open(flags, "w") as out:
            out.write("window.__qvShellFlags=Object.freeze({account:true,suite:false});")
        pieces = {
            "sandbox": ["--sandbox"],
            "extension": ["--extensions", os.path.join(build, "web-extensions")],
            "scripts": ["--script", flags, "--script", os.path.join(repo, "pages", "bridge.js")],
            "data folders": ["--data-dir", os.path.join(work, "data")],
            "application": ["--application", "com.quorvane.benchbaseline"],
        }
        variants = {"shell": ([os.path.join(build, "velbrook")], {"QUORVANE_DESKTOP_ROOT": app})}
        baseline = [os.path.join(build, "bench", "bench_startup_baseline"), app]
        variants["baseline"] = (baseline, {})
        for name, extra in pieces.items():
            variants["+ " + name] = (baseline + extra, {})
        variants["+ all of them"] = (baseline + [arg for extra in pieces.values() for arg in extra], {})

        results = {name: [] for name in variants}
        n = 0
        with session.XSession() as x:
            for round_ in range(args.rounds + 1):
                names = list(variants) if round_ % 2 == 0 else list(reversed(variants))
                for name in names:
                    argv, env = variants[name]
                    result = run.run_once(argv, x, work, n, env)
                    n += 1
                    if round_ > 0:
                        results[name].append(result)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    median = session.median
    base_ready = median([r["ready_ms"] for r in results["baseline"]])
    base_pss = median([r["pss_kib"] / 1024 for r in results["baseline"]])
    print(f"{args.rounds} rounds after one warm-up round; medians; differences to the bare baseline")
    print(f"{'':<18}{'ready ms':>10}{'q1':>8}{'q3':>8}{'diff':>8}{'PSS MiB':>10}{'diff':>8}")
    for name in variants:
        ready = [r["ready_ms"] for r in results[name]]
        pss = [r["pss_kib"] / 1024 for r in results[name]]
        q1, q3 = session.quartiles(ready)
        print(f"{name:<18}{median(ready):>10.0f}{q1:>8.0f}{q3:>8.0f}{median(ready) - base_ready:>+8.0f}"
              f"{median(pss):>10.1f}{median(pss) - base_pss:>+8.1f}")


if __name__ == "__main__":
    main()
