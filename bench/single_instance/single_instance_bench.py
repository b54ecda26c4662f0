#!/usr/bin/env python3
"""A second launch of the shell against a bare hand-over program, side by side.

Starts one instance of the shell (a copy, with its module, and a stand-in
backend that stays silent, so the instance sits on its start page), waits
until it owns its bus name, then alternates second launches of the shell
and of the bare program, which only starts GTK and makes the same bus call.
Each launch is timed from exec to exit. Prints every run, the medians and
the ratio shell / bare. Run it under Xvfb with a session bus of its own.
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "support"))
from shell_tree import copy_shell_tree  # noqa: E402


def owned(bus_name):
    out = subprocess.run(
        ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
         "--object-path", "/org/freedesktop/DBus",
         "--method", "org.freedesktop.DBus.NameHasOwner", bus_name],
        capture_output=True, text=True)
    return out.stdout.strip() == "(true,)"


def timed(argv, env):
    # The wait blocks in waitpid. A wait with a time limit would poll at
    # doubling intervals (1, 2, 4, 8, 16 ms ...) and round every figure up
    # to the next poll; a timer enforces the limit instead.
    start = time.perf_counter()
    process = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    limit = threading.Timer(60, process.kill)
    limit.start()
    status = process.wait()
    took = time.perf_counter() - start
    limit.cancel()
    if status != 0:
        sys.exit(f"{argv[0]} exited with status {status}")
    return took * 1000.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shell", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--bus-name", required=True)
    parser.add_argument("--runs", type=int, default=25)
    parser.add_argument("--warmup", type=int, default=3)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="velto-si-bench-") as root:
        shell, resources = copy_shell_tree(args.shell, root)
        backend = os.path.join(resources, "python", "velto-studio")
        os.makedirs(os.path.dirname(backend))
        with open(backend, "w") as script:
            script.write("#!/bin/sh\nexec sleep 600\n")
        os.chmod(backend, 0o755)
        env = dict(os.environ, HOME=root, XDG_DATA_HOME=os.path.join(root, "data"))

        # A session of its own, so that the stand-in backend goes with it.
        first = subprocess.Popen([shell], env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            deadline = time.monotonic() + 60
            while not owned(args.bus_name):
                if time.monotonic() > deadline or first.poll() is not None:
                    sys.exit("the first instance did not claim its bus name")
                time.sleep(0.05)
            time.sleep(2)  # let the first instance finish showing its window

            programs = [("shell", [shell, "--from-bench"]), ("bare", [args.bare, "--from-bench"])]
            for _ in range(args.warmup):
                for _, argv in programs:
                    timed(argv, env)
            times = {name: [] for name, _ in programs}
            for run in range(args.runs):
                # Alternate which goes first, so neither always follows the other.
                order = programs if run % 2 == 0 else list(reversed(programs))
                for name, argv in order:
                    times[name].append(timed(argv, env))
                print(f"run {run + 1:2d}: shell {times['shell'][-1]:7.1f} ms   "
                      f"bare {times['bare'][-1]:7.1f} ms")
            if first.poll() is not None:
                sys.exit("the first instance ended during the runs")
        finally:
            try:
                os.killpg(first.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            first.wait(timeout=10)

    shell_median = statistics.median(times["shell"])
    bare_median = statistics.median(times["bare"])
    ratio = shell_median / bare_median
    print(f"median second launch, exec to exit: shell {shell_median:.1f} ms, "
          f"bare {bare_median:.1f} ms, ratio {ratio:.2f} (goal: at most 1.20)")


if __name__ == "__main__":
    main()
