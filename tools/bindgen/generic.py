"""Generic element instantiations: checking bindings/generic/*.desc and emitting each element's typed family.

An instantiation is emitted once its element can be bound: a value element (double, string, Int64)
always, a class element once the class is described. What an emitted element gets:
  - every element: its typed iterator _IterWrapper_<G>;
  - class elements without a typed array type, and double: the list, collection and enumerable
    tables with the list operations of the element's collection class, and the typed-array
    argument converter wrpPygn_conv_py_to_clr_array_<G>;
  - string, FontSourceBase and Int64: the typed array type _ArrayWrapper_<G> over the array and
    enumerable tables, and (all but Int64, which no method takes) the argument converter, which
    takes an _ArrayWrapper_<G> as it is;
  - every element with a place in the generic callback table: its list and sequence item readers.
The family's logic lives in families/generic_family.h; the files here only name what they use.
"""
import os

from descriptions import HASH_RE, DescriptionError, require
from emit import UnitNamespace, render

VALUE_ELEMENTS = ("double", "string", "Int64")
CALLBACK_ENTRIES = 60   # list readers; the sequence readers follow in the same order
MODULE_TYPES = 64       # iterator and typed array types of the _generic sub-module

KNOWN = {"kind", "element", "hash", "value", "callback_index", "iterator_position", "array_position",
         "_path", "_family"}


def check_generic(desc):
    path = desc["_path"]
    require(desc, "element")
    require(desc, "hash", check=HASH_RE.match, what="must be 8 upper-case hexadecimal digits")
    require(desc, "iterator_position", kind=int)
    extra = set(desc) - KNOWN
    if extra:
        raise DescriptionError("%s: unknown keys %s" % (path, ", ".join(sorted(extra))))
    if bool(desc.get("value")) != (desc["element"] in VALUE_ELEMENTS):
        raise DescriptionError("%s: 'value' is set for exactly %s" % (path, ", ".join(VALUE_ELEMENTS)))
    if os.path.splitext(os.path.basename(path))[0] != desc["element"]:
        raise DescriptionError("%s: file name must be the element name '%s'" % (path, desc["element"]))


def _check_model(model):
    seen_cb, seen_pos = {}, {}
    for d in model.generic:
        path = d["_path"]
        cb = d.get("callback_index")
        if cb is not None:
            if not (isinstance(cb, int) and 0 <= cb < CALLBACK_ENTRIES) or cb in seen_cb:
                raise DescriptionError("%s: callback_index must be a free place from 0 to %d"
                                       % (path, CALLBACK_ENTRIES - 1))
            seen_cb[cb] = d
        for key in ("iterator_position", "array_position"):
            pos = d.get(key)
            if pos is None:
                continue
            if not (isinstance(pos, int) and 1 <= pos <= MODULE_TYPES) or pos in seen_pos:
                raise DescriptionError("%s: %s must be a free place from 1 to %d" % (path, key, MODULE_TYPES))
            seen_pos[pos] = d
        if not d.get("value"):
            cls = model.types().get(d["element"])
            if cls is not None and cls.get("net_hash") != d["hash"]:
                raise DescriptionError("%s: the generic hash of %s is its class's net_hash %s"
                                       % (path, d["element"], cls.get("net_hash")))


class Element:
    """One emitted instantiation."""

    def __init__(self, desc, cls):
        self.desc = desc
        self.name = desc["element"]
        self.G = desc["hash"]
        self.cls = cls  # the element class's description, None for a value element
        self.has_array_type = "array_position" in desc
        self.has_list = self.name != "string" and self.name != "Int64" and not self.has_array_type
        # Int64 arrays only come back from .NET: no method takes one.
        self.has_converter = self.has_list or (self.has_array_type and self.name != "Int64")
        self.callback_index = desc.get("callback_index")

    def items(self):
        if self.cls is not None:
            p = "%s_%s" % (self.cls["hash"], self.cls["name"])
            return "PyHostHandleItems<wrpPy_conv_py_to_clr_%s, wrpPy_conv_clr_to_py_%s>" % (p, p)
        return {"double": "PyHostDoubleItems", "string": "PyHostStringItems", "Int64": "PyHostInt64Items"}[self.name]


def elements(model):
    """The instantiations to emit, by element name."""
    if not hasattr(model, "_generic_elements"):
        types = model.types()
        out = {}
        for d in model.generic:
            cls = None
            if not d.get("value"):
                cls = types.get(d["element"])
                if cls is None or cls["kind"] != "class":
                    continue
            out[d["element"]] = Element(d, cls)
        model._generic_elements = out
    return model._generic_elements


def element_of(model, name):
    return elements(model).get(name)


def emit_element(e):
    unit = UnitNamespace(e.G)
    names = dict(G=e.G, unit_open=unit.open, unit_close=unit.close)
    L = ["// Generated by tools/bindgen from bindings/generic/%s.desc: the typed family over %s."
         % (e.name, e.name),
         '#include "families/generic_family.h"',
         '#include "product/bindings_api.h"',
         '#include "product/generic_api.h"',
         "",
         unit.open,
         "using Items = %s;" % e.items(),
         unit.close]
    text = "\n".join(L) + "\n"
    text += render("generic_iterator.cpp.tmpl", **names)
    if e.has_list:
        text += render("generic_list.cpp.tmpl", **names)
    if e.has_array_type:
        text += render("generic_array_type.cpp.tmpl", element=e.name, **names)
        if e.has_converter:
            text += render("generic_array_type_converter.cpp.tmpl", element=e.name, **names)
    elif e.has_converter:
        text += render("generic_array_converter.cpp.tmpl", element=e.name, **names)
    if e.callback_index is not None:
        text += render("generic_readers.cpp.tmpl", element=e.name, **names)
    return text


LIST_FUNCTIONS = [
    ("PyObject*", "ilist_mp_subscript", "PyObject*, PyObject*"),
    ("int", "ilist_mp_ssubscript", "PyObject*, PyObject*, PyObject*"),
    ("PyObject*", "ilist_sq_item", "PyObject*, Py_ssize_t"),
    ("int", "ilist_sq_ssitem", "PyObject*, Py_ssize_t, PyObject*"),
    ("PyObject*", "ilist_insert", "PyObject*, PyObject*"),
    ("PyObject*", "ilist_pop", "PyObject*, PyObject*"),
    ("PyObject*", "ilist_index", "PyObject*, PyObject*"),
    ("PyObject*", "ilist_count", "PyObject*, PyObject*"),
    ("PyObject*", "ilist_sort", "PyObject*, PyObject*, PyObject*"),
    ("PyObject*", "ilist_reverse", "PyObject*, PyObject*"),
    ("PyObject*", "ilist_copy", "PyObject*, PyObject*"),
    ("PyObject*", "ilist_sq_concat", "PyObject*, PyObject*"),
    ("PyObject*", "ilist_sq_repeat", "PyObject*, Py_ssize_t"),
    ("PyObject*", "ilist_extend", "PyObject*, PyObject*"),
    ("PyObject*", "ilist_sq_inplace_repeat", "PyObject*, Py_ssize_t"),
    ("PyObject*", "ilist_sq_inplace_concat", "PyObject*, PyObject*"),
    ("Py_ssize_t", "icol_sq_length", "PyObject*"),
    ("PyObject*", "icol_length", "PyObject*, void*"),
    ("PyObject*", "icol_append", "PyObject*, PyObject*"),
    ("PyObject*", "icol_remove", "PyObject*, PyObject*"),
    ("PyObject*", "icol_clear", "PyObject*, PyObject*"),
    ("int", "icol_sq_contains", "PyObject*, PyObject*"),
    ("PyObject*", "icol_contains", "PyObject*, PyObject*"),
    ("PyObject*", "icol_count", "PyObject*, PyObject*"),
    ("PyObject*", "icol_sq_concat", "PyObject*, PyObject*"),
    ("PyObject*", "icol_sq_repeat", "PyObject*, Py_ssize_t"),
    ("PyObject*", "icol_copy", "PyObject*, PyObject*"),
    ("PyObject*", "icol_extend", "PyObject*, PyObject*"),
    ("PyObject*", "icol_sq_inplace_concat", "PyObject*, PyObject*"),
    ("PyObject*", "icol_sq_inplace_repeat", "PyObject*, Py_ssize_t"),
    ("PyObject*", "iterable_iter", "PyObject*"),
    ("bool", "ilist_is_not_valid", "std::string&"),
    ("bool", "icol_is_not_valid", "std::string&"),
    ("bool", "iterable_is_not_valid", "std::string&"),
]


def emit_api(model):
    L = ["// Generated by tools/bindgen from bindings/generic/: the symbols of the typed families the bindings use.",
         "#pragma once",
         '#include "runtime/compat.h"',
         '#include "runtime/abi/records.h"',
         "#include <string>",
         "",
         'extern "C" {']
    for e in elements(model).values():
        G = e.G
        L.append("extern PyTypeObject wrpPygn_tyds_%s_IterWrapper;" % G)
        L.append("bool wrpPygn_bltp_%s_iter_is_not_valid(std::string& message) noexcept;" % G)
        if e.has_list:
            for ret, name, args in LIST_FUNCTIONS:
                L.append("%s wrpPygn_bltp_%s_%s(%s) noexcept;" % (ret, G, name, args))
        if e.has_array_type:
            L.append("extern PyTypeObject wrpPygn_tyds_%s_ArrayWrapper;" % G)
            L.append("PyObject* wrpPygn_bltp_%s_iterable_iter(PyObject* self) noexcept;" % G)
            L.append("bool wrpPygn_bltp_%s_iterable_is_not_valid(std::string& message) noexcept;" % G)
            if not e.has_converter:
                L.append("bool wrpPygn_bltp_%s_array_is_not_valid(std::string& message) noexcept;" % G)
        if e.has_converter:
            L.append("int wrpPygn_conv_py_to_clr_array_%s(PyObject* obj, VariantArg* out) noexcept;" % G)
            L.append("bool wrpPygn_bltp_%s_array_is_not_valid(std::string& message) noexcept;" % G)
    L.append("}")
    return "\n".join(L) + "\n"


def emit_module(model):
    """The generic callback table and the builder of brivex.diagram._morvik._generic."""
    by_index = {}
    for e in elements(model).values():
        if e.callback_index is not None:
            by_index[e.callback_index] = e
    decls, readers = [], []
    for e in sorted(by_index.values(), key=lambda e: e.callback_index):
        decls.append("extern \"C\" int fn_clbk_pylist_%s_get_item(PyObject*, int, void*) noexcept;" % e.G)
        decls.append("extern \"C\" int fn_clbk_pyseq_%s_get_item(PyObject*, int, PyObject**, void*) noexcept;" % e.G)
        for form, position in (("pylist", e.callback_index), ("pyseq", CALLBACK_ENTRIES + e.callback_index)):
            readers.append("static PyHostReaderTable<%d, fn_clbk_%s_%s_get_item> m_pygn_%s_%s_callbacks;"
                           % (position, form, e.G, form, e.G))
    rows = []
    for form in ("pylist", "pyseq"):
        for k in range(CALLBACK_ENTRIES):
            e = by_index.get(k)
            rows.append("    m_pygn_%s_%s_callbacks.slots," % (form, e.G) if e else "    nullptr,")
    types = []
    for e in elements(model).values():
        types.append((e.desc["iterator_position"], "wrpPygn_tyds_%s_IterWrapper" % e.G, "_IterWrapper_" + e.G,
                      "false"))
        if e.has_array_type:
            types.append((e.desc["array_position"], "wrpPygn_tyds_%s_ArrayWrapper" % e.G, "_ArrayWrapper_" + e.G,
                          "true"))
    types.sort()
    type_rows = "\n".join('    {&%s, "%s", %s},' % (sym, short, array) for _, sym, short, array in types)
    return render("generic_module.cpp.tmpl",
                  reader_decls="\n".join(decls), reader_tables="\n".join(readers),
                  callback_rows="\n".join(rows), reader_count=len(readers),
                  type_rows=type_rows or "    {nullptr, nullptr, false},", type_count=len(types))


def emit_generic(model, out):
    out["product/generic_api.h"] = emit_api(model)
    for e in elements(model).values():
        out["product/generic/%s.cpp" % e.G] = emit_element(e)
    out["product/generic_module.cpp"] = emit_module(model)


# ---------------------------------------------------------------------------------------------
# The stand-in's side: the element's generic .NET types, over the stand-in's real items.

STANDIN_ELEMENTS = {"double": "DoubleElement", "string": "StringElement", "Int64": "Int64Element"}
ARRAY_TYPES = {"double": "System.Double[]", "string": "System.String[]", "Int64": "System.Int64[]"}


def standin_element(e):
    return STANDIN_ELEMENTS.get(e.name, "HandleElement")


def standin_array_element(e):
    """How a typed array's entry points take one element (a string by the address of its view)."""
    return "StringArrayElement" if e.name == "string" else standin_element(e)


def array_type(e):
    return ARRAY_TYPES.get(e.name) or "Brivex.Diagram.%s[]" % e.name


def emit_standin_element(e):
    G = e.G
    unit = UnitNamespace(G)
    L = ["// Generated by tools/bindgen from bindings/generic/%s.desc: the stand-in's generic .NET types over %s."
         % (e.name, e.name),
         '#include "siapi_generic.h"',
         "",
         unit.open,
         "",
         "using namespace standin;",
         "using namespace standin::generic;",
         "using E = %s;" % standin_element(e),
         "",
         'constexpr char kEnumerator[] = "Brivex.Morvik.Generic.SiApiEnumerator_%s";' % G]
    entries = [
        ("kEnumerator", "MoveNext", "MoveNext<kEnumerator, E>"),
        ("kEnumerator", "btp_TypeOf", "EnumeratorTypeOf<kEnumerator>"),
        ("kEnumerator", "btp_CastTo", "EnumeratorCast<kEnumerator, false>"),
        ("kEnumerator", "btp_CastAs", "EnumeratorCast<kEnumerator, true>"),
        ("kEnumerator", "btp_IsAssignable", "EnumeratorIsAssignable<kEnumerator>"),
    ]
    if e.has_list:
        L += ['constexpr char kList[] = "Brivex.Morvik.Generic.SiApiCntList_%s";' % G,
              'constexpr char kCollection[] = "Brivex.Morvik.Generic.SiApiCntCollection_%s";' % G,
              'constexpr char kEnumerable[] = "Brivex.Morvik.Generic.SiApiEnumerable_%s";' % G,
              'constexpr char kSqSetItem[] = "SqSetItem";',
              'constexpr char kSqSetItemNoChek[] = "SqSetItemNoChek";']
        entries += [
            ("kList", "SqGetItem", "SqGetItem<kList, E>"),
            ("kList", "SqGetItemNoCheck", "SqGetItemNoCheck<kList, E>"),
            ("kList", "SqSetItem", "SqSetItem<kList, kSqSetItem, E>"),
            ("kList", "SqSetItemNoChek", "SqSetItem<kList, kSqSetItemNoChek, E>"),
            ("kList", "Insert", "Insert<kList, E>"),
            ("kList", "RemoveAt", "RemoveAt<kList>"),
            ("kList", "Pop", "Pop<kList, E>"),
            ("kList", "SqInplaceConcat", "SqInplaceConcat<kList>"),
            ("kList", "SqInplaceRepeat", "SqInplaceRepeat<kList>"),
            ("kList", "MpSetItems", "MpSetItems<kList>"),
            ("kList", "MpRemoveItems", "MpRemoveItems<kList>"),
            ("kList", "Reverse", "Reverse<kList>"),
            ("kList", "Sort", "Sort<kList>"),
            ("kList", "IndexBy", "IndexBy<kList, E>"),
            ("kList", "CountOf", "CountOf<kList, E>"),
            ("kCollection", "SqLength", "SqLength<kCollection>"),
            ("kCollection", "Add", "Add<kCollection, E>"),
            ("kCollection", "Remove", "Remove<kCollection, E>"),
            ("kCollection", "Clear", "Clear<kCollection>"),
            ("kCollection", "SqInplaceConcat", "SqInplaceConcat<kCollection>"),
            ("kCollection", "SqInplaceRepeat", "SqInplaceRepeat<kCollection>"),
            ("kCollection", "SqContains", "SqContains<kCollection, E>"),
            ("kCollection", "CountOf", "CountOf<kCollection, E>"),
            ("kEnumerable", "GetEnumerator", "GetEnumerator<kEnumerable>"),
        ]
    if e.has_converter or e.has_array_type:
        L += ['constexpr char kArray[] = "Brivex.Morvik.Generic.SiApiArray_%s";' % G,
              'constexpr char kArrayType[] = "%s";' % array_type(e),
              "const TypeRegistrar kArrayHierarchy(kArrayType, \"System.Array\", {});"]
    if e.has_array_type:
        L += ["using A = %s;" % standin_array_element(e),
              'constexpr char kArrayEnumerable[] = "Brivex.Morvik.Generic.SiApiEnumerable_%s";' % G,
              'constexpr char kSqSetItem[] = "SqSetItem";',
              'constexpr char kSqSetItemNoChek[] = "SqSetItemNoChek";']
        entries += [
            ("kArray", "SqLength", "SqLength<kArray>"),
            ("kArray", "SqContains", "SqContains<kArray, A>"),
            ("kArray", "SqGetItem", "SqGetItem<kArray, A>"),
            ("kArray", "SqGetItemNoCheck", "SqGetItemNoCheck<kArray, A>"),
            ("kArray", "SqSetItem", "SqSetItem<kArray, kSqSetItem, A>"),
            ("kArray", "SqSetItemNoChek", "SqSetItem<kArray, kSqSetItemNoChek, A>"),
            ("kArray", "MpSetItems", "MpSetItems<kArray>"),
            ("kArray", "Reverse", "Reverse<kArray>"),
            ("kArray", "Sort", "Sort<kArray>"),
            ("kArray", "IndexBy", "IndexBy<kArray, A>"),
            ("kArray", "CountOf", "CountOf<kArray, A>"),
            ("kArray", "btp_TypeOf", "ArrayTypeOf<kArray, kArrayType>"),
            ("kArray", "btp_CastTo", "ArrayCastTo<kArray, kArrayType>"),
            ("kArray", "btp_ReInterpretObj", "ArrayCastHandle<kArray, kArrayType, false>"),
            ("kArray", "btp_CastAs", "ArrayCastHandle<kArray, kArrayType, true>"),
            ("kArray", "btp_IsAssignable", "ArrayIsAssignable<kArray, kArrayType>"),
            ("kArrayEnumerable", "GetEnumerator", "GetEnumerator<kArrayEnumerable>"),
        ]
    elif e.has_converter:
        entries.append(("kArray", "btp_IsAssignable", "ArrayIsAssignable<kArray, kArrayType>"))
    L += ["", "const EntryPoint kEntries[] = {"]
    L += ['    {%s, "%s", entry(&%s)},' % row for row in entries]
    L += ["};", "const Registrar kRegistrar(kEntries);", "", unit.close, ""]
    return "\n".join(L)


def emit_standin_generic(model, out):
    for e in elements(model).values():
        out["standin/generic/%s.cpp" % e.G] = emit_standin_element(e)
