"""A private X server with a window manager, private session buses and throw-away homes for the benchmarks."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time


def wait_until(condition, timeout, step=0.01):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


def stop(process, timeout=10):
    """Ends a process this harness started, by its id: SIGTERM first, SIGKILL when it does not go."""
    if process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class XSession:
    """Xvfb on a free display (it picks the number itself) with openbox, so windows map as on a desktop. Both get a
    home of their own, so that nothing lands in the real one."""

    def __enter__(self):
        self.home = TempHome("qv-bench-x-").__enter__()
        self.env = {}
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=[write_end], stderr=subprocess.DEVNULL, env=self._env())
        os.close(write_end)
        with os.fdopen(read_end) as reader:
            number = reader.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number
        self.env["DISPLAY"] = self.display
        self.wm = subprocess.Popen(["openbox"], env=self._env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ready = wait_until(lambda: b"window id" in subprocess.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self._env(), capture_output=True).stdout, 10, 0.05)
        if not ready:
            raise RuntimeError("openbox did not start")
        return self

    def _env(self):
        env = clean_env()
        env.update(self.home.env())
        env.update(self.env)
        return env

    def __exit__(self, *exc):
        stop(self.wm)
        stop(self.server)
        self.home.__exit__()


class SessionBus:
    """A dbus-daemon of its own, so that each run finds the single-instance name free. The services it starts on
    demand (the accessibility bus) inherit its environment: give it the run's display and home."""

    def __init__(self, x, home):
        self.env = clean_env()
        self.env.update(x.env)
        self.env.update(home.env())

    def __enter__(self):
        self.process = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=self.env)
        self.address = self.process.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon gave no address")
        return self

    def __exit__(self, *exc):
        stop(self.process)


class TempHome:
    """HOME and the XDG folders in a temporary folder, removed afterwards."""

    def __init__(self, prefix="qv-bench-"):
        self.prefix = prefix

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix=self.prefix)
        for sub in (".config", ".local/share", ".cache", "runtime"):
            os.makedirs(os.path.join(self.path, sub))
        os.chmod(os.path.join(self.path, "runtime"), 0o700)
        return self

    def env(self):
        return {
            "HOME": self.path,
            "XDG_CONFIG_HOME": os.path.join(self.path, ".config"),
            "XDG_DATA_HOME": os.path.join(self.path, ".local/share"),
            "XDG_CACHE_HOME": os.path.join(self.path, ".cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.path, "runtime"),
        }

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)


def clean_env():
    """The caller's environment without anything that points at its own session, home or app."""
    return {k: v for k, v in os.environ.items()
            if not (k.startswith("XDG_") or k in ("HOME", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY",
                                                   "QUORVANE_DESKTOP_ROOT", "DISPLAY"))}


def program_env(x, bus, home, extra=None):
    """The environment of one program run: the private display, bus and home, nothing of the caller's session."""
    env = clean_env()
    env.update(x.env)
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
    env.update(home.env())
    env.update(extra or {})
    return env


def descendants(pid):
    """pid and every process below it, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except (OSError, IndexError):
            continue
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo.extend(children.get(current, []))
    return found


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except OSError:
        return "?"


def pss_kib(pid):
    """The proportional set size of one process from smaps_rollup, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def median(values):
    ordered = sorted(values)
    n = len(ordered)
    if n == 0:
        return float("nan")
    return ordered[n // 2] if n % 2 else (ordered[n // 2 - 1] + ordered[n // 2]) / 2


def quartiles(values):
    """First and third quartile (the medians of the lower and upper halves; a single value is both)."""
    ordered = sorted(values)
    if len(ordered) == 1:
        return ordered[0], ordered[0]
    half = len(ordered) // 2
    return median(ordered[:half]), median(ordered[(len(ordered) + 1) // 2:])


class ExecTrace:
    """Every exec on the machine with its CLOCK_MONOTONIC time, from perf's sched_process_exec tracepoint, for as
    long as the block runs; afterwards execs() maps a pid to its (time_ns, file) pairs. Where perf is missing or
    may not trace, available is False and nothing is recorded."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "exec.perf")
        self.available = False
        self.by_pid = {}

    def __enter__(self):
        if not shutil.which("perf"):
            return self
        self.process = subprocess.Popen(
            ["perf", "record", "-q", "-a", "-k", "mono", "-e", "sched:sched_process_exec", "-o", self.path],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # perf arms its events before it writes anything; a second is ample, and no measured run starts before the
        # warm-up pair anyway.
        time.sleep(1.0)
        self.available = self.process.poll() is None
        return self

    def __exit__(self, *exc):
        if not self.available:
            return
        self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        script = subprocess.run(["perf", "script", "-i", self.path, "-F", "time,trace"], capture_output=True,
                                text=True)
        for line in script.stdout.splitlines():
            # "  1552.061013: filename=/usr/bin/pkg-config pid=8938 old_pid=8938"
            head, _, trace = line.partition(": ")
            fields = dict(part.split("=", 1) for part in trace.rsplit(" ", 2)[-2:] if "=" in part)
            filename = trace.rsplit(" pid=", 1)[0].removeprefix("filename=")
            try:
                stamp_ns = int(round(float(head.strip()) * 1e9))
                pid = int(fields["pid"])
            except (ValueError, KeyError):
                continue
            self.by_pid.setdefault(pid, []).append((stamp_ns, filename))

    def first_exec(self, pids, name_end):
        """The earliest exec among pids of a file whose name ends with name_end, or None."""
        stamps = [stamp for pid in pids for stamp, name in self.by_pid.get(pid, []) if name.endswith(name_end)]
        return min(stamps) if stamps else None


def load_averages():
    """The machine's load averages over 1, 5 and 15 minutes, as uptime prints them."""
    with open("/proc/loadavg") as loadavg:
        return " ".join(loadavg.read().split()[:3])


def read_json(path):
    """The JSON document in a file, or None while it is missing or not yet whole."""
    try:
        with open(path) as source:
            return json.load(source)
    except (OSError, ValueError):
        return None
