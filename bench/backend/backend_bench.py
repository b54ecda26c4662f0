#!/usr/bin/env python3
"""From exec to the Studio backend's page on screen: the shell against the
least WebKitGTK program that does the same job, side by side.

Both start the reference Studio backend, read its ready line and load its
page. The shell runs where it was built, so it finds the backend in its
resource directory and goes through its whole start: the start page, the
start-time update step, the launch and the output reader. Launches of the
two alternate on the current X display (run this under Xvfb). Each launch
is timed from exec until a pixel shows the backend page's background
colour. Prints every run, both medians and their ratio, and whether the
shell's median is within the goal.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from proc_tree import process_tree, terminate  # noqa: E402

BACKGROUND = "f5f1e8"  # the reference backend page's background
PIXEL = (1100, 700)    # inside the 1150 x 800 window at the screen's corner
GOAL = 1.10            # the shell's median at most this many times the bare program's


def launch(probe, command, limit):
    home = tempfile.mkdtemp(prefix="velto-backend-bench-")
    data = os.path.join(home, "data")
    os.makedirs(data)
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=data, XDG_CACHE_HOME=os.path.join(home, "cache"))
    argv = [arg.replace("{data}", os.path.join(data, "studio")) for arg in command]
    runner = subprocess.Popen([probe, str(PIXEL[0]), str(PIXEL[1]), BACKGROUND, str(limit), "--"] + argv,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
    pid_text, elapsed = runner.stdout.readline().split()
    tree = process_tree(int(pid_text))
    # Killing the program closes the backend's input, which ends the backend.
    terminate(tree, runner)
    shutil.rmtree(home, ignore_errors=True)
    if elapsed == "timeout":
        sys.exit(f"{command[0]} did not paint the backend's page within {limit} s")
    return float(elapsed), len(tree)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--shell", required=True, help="the shell, in its build tree")
    parser.add_argument("--bare", required=True)
    parser.add_argument("--backend", required=True, help="the installed reference Studio backend")
    parser.add_argument("--probe", required=True)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--limit", type=int, default=60, help="seconds to wait for the paint")
    args = parser.parse_args()

    programs = {"shell": [args.shell], "bare": [args.bare, args.backend, "{data}"]}
    # One launch of each first, so both start from warm file caches.
    for command in programs.values():
        launch(args.probe, command, args.limit)

    results = {name: [] for name in programs}
    print(f"{'run':>3} {'program':<6} {'paint ms':>9} {'processes':>9}")
    for run in range(args.runs):
        order = list(programs) if run % 2 == 0 else list(reversed(list(programs)))
        for name in order:
            elapsed, count = launch(args.probe, programs[name], args.limit)
            results[name].append(elapsed)
            print(f"{run + 1:>3} {name:<6} {elapsed:>9.1f} {count:>9}", flush=True)

    shell, bare = statistics.median(results["shell"]), statistics.median(results["bare"])
    ratio = shell / bare
    print()
    print(f"median  exec->backend page  shell {shell:.1f} ms  bare {bare:.1f} ms  ratio {ratio:.3f}"
          f"  goal <= {GOAL:.2f}: {'met' if ratio <= GOAL else 'NOT met'}")
    return 0 if ratio <= GOAL else 1


if __name__ == "__main__":
    sys.exit(main())
