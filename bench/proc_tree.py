"""Process-tree helpers shared by the window benchmarks."""

import os
import signal
import time


def process_tree(root):
    """The pid `root` and every descendant, read from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    tree, pending = [], [root]
    while pending:
        pid = pending.pop()
        tree.append(pid)
        pending.extend(children.get(pid, []))
    return tree


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def terminate(tree, runner, grace=20):
    """Sends SIGTERM to every member of `tree`, reaps `runner` and waits up
    to `grace` seconds for the rest to go."""
    for member in tree:
        try:
            os.kill(member, signal.SIGTERM)
        except OSError:
            pass
    runner.wait()
    deadline = time.monotonic() + grace
    while any(alive(member) for member in tree) and time.monotonic() < deadline:
        time.sleep(0.05)
