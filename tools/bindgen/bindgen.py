#!/usr/bin/env python3
"""Binding generator: reads the descriptions under bindings/ and writes the C++ of the bindings
and of the stand-in's side. Runs on every supported interpreter (3.8 and later), standard library only.

    bindgen.py --bindings DIR --out DIR [--list]

--list prints the files it would write (relative to --out), one per line, and writes nothing.
A wrong description stops the generator with a message naming the file and the fault.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import classes  # noqa: E402
import emit  # noqa: E402
import enums  # noqa: E402
import generic  # noqa: E402
import standin_classes  # noqa: E402
from descriptions import DescriptionError, load_all  # noqa: E402
from families import CHECKS  # noqa: E402

# The emitters of each side, each adding its files ({path relative to --out: text}) to the outputs.
PRODUCT = (generic.emit_generic, classes.emit_classes, enums.emit_enums, emit.emit_module_lists)
STANDIN = (generic.emit_standin_generic, standin_classes.emit_standin_classes, enums.emit_standin_enums,
           emit.emit_standin_entry_points)


def read(bindings):
    """The model of the descriptions, each checked by its family as it is read, then checked as a
    whole."""
    return load_all(bindings, CHECKS)


def emit_side(model, emitters):
    out = {}
    for emitter in emitters:
        emitter(model, out)
    return out


def generate(bindings):
    """Every output of the descriptions under `bindings`: {relative path: text}."""
    model = read(bindings)
    outputs = emit_side(model, PRODUCT)
    outputs.update(emit_side(model, STANDIN))
    return outputs


def write(outputs, root):
    for rel, text in sorted(outputs.items()):
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        # Leave unchanged files alone so the build does not recompile them.
        try:
            with open(path, "r", encoding="utf-8") as f:
                if f.read() == text:
                    continue
        except OSError:
            pass
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bindings", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--list", action="store_true")
    args = parser.parse_args(argv)

    try:
        outputs = generate(args.bindings)
    except DescriptionError as exc:
        sys.stderr.write("bindgen: %s\n" % exc)
        return 1

    if args.list:
        for rel in sorted(outputs):
            print(rel)
        return 0
    write(outputs, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
