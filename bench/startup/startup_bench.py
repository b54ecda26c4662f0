#!/usr/bin/env python3
"""Start-up of the shell against a bare WebKitGTK program, side by side.

Alternates launches of both programs on the current X display (run it under
Xvfb) and measures, for each launch:
  * the time from exec until a pixel of the start page's background colour
    shows on screen, and
  * the proportional set size (PSS) of the whole process tree, summed over
    the program and the WebKit processes it starts, a fixed time after that.
Prints every run, the medians and the ratios shell / bare.

The shell runs as a copy outside the build tree, so it finds no Studio
backend and stays on its start page: the figures are the shell's own, not
those of the backend it would launch.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from proc_tree import process_tree, terminate  # noqa: E402

BACKGROUND = "10201e"  # the start page's body background
PIXEL = (1100, 700)    # inside the 1150 x 800 window at the screen's corner


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as rollup:
                for line in rollup:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


def launch(probe, program, settle, limit):
    home = tempfile.mkdtemp(prefix="velto-bench-home-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"))
    runner = subprocess.Popen([probe, str(PIXEL[0]), str(PIXEL[1]), BACKGROUND, str(limit), "--", program],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
    pid_text, elapsed = runner.stdout.readline().split()
    pid = int(pid_text)
    time.sleep(settle)
    tree = process_tree(pid)
    memory = pss_kib(tree)
    terminate(tree, runner)
    shutil.rmtree(home, ignore_errors=True)
    if elapsed == "timeout":
        sys.exit(f"{program} did not paint its start page within {limit} s")
    return float(elapsed), memory, len(tree)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--shell", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--settle", type=float, default=1.5, help="seconds between paint and memory reading")
    parser.add_argument("--limit", type=int, default=60, help="seconds to wait for the paint")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="velto-bench-") as tree:
        shell = os.path.join(tree, "bin", "velto-studio-desktop")
        os.makedirs(os.path.dirname(shell))
        shutil.copy2(args.shell, shell)
        programs = {"shell": shell, "bare": args.bare}

        # One launch of each first, so both start from warm file caches.
        for program in programs.values():
            launch(args.probe, program, 0.2, args.limit)

        results = {name: [] for name in programs}
        print(f"{'run':>3} {'program':<6} {'paint ms':>9} {'PSS MiB':>8} {'processes':>9}")
        for run in range(args.runs):
            order = list(programs) if run % 2 == 0 else list(reversed(list(programs)))
            for name in order:
                elapsed, memory, count = launch(args.probe, programs[name], args.settle, args.limit)
                results[name].append((elapsed, memory))
                print(f"{run + 1:>3} {name:<6} {elapsed:>9.1f} {memory / 1024:>8.1f} {count:>9}")

    medians = {name: (statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs))
               for name, runs in results.items()}
    print()
    print(f"median  exec->paint  shell {medians['shell'][0]:.1f} ms  bare {medians['bare'][0]:.1f} ms"
          f"  ratio {medians['shell'][0] / medians['bare'][0]:.3f}")
    print(f"median  PSS          shell {medians['shell'][1] / 1024:.1f} MiB  bare {medians['bare'][1] / 1024:.1f} MiB"
          f"  ratio {medians['shell'][1] / medians['bare'][1]:.3f}")


if __name__ == "__main__":
    main()
