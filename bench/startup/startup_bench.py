#!/usr/bin/env python3
"""Start-up of the shell against a bare WebKitGTK program, or of the shell's
AppImage against the same shell run directly, side by side.

Alternates launches of two programs on the current X display (run it under
Xvfb) and measures, for each launch:
  * the time from exec until a pixel at the window's centre shows the start
    page's background colour, and
  * the proportional set size (PSS) of the whole process tree, summed over
    the program and the WebKit processes it starts, a fixed time after that,
  * and, at the same moment, the processor time the tree has used, with that
    of the children it has already reaped, which tells more than the paint
    time when other work shares the machine.

Each program is measured with two kinds of home directory:
  * fresh: a new, empty HOME (and XDG data and cache homes) for every launch,
    as on the very first start after installation;
  * warm: one HOME per program, kept from launch to launch, so that every
    launch finds the data directories, site data and caches that the
    previous one left behind.
Prints every run, then the medians and the ratios shell / bare (or
appimage / plain) for each.

Both programs are given the same stand-in for the Studio backend: a process
that keeps its output open and never writes, so each one starts it and then
stays on its start page, as while a real backend is still starting. The
shell runs as a copy, with its modules, in a directory of its own with the
stand-in in its resource directory. Without it the shell would show its "could not start"
notice, and the script that puts it up brings up JavaScriptCore in both
the shell and its web process, work the bare program never does. The
figures are the programs' own, not those of a real backend.

With --appimage, the pair is an AppImage of the shell with the same stand-in
inside (make_bench_appimage.py makes it) and the shell of --shell run
directly, which must be the same build: the run-appimage-startup-bench
target passes the very files that the AppImage holds. The AppImage runs as
a copy beside the shell's. Its runtime leaves a process outside the
program's tree, the one that serves the mount; this script adopts it (as a
child subreaper), counts its memory and its processor time (over its whole
life, from the mount to the unmount) in the AppImage's figures and also
shows them apart, with what it read. Each launch reads the shell's files
through a new mount, whose page cache starts empty.

--page-cache cold drops each program's own files (the AppImage; the shell's
executable, modules and stand-in; the bare program) from the page cache
before every launch, as at the first start after the computer started; the
system's libraries stay cached, so the difference is that of the package.

--mount-only APPIMAGE PROGRAM times an AppImage whose AppRun is PROGRAM, a
program that ends soon without a window, against PROGRAM run directly from
the AppDir the AppImage was made of; it may be given more than once. With an
AppRun that ends at once, that is what the runtime, the mount and one exec
through it cost; with one that reads the shell's files, what serving them
through the mount adds.
"""

import argparse
import ctypes
import dataclasses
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
from shell_tree import LAUNCHER_MODULE_NAME, MODULE_NAME, copy_shell_tree  # noqa: E402

BACKGROUND = "10201e"  # the start page's body background
PIXEL = (575, 400)     # the centre of the 1150 x 800 window at the screen's corner
PR_SET_CHILD_SUBREAPER = 36
# How long a process left outside the program's tree (the AppImage's mount
# server) may take to end after the program has.
ADOPTED_GRACE = 20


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
    """Processor time of `pids`, with that of the children they have reaped:
    the AppImage's runtime reaps the process that mounts the image before it
    becomes the shell."""
    ticks = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            total += sum(int(field) for field in fields[11:15])  # utime, stime, cutime, cstime
        except OSError:
            pass
    return total * 1000 / ticks


def read_kib(pids):
    """What `pids` have read with read calls: for the mount server, the
    image's compressed blocks and the requests of the FUSE device."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/io") as io:
                for line in io:
                    if line.startswith("rchar:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total // 1024


def drop_from_page_cache(paths):
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            # Only pages already written back can go: the copies are new.
            os.fdatasync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def become_subreaper():
    """Makes the processes that a launch leaves behind when their parent ends
    (the AppImage's mount server) children of this script, so that it can
    measure them and wait for them."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit(f"cannot become a child subreaper: {os.strerror(ctypes.get_errno())}")


def adopted(runner_pid):
    """The processes below this script that are not below `runner_pid`."""
    own = process_tree(os.getpid())
    launched = set(process_tree(runner_pid))
    return [pid for pid in own if pid != os.getpid() and pid not in launched]


def reap_adopted(grace, measured=None):
    """Waits up to `grace` seconds until this script has no child left.
    Returns whether none is left and the processor time, over their whole
    lives, of those among them whose pids are in `measured` (of all when it
    is None)."""
    deadline = time.monotonic() + grace
    total = 0.0
    while True:
        try:
            pid, _, usage = os.wait4(-1, os.WNOHANG)
        except ChildProcessError:
            return True, total
        if pid == 0:
            if time.monotonic() > deadline:
                return False, total
            time.sleep(0.002)
        elif measured is None or pid in measured:
            total += (usage.ru_utime + usage.ru_stime) * 1000


def home_environment(home):
    return dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_CONFIG_HOME=os.path.join(home, "config"))


# Keeps its output open and never writes: no ready line, no end of output.
STAND_IN = "#!/bin/sh\nexec sleep 3600\n"


@dataclasses.dataclass
class Program:
    command: object  # home directory -> argument vector
    files: list      # its own files, which --page-cache cold drops


@dataclasses.dataclass
class Sample:
    paint_ms: float
    pss_kib: int
    cpu_ms: float
    processes: int
    # What the launch left outside its tree: the AppImage's mount server.
    adopted_pss_kib: int
    adopted_cpu_ms: float
    adopted_read_kib: int


def launch(probe, argv, home, settle, limit):
    runner = subprocess.Popen([probe, str(PIXEL[0]), str(PIXEL[1]), BACKGROUND, str(limit), "--", *argv],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=home_environment(home),
                              text=True)
    pid_text, elapsed = runner.stdout.readline().split()
    pid = int(pid_text)
    time.sleep(settle)
    tree = process_tree(pid)
    outside = adopted(runner.pid)
    memory, outside_memory = pss_kib(tree), pss_kib(outside)
    cpu, outside_read = cpu_ms(tree), read_kib(outside)
    terminate(tree, runner)
    # The processor time of what the launch left outside its tree (the mount
    # server) is taken when it ends, whole and to the microsecond, not in
    # clock ticks: it is a few milliseconds.
    gone, outside_cpu = reap_adopted(ADOPTED_GRACE, set(outside))
    if not gone:
        sys.exit(f"a process that {argv[0]} started was still running {ADOPTED_GRACE} s after it ended")
    if elapsed == "timeout":
        sys.exit(f"{argv[0]} did not paint its start page within {limit} s")
    if elapsed == "ended":
        sys.exit(f"{argv[0]} ended before it painted its start page")
    return Sample(float(elapsed), memory + outside_memory, cpu + outside_cpu, len(tree) + len(outside),
                  outside_memory, outside_cpu, outside_read)


def measure(kind, programs, args, scratch):
    """Alternating runs of every program with `kind` homes; returns the
    per-program lists of samples."""
    warm_homes = {name: tempfile.mkdtemp(prefix=f"home-{name}-", dir=scratch) for name in programs}

    def run_once(name, settle):
        program = programs[name]
        if args.page_cache == "cold":
            drop_from_page_cache(program.files)
        if kind == "warm":
            return launch(args.probe, program.command(warm_homes[name]), warm_homes[name], settle, args.limit)
        home = tempfile.mkdtemp(prefix="home-", dir=scratch)
        try:
            return launch(args.probe, program.command(home), home, settle, args.limit)
        finally:
            shutil.rmtree(home, ignore_errors=True)

    # One launch of each first, so both start from warm file caches and, for
    # warm homes, find what an earlier run left.
    for name in programs:
        run_once(name, 0.5)

    with_adopted = args.appimage is not None
    results = {name: [] for name in programs}
    print(f"{kind} home, {args.page_cache} page cache")
    print(f"{'run':>3} {'program':<8} {'paint ms':>9} {'PSS MiB':>8} {'CPU ms':>7} {'processes':>9}"
          + (f" {'server PSS MiB':>14} {'server CPU ms':>13} {'server read KiB':>15}" if with_adopted else ""))
    for run in range(args.runs):
        order = list(programs) if run % 2 == 0 else list(reversed(list(programs)))
        for name in order:
            sample = run_once(name, args.settle)
            results[name].append(sample)
            line = (f"{run + 1:>3} {name:<8} {sample.paint_ms:>9.1f} {sample.pss_kib / 1024:>8.1f} "
                    f"{sample.cpu_ms:>7.0f} {sample.processes:>9}")
            if with_adopted:
                line += (f" {sample.adopted_pss_kib / 1024:>14.1f} {sample.adopted_cpu_ms:>13.1f}"
                         f" {sample.adopted_read_kib:>15}")
            print(line, flush=True)
    print()
    return results


def median(samples, field):
    return statistics.median(getattr(sample, field) for sample in samples)


def summary(kind, results, subject, baseline, with_adopted):
    label = f"{kind:<5}"
    lines = []
    for title, field, scale, unit, digits in (("exec->paint", "paint_ms", 1, "ms ", 1),
                                               ("PSS", "pss_kib", 1024, "MiB", 1),
                                               ("CPU", "cpu_ms", 1, "ms ", 0)):
        ours, theirs = median(results[subject], field), median(results[baseline], field)
        lines.append(f"{label} {title:<12} {subject} {ours / scale:7.{digits}f} {unit}  "
                     f"{baseline} {theirs / scale:7.{digits}f} {unit}  ratio {ours / theirs:.3f}")
    if with_adopted:
        samples = results[subject]
        lines.append(f"{label} {'mount server':<12} PSS {median(samples, 'adopted_pss_kib') / 1024:.1f} MiB, "
                     f"CPU {median(samples, 'adopted_cpu_ms'):.1f} ms from mount to unmount, "
                     f"read {median(samples, 'adopted_read_kib'):.0f} KiB (in the {subject} figures above)")
    return lines


def run_to_end(argv):
    """Runs `argv` until it and whatever it left behind have ended; returns
    the milliseconds until it ended, its processor time (with that of the
    children it reaped) and that of the processes it left behind."""
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ)
    _, status, usage = os.wait4(pid, 0)
    elapsed = (time.perf_counter() - start) * 1000
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]} ended with status {os.waitstatus_to_exitcode(status)}")
    gone, left_ms = reap_adopted(ADOPTED_GRACE)
    if not gone:
        sys.exit(f"a process that {argv[0]} started was still running {ADOPTED_GRACE} s after it ended")
    return elapsed, (usage.ru_utime + usage.ru_stime) * 1000, left_ms


def appdir_files(program):
    """The files of the AppDir whose AppRun is `program`."""
    return [os.path.join(folder, name) for folder, _, names in os.walk(os.path.dirname(program))
            for name in names if os.path.isfile(os.path.join(folder, name))
            and not os.path.islink(os.path.join(folder, name))]


def measure_mount(appimage, program, runs, page_cache):
    """Alternating runs of an AppImage whose AppRun ends soon without a
    window and of that AppRun run directly from the AppDir it was made of."""
    title = os.path.basename(appimage)
    programs = {"appimage": [appimage], "direct": [program]}
    files = {"appimage": [appimage], "direct": appdir_files(program)}
    results = {name: [] for name in programs}
    for name in programs:
        run_to_end(programs[name])
    print(f"{title}: no window, {page_cache} page cache")
    print(f"{'run':>3} {'program':<8} {'wall ms':>8} {'CPU ms':>7} {'server CPU ms':>13}")
    for run in range(runs):
        order = list(programs) if run % 2 == 0 else list(reversed(list(programs)))
        for name in order:
            if page_cache == "cold":
                drop_from_page_cache(files[name])
            elapsed, cpu, left = run_to_end(programs[name])
            results[name].append((elapsed, cpu, left))
            print(f"{run + 1:>3} {name:<8} {elapsed:>8.2f} {cpu:>7.2f} {left:>13.2f}", flush=True)
    print()
    medians = {name: [statistics.median(r[i] for r in runs) for i in range(3)] for name, runs in results.items()}
    ours, theirs = medians["appimage"], medians["direct"]
    return [f"{title}",
            f"  wall  appimage {ours[0]:7.2f} ms   direct {theirs[0]:7.2f} ms   difference {ours[0] - theirs[0]:.2f} ms",
            f"  CPU   appimage {ours[1]:7.2f} ms   direct {theirs[1]:7.2f} ms   "
            f"and the mount server, from mount to unmount, {ours[2]:.2f} ms"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--shell", required=True)
    pair = parser.add_mutually_exclusive_group(required=True)
    pair.add_argument("--bare", help="the bare WebKitGTK program to measure the shell against")
    pair.add_argument("--appimage", help="an AppImage of the shell to measure against the shell run directly")
    parser.add_argument("--probe", required=True)
    parser.add_argument("--homes", choices=["fresh", "warm", "both"], default="both")
    parser.add_argument("--page-cache", choices=["warm", "cold"], default="warm",
                        help="cold: drop the programs' own files from the page cache before each launch")
    parser.add_argument("--runs", type=int, default=12, help="alternating runs per program and kind of home")
    parser.add_argument("--settle", type=float, default=1.5, help="seconds between paint and memory reading")
    parser.add_argument("--limit", type=int, default=60, help="seconds to wait for the paint")
    parser.add_argument("--mount-only", nargs=2, metavar=("APPIMAGE", "PROGRAM"), action="append", default=[],
                        help="also time APPIMAGE, whose AppRun is PROGRAM, against PROGRAM run directly")
    parser.add_argument("--mount-runs", type=int, default=40, help="alternating runs of each --mount-only")
    args = parser.parse_args()

    become_subreaper()
    kinds = ["fresh", "warm"] if args.homes == "both" else [args.homes]
    lines = []
    for appimage, program in args.mount_only:
        lines += measure_mount(appimage, program, args.mount_runs, args.page_cache)
    with tempfile.TemporaryDirectory(prefix="velto-bench-") as scratch:
        shell, resources = copy_shell_tree(args.shell, scratch)
        # The shell finds its backend at ../lib/<product>/python/velto-studio.
        stand_in = os.path.join(resources, "python", "velto-studio")
        os.makedirs(os.path.dirname(stand_in))
        with open(stand_in, "w") as script:
            script.write(STAND_IN)
        os.chmod(stand_in, 0o755)
        shell_files = [shell, stand_in] + [os.path.join(resources, name)
                                           for name in (LAUNCHER_MODULE_NAME, MODULE_NAME)]
        # Each program gets a command line for a home directory; the bare
        # program's data directory for the backend is the shell's.
        if args.appimage:
            # Beside the shell's copy, on the same file system.
            appimage = os.path.join(scratch, os.path.basename(args.appimage))
            shutil.copy2(args.appimage, appimage)
            programs = {
                "appimage": Program(lambda home: [appimage], [appimage]),
                "plain": Program(lambda home: [shell], shell_files),
            }
            subject, baseline = "appimage", "plain"
        else:
            programs = {
                "shell": Program(lambda home: [shell], shell_files),
                "bare": Program(lambda home: [args.bare, stand_in, os.path.join(home, "data", "bench-bare-webkit")],
                                [args.bare, stand_in]),
            }
            subject, baseline = "shell", "bare"
        for kind in kinds:
            lines += summary(kind, measure(kind, programs, args, scratch), subject, baseline,
                             args.appimage is not None)
    print("medians")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
