#!/usr/bin/env python3
"""writeFile and readFile of one large buffer from a page of the real shell, against a plain program that writes the
same bytes from an existing buffer to a new file in the same folder and reads them back into a new buffer.

    bench/files/run.py [BUILD_DIR] [--bytes N] [--repetitions N]

The page and the plain program take turns, one repetition each (the order flips every pair), so that a change of
the machine's load meets both. Each side replaces its own target file every time. Everything runs under a private X
server, session bus and home; the last line is the summary."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
repo = os.path.dirname(os.path.dirname(here))
sys.path.insert(0, os.path.join(repo, "bench", "support"))
import session  # noqa: E402


class Page:
    """The shell on the bench page; repetition i runs when go-i appears and reports in done-i.json."""

    def __init__(self, build, work, data, size, repetitions, x, bus, home):
        self.data = data
        app = os.path.join(work, "app")
        shutil.copytree(os.path.join(here, "page"), app)
        # A ".qvsheets" launch file grants its folder, so the page may write and read every file beside it.
        launch = os.path.join(data, "bench.qvsheets")
        with open(launch, "w") as out:
            json.dump({"bytes": size, "repetitions": repetitions}, out)
        self.log_path = os.path.join(work, "shell.log")
        self.log = open(self.log_path, "w")
        env = session.program_env(x, bus, home, {"QUORVANE_DESKTOP_ROOT": app})
        self.shell = subprocess.Popen([os.path.join(build, "velbrook"), launch], env=env,
                                      stdout=self.log, stderr=self.log)
        self._wait_for("page-ready.json", 120)

    def _wait_for(self, name, timeout):
        path = os.path.join(self.data, name)
        error = os.path.join(self.data, "page-error.json")
        session.wait_until(lambda: os.path.exists(path) or os.path.exists(error) or self.shell.poll() is not None,
                           timeout, 0.005)
        if os.path.exists(error):
            sys.exit("the page failed: " + open(error).read())
        if not os.path.exists(path):
            sys.exit(f"the page did not write {name}; shell log:\n" + open(self.log_path).read())
        with open(path) as result:
            return json.load(result)

    def repetition(self, i):
        open(os.path.join(self.data, f"go-{i}"), "w").close()
        return self._wait_for(f"done-{i}.json", 300)

    def close(self):
        session.stop(self.shell)
        self.log.close()


class Plain:
    def __init__(self, build, data, size):
        self.process = subprocess.Popen([os.path.join(build, "bench", "bench_files_plain"), data, str(size)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "ready":
            sys.exit("the plain program did not start")

    def repetition(self, i):
        self.process.stdin.write("plain.bin\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            sys.exit("the plain program failed")
        return json.loads(line)

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", nargs="?", default=os.path.join(repo, "build"))
    parser.add_argument("--bytes", type=int, default=64 * 1024 * 1024)
    parser.add_argument("--repetitions", type=int, default=5)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    subprocess.run(["ninja", "-C", build, "velbrook", "bench_files_plain"], check=True, stdout=subprocess.DEVNULL)

    times = {"page": {"write": [], "read": []}, "plain": {"write": [], "read": []}}
    work = tempfile.mkdtemp(prefix="qv-bench-files-")
    try:
        data = os.path.join(work, "data")
        os.makedirs(data)
        with session.XSession() as x, session.TempHome() as home, session.SessionBus(x, home) as bus:
            page = Page(build, work, data, args.bytes, args.repetitions, x, bus, home)
            plain = Plain(build, data, args.bytes)
            try:
                for i in range(args.repetitions):
                    order = [("plain", plain), ("page", page)]
                    for side, runner in order if i % 2 == 0 else reversed(order):
                        result = runner.repetition(i)
                        for op in times[side]:
                            times[side][op].append(result[op + "_ms"])
            finally:
                plain.close()
                page.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    median = session.median
    print(f"{args.bytes / (1024 * 1024):g} MiB, {args.repetitions} alternating repetitions each; ms: median (min-max)")
    print(f"{'operation':<10}{'page':>26}{'plain':>26}{'page/plain':>12}")
    ratios = {}
    for op in ("write", "read"):
        p, q = times["page"][op], times["plain"][op]
        ratios[op] = median(p) / median(q)
        print(f"{op:<10}{median(p):>12.1f} ({min(p):6.1f}-{max(p):6.1f})"
              f"{median(q):>12.1f} ({min(q):6.1f}-{max(q):6.1f}){ratios[op]:>12.2f}")
    for op in ("write", "read"):
        print(f"{op} samples: page {' '.join(f'{v:.1f}' for v in times['page'][op])}; "
              f"plain {' '.join(f'{v:.1f}' for v in times['plain'][op])}")
    # The first call of a run against the later ones of the same side, and against the plain program's first.
    first = {}
    for op in ("write", "read"):
        p, q = times["page"][op], times["plain"][op]
        steady = median(p[1:]) if len(p) > 1 else p[0]
        first[op] = p[0] / q[0]
        print(f"first {op}: page {p[0]:.1f} (steady {steady:.1f}, first/steady {p[0] / steady:.2f}), "
              f"plain {q[0]:.1f}; page/plain {first[op]:.2f}")
    print(f"files: write_ratio={ratios['write']:.2f} read_ratio={ratios['read']:.2f} "
          f"first_write_ratio={first['write']:.2f} first_read_ratio={first['read']:.2f}")


if __name__ == "__main__":
    main()
