"""Import cost of brivex.diagram next to the enum module's functional form making the same enumerations.

Run through bench/run (or scripts/python X.Y bench/bench_import.py), which sets the module and
stand-in folders. The yardstick is a module that makes the same enumerations with the functional
form, base(name, pairs), compiled to bytecode before anything is measured and imported from that
bytecode alone, whatever the environment says of writing bytecode. Two rows:
- import: `import brivex.diagram` in a fresh process against a fresh process importing the
  yardstick, less a bare interpreter start; each process ends right after its import, so the
  interpreter's shutdown is in none of them.
- enumeration created: the cost of one enumeration type, averaged over all of them: the binding's
  type initialiser called again against base(name, pairs) called from Python.
Timed (the default): the best of several runs, in milliseconds and microseconds. With
--instructions: instructions counted by callgrind (whole processes for the import, the creations
alone in a process started under callgrind for the other row).
"""

import argparse
import ctypes
import enum
import gc
import importlib.machinery
import json
import os
import platform
import py_compile
import shutil
import subprocess
import sys
import tempfile
import time
import types

import brivex.diagram

import counting

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
YARDSTICK = "bench_functional_enums"

# Each measured process ends at once after its import.
RUNS = {"bare": "import os; os._exit(0)",
        "product": "import brivex.diagram; import os; os._exit(0)",
        "functional": "import %s; import os; os._exit(0)" % YARDSTICK}

sys.path.insert(0, os.path.join(ROOT, "tools", "bindgen"))
from descriptions import load_all  # noqa: E402


def bound_enumerations():
    """(type, sub-module name or None, base name, pairs) of every enumeration of the module and its sub-modules."""
    found = []
    modules = [(brivex.diagram, None)] + [(v, k) for k, v in vars(brivex.diagram).items()
                                          if isinstance(v, types.ModuleType) and v.__name__.startswith("brivex.diagram.")]
    for module, sub in modules:
        for value in vars(module).values():
            if isinstance(value, type) and issubclass(value, (enum.IntEnum, enum.IntFlag)):
                base = "IntFlag" if issubclass(value, enum.IntFlag) else "IntEnum"
                found.append((value, sub, base, tuple((n, int(v)) for n, v in value.__members__.items())))
    return found


def yardstick(folder, enumerations):
    """Writes the yardstick's source and compiles it into folder as bytecode alone: imported from
    there, it is never compiled from source in a measured run."""
    lines = ["import enum", "", "IntEnum, IntFlag = enum.IntEnum, enum.IntFlag"]
    for t, _, base, pairs in enumerations:
        lines.append("%s = %s(%r, %r)" % (t.__name__, base, t.__name__, pairs))
    source = os.path.join(folder, "source", YARDSTICK + ".py")
    os.makedirs(os.path.dirname(source), exist_ok=True)
    with open(source, "w") as f:
        f.write("\n".join(lines) + "\n")
    py_compile.compile(source, cfile=os.path.join(folder, YARDSTICK + ".pyc"), doraise=True)
    found = importlib.machinery.PathFinder.find_spec(YARDSTICK, [folder])
    if found is None or not isinstance(found.loader, importlib.machinery.SourcelessFileLoader):
        raise SystemExit("bench_import: the yardstick is not imported from its bytecode (%r)" % (found,))


def import_env(folder):
    env = dict(os.environ)
    env["PYTHONPATH"] = folder + os.pathsep + env.get("PYTHONPATH", "")
    return env


def fresh_process_ms(code, env):
    start = time.perf_counter()
    subprocess.run([sys.executable, "-c", code], env=env, check=True)
    return (time.perf_counter() - start) * 1e3


def import_ms(folder, repeat):
    env = import_env(folder)
    best = {name: float("inf") for name in RUNS}
    # Interleaved, so a slow spell of the machine weighs on every column alike.
    for _ in range(repeat):
        for name, code in RUNS.items():
            best[name] = min(best[name], fresh_process_ms(code, env))
    return best


def import_instructions(folder, scratch):
    env = counting.counted_env(import_env(folder))
    return {name: counting.process_instructions([sys.executable, "-c", code], scratch, name, env, folder)
            for name, code in RUNS.items()}


def initialisers():
    """The type initialiser of each described enumeration, by its Python type name."""
    found = {}
    library = ctypes.PyDLL(brivex.diagram.__file__)
    for desc in load_all(os.path.join(ROOT, "bindings")).enums:
        function = getattr(library, "wrpPy_eypi_%s_%s" % (desc["hash"], desc["name"]))
        function.restype, function.argtypes = ctypes.py_object, []
        found[(desc.get("module"), desc["name"])] = function
    return found


def creators(enumerations):
    """Two lists of calls, each making every enumeration once: the binding's initialisers and the
    functional form."""
    made = initialisers()
    product, functional = [], []
    for t, sub, base, pairs in enumerations:
        product.append(made[(sub, t.__name__)])
        functional.append(lambda make=getattr(enum, base), name=t.__name__, pairs=pairs: make(name, pairs))
    return product, functional


def best_us(call, number, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            call()
        best = min(best, (time.perf_counter() - start) / number)
    return best * 1e6


def creation_us(enumerations, repeat):
    """Mean cost of making one enumeration, µs: the binding's initialiser and the functional form."""
    product, functional = creators(enumerations)
    return (sum(best_us(call, 20, repeat) for call in product) / len(product),
            sum(best_us(call, 20, repeat) for call in functional) / len(functional))


def make_all(n, calls):
    for _ in range(n):
        for call in calls:
            call()


def creation_instructions(folder, enumerations):
    """In the child under callgrind: mean instructions of making one enumeration, both ways."""
    counter = counting.Counter(folder)
    figures = []
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for calls in creators(enumerations):
            figures.append(counter.per_pass(make_all, (calls,), (1, 1, 2)) / len(calls))
    finally:
        if gc_was_enabled:
            gc.enable()
    return figures


def counted_creation(folder):
    """Runs this benchmark again under callgrind for the creation row; its two figures."""
    result = os.path.join(folder, "creation.json")
    command = counting.child_command(folder, os.path.abspath(__file__), ["--instructions", "--child", folder])
    subprocess.run(command, env=counting.counted_env(), check=True)
    with open(result) as f:
        return json.load(f)


def print_table(title, rows, formats):
    print()
    print(title[0])
    print(title[1])
    header = ["operation", "product", "functional", "product/functional"]
    widths = [19, 9, 10, 18]
    print("  ".join(h.ljust(w) if i == 0 else h.rjust(w) for i, (h, w) in enumerate(zip(header, widths))))
    for (label, a, b), form in zip(rows, formats):
        cells = [label, form % a, form % b, "%.2f" % (a / b) if b > 0 else "-"]
        print("  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(cells, widths))))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7, help="repeats per figure; the best is kept")
    parser.add_argument("--instructions", action="store_true", help="count instructions with callgrind")
    parser.add_argument("--yardstick", metavar="DIR",
                        help="the yardstick's folder (default: a new temporary one); a fixed one keeps "
                             "the import's instruction counts the same from run to run")
    parser.add_argument("--child", help=argparse.SUPPRESS)  # the dump folder, under callgrind
    opts, _ = parser.parse_known_args()  # bench/run hands every option to both benchmarks

    enumerations = bound_enumerations()
    if opts.child:
        with open(os.path.join(opts.child, "creation.json"), "w") as f:
            json.dump(creation_instructions(opts.child, enumerations), f)
        return

    # Every measured process has the folder in its path: its name is part of what they cost.
    folder = opts.yardstick or tempfile.mkdtemp(prefix="bench_import_")
    try:
        yardstick(folder, enumerations)
        if opts.instructions:
            # The counts are written elsewhere: the yardstick's folder stays the same.
            scratch = tempfile.mkdtemp(prefix="bench_import_cg_")
            try:
                runs = import_instructions(folder, scratch)
                per_product, per_functional = counted_creation(scratch)
            finally:
                shutil.rmtree(scratch, ignore_errors=True)
        else:
            runs = import_ms(folder, max(opts.repeat, 15))
            # Last: calling the initialisers again leaves this process's types replaced.
            per_product, per_functional = creation_us(enumerations, opts.repeat)
    finally:
        if not opts.yardstick:
            shutil.rmtree(folder, ignore_errors=True)

    product = runs["product"] - runs["bare"]
    functional = runs["functional"] - runs["bare"]
    title = "Python %s: import of brivex.diagram (%d enumerations) against the enum module's functional form" \
        % (platform.python_version(), len(enumerations))
    rows = [("import", product, functional), ("enumeration created", per_product, per_functional)]
    if opts.instructions:
        print_table((title, "import in a fresh process: thousands of instructions less the bare interpreter start "
                            "(%d thousand); enumeration created: thousands of instructions each, callgrind"
                     % round(runs["bare"] / 1e3)),
                    [(label, a / 1e3, b / 1e3) for label, a, b in rows], ["%.0f", "%.1f"])
    else:
        print_table((title, "import in a fresh process: ms less the bare interpreter start (%.1f ms); "
                            "enumeration created: us each" % runs["bare"]), rows, ["%.1f", "%.1f"])


if __name__ == "__main__":
    main()
