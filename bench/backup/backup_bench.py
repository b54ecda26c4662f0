#!/usr/bin/env python3
"""A backup of a data directory: the shell's backup_data against `cp -a`,
side by side.

Generates one data directory of 1 GiB with files of mixed sizes (many small
files in nested directories, some medium ones, a few large ones), then
alternates whole-process runs of `velto-backup-bench-tool <data>` and
`cp -a <data> <copy>` on the same file system. Before every run the previous
copy is removed and the file system synced, outside the timing, so that no
run pays for another's write-back; one untimed run of each first leaves the
source in the page cache for both. Prints every run, both medians, their
ratio and whether the shell is within the goal.
"""

import argparse
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

GOAL = 1.10  # the shell's median at most this many times cp's
MIB = 1 << 20


def make_tree(root, total, seed):
    """Writes `total` bytes of files under `root`; returns the file count."""
    rng = random.Random(seed)
    pool = os.urandom(8 * MIB)  # file contents are slices of it

    def write(path, size):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            left = size
            while left:
                piece = min(left, 4 * MIB)
                start = rng.randrange(0, len(pool) - piece + 1)
                out.write(pool[start:start + piece])
                left -= piece

    files = []
    # Many small files, as caches and databases of a web view leave them.
    for index in range(16000):
        files.append((f"cache/{index % 40:02d}/{index % 7}/entry-{index}", rng.randint(200, 16 * 1024)))
    # Some medium ones.
    for index in range(400):
        files.append((f"documents/{index % 20}/doc-{index}.bin", rng.randint(64 * 1024, MIB)))
    used = sum(size for _, size in files)
    if used >= total:
        sys.exit(f"the small and medium files alone take {used / MIB:.0f} MiB; ask for more")
    # A few large ones take the rest.
    large = 4
    for index in range(large):
        size = (total - used) // (large - index)
        files.append((f"projects/large-{index}.pack", size))
        used += size
    for relative, size in files:
        write(os.path.join(root, relative), size)
    return len(files), used


def tree_size(root):
    count = total = 0
    for folder, _, names in os.walk(root):
        for name in names:
            count += 1
            total += os.lstat(os.path.join(folder, name)).st_size
    return count, total


def cpu_of_children():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(argv):
    """Runs argv; gives the wall time, its CPU time (user and system) and what it printed."""
    cpu = cpu_of_children()
    start = time.perf_counter()
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{argv[0]} failed: {done.stderr.strip()}")
    return elapsed, cpu_of_children() - cpu, done.stdout.strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tool", required=True, help="velto-backup-bench-tool")
    parser.add_argument("--work", default=None, help="where the trees go (default: the temp folder)")
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="velto-backup-bench-", dir=args.work)
    try:
        data = os.path.join(work, "data")
        backups = os.path.join(data, "update-backups")
        copy = os.path.join(work, "cp-copy")
        started = time.perf_counter()
        count, total = make_tree(data, args.size_mib * MIB, seed=1)
        print(f"tree: {count} files, {total / MIB:.0f} MiB, made in {time.perf_counter() - started:.1f} s; "
              f"{args.runs} runs of each program")

        def clean():
            shutil.rmtree(backups, ignore_errors=True)
            shutil.rmtree(copy, ignore_errors=True)
            os.sync()

        programs = {
            "velto": [args.tool, data],
            "cp -a": ["cp", "-a", data, copy],
        }
        # One run of each first, so both start from a warm page cache; the
        # shell's copy is checked against the source once.
        for name, argv in programs.items():
            clean()
            _, _, printed = timed(argv)
            if name == "velto" and tree_size(printed) != (count, total):
                sys.exit(f"the backup {printed} does not match the tree: {tree_size(printed)}")
        times = {name: [] for name in programs}
        cpu = {name: [] for name in programs}
        for index in range(args.runs):
            order = list(programs) if index % 2 == 0 else list(reversed(programs))
            for name in order:
                clean()
                elapsed, used, _ = timed(programs[name])
                times[name].append(elapsed)
                cpu[name].append(used)
                print(f"run {index + 1:2d} {name:6s} {elapsed:7.3f} s wall {used:7.3f} s CPU")
        clean()

        medians = {name: statistics.median(values) for name, values in times.items()}
        cpu_medians = {name: statistics.median(values) for name, values in cpu.items()}
        for name, median in medians.items():
            print(f"median {name:6s} {median:7.3f} s wall ({total / MIB / median:.0f} MiB/s), "
                  f"{cpu_medians[name]:7.3f} s CPU")
        # CPU time is the steadier figure on a busy machine; wall time is the goal's.
        print(f"CPU ratio velto / cp -a: {cpu_medians['velto'] / cpu_medians['cp -a']:.3f}")
        ratio = medians["velto"] / medians["cp -a"]
        print(f"wall ratio velto / cp -a: {ratio:.3f} (goal at most {GOAL:.2f}): "
              f"{'within' if ratio <= GOAL else 'NOT within'}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
