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


# Family emitters: functions (model, out) that add their files to `out`.
EMITTERS = []


def plan_outputs(model):
    out = {}
    for emitter in EMITTERS:
        emitter(model, out)
    for sub in model.submodules:
        out["product/submodules/%s.cpp" % sub["name"]] = render(
            "submodule.cpp.tmpl", name=sub["name"], hash=sub["hash"])

    sub_decls = "\n".join("PyObject* wrpPy_mlit_%s_%s();" % (s["hash"], s["name"]) for s in model.submodules)
    sub_rows = "\n".join('    {wrpPy_mlit_%s_%s, "%s"},' % (s["hash"], s["name"], s["name"])
                         for s in model.submodules)
    class_rows, enum_rows, interface_sets = root_rows(model)
    out["product/root_lists.cpp"] = render(
        "root_lists.cpp.tmpl", submodule_decls=sub_decls, submodule_rows=sub_rows or "    {nullptr, nullptr},",
        submodule_count=len(model.submodules),
        interface_sets=interface_sets,
        class_rows="\n".join(class_rows) or "    {nullptr, nullptr, nullptr, 0, nullptr, nullptr},",
        class_count=len(class_rows),
        enum_rows="\n".join(enum_rows) or "    {nullptr, nullptr, nullptr},",
        enum_count=len(enum_rows))
    out["standin/entry_points.cpp"] = render("standin_entry_points.cpp.tmpl")
    return out


def root_rows(model):
    """Rows of the root builder's lists, in root order, for the root types that are described."""
    described = {d["name"]: d for d in model.classes if not d.get("module")}
    class_rows = []
    for name in model.root_types["classes"]:
        d = described.get(name)
        if d is None:
            continue
        ifcs = []
        if d.get("collection_of"):
            ifcs += ["&wrpPye_tyds_IterableWrapper", "&wrpPye_tyds_IColWrapper"]
        if d.get("disposable"):
            ifcs.append("&wrpPye_tyds_IDisposableWrapper")
        ifc_set = {3: "kCollectionDisposable", 2: "kCollection", 1: "kDisposable"}.get(len(ifcs), "nullptr")
        statics = "wrpPy_eypi_%s_%s" % (d["hash"], name) if d.get("static_properties") else "nullptr"
        class_rows.append('    {&wrpPy_tyds_%s_%s, "%s", u"Brivex.Diagram.%s", %d, %s, %s},'
                          % (d["hash"], name, name, name, len(ifcs), ifc_set, statics))
    enums = {d["name"]: d for d in model.enums if not d.get("module")}
    enum_rows = ['    {wrpPy_eypi_%s_%s, "%s", "brivex.diagram.%s"},' % (enums[n]["hash"], n, n, n)
                 for n in model.root_types["enums"] if n in enums]
    interface_sets = "\n".join([
        "static PyTypeObject* const kCollection[] = {&wrpPye_tyds_IterableWrapper, &wrpPye_tyds_IColWrapper};",
        "static PyTypeObject* const kDisposable[] = {&wrpPye_tyds_IDisposableWrapper};",
        "static PyTypeObject* const kCollectionDisposable[] = {&wrpPye_tyds_IterableWrapper, "
        "&wrpPye_tyds_IColWrapper, &wrpPye_tyds_IDisposableWrapper};",
    ])
    return class_rows, enum_rows, interface_sets
