#!/usr/bin/env python3
"""Start-up of the shell against a bare WebKitGTK program, side by side.

Alternates launches of both programs on the current X display (run it under
Xvfb) and measures, for each launch:
  * the time from exec until a pixel at the window's centre shows the start
    page's background colour, and
  * the proportional set size (PSS) of the whole process tree, summed over
    the program and the WebKit processes it starts, a fixed time after that,
  * and, at the same moment, the processor time the tree has used, which
    tells more than the paint time when other work shares the machine.

Each program is measured with two kinds of home directory:
  * fresh: a new, empty HOME (and XDG data and cache homes) for every launch,
    as on the very first start after installation;
  * warm: one HOME per program, kept from launch to launch, so that every
    launch finds the data directories, site data and caches that the
    previous one left behind.
Prints every run, then the medians and the ratios shell / bare for each.

Both programs are given the same stand-in for the Studio backend: a process
that keeps its output open and never writes, so each one starts it and then
stays on its start page, as while a real backend is still starting. The
shell runs as a copy, with its module, in a directory of its own with the
stand-in in its resource directory. Without it the shell would show its "could not start"
notice, and the script that puts it up brings up JavaScriptCore in both
the shell and its web process, work the bare program never does. The
figures are the programs' own, not those of a real backend.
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
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "support"))
from proc_tree import process_tree, terminate  # noqa: E402
from shell_tree import copy_shell_tree  # noqa: E402

BACKGROUND = "10201e"  # the start page's body background
PIXEL = (575, 400)     # the centre of the 1150 x 800 window at the screen's corner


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


def cpu_ms(pids):
    ticks = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total * 1000 / ticks


def home_environment(home):
    return dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_CONFIG_HOME=os.path.join(home, "config"))


# Keeps its output open and never writes: no ready line, no end of output.
STAND_IN = "#!/bin/sh\nexec sleep 3600\n"


def launch(probe, program, home, settle, limit):
    runner = subprocess.Popen([probe, str(PIXEL[0]), str(PIXEL[1]), BACKGROUND, str(limit), "--", *program],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=home_environment(home),
                              text=True)
    pid_text, elapsed = runner.stdout.readline().split()
    pid = int(pid_text)
    time.sleep(settle)
    tree = process_tree(pid)
    memory = pss_kib(tree)
    cpu = cpu_ms(tree)
    terminate(tree, runner)
    if elapsed == "timeout":
        sys.exit(f"{program[0]} did not paint its start page within {limit} s")
    return float(elapsed), memory, cpu, len(tree)


def measure(kind, programs, args, scratch):
    """Alternating runs of every program with `kind` homes; returns the
    per-program lists of (milliseconds, PSS KiB)."""
    warm_homes = {name: tempfile.mkdtemp(prefix=f"home-{name}-", dir=scratch) for name in programs}

    def run_once(name, settle):
        if kind == "warm":
            return launch(args.probe, programs[name](warm_homes[name]), warm_homes[name], settle, args.limit)
        home = tempfile.mkdtemp(prefix="home-", dir=scratch)
        try:
            return launch(args.probe, programs[name](home), home, settle, args.limit)
        finally:
            shutil.rmtree(home, ignore_errors=True)

    # One launch of each first, so both start from warm file caches and, for
    # warm homes, find what an earlier run left.
    for name in programs:
        run_once(name, 0.5)

    results = {name: [] for name in programs}
    print(f"{kind} home")
    print(f"{'run':>3} {'program':<6} {'paint ms':>9} {'PSS MiB':>8} {'CPU ms':>7} {'processes':>9}")
    for run in range(args.runs):
        order = list(programs) if run % 2 == 0 else list(reversed(list(programs)))
        for name in order:
            elapsed, memory, cpu, count = run_once(name, args.settle)
            results[name].append((elapsed, memory, cpu))
            print(f"{run + 1:>3} {name:<6} {elapsed:>9.1f} {memory / 1024:>8.1f} {cpu:>7.0f} {count:>9}", flush=True)
    print()
    return results


def summary(kind, results):
    medians = {name: [statistics.median(r[i] for r in runs) for i in range(3)] for name, runs in results.items()}
    shell, bare = medians["shell"], medians["bare"]
    return [f"{kind:<5} exec->paint  shell {shell[0]:7.1f} ms   bare {bare[0]:7.1f} ms   ratio {shell[0] / bare[0]:.3f}",
            f"{kind:<5} PSS          shell {shell[1] / 1024:7.1f} MiB  bare {bare[1] / 1024:7.1f} MiB  "
            f"ratio {shell[1] / bare[1]:.3f}",
            f"{kind:<5} CPU          shell {shell[2]:7.0f} ms   bare {bare[2]:7.0f} ms   ratio {shell[2] / bare[2]:.3f}"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--shell", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--homes", choices=["fresh", "warm", "both"], default="both")
    parser.add_argument("--runs", type=int, default=12, help="alternating runs per program and kind of home")
    parser.add_argument("--settle", type=float, default=1.5, help="seconds between paint and memory reading")
    parser.add_argument("--limit", type=int, default=60, help="seconds to wait for the paint")
    args = parser.parse_args()

    kinds = ["fresh", "warm"] if args.homes == "both" else [args.homes]
    lines = []
    with tempfile.TemporaryDirectory(prefix="velto-bench-") as scratch:
        shell, resources = copy_shell_tree(args.shell, scratch)
        # The shell finds its backend at ../lib/<product>/python/velto-studio.
        stand_in = os.path.join(resources, "python", "velto-studio")
        os.makedirs(os.path.dirname(stand_in))
        with open(stand_in, "w") as script:
            script.write(STAND_IN)
        os.chmod(stand_in, 0o755)
        # Each program gets a command line for a home directory; the bare
        # program's data directory for the backend is the shell's.
        programs = {
            "shell": lambda home: [shell],
            "bare": lambda home: [args.bare, stand_in, os.path.join(home, "data", "bench-bare-webkit")],
        }
        for kind in kinds:
            lines += summary(kind, measure(kind, programs, args, scratch))
    print("medians")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
