"""Reading and checking binding descriptions: the one reader of bindings/ for the generator, the
fuzz driver, the tests and the benchmarks.

A description is one file `<Name>.desc` holding a single Python literal (a dict); comments are
allowed. The directory a file lies in tells its family: classes/, enums/, generic/, saving/,
submodules/, activexcontrols/. Its 'kind' tells where it goes in the model.

Importing this module has no side effect and needs nothing else of the generator: `load_all(root)`
gives the model. The generator passes its families' checks to `load_all`; other readers take the
descriptions as the build accepted them.
"""
import ast
import os
import re

HASH_RE = re.compile(r"^[0-9A-F]{8}$")
IDENT_RE = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")

FAMILIES = ("classes", "enums", "generic", "saving", "submodules", "activexcontrols")
# Where a description of each kind goes in the model.
KINDS = {"submodule": "submodules", "class": "classes", "interface": "classes", "enum": "enums",
         "generic": "generic"}
ROOT_NAMESPACE = "Brivex.Diagram"
ROOT_MODULE = "brivex.diagram"


class DescriptionError(Exception):
    pass


class Model:
    def __init__(self):
        self.submodules = []  # dicts, sorted by name
        self.classes = []     # class and interface descriptions
        self.enums = []
        self.generic = []
        self.root_types = {"classes": [], "enums": []}

    def types(self):
        """Every described class, interface and enumeration by its qualified name ("Act", "saving.SaveOptions")."""
        out = {}
        for d in self.classes + self.enums:
            out[qualified(d)] = d
        return out

    def submodule(self, name):
        """The description of the sub-module `name`, or None."""
        return next((s for s in self.submodules if s["name"] == name), None)

    def namespace(self, desc):
        """The .NET namespace of a described type: Brivex.Diagram, or the one its sub-module names."""
        module = desc.get("module")
        if module is None:
            return ROOT_NAMESPACE
        sub = self.submodule(module)
        if sub is None:
            raise DescriptionError("%s: no sub-module '%s' is described" % (desc["_path"], module))
        return sub["namespace"]

    def net_name(self, desc):
        """The .NET full name of a described type, its type-registry key ("Brivex.Diagram.AutoLayout.LayoutOptions")."""
        return "%s.%s" % (self.namespace(desc), desc["name"])

    def python_module(self, desc):
        """The name of the Python module that holds a described type ("brivex.diagram.saving")."""
        module = desc.get("module")
        return "%s.%s" % (ROOT_MODULE, module) if module else ROOT_MODULE


def qualified(desc):
    module = desc.get("module")
    return "%s.%s" % (module, desc["name"]) if module else desc["name"]


class Checks:
    """What the generator checks beyond the reading itself: a check per description of a kind
    ({kind: function(desc)}), then checks over the whole model (functions(model), in order)."""

    def __init__(self, per_kind=None, model=()):
        self.per_kind = dict(per_kind or {})
        self.model = list(model)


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
    extra = set(desc) - {"kind", "name", "hash", "namespace", "_path", "_family"}
    if extra:
        raise DescriptionError("%s: unknown keys %s" % (desc["_path"], ", ".join(sorted(extra))))
    stem = os.path.splitext(os.path.basename(desc["_path"]))[0]
    if stem != desc["name"]:
        raise DescriptionError("%s: file name must be the sub-module name '%s'" % (desc["_path"], desc["name"]))


def load_all(root, checks=None):
    """The model of the descriptions under `root`. `checks`: a Checks of the families, run as
    each description is read and over the whole model at the end."""
    checks = checks or Checks()
    if not os.path.isdir(root):
        raise DescriptionError("no bindings folder at %s" % root)
    model = Model()
    roots = os.path.join(root, "root_types.desc")
    if os.path.exists(roots):
        d = _read(roots)
        model.root_types = {"classes": list(d["classes"]), "enums": list(d["enums"])}
    for family in FAMILIES:
        folder = os.path.join(root, family)
        if not os.path.isdir(folder):
            continue
        for name in sorted(os.listdir(folder)):
            if not name.endswith(".desc"):
                continue
            desc = _read(os.path.join(folder, name))
            desc["_family"] = family
            kind = desc.get("kind")
            if kind not in KINDS:
                raise DescriptionError("%s: unknown kind %r" % (desc["_path"], desc.get("kind")))
            if kind == "submodule":
                _check_submodule(desc)
            elif kind in checks.per_kind:
                checks.per_kind[kind](desc)
            getattr(model, KINDS[kind]).append(desc)
    names = [d["name"] for d in model.submodules]
    if len(set(names)) != len(names):
        raise DescriptionError("sub-module described twice: %s" % sorted(n for n in names if names.count(n) > 1))
    # Builders run in byte order of the names.
    model.submodules.sort(key=lambda d: d["name"].encode("ascii"))
    for d in model.classes + model.enums:
        stem = os.path.splitext(os.path.basename(d["_path"]))[0]
        if stem != d["name"]:
            raise DescriptionError("%s: file name must be the type name '%s'" % (d["_path"], d["name"]))
    names = [qualified(d) for d in model.classes + model.enums]
    dup = sorted(set(n for n in names if names.count(n) > 1))
    if dup:
        raise DescriptionError("type described twice: %s" % ", ".join(dup))
    for check in checks.model:
        check(model)
    if os.path.exists(roots):
        _check_root_types(model)
    return model


def _check_root_types(model):
    """The root builder's lists name every root class and enumeration, each described."""
    for group, kinds in (("classes", ("class", "interface")), ("enums", ("enum",))):
        listed = model.root_types[group]
        described = [d["name"] for d in (model.classes if group == "classes" else model.enums)
                     if not d.get("module")]
        missing = sorted(set(listed) - set(described))
        if missing:
            raise DescriptionError("bindings/root_types.desc: %s listed without a description: %s"
                                   % (group, ", ".join(missing)))
        unlisted = sorted(set(described) - set(listed))
        if unlisted:
            raise DescriptionError("bindings/root_types.desc: described root %s not listed: %s"
                                   % (group, ", ".join(unlisted)))

