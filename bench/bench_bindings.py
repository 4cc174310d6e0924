"""Cost per operation of brivex.diagram next to a minimal C extension (the floor) and a pybind11
binding (the peer) that make the same .NET calls through the same delegates.

Run through bench/run, which builds the extensions and sets the module and stand-in folders.
Every figure is the cost of one statement in an unrolled loop, less the cost of the loop itself
(an empty loop of the same shape, measured alike; --raw keeps it). Two modes:
- timed (the default): nanoseconds per operation, the best of several rounds timed with
  time.perf_counter_ns. The loops compared in one row run back to back in every round, and a
  ratio is the median of the rounds' ratios: a shared machine changes speed from one second to
  the next, and two samples taken together see the same speed where the best of each may come
  from different spells.
- --instructions: instructions per operation, counted by callgrind (the benchmark starts itself
  again under valgrind). A loop is counted at two numbers of passes and the difference kept, so
  the call into the loop cancels out; the same build gives the same counts run after run. Only
  the thread that runs the loop is counted (callgrind keeps the switch per thread), which suits
  every row but the short-thread rows: those are counted as whole processes, every thread of
  each, at two numbers of short threads (short_process). With
  --own, only the instructions spent in each extension module's own code are counted: the
  stand-in's share of a call moves by tens of instructions with where its hash tables happen to
  put an object (any change of the module's size moves that), the module's own share does not.
"""

import argparse
import ctypes
import datetime
import gc
import itertools
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import brivex.diagram  # starts the runtime: the extensions below take its delegates

import counting

UNROLL = 20

# The locals every loop has: o an Act, d a Diagram, A the Act class, s a str, e a second Diagram,
# r a VBA reference collection (a class with a single-overload two-str method), p a Page, xs a
# list of 1,000 floats, c a page collection of 10 pages and x the first of them; for the overloads
# passed over for an enumeration, fmt a SaveFileFormat member, so a DiagramSaveOptions, cp a
# ConnectionPointPlace member and lo a LoadOptions.
# The rows of values of any kind (object parameters) have more: v a DocumentProperty (its value is
# an object), g a Para (ind_first is a DoubleValue), dv a DoubleValue, dp the diagram's
# DocumentProperties (time_created is a DateTime), dt a datetime, dec a Decimal, ls a list of
# three ints, ss a list of 1,000 strs, os_ one of 1,000 Acts, sig a DigitalSignature (id is a Guid),
# u a UUID, bio an io.BytesIO and nest a list of 100 one-item lists of a float (each inner list is
# held while .NET walks it). Only those rows make them, so that every other row measures what it
# did before.
LOCALS = ("o", "d", "A", "s", "e", "r", "p", "xs", "c", "x", "fmt", "so", "cp", "lo")
VARIANT_LOCALS = ("v", "g", "dv", "dp", "dt", "dec", "ls", "ss", "os_", "sig", "u", "bio", "nest")
PAGES = 10
POLYLINE = 1000
NESTED = 100

# Passes of the loop in the instruction-count mode: (warm-up, first count, second count). The
# figure is the difference of the two counts, so (n2 - n1) * UNROLL statements are measured. The
# warm-up outlasts the interpreters' specialisation (3.11 quickens a code object after 8 passes,
# then specialises an instruction after 32 more runs of it), so only the steady state is counted.
PASSES = (50, 10, 60)
# For a statement of a thousand items, where what specialisation changes is lost in the figure.
FEW_PASSES = (2, 1, 3)

PRODUCT = ("product",)


def row(label, statement, only=None, per=1, passes=PASSES, variant=False):
    """A row of the first table: `only` names the implementations that bind the statement (all
    when None); `per` divides the figure, for a statement that handles that many items; `variant`
    makes the locals of the object-parameter rows."""
    return {"label": label, "statement": statement, "only": only, "per": per, "passes": passes,
            "variant": variant}


def vrow(label, statement, per=1, passes=PASSES):
    """A product row that uses the locals of the object-parameter rows."""
    return row(label, statement, PRODUCT, per, passes, variant=True)


OPERATIONS = [
    row("Act.id get (Int32)", "o.id"),
    row("Act.id set (Int32)", "o.id = 7"),
    row("Act.name get (String)", "o.name"),
    row("Act.name set (String)", "o.name = s"),
    vrow("DocumentProperty.value set, a str (object)", "v.value = s"),
    vrow("Para.ind_first set (class DoubleValue)", "g.ind_first = dv"),
    vrow("DocumentProperty.value set, a DoubleValue (object)", "v.value = dv"),
    vrow("DocumentProperties.time_created set (DateTime)", "dp.time_created = dt"),
    vrow("DocumentProperty.value set, a datetime (object)", "v.value = dt"),
    vrow("DocumentProperty.value set, a Decimal (object)", "v.value = dec"),
    vrow("DocumentProperty.value set, a list of 3 ints (object)", "v.value = ls"),
    vrow("DigitalSignature.comments get (String)", "sig.comments"),
    vrow("DigitalSignature.id get (Guid)", "sig.id"),
    vrow("DigitalSignature.comments set (String)", "sig.comments = s"),
    vrow("DigitalSignature.id set (Guid)", "sig.id = u"),
    vrow("DocumentProperty.value set, a UUID (object)", "v.value = u"),
    # PASSES make 1,000 measured crossings; uuid1 writes the clock it keeps in uuid's globals.
    vrow("1,000 UUID crossings alternating with uuid.uuid1(node=1), per crossing", "_uuid1(node=1)\nsig.id = u"),
    row("Diagram.add_shape (3rd overload)", 'd.add_shape(1.0, 2.0, 3.0, 4.0, "m", 1)'),
    row("Act() and release", "A()"),
    row("Diagram.remove_hidden_information (single overload)", "d.remove_hidden_information(1)"),
    row("Diagram.remove_hidden_information by keyword", "d.remove_hidden_information(item=1)"),
    row("Diagram.doc_lang_id get (Int32)", "d.doc_lang_id", PRODUCT),
    row("Diagram.metric get (enumeration BOOL)", "d.metric", PRODUCT),
    row("len(PageCollection of %d)" % PAGES, "len(c)", PRODUCT),
    row("first page in PageCollection", "x in c", PRODUCT),
    row("PageCollection[3]", "c[3]", PRODUCT),
    row("PageCollection iteration, per page", "for _x in c:\n    pass", PRODUCT, per=PAGES),
    row("Page.draw_polyline, list of 1,000 floats, per item", "p.draw_polyline(xs)", PRODUCT,
        per=POLYLINE, passes=FEW_PASSES),
    vrow("list of 1,000 floats walked as objects, per item", "v.value = xs", per=POLYLINE, passes=FEW_PASSES),
    vrow("list of 1,000 strs walked as objects, per item", "v.value = ss", per=POLYLINE, passes=FEW_PASSES),
    vrow("list of 1,000 Acts walked as objects, per item", "v.value = os_", per=POLYLINE, passes=FEW_PASSES),
    vrow("list of 100 one-item lists walked as objects, per item", "v.value = nest", per=NESTED),
]

# Paired rows: (label, statement, reference statement, goal[, implementation]). The ratio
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
    ("save(str, DiagramSaveOptions) 3rd of 4 / save(str, SaveFileFormat)", "d.save(s, so)", "d.save(s, fmt)", 1.3),
    ("connect_shapes_via_connector (int64, str, ...) / (int64, ConnectionPointPlace, ...)",
     "p.connect_shapes_via_connector(1, s, 2, s, 3)", "p.connect_shapes_via_connector(1, cp, 2, cp, 3)", 1.3),
    ("Diagram(str, LoadOptions) 6th of 7 constructors / Diagram(str)", "d2 = D(s, lo)", "d2 = D(s)", 1.3),
    ("Diagram.metric (enumeration) get / doc_lang_id (Int32) get", "d.metric", "d.doc_lang_id", None),
]

# Paired rows that use the locals of the object-parameter rows.
VARIANT_PAIRS = [
    ("a str into an object property / into a str property", "v.value = s", "o.name = s", 1.15),
    ("a DoubleValue into an object property / into a class property", "v.value = dv", "g.ind_first = dv", 1.15),
    ("a datetime into an object property / into a DateTime property", "v.value = dt", "dp.time_created = dt",
     None),
    ("Guid get / str get (DigitalSignature)", "sig.id", "sig.comments", 2.0),
    ("Guid set / str set (DigitalSignature)", "sig.id = u", "sig.comments = s", 2.0),
]

# Paired rows of a Python stream argument (bio) against the same call without one.
STREAM_PAIRS = [
    ("Page.add_shape, a stream (6th of 7) / draw_ellipse", "p.add_shape(1.0, 2.0, 3.0, 4.0, bio)",
     "p.draw_ellipse(1.0, 2.0, 3.0, 4.0)", 1.5),
    ("save(stream, SaveFileFormat) / save(str, SaveFileFormat)", "d.save(bio, fmt)", "d.save(s, fmt)", 1.5),
    ("Diagram(stream) 3rd of 7 constructors / Diagram(str)", "d2 = D(bio)", "d2 = D(s)", 1.5),
]

# Lists walked by .NET as objects, per item: the binding's share of the instructions (the
# module, libpython and the dynamic loader; the stand-in and the C library left out) for a list
# of strs or of .NET objects against that for a list of floats. Counted only in the
# instruction-count mode without --own.
SHARE = [
    ("list of strs / of floats walked as objects, binding share per item", "v.value = ss", "v.value = xs", 2.0),
    ("list of Acts / of floats walked as objects, binding share per item", "v.value = os_", "v.value = xs", 2.0),
]

# One walk on the main thread while other threads sit idle, each having walked a list once: the
# walk must not pay for them. Their thread states' dictionaries are made by that first walk, or
# before it (what a thread that used a threading.local has); the two are measured apart, with a
# new set of idle threads each, and beside the same walk with no other thread.
IDLE_THREADS = 500
IDLE_WALK = "v.value = nest"
IDLE = [
    ("a walk, %d idle threads that walked once / no other thread" % IDLE_THREADS, "walked", None, 1.2),
    ("a walk, %d idle threads that walked once / their dictionaries made first" % IDLE_THREADS,
     "walked", "dict first", 1.2),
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
    """Each implementation answers the same before anything is measured; none leaks a handle."""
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


def fixture(module, variant=False):
    """The loop's locals (LOCALS and VARIANT_LOCALS) for one implementation; what it does not bind,
    or the row does not use, is None."""
    o = module.Act()
    o.id = 1
    o.name = "start"
    d = module.Diagram()
    nothing = (None,) * len(VARIANT_LOCALS)
    if module is not brivex.diagram:
        return (o, d, module.Act, "a name of 24 characters.") + (None,) * 10 + nothing
    e = module.Diagram()
    r = d.vba_project.references
    c = d.pages
    c.extend([module.Page() for _ in range(PAGES)])
    xs = [float(i) for i in range(POLYLINE)]
    base = (o, d, module.Act, "a name of 24 characters.", e, r, module.Page(), xs, c, c[0], module.SaveFileFormat.VSDX,
            module.saving.DiagramSaveOptions(), module.manipulation.ConnectionPointPlace.TOP, module.LoadOptions())
    return base + (variant_locals(module, d) if variant else nothing)


def variant_locals(module, d):
    """VARIANT_LOCALS. No binding makes a DocumentProperty from Python: one is made in the stand-in
    and wrapped as .NET hands one out."""
    lib = standin_assembly()
    lib.standin_new_object.argtypes = [ctypes.c_char_p]
    lib.standin_new_object.restype = ctypes.c_void_p
    wrap = ctypes.PyDLL(module.__file__).fn_conv_clr_clsobj_to_py_clsobj
    wrap.argtypes = [ctypes.c_void_p, ctypes.py_object]
    wrap.restype = ctypes.py_object
    v = wrap(lib.standin_new_object(b"Brivex.Diagram.Properties.DocumentProperty"), module.properties.DocumentProperty)
    when = datetime.datetime(2024, 5, 6, 7, 8, 9)
    sig = module.digitalsignatures.DigitalSignature(b"certificate", "comments", when)
    sig.comments = "a name of 24 characters."
    import decimal
    import io
    import uuid
    return (v, module.Para(), module.DoubleValue(), d.document_props, when, decimal.Decimal("1234.5678"),
            [1, 2, 3], ["item %d" % i for i in range(POLYLINE)], [module.Act() for _ in range(POLYLINE)], sig,
            uuid.UUID("12345678-1234-5678-1234-567812345678"), io.BytesIO(), [[1.5] for _ in range(NESTED)])


def make_loop(statement, timed, names=None):
    """A function running n passes of UNROLL copies of `statement` (which may span lines), or of
    nothing for the empty loop (statement None). The timed loop returns its duration in ns.
    `names`: further globals the statement reads."""
    if statement:
        one = "\n".join("        " + line for line in statement.splitlines())
        body = "\n".join(one for _ in range(UNROLL))
    else:
        body = "        pass"
    if timed:
        source = ("def loop(n, %s, _now=_now, D=_D):\n"
                  "    _r = range(n)\n"
                  "    t0 = _now()\n"
                  "    for _ in _r:\n"
                  "%s\n"
                  "    return _now() - t0\n")
    else:
        # Counted: a pass costs the same whatever its number (range makes a new int past 256).
        source = ("def loop(n, %s, D=_D):\n"
                  "    for _ in _repeat(None, n):\n"
                  "%s\n")
    namespace = {"_now": time.perf_counter_ns, "_D": brivex.diagram.Diagram, "_repeat": itertools.repeat}
    namespace.update(names or {})
    if statement and "_uuid1" in statement:
        import uuid  # only here, so that the other rows run as they did before
        namespace["_uuid1"] = uuid.uuid1
    exec(compile(source % (", ".join(LOCALS + VARIANT_LOCALS), body), "<bench %s>" % (statement or "loop"), "exec"),
         namespace)
    return namespace["loop"]


class Timer:
    """Timed mode: figures in ns per operation, one per round."""

    counts_shares = False

    def __init__(self, opts):
        self.rounds = opts.repeat
        self.target = int(opts.target_ms * 1e6)
        self._raw = opts.raw
        empty = make_loop(None, True)
        # The empty loop's cost per pass, spread over the UNROLL statements a timed pass holds.
        no_args = (None,) * len(LOCALS + VARIANT_LOCALS)
        self.overhead = 0.0 if opts.raw else \
            self._best_per_op(empty, no_args, self._calibrate(empty, no_args), opts.repeat)

    def _calibrate(self, loop, args):
        """Iterations of the unrolled loop for one round to last about the target."""
        n = 1
        while True:
            spent = loop(n, *args)
            if spent >= self.target / 10:
                return max(1, int(n * self.target / max(spent, 1)))
            n *= 10

    @staticmethod
    def _best_per_op(loop, args, n, repeats):
        gc_was_enabled = gc.isenabled()
        gc.disable()
        try:
            return min(loop(n, *args) for _ in range(repeats)) / (n * UNROLL)
        finally:
            if gc_was_enabled:
                gc.enable()

    def figures(self, samples, files=None, names=None):
        """samples: (key, statement, args, per, passes), measured back to back in every round;
        returns the figures per key, one per round, less the loop's own cost. `names`: further
        globals the statements read."""
        runs = []
        for key, statement, args, per, _ in samples:
            loop = make_loop(statement, True, names)
            runs.append((key, loop, args, self._calibrate(loop, args), per))
        out = {key: [] for key, _, _, _, _ in runs}
        for _ in range(self.rounds):
            for key, loop, args, n, per in runs:
                out[key].append((self._best_per_op(loop, args, n, 1) - self.overhead) / per)
        return out

    def header(self, opts):
        return ["%d rounds of ~%g ms per loop, %d statements per loop pass" % (opts.repeat, opts.target_ms, UNROLL),
                "figures: the best round; ratios: the median of the rounds' ratios",
                "ns/op, " + ("loop cost included" if self._raw else
                             "loop cost (%.2f ns/op) subtracted" % self.overhead)]


class InstructionCounter:
    """Instruction-count mode (in the child under callgrind): one figure per key, in instructions
    per operation."""

    rounds = 1

    def __init__(self, opts):
        self._counter = counting.Counter(opts.child)
        self._raw = opts.raw
        self._own = opts.own
        self.counts_shares = not opts.own
        self._empty = make_loop(None, False)
        self._overheads = {}

    def _overhead(self, passes, objects=None):
        """The empty loop's instructions per pass at the same numbers of passes as the row (only
        those spent in `objects` when given)."""
        if self._raw:
            return 0.0
        key = (passes, objects)
        if key not in self._overheads:
            # The empty loop runs no extension code: nothing to subtract from a module's own count.
            self._overheads[key] = 0.0 if self._own else \
                self._counter.per_pass(self._empty, (None,) * len(LOCALS + VARIANT_LOCALS), passes, own=objects)
        return self._overheads[key]

    def figures(self, samples, files=None, share=False, names=None):
        """With `share`, files names for each key the shared objects whose instructions count."""
        gc_was_enabled = gc.isenabled()
        gc.disable()
        try:
            out = {}
            for key, statement, args, per, passes in samples:
                own = files[key] if self._own or share else None
                spent = self._counter.per_pass(make_loop(statement, False, names), args, passes, own=own)
                out[key] = [(spent - self._overhead(passes, own if share else None)) / (UNROLL * per)]
            return out
        finally:
            if gc_was_enabled:
                gc.enable()

    def header(self, opts):
        overhead = self._overhead(PASSES) / UNROLL if not self._raw else 0.0
        if self._own:
            return ["instructions counted by callgrind, %d statements per loop pass, hash seed 0" % UNROLL,
                    "instructions/op spent in each extension module's own code"]
        return ["instructions counted by callgrind, %d statements per loop pass, hash seed 0" % UNROLL,
                "instructions/op, " + ("loop cost included" if self._raw else
                                       "loop cost (%.2f instructions/op) subtracted" % overhead)]


class IdleThreads:
    """IDLE_THREADS threads that each walked a list once (after making their thread state's
    dictionary, with `dict_first`), then wait until the block ends."""

    count = IDLE_THREADS

    def __init__(self, v, dict_first):
        self._v = v
        self._dict_first = dict_first
        self._go = threading.Event()
        self._threads = []

    def _idle(self, ready):
        if self._dict_first:
            ctypes.pythonapi.PyThreadState_GetDict()
        self._v.value = [[1.5]]
        ready.release()
        self._go.wait()

    def __enter__(self):
        ready = threading.Semaphore(0)
        old = threading.stack_size(256 * 1024)
        try:
            for _ in range(self.count):
                t = threading.Thread(target=self._idle, args=(ready,), daemon=True)
                t.start()
                self._threads.append(t)
        finally:
            threading.stack_size(old)
        for _ in self._threads:
            ready.acquire()
        return self

    def __exit__(self, *exc):
        self._go.set()
        for t in self._threads:
            t.join()


# Timed, the three conditions take turns in this many blocks of rounds, so that the rounds a
# ratio pairs were timed close together (a shared machine changes speed from one second to the
# next); counted, one block is the figure.
IDLE_BLOCKS = 5


def measure_idle(meter, files):
    """The IDLE rows: each of the walk's figures is taken alone, with its own set of threads."""
    ctypes.pythonapi.PyThreadState_GetDict.restype = ctypes.c_void_p
    args = fixture(brivex.diagram, True)
    v = args[(LOCALS + VARIANT_LOCALS).index("v")]
    figures = {None: [], "walked": [], "dict first": []}
    for _ in range(IDLE_BLOCKS if meter.rounds > 1 else 1):
        for condition in figures:
            sample = [(condition, IDLE_WALK, args, NESTED, PASSES)]
            if condition is None:
                figures[condition] += meter.figures(sample, {condition: files["product"]})[condition]
            else:
                with IdleThreads(v, dict_first=condition == "dict first"):
                    figures[condition] += meter.figures(sample, {condition: files["product"]})[condition]
    return [(label, {0: figures[a], 1: figures[b]}, goal) for label, a, b, goal in IDLE]


# A short thread started and joined while others sit idle, each having walked once: neither the
# short thread's walk nor its end (its thread state cleared) may pay for them. Its figure is per
# thread with every thread counted, for the walk and the end run in the short thread. The
# reference is a short thread that does nothing, beside the same threads; the goal bounds the
# ratio walk/nothing beside SHORT_IDLE idle threads against the same ratio beside none.
SHORT_IDLE = 4000
SHORT_GOAL = 1.5
SHORT_THREAD = "_t = _Thread(target=%s)\n_t.start()\n_t.join()"
# Timed, passes of UNROLL threads each: (warm-up, first count, second count). A thread costs a
# hundred thousand instructions and more, so fewer passes than PASSES do; the warm-up's 200
# threads outlast the interpreters' specialisation of what a thread runs.
SHORT_PASSES = (10, 5, 15)

# Counted, the short-thread rows are whole processes (short_process), every instruction of every
# thread from the process's start to its end: a count that zeroes and dumps around a loop in a
# process of thousands of threads does not keep to what that loop ran. The processes of a row
# differ only in how many short threads they run after the same warm-up, 0, SHORT_COUNTED and
# twice that: the figure is the difference of the last two counts over SHORT_COUNTED, and the row
# is linear when the first SHORT_COUNTED threads added as much as the next ones, within
# SHORT_LINEAR of it (doubling the threads doubles the count), beyond what the counts' own jitter
# explains. Each count is the median of SHORT_SAMPLES processes, each with all its threads on one
# CPU (process_instruction_samples): spread over CPUs, the threads' lock handoffs raced, and a
# count moved by hundreds of instructions a thread from one run to the next. What remains moves a
# whole process's count by up to a few hundred thousand instructions, some 1% of what 500 threads
# add: a count's jitter is its median's distance to the nearer of its other samples (a sample
# that strays, which the median leaves out, counts no more), and the difference of the two
# additions, 2 * c(500) - c(0) - c(1000), is held against SHORT_LINEAR of the second less the
# jitter it may carry, j(0) + 2 * j(500) + j(1000).
SHORT_WARM = 200
SHORT_COUNTED = 500
SHORT_LINEAR = 0.01
SHORT_SAMPLES = 3
SHORT_KINDS = ("walk", "nothing")
# What the walk costs more than nothing, whole processes, where a goal bounds it.
SHORT_EXTRA_GOALS = {(3, 12): 26900, (3, 13): 25000}


def walk_once(w):
    """One walk of a nested list: .NET holds the inner list while it reads the outer one."""
    w.append([[1.5]])
    del w[-1]


def net_list():
    """An empty .NET IList of objects, wrapped as the module wraps one .NET hands out."""
    lib = standin_assembly()
    lib.standin_new_list.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int]
    lib.standin_new_list.restype = ctypes.c_void_p
    wrap = ctypes.PyDLL(brivex.diagram.__file__).fn_conv_clr_clsobj_to_py_clsobj
    wrap.argtypes = [ctypes.c_void_p, ctypes.py_object]
    wrap.restype = ctypes.py_object
    return wrap(lib.standin_new_list(b"list", None, 0), brivex.diagram._morvik._interop._IListWrapper)


class WalkedIdleThreads(IdleThreads):
    """SHORT_IDLE threads that each walked once on the .NET list w, then wait until the block ends."""

    count = SHORT_IDLE

    def __init__(self, w):
        super().__init__(None, False)
        self._w = w

    def _idle(self, ready):
        walk_once(self._w)
        ready.release()
        self._go.wait()


def measure_short_threads(meter, product_file):
    """The short-thread rows timed: [(label, {0: the walking thread's figures, 1: the idle one's})],
    no other thread first, then beside SHORT_IDLE threads that walked once, the two taking turns in
    IDLE_BLOCKS blocks."""
    w = net_list()
    names = {"_Thread": threading.Thread, "_walk": lambda: walk_once(w), "_nothing": lambda: None}
    args = (None,) * len(LOCALS + VARIANT_LOCALS)
    samples = [(0, SHORT_THREAD % "_walk", args, 1, SHORT_PASSES), (1, SHORT_THREAD % "_nothing", args, 1, SHORT_PASSES)]
    files = {0: product_file, 1: product_file}
    figures = {"none": {0: [], 1: []}, "idle": {0: [], 1: []}}
    for _ in range(IDLE_BLOCKS if meter.rounds > 1 else 1):
        for condition, found in figures.items():
            if condition == "none":
                got = meter.figures(samples, files, names=names)
            else:
                with WalkedIdleThreads(w):
                    got = meter.figures(samples, files, names=names)
            for key in found:
                found[key] += got[key]
    return [("a short thread that walks once / one that does nothing, no other thread", figures["none"]),
            ("the same, beside {:,} idle threads that walked once".format(SHORT_IDLE), figures["idle"])]


def run_short_threads(target, n):
    """n short threads, one after another, each running target."""
    for _ in itertools.repeat(None, n):
        t = threading.Thread(target=target)
        t.start()
        t.join()


def short_process(kind, threads, idle):
    """A process counted whole, for the short-thread rows: beside `idle` threads that walked once,
    SHORT_WARM short threads of the kind, then `threads` more, and the process ends at once (the
    interpreter's shutdown, which would end the idle threads, is in no count)."""
    standin_assembly().standin_log_enable(0)  # the call log grows with every call
    # A collection's cost is that of everything alive, not of the thread being counted.
    gc.disable()
    # Under valgrind a short thread runs for milliseconds: a thread waiting for the GIL that long
    # would force a switch at moments the machine's speed decides, and each costs instructions.
    # Here a thread waits for the GIL only while another runs to its end or its next wait.
    sys.setswitchinterval(1000.0)
    w = net_list()
    target = (lambda: walk_once(w)) if kind == "walk" else (lambda: None)
    if idle:
        threads_idle = WalkedIdleThreads(w)
        threads_idle.count = idle
        threads_idle.__enter__()
    run_short_threads(target, SHORT_WARM)
    run_short_threads(target, threads)
    os._exit(0)


def count_short_threads(folder, own):
    """The short-thread rows counted as whole processes: {(idle, kind): (instructions a thread,
    the count of the first SHORT_COUNTED threads added over that of the next ones, whether they are
    the same within SHORT_LINEAR beyond the counts' jitter)}, idle 0 and SHORT_IDLE. With `own`
    (the module's path), only the instructions of the module's own code."""
    script = os.path.abspath(__file__)
    env = counting.counted_env()
    found = {}
    for idle in (0, SHORT_IDLE):
        for kind in SHORT_KINDS:
            # The numbers are written at one width: the arguments' length moves the stack.
            # At most the idle threads, the main thread and a short one; beside 4,000 idle threads
            # a process takes about 2 GB, most of it valgrind's stacks of theirs.
            samples = [counting.process_instruction_samples(
                [sys.executable, script, "--short-process", "%s,%06d,%06d" % (kind, n, idle)], folder, env,
                SHORT_SAMPLES, idle + 2, (2 << 30) if idle else (512 << 20), own=own, small_stacks=bool(idle))
                for n in (0, SHORT_COUNTED, 2 * SHORT_COUNTED)]
            counts = [statistics.median(s) for s in samples]
            first, second = counts[1] - counts[0], counts[2] - counts[1]
            # Of the module's own code a thread that does nothing runs none: no count is as linear.
            linear = first / second if second else (1.0 if first == 0 else float("inf"))
            # 2 * c(500) - c(0) - c(1000), of which each median carries its jitter.
            j0, j1, j2 = (counting.median_jitter(s) for s in samples)
            found[idle, kind] = (second / SHORT_COUNTED, linear,
                                 counting.same_within(first, second, SHORT_LINEAR, j0 + 2 * j1 + j2))
    return found



def report_counted_short_threads(found, own):
    """The short-thread rows counted as whole processes, and their ratios."""
    unit = "module's own instructions" if own else "instructions"
    print()
    print("Short threads (product), whole processes, every thread counted: %s a thread of one that walks once, "
          "of one that does nothing, their difference and ratio" % unit)
    print("(the processes run {:,}, {:,} and {:,} short threads after {:,} that warm up, each count the median of "
          "{:,} processes, each of those on one CPU: a figure is the count of the last {:,} threads over them; "
          "'linear' is the count of the first {:,} over that of the next {:,}, 1 within {:g} when doubling the "
          "threads doubles the count, beyond what the jitter of the counts, their samples' spread about the median, "
          "explains)".format(0, SHORT_COUNTED, 2 * SHORT_COUNTED, SHORT_WARM, SHORT_SAMPLES,
                                               SHORT_COUNTED, SHORT_COUNTED, SHORT_COUNTED, SHORT_LINEAR))
    goal = None if own else SHORT_EXTRA_GOALS.get(sys.version_info[:2])
    labels = {0: "a short thread, no other thread",
              SHORT_IDLE: "a short thread beside {:,} idle threads that walked once".format(SHORT_IDLE)}
    last = "beside {:,} idle threads / no other thread".format(SHORT_IDLE)
    width = max(len(label) for label in list(labels.values()) + [last])
    print("  ".join(["row".ljust(width), "walk".rjust(9), "nothing".rjust(9), "walk-nothing".rjust(12),
                     "ratio".rjust(7), "linear".rjust(13), "goal".rjust(9)]))
    rows = {}
    for idle, label in labels.items():
        (walk, walk_linear, walk_within), (nothing, nothing_linear, nothing_within) = \
            found[idle, "walk"], found[idle, "nothing"]
        extra = walk - nothing
        rows[idle] = (walk, nothing, extra, walk / nothing if nothing > 0 else None)
        linear = "%.3f/%.3f" % (walk_linear, nothing_linear)
        cells = [label.ljust(width), "%9.1f" % walk, "%9.1f" % nothing, "%12.1f" % extra,
                 "-".rjust(7) if rows[idle][3] is None else "%7.2f" % rows[idle][3], linear.rjust(13)]
        cells += ["<={:,}".format(goal).rjust(9), "ok" if extra <= goal else "MISSED"] if goal else ["-".rjust(9)]
        if not (walk_within and nothing_within):
            cells.append("NOT LINEAR: no valid count")
        print("  ".join(cells))
    ratios = [b / a if a and b is not None else None for a, b in zip(rows[0], rows[SHORT_IDLE])]
    cells = [last.ljust(width)] + [("-" if r is None else "%.2f" % r).rjust(w) for r, w in zip(ratios, (9, 9, 12, 7))]
    if not own and ratios[3] is not None:
        cells += [" " * 13, ("<%g" % SHORT_GOAL).rjust(9), "ok" if ratios[3] < SHORT_GOAL else "MISSED"]
    print("  ".join(cells))


def report_short_threads(rows, unit, goals=True):
    """The short-thread rows, and the ratio of their two ratios against its goal."""
    def ratio(figures):
        return paired_ratio(figures, 0, 1) if min(figures[1]) > 0 else None

    print()
    print("Short threads (product), every thread counted: %s of the thread that walks once, of the one "
          "that does nothing, their ratio" % unit)
    ratios = [ratio(figures) for _, figures in rows]
    lines = [(label, "%9.1f" % min(figures[0]), "%9.1f" % min(figures[1]), "-" if r is None else "%.2f" % r)
             for (label, figures), r in zip(rows, ratios)]
    beside, alone = ratios[1], ratios[0]
    last = "walk/nothing beside {:,} idle threads / with no other thread".format(SHORT_IDLE)
    width = max(len(label) for label, _, _, _ in lines + [(last, 0, 0, 0)])
    print("  ".join(["row".ljust(width), "walk".rjust(9), "nothing".rjust(9), "ratio".rjust(7)]))
    for label, walk, nothing, r in lines:
        print("  ".join([label.ljust(width), walk, nothing, r.rjust(7)]))
    if beside is None or alone is None:
        print("  ".join([last.ljust(width), " " * 9, " " * 9, "-".rjust(7)]))
        return
    verdict = [("<%g" % SHORT_GOAL).rjust(6), "ok" if beside / alone < SHORT_GOAL else "MISSED"] if goals else []
    print("  ".join([last.ljust(width), " " * 9, " " * 9, "%7.2f" % (beside / alone)] + verdict))


def measure(meter, impls):
    """The figures of every row: ([(label, {implementation: figures})], [(label, figures, goal)])."""
    rows = []
    files = {name: module.__file__ for name, module in impls}
    for op in OPERATIONS:
        fixtures = {name: fixture(module, op["variant"]) for name, module in impls
                    if op["only"] is None or name in op["only"]}
        samples = [(name, op["statement"], args, op["per"], op["passes"]) for name, args in fixtures.items()]
        rows.append((op["label"], meter.figures(samples, files)))
        del fixtures, samples
    dispatch = []
    modules = dict(impls)
    pairs = [entry + (False,) for entry in DISPATCH] + [entry + (True,) for entry in VARIANT_PAIRS + STREAM_PAIRS]
    for label, statement, reference, goal, *impl, variant in pairs:
        name = impl[0] if impl else "product"
        args = fixture(modules[name], variant)
        samples = [(0, statement, args, 1, PASSES), (1, reference, args, 1, PASSES)]
        dispatch.append((label, meter.figures(samples, {0: files[name], 1: files[name]}), goal))
        del args, samples
    dispatch += measure_idle(meter, files)
    shares = []
    if meter.counts_shares:
        objects = binding_objects(files["product"])
        for label, statement, reference, goal in SHARE:
            args = fixture(brivex.diagram, True)
            samples = [(0, statement, args, POLYLINE, FEW_PASSES), (1, reference, args, POLYLINE, FEW_PASSES)]
            shares.append((label, meter.figures(samples, {0: objects, 1: objects}, share=True), goal))
            del args, samples
    return rows, dispatch, shares


def binding_objects(product_file):
    """The shared objects whose code is the binding's share of a call: the module, libpython and
    the dynamic loader (thread-local lookups run there), as this process maps them."""
    found = [product_file]
    with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
        for line in maps:
            path = line.split(None, 5)[5].strip() if len(line.split(None, 5)) == 6 else ""
            name = os.path.basename(path)
            if (name.startswith("libpython") or name.startswith("ld-linux")) and path not in found:
                found.append(path)
    return tuple(found)


def paired_ratio(figures, a, b):
    """The median over the rounds of a's figure over b's, both taken in the same round."""
    return statistics.median(x / y if y > 0 else float("inf") for x, y in zip(figures[a], figures[b]))


def report(header, names, rows, dispatch, shares, unit, goals=True):
    ratios = [("product", "floor")] + ([("product", "peer"), ("peer", "floor")] if "peer" in names else [])
    print("Python %s (%s), stand-in call log off" % (platform.python_version(), sys.executable))
    for line in header:
        print(line)
    head = ["operation"] + names + ["%s/%s" % r for r in ratios]
    widths = [max(len(head[0]), max(len(r[0]) for r in rows))] + [max(len(h), 9) for h in head[1:]]
    print("  ".join(h.ljust(w) if i == 0 else h.rjust(w) for i, (h, w) in enumerate(zip(head, widths))))
    for label, figures in rows:
        cells = [label] + ["%.1f" % min(figures[n]) if n in figures else "-" for n in names] + \
                ["%.2f" % paired_ratio(figures, a, b) if a in figures and b in figures else "-" for a, b in ratios]
        print("  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(cells, widths))))
    print()
    print("Paired rows (product, unless the row says otherwise): %s of the call, of its reference, "
          "their ratio and its goal" % unit)
    width = max(len(label) for label, _, _ in dispatch)
    print("  ".join(["ratio".ljust(width), "call".rjust(9), "reference".rjust(9), "ratio".rjust(7), "goal".rjust(6)]))
    for label, figures, goal in dispatch:
        call, reference, ratio = min(figures[0]), min(figures[1]), paired_ratio(figures, 0, 1)
        verdict = [("<%g" % goal).rjust(6), "ok" if ratio < goal else "MISSED"] if goal and goals else ["-".rjust(6)]
        print("  ".join([label.ljust(width), "%9.1f" % call, "%9.1f" % reference, "%7.2f" % ratio] + verdict))
    if shares:
        print()
        print("Binding share (the module, libpython and the dynamic loader) of an item of a list walked by .NET: "
              "instructions/item, their ratio and its goal")
        width = max(len(label) for label, _, _ in shares)
        print("  ".join(["ratio".ljust(width), "call".rjust(9), "reference".rjust(9), "ratio".rjust(7),
                         "goal".rjust(6)]))
        for label, figures, goal in shares:
            call, reference, ratio = min(figures[0]), min(figures[1]), paired_ratio(figures, 0, 1)
            verdict = [("<%g" % goal).rjust(6), "ok" if ratio < goal else "MISSED"]
            print("  ".join([label.ljust(width), "%9.1f" % call, "%9.1f" % reference, "%7.2f" % ratio] + verdict))


def run_counted_child(own, short_only):
    """Instruction-count mode, outside callgrind: runs this benchmark again under it (unless
    short_only), then counts the short-thread rows as whole processes."""
    folder = tempfile.mkdtemp(prefix="bench_bindings_cg_")
    try:
        script = os.path.abspath(__file__)
        sys.stdout.flush()
        if not short_only:
            code = subprocess.run(counting.child_command(folder, script, sys.argv[1:] + ["--child", folder]),
                                  env=counting.counted_env()).returncode
            if code != 0:
                raise SystemExit("bench_bindings: the instruction-count run failed (exit %d)" % code)
        else:
            print("Python %s (%s), stand-in call log off" % (platform.python_version(), sys.executable))
        found = count_short_threads(folder, brivex.diagram.__file__ if own else None)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    report_counted_short_threads(found, own)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=31, help="rounds per row; the best figure is kept")
    parser.add_argument("--target-ms", type=float, default=20.0, help="duration of one loop in a round")
    parser.add_argument("--raw", action="store_true", help="keep the loop's own cost in the figures")
    parser.add_argument("--no-peer", action="store_true", help="leave the pybind11 peer out")
    parser.add_argument("--instructions", action="store_true", help="count instructions with callgrind")
    parser.add_argument("--own", action="store_true",
                        help="with --instructions: only the instructions of each extension module's own code")
    parser.add_argument("--child", help=argparse.SUPPRESS)  # the dump folder, under callgrind
    parser.add_argument("--short-threads", action="store_true", help="only the short-thread rows")
    # A process of the short-thread rows, counted whole: kind,threads,idle threads.
    parser.add_argument("--short-process", help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.short_process:
        kind, threads, idle = opts.short_process.split(",")
        return short_process(kind, int(threads), int(idle))
    if opts.own and not opts.instructions:
        parser.error("--own counts instructions: give --instructions too")
    if opts.instructions and not opts.child:
        return run_counted_child(opts.own, opts.short_threads)

    assembly = standin_assembly()
    impls = [("product", brivex.diagram)] if opts.short_threads else implementations(opts.no_peer)
    assembly.standin_log_enable(0)
    try:
        check_same_behaviour(impls, assembly)
        live_before = assembly.standin_live_handles()
        meter = InstructionCounter(opts) if opts.instructions else Timer(opts)
        if not opts.short_threads:
            rows, dispatch, shares = measure(meter, impls)
        if not opts.instructions:
            short = measure_short_threads(meter, brivex.diagram.__file__)
        gc.collect()
        if assembly.standin_live_handles() != live_before:
            print("warning: %d handle(s) left live by the measured loops"
                  % (assembly.standin_live_handles() - live_before), file=sys.stderr)
    finally:
        assembly.standin_log_enable(1)
    # The goals bound whole calls: a module's own share is no figure for them.
    if opts.short_threads:
        print("Python %s (%s), stand-in call log off" % (platform.python_version(), sys.executable))
        for line in meter.header(opts):
            print(line)
    else:
        report(meter.header(opts), [name for name, _ in impls], rows, dispatch, shares,
               "instructions/op" if opts.instructions else "ns/op", goals=not opts.own)
    if not opts.instructions:  # counted, the parent counts them as whole processes
        report_short_threads(short, "ns/thread")


if __name__ == "__main__":
    main()
