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

from descriptions import DescriptionError, load_all  # noqa: E402
from emit import plan_outputs  # noqa: E402
from families import CHECKS  # noqa: E402


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bindings", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--list", action="store_true")
    args = parser.parse_args(argv)

    try:
        model = load_all(args.bindings, CHECKS)
        outputs = plan_outputs(model)
    except DescriptionError as exc:
        sys.stderr.write("bindgen: %s\n" % exc)
        return 1

    if args.list:
        for rel in sorted(outputs):
            print(rel)
        return 0

    for rel, text in sorted(outputs.items()):
        path = os.path.join(args.out, rel)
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
    return 0


if __name__ == "__main__":
    sys.exit(main())
