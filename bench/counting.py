"""Instruction counts under callgrind, for the instruction-count mode of the benchmarks.

A benchmark in this mode starts itself again under callgrind (child_command) with collection off;
in there, Counter.count runs one call through bench_meter, which collects only during that call
and writes the count as a dump of its own, read back at once. Whole processes (the import row)
are counted by process_instructions. Every counted process gets the same fixed hash seed, so
that the same build gives the same counts run after run.
"""

import os
import re
import subprocess
import sys

_TOTALS = re.compile(r"^totals:\s+(\d+)", re.M)
_TRIGGER = re.compile(r"^desc: Trigger: Client Request: (.*)$", re.M)


def counted_env(env=None):
    env = dict(os.environ if env is None else env)
    env["PYTHONHASHSEED"] = "0"
    return env


def valgrind(out_file, collect_at_start):
    return ["valgrind", "--tool=callgrind", "-q", "--callgrind-out-file=" + out_file,
            "--collect-atstart=" + ("yes" if collect_at_start else "no")]


def child_command(folder, script, args):
    """The command that runs script again under callgrind, its measured calls dumped into folder."""
    return valgrind(os.path.join(folder, "cg.out"), False) + [sys.executable, script] + list(args)


def dump_total(path, label=None):
    with open(path, "r", encoding="utf-8", errors="replace") as f:
        text = f.read()
    if label is not None:
        trigger = _TRIGGER.search(text)
        if trigger is None or trigger.group(1) != label:
            raise SystemExit("callgrind dump %s is not the one of %r" % (path, label))
    totals = _TOTALS.search(text)
    if totals is None:
        raise SystemExit("callgrind dump %s has no totals line" % path)
    return int(totals.group(1))


def process_instructions(argv, folder, name, env):
    """Instructions of a whole process (argv, run under callgrind from its first instruction)."""
    out = os.path.join(folder, name + ".out")
    subprocess.run(valgrind(out, True) + list(argv), env=env, check=True)
    try:
        return dump_total(out)
    finally:
        os.remove(out)


class Counter:
    """In the child: the instructions of one call, and of n passes of a loop less its fixed cost."""

    def __init__(self, folder):
        import bench_meter
        if not bench_meter.active():
            raise SystemExit("the instruction-count child must run under callgrind")
        self._meter = bench_meter
        self._folder = folder
        self._dumps = 0

    def count(self, fn, *args):
        """Instructions of fn(*args); nothing else the process does is counted."""
        self._dumps += 1
        label = "measure %d" % self._dumps
        self._meter.run(label, fn, *args)
        path = os.path.join(self._folder, "cg.out.%d" % self._dumps)
        try:
            return dump_total(path, label)
        finally:
            os.remove(path)

    def per_pass(self, loop, args, passes):
        """Instructions of one pass of loop(n, *args): the count of n2 passes less that of n1, so
        that calling the loop, and whatever it does once, cancels out. passes = (warm-up, n1, n2);
        the warm-up lets the interpreter specialise the loop's code before anything is counted."""
        warm, n1, n2 = passes
        loop(warm, *args)
        first = self.count(loop, n1, *args)
        return (self.count(loop, n2, *args) - first) / (n2 - n1)
