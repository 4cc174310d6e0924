"""Import cost of brivex.diagram next to the enum module's functional form making the same enumerations.

Run through bench/run (or scripts/python X.Y bench/bench_import.py), which sets the module and
stand-in folders. Two rows:
- import: `import brivex.diagram` in a fresh process against a fresh process importing a module
  that makes the same enumerations with the functional form, base(name, pairs); each figure is the
  best of several runs, in milliseconds, less the best bare interpreter start (`-c pass`).
- enumeration created: the cost of one enumeration type, in microseconds, averaged over all of
  them: the binding's type initialiser called again against base(name, pairs) called from Python.
"""

import argparse
import ctypes
import enum
import os
import platform
import subprocess
import sys
import tempfile
import time
import types

import brivex.diagram

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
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


def functional_module(folder, enumerations):
    """A module that makes the same enumerations with the functional form, compiled once."""
    lines = ["import enum", "", "IntEnum, IntFlag = enum.IntEnum, enum.IntFlag"]
    for t, _, base, pairs in enumerations:
        lines.append("%s = %s(%r, %r)" % (t.__name__, base, t.__name__, pairs))
    with open(os.path.join(folder, "bench_functional_enums.py"), "w") as f:
        f.write("\n".join(lines) + "\n")


def fresh_process_ms(code, env):
    start = time.perf_counter()
    subprocess.run([sys.executable, "-c", code], env=env, check=True)
    return (time.perf_counter() - start) * 1e3


def import_row(enumerations, repeat):
    folder = tempfile.mkdtemp(prefix="bench_import_")
    functional_module(folder, enumerations)
    env = dict(os.environ)
    env["PYTHONPATH"] = folder + os.pathsep + env.get("PYTHONPATH", "")
    runs = {"bare": "pass", "product": "import brivex.diagram", "functional": "import bench_functional_enums"}
    fresh_process_ms(runs["functional"], env)  # writes the compiled module
    best = {name: float("inf") for name in runs}
    # Interleaved, so a slow spell of the machine weighs on every column alike.
    for _ in range(repeat):
        for name, code in runs.items():
            best[name] = min(best[name], fresh_process_ms(code, env))
    return best


def initialisers():
    """The type initialiser of each described enumeration, by its Python type name."""
    found = {}
    library = ctypes.PyDLL(brivex.diagram.__file__)
    for desc in load_all(os.path.join(ROOT, "bindings")).enums:
        function = getattr(library, "wrpPy_eypi_%s_%s" % (desc["hash"], desc["name"]))
        function.restype, function.argtypes = ctypes.py_object, []
        found[(desc.get("module"), desc["name"])] = function
    return found


def best_us(call, number, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            call()
        best = min(best, (time.perf_counter() - start) / number)
    return best * 1e6


def creation_row(enumerations, repeat):
    """Mean cost of making one enumeration, µs: the binding's initialiser and the functional form."""
    made = initialisers()
    product = functional = 0.0
    for t, sub, base, pairs in enumerations:
        initialise = made[(sub, t.__name__)]
        make = getattr(enum, base)
        name = t.__name__
        product += best_us(initialise, 20, repeat)
        functional += best_us(lambda: make(name, pairs), 20, repeat)
    return product / len(enumerations), functional / len(enumerations)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7, help="repeats per figure; the best is kept")
    opts, _ = parser.parse_known_args()  # bench/run hands every option to both benchmarks

    enumerations = bound_enumerations()
    runs = import_row(enumerations, max(opts.repeat, 15))
    # Last: calling the initialisers again leaves this process's types replaced.
    per_product, per_functional = creation_row(enumerations, opts.repeat)

    product = runs["product"] - runs["bare"]
    functional = runs["functional"] - runs["bare"]
    print()
    print("Python %s: import of brivex.diagram (%d enumerations) against the enum module's functional form"
          % (platform.python_version(), len(enumerations)))
    print("import in a fresh process: ms less the bare interpreter start (%.1f ms); enumeration created: us each"
          % runs["bare"])
    header = ["operation", "product", "functional", "product/functional"]
    rows = [("import", product, functional), ("enumeration created", per_product, per_functional)]
    widths = [19, 9, 10, 18]
    print("  ".join(h.ljust(w) if i == 0 else h.rjust(w) for i, (h, w) in enumerate(zip(header, widths))))
    for label, a, b in rows:
        cells = [label, "%.1f" % a, "%.1f" % b, "%.2f" % (a / b) if b > 0 else "-"]
        print("  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(cells, widths))))


if __name__ == "__main__":
    main()
