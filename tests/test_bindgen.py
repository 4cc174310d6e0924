"""The binding generator refuses a wrong description with a message that names the file and the fault."""
import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINDGEN = os.path.join(ROOT, "tools", "bindgen", "bindgen.py")

GOOD_ACT = open(os.path.join(ROOT, "bindings", "classes", "Act.desc")).read()

CASES = [
    ("bad hash", GOOD_ACT.replace("'2D0D33A0'", "'2d0d33a0'"), "'hash' must be 8 upper-case hexadecimal digits"),
    ("python name off the rule", GOOD_ACT.replace("('name_u', 'NameU'", "('nameu', 'NameU'"),
     "property 'nameu': the Python name of 'NameU' is 'name_u'"),
    ("unknown kind", GOOD_ACT.replace("'ID', 'int32'", "'ID', 'integer'"), "unknown kind 'integer'"),
    ("unknown type", GOOD_ACT.replace("'class Str2Value'", "'class NoSuchClass'", 1),
     "'class NoSuchClass' refers to a type that has no description"),
    ("undescribed element", GOOD_ACT.replace("'net_hash': '2D372A74',", "'net_hash': '2D372A74',\n    'collection_of': 'NoSuchElement',"),
     "element 'NoSuchElement' has no description"),
    ("slot count", GOOD_ACT.replace("'net_hash': '2D372A74',", "'net_hash': '2D372A74',\n    'slots': 3,"),
     "states 3 delegate slots, its members make"),
    ("not a literal", GOOD_ACT.replace("{", "{{", 1), "not a Python literal"),
    # A base is part of the class's binding (type object, validity), so it must be described.
    ("undescribed base", GOOD_ACT.replace("'net_hash': '2D372A74',", "'net_hash': '2D372A74',\n    'base': 'NoSuchBase',"),
     "base 'NoSuchBase' has no description"),
    ("interface with a constructor", GOOD_ACT.replace("'kind': 'class'", "'kind': 'interface'"),
     "an interface has no 'constructors'"),
]


@pytest.mark.parametrize("case,text,message", CASES, ids=[c[0] for c in CASES])
def test_broken_description_is_rejected(tmp_path, case, text, message):
    bindings = tmp_path / "bindings"
    shutil.copytree(os.path.join(ROOT, "bindings"), str(bindings))
    (bindings / "classes" / "Act.desc").write_text(text)
    proc = subprocess.run([sys.executable, BINDGEN, "--bindings", str(bindings), "--out", str(tmp_path / "out")],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    assert proc.returncode == 1
    assert "Act.desc" in proc.stderr and message in proc.stderr, proc.stderr
    assert not (tmp_path / "out").exists()


def test_descriptions_as_committed_are_accepted(tmp_path):
    proc = subprocess.run([sys.executable, BINDGEN, "--bindings", os.path.join(ROOT, "bindings"),
                           "--out", str(tmp_path), "--list"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True)
    assert proc.returncode == 0, proc.stderr
    listed = proc.stdout.split()
    assert "product/classes/Diagram.cpp" in listed and "product/enums/AlignNameValue.cpp" in listed


@pytest.mark.parametrize("edit,message", [
    (lambda t: t.replace("'Act', ", "'Act', 'NoSuchRootClass', ", 1), "classes listed without a description: NoSuchRootClass"),
    (lambda t: t.replace("'Act', ", "", 1), "described root classes not listed: Act"),
], ids=["listed but not described", "described but not listed"])
def test_root_lists_match_the_descriptions(tmp_path, edit, message):
    bindings = tmp_path / "bindings"
    shutil.copytree(os.path.join(ROOT, "bindings"), str(bindings))
    roots = bindings / "root_types.desc"
    roots.write_text(edit(roots.read_text()))
    proc = subprocess.run([sys.executable, BINDGEN, "--bindings", str(bindings), "--out", str(tmp_path / "out")],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    assert proc.returncode == 1 and "root_types.desc" in proc.stderr and message in proc.stderr, proc.stderr
