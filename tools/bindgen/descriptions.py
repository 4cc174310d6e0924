"""Reading and checking binding descriptions.

A description is one file `<Name>.desc` holding a single Python literal (a dict); comments are
allowed. The directory a file lies in tells its family: classes/, enums/, generic/, saving/,
submodules/, activexcontrols/.
"""
import ast
import os
import re

HASH_RE = re.compile(r"^[0-9A-F]{8}$")
IDENT_RE = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")

FAMILIES = ("classes", "enums", "generic", "saving", "submodules", "activexcontrols")


class DescriptionError(Exception):
    pass


class Model:
    def __init__(self):
        self.submodules = []  # dicts, sorted by name
        self.classes = []
        self.enums = []
        self.generic = []


def _read(path):
    with open(path, "r", encoding="utf-8") as f:
        source = f.read()
    try:
        value = ast.literal_eval(source)
    except (SyntaxError, ValueError) as exc:
        raise DescriptionError("%s: not a Python literal (%s)" % (path, exc))
    if not isinstance(value, dict):
        raise DescriptionError("%s: a description is a dict" % path)
    value["_path"] = path
    return value


def require(desc, key, kind=str, check=None, what=None):
    if key not in desc:
        raise DescriptionError("%s: missing '%s'" % (desc["_path"], key))
    value = desc[key]
    if not isinstance(value, kind):
        raise DescriptionError("%s: '%s' must be %s" % (desc["_path"], key, kind.__name__))
    if check is not None and not check(value):
        raise DescriptionError("%s: '%s' %s (got %r)" % (desc["_path"], key, what, value))
    return value


def _check_submodule(desc):
    require(desc, "kind", check=lambda v: v == "submodule", what="must be 'submodule'")
    require(desc, "name", check=IDENT_RE.match, what="must be an identifier")
    require(desc, "hash", check=HASH_RE.match, what="must be 8 upper-case hexadecimal digits")
    require(desc, "namespace", check=lambda v: v.startswith("Brivex.Diagram."),
            what="must be a namespace under Brivex.Diagram")
    stem = os.path.splitext(os.path.basename(desc["_path"]))[0]
    if stem != desc["name"]:
        raise DescriptionError("%s: file name must be the sub-module name '%s'" % (desc["_path"], desc["name"]))


def load_all(root):
    if not os.path.isdir(root):
        raise DescriptionError("no bindings folder at %s" % root)
    model = Model()
    for family in FAMILIES:
        folder = os.path.join(root, family)
        if not os.path.isdir(folder):
            continue
        for name in sorted(os.listdir(folder)):
            if not name.endswith(".desc"):
                continue
            desc = _read(os.path.join(folder, name))
            desc["_family"] = family
            if desc.get("kind") == "submodule":
                _check_submodule(desc)
                model.submodules.append(desc)
            else:
                raise DescriptionError("%s: unknown kind %r" % (desc["_path"], desc.get("kind")))
    names = [d["name"] for d in model.submodules]
    if len(set(names)) != len(names):
        raise DescriptionError("sub-module described twice: %s" % sorted(n for n in names if names.count(n) > 1))
    # Builders run in byte order of the names.
    model.submodules.sort(key=lambda d: d["name"].encode("ascii"))
    return model
