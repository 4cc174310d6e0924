"""What a walk costs beside walks suspended on other greenlets of its thread, and inside a reader of a
deep walk: neither the walks suspended elsewhere nor the depth of the walk around it may make it dearer.

Run through bench/run after bench_bindings.py, in the same modes and with the same loops (its
make_loop, Timer and InstructionCounter): timed by default, counted by callgrind with
--instructions (the benchmark starts itself again under valgrind), only the module's own code with
--own. Three tables, each with its goals:
- a flat walk (a list of 1,000 floats handed to .NET as an object) and a call handing .NET
  [[1.5, "a"], [2.5, ["b"]]], with none, 10 and 1,000 walks suspended on other greenlets of the
  thread, each suspended in its reader (a time zone's utcoffset that switches back) while it holds
  one nested item;
- the flat walk run by the reader of a walk 30 and 300 deep (the innermost item of a nested list
  is a datetime whose utcoffset runs it);
- the call made at depth 0 and from 200 nested Python frames, with one walk suspended and with
  none: what the suspended walk adds must not grow with the depth.
The rows of suspended walks need greenlet, which imports only where Debian builds it (3.11); the
reader rows run everywhere.
"""

import argparse
import datetime
import gc
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile

import bench_bindings as bb  # imports brivex.diagram first, which starts the runtime
import brivex.diagram

import counting

try:
    import greenlet
except ImportError:
    greenlet = None

# The loops are bench_bindings' and so are their locals: v a DocumentProperty, whose value is an
# object, and xs a list of 1,000 floats, so that the flat walk is its row "list of 1,000 floats
# walked as objects".
FLAT = "v.value = xs"
# The call's list is made once and read by the loop as a global. The call is made in a loop of its
# own, as a program makes it: the interpreter runs the pending release that a call asks for where it
# next looks for pending calls, the loop's jump back, so once a call (20 calls in a row would run it
# once for all 20).
CALL = "for _i in once:\n    v.value = tree"
TREE = [[1.5, "a"], [2.5, ["b"]]]

SUSPENDED = (0, 10, 1000)
DEPTHS = (30, 300)
FRAMES = 200
OFFSET = datetime.timedelta(hours=2)

# The conditions of a table take turns in this many blocks, so that the figures a ratio pairs were
# taken close together. Timed, a block is a number of rounds and a figure the best of them, as in
# bench_bindings; counted, a block is one count and a figure the median of the blocks'.
BLOCKS = 5


class Suspends(datetime.tzinfo):
    """A time zone whose first offset asked for switches to the greenlet `back`: the walk reading it
    stays suspended in its reader until its greenlet is switched to again."""

    def __init__(self, back):
        self._back = back

    def utcoffset(self, dt):
        back, self._back = self._back, None
        if back is not None:
            back.switch()
        return OFFSET


class SuspendedWalks:
    """`count` walks, each on a greenlet of its own, suspended in their readers until the block ends:
    each has .NET append [[a datetime]] to a .NET list and holds the inner list while .NET reads the
    datetime's offset."""

    def __init__(self, count):
        self._count = count
        self._greenlets = []
        self._list = None

    def _walk(self, back):
        self._list.append([[datetime.datetime(2020, 1, 2, tzinfo=Suspends(back))]])

    def __enter__(self):
        self._list = bb.net_list()
        here = greenlet.getcurrent()
        for _ in range(self._count):
            walk = greenlet.greenlet(self._walk)
            walk.switch(here)
            if walk.dead:
                raise SystemExit("a walk meant to be suspended ran to its end")
            self._greenlets.append(walk)
        return self

    def __exit__(self, *exc):
        for walk in self._greenlets:
            walk.switch()
        if not all(walk.dead for walk in self._greenlets) or len(self._list) != self._count:
            raise SystemExit("the suspended walks did not end as they should")
        self._greenlets.clear()
        self._list = None


def at_depth(frames, fn):
    """fn() called from `frames` nested Python frames."""
    return at_depth(frames - 1, fn) if frames > 0 else fn()


def in_reader(depth, fn):
    """fn() run by the reader of a walk `depth` deep: .NET appends a nested list of that depth whose
    innermost item is a datetime, and the datetime's utcoffset runs fn the first time it is asked."""
    found = []

    class Runs(datetime.tzinfo):
        def utcoffset(self, dt):
            if not found:
                found.append(fn())
            return OFFSET

    nested = [datetime.datetime(2020, 1, 2, tzinfo=Runs())]
    for _ in range(depth - 1):
        nested = [nested]
    bb.net_list().append(nested)
    if not found:
        raise SystemExit("the reader of the walk %d deep did not run" % depth)
    return found[0]


def taking_turns(meter, conditions):
    """{condition: figures} for conditions {name: run}, where run() returns a list of figures: the
    conditions take turns in BLOCKS blocks."""
    found = {name: [] for name in conditions}
    for _ in range(BLOCKS):
        for name, run in conditions.items():
            found[name] += run()
    return found


def measure(meter, args, files):
    """The three tables: [(title, [(label, call figures, reference figures, goal)])]."""
    names = {"tree": TREE, "once": (None,)}

    def figures(statement, per, passes):
        return meter.figures([(0, statement, args, per, passes)], files, names=names)[0]

    def flat_per_walk():
        return figures(FLAT, 1, bb.FEW_PASSES)

    def flat_per_item():
        return figures(FLAT, bb.POLYLINE, bb.FEW_PASSES)

    def call():
        return figures(CALL, 1, bb.PASSES)

    tables = []
    if greenlet is not None:
        def beside(count, run):
            def suspended():
                with SuspendedWalks(count):
                    return run()
            return suspended

        rows = []
        for what, label in ((flat_per_walk, "a flat walk (1,000 floats as an object), per walk"),
                            (call, "the call handing .NET %r" % (TREE,))):
            found = taking_turns(meter, {count: beside(count, what) for count in SUSPENDED})
            rows += [("%s, 10 suspended / none" % label, found[10], found[0], 1.5),
                     ("%s, 1,000 suspended / 10" % label, found[1000], found[10], 1.1)]
        tables.append(("A walk beside walks suspended on other greenlets of its thread, each in its reader with one "
                       "nested item held", rows))

    found = taking_turns(meter, {depth: (lambda depth=depth: in_reader(depth, flat_per_item)) for depth in DEPTHS})
    tables.append(("A flat walk (1,000 floats as an object) run by the reader of a nested walk, per item",
                   [("the flat walk in the reader of a walk 300 deep / 30 deep", found[300], found[30], 1.1)]))

    if greenlet is not None:
        def call_at(frames, count):
            def run():
                with SuspendedWalks(count):
                    return at_depth(frames, call)
            return run

        found = taking_turns(meter, {(frames, count): call_at(frames, count) for frames in (0, FRAMES) for count in (0, 1)})
        rows = [("the call at depth %d, one walk suspended / none" % frames, found[frames, 1], found[frames, 0], None)
                for frames in (0, FRAMES)]
        growth = [a / b / (c / d) for a, b, c, d in zip(found[FRAMES, 1], found[FRAMES, 0], found[0, 1], found[0, 0])]
        rows.append(("the call, what one suspended walk adds: depth %d / depth 0" % FRAMES, growth, None, 1.1))
        tables.append(("A call while one walk is suspended on another greenlet, at depth 0 and from %d nested "
                       "Python frames, per call" % FRAMES, rows))
    return tables


def report(header, tables, unit, best):
    """The tables; a figure is the best of its rounds where `best`, else their median."""
    figure = min if best else statistics.median
    print("Python %s (%s), stand-in call log off: walks beside suspended walks and in readers"
          % (platform.python_version(), sys.executable))
    for line in header:
        print(line)
    if greenlet is None:
        print("(greenlet does not import on Python %d.%d, Debian's python3-greenlet being built for 3.11 only: the "
              "rows of walks suspended on greenlets are left out)" % sys.version_info[:2])
    width = max(len(label) for _, rows in tables for label, _, _, _ in rows)
    for title, rows in tables:
        print()
        print("%s: %s of the call, of its reference, their ratio and its goal" % (title, unit))
        print("  ".join(["ratio".ljust(width), "call".rjust(11), "reference".rjust(11), "ratio".rjust(7),
                         "goal".rjust(6)]))
        for label, call, reference, goal in rows:
            if reference is None:  # a ratio of ratios: the call figures are the ratios themselves
                cells = ["-".rjust(11), "-".rjust(11)]
                ratio = statistics.median(call)
            else:
                cells = ["%11.1f" % figure(call), "%11.1f" % figure(reference)]
                ratio = bb.paired_ratio({0: call, 1: reference}, 0, 1)
            cells.append("%7.2f" % ratio)
            cells += [("<=%g" % goal).rjust(6), "ok" if ratio <= goal else "MISSED"] if goal else ["-".rjust(6)]
            print("  ".join([label.ljust(width)] + cells))


# Counted, the C library keeps up to this many freed blocks of each small size for the thread to
# take again. With its default of 7 a call's count depended on how its heap lay after all that ran
# before: the stand-in's share of the call of the first and third tables moved by a fifth from one
# place in the run to another, and the ratios with it; the module's own share did not.
THREAD_CACHE = "glibc.malloc.tcache_count=65535"


def run_counted_child():
    """Instruction-count mode, outside callgrind: runs this benchmark again under it."""
    folder = tempfile.mkdtemp(prefix="bench_suspended_walks_cg_")
    try:
        sys.stdout.flush()
        env = dict(counting.counted_env(), GLIBC_TUNABLES=THREAD_CACHE)
        code = subprocess.run(counting.child_command(folder, os.path.abspath(__file__), sys.argv[1:] + ["--child", folder]),
                              env=env).returncode
        if code != 0:
            raise SystemExit("bench_suspended_walks: the instruction-count run failed (exit %d)" % code)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=31, help="rounds per row; the best figure is kept")
    parser.add_argument("--target-ms", type=float, default=20.0, help="duration of one loop in a round")
    parser.add_argument("--raw", action="store_true", help="keep the loop's own cost in the figures")
    parser.add_argument("--instructions", action="store_true", help="count instructions with callgrind")
    parser.add_argument("--own", action="store_true",
                        help="with --instructions: only the instructions of the module's own code")
    parser.add_argument("--child", help=argparse.SUPPRESS)  # the dump folder, under callgrind
    # bench_bindings.py's options that bench/run hands on: these rows have no peer.
    parser.add_argument("--no-peer", action="store_true", help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.own and not opts.instructions:
        parser.error("--own counts instructions: give --instructions too")
    if opts.instructions and not opts.child:
        return run_counted_child()

    assembly = bb.standin_assembly()
    assembly.standin_log_enable(0)
    try:
        args = bb.fixture(brivex.diagram, True)
        live_before = assembly.standin_live_handles()
        meter = bb.InstructionCounter(opts) if opts.instructions else bb.Timer(opts)
        tables = measure(meter, args, {0: brivex.diagram.__file__})
        gc.collect()
        if assembly.standin_live_handles() != live_before:
            print("warning: %d handle(s) left live by the measured loops"
                  % (assembly.standin_live_handles() - live_before), file=sys.stderr)
    finally:
        assembly.standin_log_enable(1)
    unit = ("module's own instructions" if opts.own else "instructions") if opts.instructions else "ns"
    header = meter.header(opts)
    if opts.instructions:
        header.append("the C library's allocator run with %s; a figure is the median of %d counts, a ratio the "
                      "median of their %d ratios" % (THREAD_CACHE, BLOCKS, BLOCKS))
    else:
        header.append("the conditions of a table take turns in %d blocks of rounds" % BLOCKS)
    report(header, tables, unit, best=not opts.instructions)


if __name__ == "__main__":
    main()
