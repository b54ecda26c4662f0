#!/usr/bin/env python3
"""Verification of a large package: the shell's minisign verifier against the
minisign tool, side by side.

Makes a key pair and a random package, signs the package with minisign in
both signature forms (pre-hashed and legacy), then alternates whole-process
runs of `velto-minisign-verify` and `minisign -V` over the same files. Each
run is timed from exec to exit, so reading the files counts for both. Prints
every run, both medians and their ratio per form, and whether the shell's
verifier is within the goal of being no slower.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

GOAL = 1.00  # the shell's median at most this many times minisign's


def run(argv):
    """Runs one verification; returns its wall time and its CPU time (user +
    system), both in seconds. CPU time is the steadier figure on a busy
    machine, where wall time includes waiting for a processor."""
    with tempfile.TemporaryFile() as errors:
        start = time.perf_counter()
        child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=errors)
        _, status, usage = os.wait4(child.pid, 0)
        elapsed = time.perf_counter() - start
        child.returncode = os.waitstatus_to_exitcode(status)
        if child.returncode != 0:
            errors.seek(0)
            sys.exit(f"{argv[0]} refused a good signature: {errors.read().decode().strip()}")
    return elapsed, usage.ru_utime + usage.ru_stime


def refuses(argv):
    return subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0


def make_package(path, size):
    piece = 1 << 20
    with open(path, "wb") as out:
        for _ in range(size // piece):
            out.write(os.urandom(piece))
        out.write(os.urandom(size % piece))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tool", required=True, help="velto-minisign-verify")
    parser.add_argument("--minisign", default="minisign")
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--runs", type=int, default=11)
    args = parser.parse_args()
    if shutil.which(args.minisign) is None:
        sys.exit(f"{args.minisign} is not installed")

    work = tempfile.mkdtemp(prefix="velto-minisign-bench-")
    try:
        pub, sec = os.path.join(work, "key.pub"), os.path.join(work, "key.sec")
        package = os.path.join(work, "package")
        subprocess.run([args.minisign, "-G", "-W", "-p", pub, "-s", sec], check=True,
                       stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        make_package(package, args.size_mib << 20)
        print(f"package: {args.size_mib} MiB, {args.runs} runs of each program per form")

        all_within = True
        for form, extra in (("pre-hashed", []), ("legacy", ["-l"])):
            signature = os.path.join(work, f"package.{form}.minisig")
            subprocess.run([args.minisign, "-S", "-s", sec, "-m", package, "-x", signature] + extra,
                           check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
            programs = {
                "velto": [args.tool, "-p", pub, "-x", signature, "-m", package],
                "minisign": [args.minisign, "-V", "-p", pub, "-x", signature, "-m", package],
            }
            # One run of each first, so both start from a warm page cache.
            for argv in programs.values():
                run(argv)
            wall = {name: [] for name in programs}
            cpu = {name: [] for name in programs}
            for index in range(args.runs):
                order = list(programs) if index % 2 == 0 else list(reversed(programs))
                for name in order:
                    elapsed, used = run(programs[name])
                    wall[name].append(elapsed)
                    cpu[name].append(used)

            print(f"\n{form} (wall / CPU ms per run)")
            for name in programs:
                print(f"  {name:9} " + " ".join(f"{w * 1000:5.0f}/{c * 1000:<4.0f}"
                                                for w, c in zip(wall[name], cpu[name])))
            medians = {name: statistics.median(values) for name, values in wall.items()}
            cpu_medians = {name: statistics.median(values) for name, values in cpu.items()}
            ratio = medians["velto"] / medians["minisign"]
            cpu_ratio = cpu_medians["velto"] / cpu_medians["minisign"]
            within = ratio <= GOAL
            all_within = all_within and within
            print(f"  median wall: velto {medians['velto'] * 1000:.1f} ms, minisign "
                  f"{medians['minisign'] * 1000:.1f} ms, ratio {ratio:.3f} "
                  f"({'within' if within else 'OUTSIDE'} the goal of {GOAL:.2f})")
            print(f"  median CPU:  velto {cpu_medians['velto'] * 1000:.1f} ms, minisign "
                  f"{cpu_medians['minisign'] * 1000:.1f} ms, ratio {cpu_ratio:.3f}")

            # Both must still refuse the package once a byte has changed.
            with open(package, "r+b") as data:
                data.seek(args.size_mib << 19)
                byte = data.read(1)
                data.seek(-1, os.SEEK_CUR)
                data.write(bytes([byte[0] ^ 1]))
            try:
                for name, argv in programs.items():
                    if not refuses(argv):
                        sys.exit(f"{name} accepted a changed package")
            finally:
                with open(package, "r+b") as data:
                    data.seek(args.size_mib << 19)
                    data.write(byte)
        return 0 if all_within else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
