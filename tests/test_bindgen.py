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


def test_a_sub_modules_namespace_is_read_from_its_description(tmp_path):
    """Registry keys, .NET wrapper type names and the stand-in's type names of a sub-module's
    classes and enumerations all follow the namespace its description gives."""
    bindings = tmp_path / "bindings"
    shutil.copytree(os.path.join(ROOT, "bindings"), str(bindings))
    sub = bindings / "submodules" / "autolayout.desc"
    sub.write_text(sub.read_text().replace("'Brivex.Diagram.AutoLayout'", "'Brivex.Diagram.Layouts'"))
    out = tmp_path / "out"
    proc = subprocess.run([sys.executable, BINDGEN, "--bindings", str(bindings), "--out", str(out)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    assert proc.returncode == 0, proc.stderr
    texts = {str(p.relative_to(out)): p.read_text() for p in out.rglob("*.cpp")}
    assert [rel for rel, text in texts.items() if "AutoLayout" in text] == []
    assert 'u"Brivex.Diagram.Layouts.LayoutOptions"' in texts["product/submodules/autolayout.cpp"]
    assert 'kName[] = "Brivex.Diagram.Layouts.LayoutOptions"' in texts["standin/classes/autolayout/LayoutOptions.cpp"]
    wrappers = {rel: "WrpNs_Brivex.WrpNs_Diagram.WrpNs_Layouts.WrpCs_Layout" in text for rel, text in texts.items()
                if "autolayout/" in rel}
    assert len(wrappers) == 6 and all(wrappers.values()), wrappers


def test_the_reader_stands_alone():
    """Readers other than the generator (the fuzz driver, tests, benchmarks) load the model with
    nothing of the generator imported and nothing registered."""
    code = """if 1:
        import json, os, sys
        sys.path.insert(0, %r)
        import descriptions
        before = set(sys.modules)
        model = descriptions.load_all(%r)
        types = model.types()
        print(json.dumps({
            "imported": sorted(set(sys.modules) - before),
            "counts": [len(model.classes), len(model.enums), len(model.generic), len(model.submodules)],
            "names": [model.net_name(types[n])
                      for n in ("Act", "autolayout.LayoutOptions", "activexcontrols.ControlType")],
            "modules": [model.python_module(types[n]) for n in ("Act", "saving.SaveOptions")],
        }))
        """ % (os.path.join(ROOT, "tools", "bindgen"), os.path.join(ROOT, "bindings"))
    proc = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True)
    assert proc.returncode == 0, proc.stderr
    import json
    found = json.loads(proc.stdout)
    assert found["imported"] == []
    assert found["counts"] == [312, 158, 61, 9]
    assert found["names"] == ["Brivex.Diagram.Act", "Brivex.Diagram.AutoLayout.LayoutOptions",
                              "Brivex.Diagram.ActiveXControls.ControlType"]
    assert found["modules"] == ["brivex.diagram", "brivex.diagram.saving"]


def test_every_generated_file_holds_code(tmp_path):
    """Where there is nothing to generate, no file is written: each one holds more than comments."""
    proc = subprocess.run([sys.executable, BINDGEN, "--bindings", os.path.join(ROOT, "bindings"), "--out", str(tmp_path)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    assert proc.returncode == 0, proc.stderr
    written = [p for p in tmp_path.rglob("*") if p.is_file()]
    assert written
    only_comments = [str(p.relative_to(tmp_path)) for p in written
                     if all(not line.strip() or line.lstrip().startswith("//") for line in p.read_text().splitlines())]
    assert only_comments == []
