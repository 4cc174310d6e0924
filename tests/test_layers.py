"""The product's layers keep to ARCHITECTURE.md's table: scripts/check-layers passes on this tree and
names every include of a higher layer, of a layer not used, or of no layer, by file and line, in
either spelling of the include."""
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "scripts", "check-layers")


def check(root):
    done = subprocess.run([sys.executable, SCRIPT, root], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, universal_newlines=True)
    return done.returncode, done.stdout


def test_the_tree_keeps_its_layers():
    code, out = check(ROOT)
    assert out == ""
    assert code == 0


@pytest.mark.parametrize("source, include, fault", [
    ("runtime/core/a.cpp", "runtime/marshal/b.h", None),
    ("runtime/core/a.cpp", "runtime/core/b.h", None),
    ("module/a.cpp", "runtime/compat.h", None),
    ("runtime/core/a.cpp", "interop/b.h", 'runtime/core/a.cpp:3: core includes "interop/b.h" of the higher layer interop'),
    ("runtime/marshal/a.h", "runtime/core/b.h", 'runtime/marshal/a.h:3: marshal includes "runtime/core/b.h" of the higher layer core'),
    ("families/a.h", "module/b.h", 'families/a.h:3: families includes "module/b.h" of the higher layer module'),
    ("module/a.cpp", "product/b.h", 'module/a.cpp:3: module includes "product/b.h" of the higher layer generated'),
    ("interop/a.cpp", "b.h", 'interop/a.cpp:3: includes "b.h", which is in no layer'),
    ("runtime/core/a.cpp", "<interop/b.h>", 'runtime/core/a.cpp:3: core includes <interop/b.h> of the higher layer interop'),
    ("module/a.cpp", "<product/b.h>", 'module/a.cpp:3: module includes <product/b.h> of the higher layer generated'),
    ("runtime/base/a.h", "<runtime/compat.h>", None),
    ("runtime/host/a.cpp", "runtime/compat.h",
     'runtime/host/a.cpp:3: host includes "runtime/compat.h" of the layer compat, which it does not use'
     ' (it uses: nothing of ours)'),
    ("runtime/host/a.cpp", "<Python.h>",
     "runtime/host/a.cpp:3: host includes <Python.h>: the host layer is plain C++, with nothing of the interpreter"),
    ("runtime/marshal/a.h", "<runtime/host/b.h>",
     'runtime/marshal/a.h:3: marshal includes <runtime/host/b.h> of the layer host, which it does not use'
     ' (it uses: base, compat)'),
    ("runtime/core/a.cpp", "runtime/host/b.h", None),
], ids=["down", "same", "compat", "core-interop", "marshal-core", "families-module", "module-generated",
        "no-layer", "angled-core-interop", "angled-module-generated", "angled-down", "host-compat",
        "host-python", "marshal-host", "core-host"])
def test_an_include_is_judged_by_the_layers_of_both_files(tmp_path, source, include, fault):
    path = tmp_path / source
    path.parent.mkdir(parents=True)
    spelled = include if include.startswith("<") else '"%s"' % include
    path.write_text('// one line\n#include <vector>\n#include %s\n' % spelled)
    code, out = check(str(tmp_path))
    if fault is None:
        assert (code, out) == (0, "")
    else:
        assert code == 1
        assert out.splitlines()[0] == fault
