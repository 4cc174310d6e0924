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


def plan_outputs(model):
    out = {}
    for sub in model.submodules:
        out["product/submodules/%s.cpp" % sub["name"]] = render(
            "submodule.cpp.tmpl", name=sub["name"], hash=sub["hash"])

    sub_decls = "\n".join("PyObject* wrpPy_mlit_%s_%s();" % (s["hash"], s["name"]) for s in model.submodules)
    sub_rows = "\n".join('    {wrpPy_mlit_%s_%s, "%s"},' % (s["hash"], s["name"], s["name"])
                         for s in model.submodules)
    out["product/root_lists.cpp"] = render(
        "root_lists.cpp.tmpl", submodule_decls=sub_decls, submodule_rows=sub_rows or "    {nullptr, nullptr},",
        submodule_count=len(model.submodules))
    out["product/generic_module.cpp"] = render("generic_module.cpp.tmpl")
    out["standin/entry_points.cpp"] = render("standin_entry_points.cpp.tmpl")
    return out
