"""Cost per operation of brivex.diagram next to a minimal C extension (the floor) and a pybind11
binding (the peer) that make the same .NET calls through the same delegates.

Run through bench/run, which builds the extensions and sets the module and stand-in folders.
Each figure is the best of several rounds of an unrolled loop timed with time.perf_counter_ns,
in nanoseconds per operation; the cost of the loop itself is measured and subtracted (--raw keeps it).
The loops compared in one row run back to back in every round, and a ratio is the median of the
rounds' ratios: a shared machine changes speed from one second to the next, and two samples taken
together see the same speed where the best of each may come from different spells.
"""

import argparse
import ctypes
import gc
import os
import platform
import statistics
import sys
import time

import brivex.diagram  # starts the runtime: the extensions below take its delegates

UNROLL = 20

# The locals every timed loop has: o an Act, d a Diagram, A the Act class, s a str, e a second
# Diagram, r a VBA reference collection (a class with a single-overload two-str method).
LOCALS = ("o", "d", "A", "s", "e", "r")

# (label, statement), timed on every implementation.
OPERATIONS = [
    ("Act.id get (Int32)", "o.id"),
    ("Act.id set (Int32)", "o.id = 7"),
    ("Act.name get (String)", "o.name"),
    ("Act.name set (String)", "o.name = s"),
    ("Diagram.add_shape (3rd overload)", 'd.add_shape(1.0, 2.0, 3.0, 4.0, "m", 1)'),
    ("Act() and release", "A()"),
    ("Diagram.remove_hidden_information (single overload)", "d.remove_hidden_information(1)"),
    ("Diagram.remove_hidden_information by keyword", "d.remove_hidden_information(item=1)"),
]

# Dispatch itself: (label, statement, reference statement, goal[, implementation]). The ratio
# statement/reference is the figure the goal bounds; a row without a goal is a reference figure,
# such as the floor's own keyword/positional ratio (what the interpreter alone adds to a keyword
# call: before 3.11 it makes a bound method object for every call made with keywords).
# add_master has five overloads of two parameters each, so every later overload is reached only
# after the earlier ones refused the arguments; the reference is the single-overload method of two
# parameters and an Int32 result.
FAIL = "try:\n    %s\nexcept TypeError:\n    pass"
DISPATCH = [
    ("add_master 1st of 5 (Diagram, str) / single", "d.add_master(e, s)", "r.add_registered_reference(s, s)", 1.5),
    ("add_master 4th of 5 (str, str) / single", "d.add_master(s, s)", "r.add_registered_reference(s, s)", 1.5),
    ("add_master 5th of 5 (str, Int32) / single", "d.add_master(s, 1)", "r.add_registered_reference(s, s)", 1.5),
    ("add_master, no overload accepts / single refuses", FAIL % "d.add_master(1.5, 2.5)",
     FAIL % "r.add_registered_reference(1.5, 2.5)", 5.0),
    ("add_master 4th of 5 by keyword / by position", "d.add_master(template_file_path=s, master_name=s)",
     "d.add_master(s, s)", 1.5),
    ("single overload by keyword / by position", "r.add_registered_reference(name=s, libid=s)",
     "r.add_registered_reference(s, s)", 1.5),
    ("remove_hidden_information by keyword / by position", "d.remove_hidden_information(item=1)",
     "d.remove_hidden_information(1)", 1.5),
    ("the same on the floor (hand-written C)", "d.remove_hidden_information(item=1)",
     "d.remove_hidden_information(1)", None, "floor"),
    ("Diagram(str) 2nd of 7 constructors / Diagram()", "d2 = D(s)", "d2 = D()", 1.5),
]


def wrapper_path():
    return os.path.join(os.environ["NETCORE_WRAPPER_NETCORE_DIR_brivex"], "netcore8.0",
                        "libbrivex.embed.coreclrwrap.so")


def standin_assembly():
    """The stand-in interop assembly: the same loaded instance the runtime uses."""
    path = os.path.join(os.environ["NETCORE_WRAPPER_ASSEMBLY_DIR_brivex"], "diagram", "WrpInterop.Brivex.Diagram.so")
    lib = ctypes.PyDLL(path)
    lib.standin_log_enable.argtypes = [ctypes.c_int]
    lib.standin_log_enable.restype = None
    lib.standin_live_handles.argtypes = []
    lib.standin_live_handles.restype = ctypes.c_long
    return lib


def implementations(skip_peer):
    out = [("product", brivex.diagram)]
    import bench_floor
    bench_floor.bind(wrapper_path())
    out.append(("floor", bench_floor))
    if not skip_peer:
        try:
            import bench_peer
        except ImportError:
            print("(peer: bench_peer not built, its column is left out)", file=sys.stderr)
        else:
            bench_peer.bind(wrapper_path())
            out.append(("peer", bench_peer))
    return out


def check_same_behaviour(impls, assembly):
    """Each implementation answers the same before anything is timed; none leaks a handle."""
    answers = {}
    for name, module in impls:
        live = assembly.standin_live_handles()
        a = module.Act()
        a.id = 3
        a.name = "bench \u00e9\u4e2d"
        d = module.Diagram()
        answers[name] = (a.id, a.name, d.add_shape(1.0, 2.0, 3.0, 4.0, "m", 1))
        del a, d
        if assembly.standin_live_handles() != live:
            raise SystemExit("%s leaves %d handle(s) live" % (name, assembly.standin_live_handles() - live))
    first = next(iter(answers.values()))
    if first[:2] != (3, "bench \u00e9\u4e2d") or any(v != first for v in answers.values()):
        raise SystemExit("the implementations disagree: %r" % answers)


def fixture(module):
    """The loop's locals (LOCALS) for one implementation; what it does not bind is None."""
    o = module.Act()
    o.id = 1
    o.name = "start"
    d = module.Diagram()
    e = module.Diagram() if module is brivex.diagram else None
    r = d.vba_project.references if module is brivex.diagram else None
    return o, d, module.Act, "a name of 24 characters.", e, r


def make_loop(statement):
    """A function timing n passes of UNROLL copies of `statement` (which may span lines)."""
    if statement:
        one = "\n".join("        " + line for line in statement.splitlines())
        body = "\n".join(one for _ in range(UNROLL))
    else:
        body = "        pass"
    source = ("def loop(n, %s, _now=_now, D=_D):\n"
              "    _r = range(n)\n"
              "    t0 = _now()\n"
              "    for _ in _r:\n"
              "%s\n"
              "    return _now() - t0\n") % (", ".join(LOCALS), body)
    namespace = {"_now": time.perf_counter_ns, "_D": brivex.diagram.Diagram}
    exec(compile(source, "<bench %s>" % (statement or "loop"), "exec"), namespace)
    return namespace["loop"]


def calibrate(loop, args, target_ns):
    """Iterations of the unrolled loop for one repeat to last about target_ns."""
    n = 1
    while True:
        spent = loop(n, *args)
        if spent >= target_ns / 10:
            return max(1, int(n * target_ns / max(spent, 1)))
        n *= 10


def best_per_op(loop, args, n, repeats):
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        return min(loop(n, *args) for _ in range(repeats)) / (n * UNROLL)
    finally:
        if gc_was_enabled:
            gc.enable()


def paired_rounds(samples, rounds, overhead):
    """Runs each (key, loop, args, n) once per round, back to back; returns the figures per key,
    one per round, in ns/op less the loop's own cost."""
    figures = {key: [] for key, _, _, _ in samples}
    for _ in range(rounds):
        for key, loop, args, n in samples:
            figures[key].append(best_per_op(loop, args, n, 1) - overhead)
    return figures


def paired_ratio(figures, a, b):
    """The median over the rounds of a's figure over b's, both taken in the same round."""
    return statistics.median(x / y if y > 0 else float("inf") for x, y in zip(figures[a], figures[b]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=31, help="rounds per row; the best figure is kept")
    parser.add_argument("--target-ms", type=float, default=20.0, help="duration of one loop in a round")
    parser.add_argument("--raw", action="store_true", help="keep the loop's own cost in the figures")
    parser.add_argument("--no-peer", action="store_true", help="leave the pybind11 peer out")
    opts = parser.parse_args()

    assembly = standin_assembly()
    impls = implementations(opts.no_peer)
    assembly.standin_log_enable(0)
    try:
        check_same_behaviour(impls, assembly)
        live_before = assembly.standin_live_handles()
        target = int(opts.target_ms * 1e6)
        empty = make_loop(None)
        # The empty loop's cost per pass, spread over the UNROLL statements a timed pass holds.
        no_args = (None,) * len(LOCALS)
        overhead = 0.0 if opts.raw else best_per_op(empty, no_args, calibrate(empty, no_args, target), opts.repeat)
        rows = []
        for label, statement in OPERATIONS:
            loop = make_loop(statement)
            fixtures = {name: fixture(module) for name, module in impls}
            samples = [(name, loop, fixtures[name], calibrate(loop, fixtures[name], target)) for name, _ in impls]
            figures = paired_rounds(samples, opts.repeat, overhead)
            rows.append((label, figures))
            del fixtures, samples
        dispatch = []
        modules = dict(impls)
        for label, statement, reference, goal, *impl in DISPATCH:
            args = fixture(modules[impl[0] if impl else "product"])
            loops = [make_loop(statement), make_loop(reference)]
            samples = [(i, loop, args, calibrate(loop, args, target)) for i, loop in enumerate(loops)]
            dispatch.append((label, paired_rounds(samples, opts.repeat, overhead), goal))
            del args, samples
        gc.collect()
        if assembly.standin_live_handles() != live_before:
            print("warning: %d handle(s) left live by the timed loops"
                  % (assembly.standin_live_handles() - live_before), file=sys.stderr)
    finally:
        assembly.standin_log_enable(1)

    names = [name for name, _ in impls]
    ratios = [("product", "floor")] + ([("product", "peer"), ("peer", "floor")] if "peer" in names else [])
    print("Python %s (%s), %d rounds of ~%g ms per loop, %d statements per loop pass, stand-in call log off"
          % (platform.python_version(), sys.executable, opts.repeat, opts.target_ms, UNROLL))
    print("figures: the best round; ratios: the median of the rounds' ratios")
    print("ns/op, " + ("loop cost included" if opts.raw else "loop cost (%.2f ns/op) subtracted" % overhead))
    header = ["operation"] + names + ["%s/%s" % r for r in ratios]
    widths = [max(len(header[0]), max(len(r[0]) for r in rows))] + [max(len(h), 9) for h in header[1:]]
    print("  ".join(h.ljust(w) if i == 0 else h.rjust(w) for i, (h, w) in enumerate(zip(header, widths))))
    for label, figures in rows:
        cells = [label] + ["%.1f" % min(figures[n]) for n in names] + \
                ["%.2f" % paired_ratio(figures, a, b) for a, b in ratios]
        print("  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(cells, widths))))
    print()
    print("Dispatch (product, unless the row says otherwise): ns/op of the call, of its reference, their ratio and its goal")
    width = max(len(label) for label, _, _ in dispatch)
    print("  ".join(["ratio".ljust(width), "call".rjust(9), "reference".rjust(9), "ratio".rjust(7), "goal".rjust(6)]))
    for label, figures, goal in dispatch:
        call, reference, ratio = min(figures[0]), min(figures[1]), paired_ratio(figures, 0, 1)
        verdict = [("<%.1f" % goal).rjust(6), "ok" if ratio < goal else "MISSED"] if goal else ["-".rjust(6)]
        print("  ".join([label.ljust(width), "%9.1f" % call, "%9.1f" % reference, "%7.2f" % ratio] + verdict))


if __name__ == "__main__":
    main()
