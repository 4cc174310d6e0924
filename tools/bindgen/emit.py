"""Turns the checked model into source files: {relative path: text}."""
import os
from string import Template

TEMPLATES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "templates")
_cache = {}


def render(template, **values):
    if template not in _cache:
        with open(os.path.join(TEMPLATES, template), "r", encoding="utf-8") as f:
            _cache[template] = Template(f.read())
    return _cache[template].substitute(values)


class UnitNamespace:
    """The namespace of the names one generated file keeps to itself. The build compiles several
    generated files as one translation unit, so a file's own names (its class key, its aliases)
    live in a namespace named after the file's type, inside an unnamed one to stay internal."""

    def __init__(self, key):
        self.name = "unit_" + key
        self.open = "namespace {\nnamespace %s {" % self.name
        self.close = "}  // namespace %s\n}  // namespace" % self.name


def emit_module_lists(model, out):
    """The builders' lists: one file per sub-module, and the root module's lists."""
    for sub in model.submodules:
        out["product/submodules/%s.cpp" % sub["name"]] = emit_submodule(model, sub)
    sub_decls = "\n".join("PyObject* wrpPy_mlit_%s_%s();" % (s["hash"], s["name"]) for s in model.submodules)
    sub_rows = "\n".join('    {wrpPy_mlit_%s_%s, "%s"},' % (s["hash"], s["name"], s["name"])
                         for s in model.submodules)
    described = {d["name"]: d for d in model.classes if not d.get("module")}
    classes = [described[n] for n in model.root_types["classes"]]
    enums = {d["name"]: d for d in model.enums if not d.get("module")}
    root_enums = [enums[n] for n in model.root_types["enums"]]
    class_rows, interface_sets = class_entries(model, classes)
    out["product/root_lists.cpp"] = render(
        "root_lists.cpp.tmpl", submodule_decls=sub_decls, submodule_rows=sub_rows or "    {nullptr, nullptr},",
        submodule_count=len(model.submodules),
        interface_sets=interface_sets,
        class_rows="\n".join(class_rows) or "    {nullptr, nullptr, nullptr, 0, nullptr, nullptr},",
        class_count=len(class_rows),
        enum_rows="\n".join(enum_entries(model, root_enums)) or "    {nullptr, nullptr, nullptr},",
        enum_count=len(root_enums))


# The common wrapper types a class can be marked with, by the names descriptions use.
COMMON_WRAPPERS = ("IDisposableWrapper", "IterableWrapper", "IColWrapper", "IListWrapper")


def interface_marks(d):
    """The common wrapper types whose .NET interfaces the class implements, in marking order."""
    if "interfaces" in d:
        return list(d["interfaces"])
    out = []
    if d.get("list_base"):
        out += ["IListWrapper", "IColWrapper", "IterableWrapper"]
    if d.get("iterable"):
        out.append("IterableWrapper")
    if d.get("collection_of"):
        out += ["IterableWrapper", "IColWrapper"]
    if d.get("disposable"):
        out.append("IDisposableWrapper")
    return out


def class_entries(model, classes):
    """Builder rows of the classes (in the order given) and the interface sets they point at; a
    class registers under its .NET full name."""
    rows, sets = [], []
    for d in classes:
        P = "%s_%s" % (d["hash"], d["name"])
        marks = interface_marks(d)
        ifc_set = "nullptr"
        if marks:
            ifc_set = "kIfc_%s" % P
            sets.append("static PyTypeObject* const %s[] = {%s};"
                        % (ifc_set, ", ".join("&wrpPye_tyds_%s" % w for w in marks)))
        statics = "wrpPy_eypi_%s" % P if d.get("static_properties") else "nullptr"
        rows.append('    {&wrpPy_tyds_%s, "%s", u"%s", %d, %s, %s},'
                    % (P, d["name"], model.net_name(d), len(marks), ifc_set, statics))
    return rows, "\n".join(sets)


def enum_entries(model, enums):
    return ['    {wrpPy_eypi_%s_%s, "%s", "%s.%s"},'
            % (e["hash"], e["name"], e["name"], model.python_module(e), e["name"]) for e in enums]


def _byte_order(descs):
    return sorted(descs, key=lambda d: d["name"].encode("ascii"))


def emit_submodule(model, sub):
    name = sub["name"]
    classes = _byte_order(d for d in model.classes if d.get("module") == name)
    enums = _byte_order(d for d in model.enums if d.get("module") == name)
    class_rows, interface_sets = class_entries(model, classes)
    common = []
    for d in classes:
        for w in interface_marks(d):
            if w not in common:
                common.append(w)
    unit = UnitNamespace("%s_%s" % (sub["hash"], name))
    return render("submodule.cpp.tmpl", name=name, hash=sub["hash"], interface_sets=interface_sets,
                  unit=unit.name, unit_open=unit.open, unit_close=unit.close,
                  common_rows="\n".join("    &wrpPye_tyds_%s," % w for w in common) or "    nullptr,",
                  common_count=len(common),
                  enum_rows="\n".join(enum_entries(model, enums)) or
                  "    {nullptr, nullptr, nullptr},",
                  enum_count=len(enums),
                  class_rows="\n".join(class_rows) or "    {nullptr, nullptr, nullptr, 0, nullptr, nullptr},",
                  class_count=len(class_rows))
