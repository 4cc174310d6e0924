"""The stand-in's side of the class bindings: one file per class with its emulated entry points.

Each entry point has the native signature the product binds, records its call, and hands over to
standin/assembly/class_support.h, which keeps the property bag and answers by kind. The class's
place in the .NET type hierarchy is declared beside its entry points, so type tests, casts and
assignability answer from it.
"""
import os

from classes import class_bindings
from descriptions import qualified
from emit import UnitNamespace
from generic import element_of, standin_element

# What an entry point answers when the call failed before it ran, by native return type.
FAILED = {"void": None, "bool": "false", "double": "0", "float": "0", "int": "0", "unsigned short": "0",
          "unsigned int": "0", "long long": "0"}

CPP_RESERVED = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break", "case", "catch",
    "char", "class", "compl", "concept", "const", "consteval", "constexpr", "constinit", "const_cast", "continue",
    "co_await", "co_return", "co_yield", "decltype", "default", "delete", "do", "double", "dynamic_cast", "else",
    "enum", "explicit", "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int", "long",
    "mutable", "namespace", "new", "noexcept", "not", "not_eq", "nullptr", "operator", "or", "or_eq", "private",
    "protected", "public", "register", "reinterpret_cast", "requires", "return", "short", "signed", "sizeof",
    "static", "static_assert", "static_cast", "struct", "switch", "template", "this", "thread_local", "throw",
    "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using", "virtual", "void", "volatile",
    "wchar_t", "while", "xor", "xor_eq",
    # names the generated functions use themselves
    "self", "out", "kType", "kName", "kClass", "enter", "H", "P", "GuidBytes", "ObjectArg", "Kind", "construct",
    "read_property", "read_child", "read_static", "read_static_child", "write_property", "write_static", "call",
    "call_static", "deliver",
}


def dotnet_name(model, type_name):
    """The .NET full name of a referenced type: "Act", "saving.SaveOptions" -> "Brivex.Diagram.Saving.SaveOptions"."""
    return model.net_name(model.types()[type_name])


def _qualified_base(b):
    """The base's qualified name ("Coordinate", "saving.SaveOptions"), described or only known."""
    return qualified(b.base) if b.base is not None else b.desc.get("base")


def _interfaces(b):
    """What the class implements beside its base; a collection's records then also serve the
    assembly's untyped list entry points."""
    out = []
    if b.desc.get("collection_of") or b.desc.get("list_base"):
        out += ["System.Collections.IList", "System.Collections.ICollection", "System.Collections.IEnumerable"]
    elif b.desc.get("iterable"):
        out.append("System.Collections.IEnumerable")
    if b.desc.get("disposable"):
        out.append("System.IDisposable")
    return out


def _cpp_name(keyword):
    return keyword + "_" if keyword in CPP_RESERVED else keyword


def _logged(ctype, name):
    """How the call log shows an argument of this native type."""
    if ctype == "void*":
        return "H{%s}" % name
    if ctype == "unsigned char const*":
        return "GuidBytes{%s}" % name
    if ctype.endswith("*") and ctype not in ("PyStringArg const*", "PyBytesArg const*", "VariantArg const*"):
        return "P{%s}" % name  # out-parameters
    return name


def _param_names(m):
    names = ["self"] if m.handle else []
    names += [_cpp_name(kw) for kw, _ in m.params]
    return names


def _header(m):
    ret, types = m.native_signature()
    names = _param_names(m)
    if len(types) > len(names):
        names.append("out")
    args = ", ".join("%s %s" % (t, n) for t, n in zip(types, names))
    return ret, types, names, "%s %s(%s) noexcept {" % (ret, m.entry, args)


def _prologue(ret, m, types, names):
    logged = ", ".join(['kType', '"%s"' % m.entry] + [_logged(t, n) for t, n in zip(types, names)])
    failed = "nullptr" if ret.endswith("*") else FAILED[ret]
    return "    if (enter(%s)) return%s;" % (logged, "" if failed is None else " " + failed)


def _answer(ret, m, source):
    """The statement returning `source` (a class_support Result) in the slot's native form."""
    if m.result.base == "none":
        return "    %s;" % source
    if ret == "void":
        return "    deliver(%s, out);" % source
    return "    return deliver<%s>(%s);" % (ret, source)


def _emit_slot(m, read_only, L):
    ret, types, names, header = _header(m)
    L.append(header)
    L.append(_prologue(ret, m, types, names))
    _read_typed_arrays(ret, m, names, L)
    entry = '"%s"' % m.entry
    if m.role == "ctor":
        L.append("    return construct(kClass, %s);" % entry)
    elif m.role in ("get", "sget"):
        instance = m.role == "get"
        where = "self, " if instance else ""
        if m.result.base == "class" and read_only:
            fn = "read_child" if instance else "read_static_child"
            source = '%s(kClass, %s, %s"%s")' % (fn, entry, where, dotnet_name(m.result.model, m.result.type_name))
        else:
            fn = "read_property" if instance else "read_static"
            source = "%s(kClass, %s, %sKind::%s)" % (fn, entry, where, m.result.standin_kind())
        L.append(_answer(ret, m, source))
    elif m.role in ("set", "sset"):
        value = m.params[0][1].stored_arg(names[-1])
        if m.role == "set":
            L.append("    write_property(kClass, %s, self, %s);" % (entry, value))
        else:
            L.append("    write_static(kClass, %s, %s);" % (entry, value))
    else:
        kind = m.result.standin_kind()
        declared = ', "%s"' % dotnet_name(m.result.model, m.result.type_name) if m.result.base == "class" else ""
        if m.handle:
            source = "call(kClass, %s, self, Kind::%s%s)" % (entry, kind, declared)
        else:
            source = "call_static(kClass, %s, Kind::%s%s)" % (entry, kind, declared)
        L.append(_answer(ret, m, source))
    L.append("}")
    L.append("")


def _read_typed_arrays(ret, m, names, L):
    """A typed array argument is read as .NET reads it: a Python list or sequence item by item through
    the element's readers, whose conversion error then stands as the call's error."""
    offset = 1 if m.handle else 0
    for k, (_, kind) in enumerate(m.params):
        if kind.base != "array":
            continue
        e = element_of(kind.model, kind.type_name)
        if e is None or e.callback_index is None:
            continue
        failed = "nullptr" if ret.endswith("*") else FAILED[ret]
        L.append("    if (!generic::read_typed_array<generic::%s>(%s, %d)) return%s;"
                 % (standin_element(e), names[offset + k], e.callback_index, "" if failed is None else " " + failed))


# The five type-level entry points: (support function, arguments it is given).
TYPE_LEVEL = {
    "btp_TypeOf": ("type_of", ["out"]),
    "btp_CastTo": ("cast_to", ["obj", "out"]),
    "btp_ReInterpretObj": ("reinterpret", ["handle", "out"]),
    "btp_CastAs": ("cast_as", ["handle", "out"]),
    "btp_IsAssignable": ("is_assignable", ["handle"]),
}


def _emit_type_level(b, L):
    for entry, ret, types in b.btp():
        fn, names = TYPE_LEVEL[entry]
        # An interface receives its object as a variant; .NET looks at the object it carries.
        names = ["obj" if t == "VariantArg const*" else n for t, n in zip(types, names)]
        passed = ["obj ? obj->value : nullptr" if t == "VariantArg const*" and entry != "btp_CastTo" else n
                  for t, n in zip(types, names)]
        args = ", ".join("%s %s" % (t, n) for t, n in zip(types, names))
        logged = ", ".join(['kType', '"%s"' % entry] + [_logged(t, n) for t, n in zip(types, names)])
        L.append("%s %s(%s) noexcept {" % (ret, entry, args))
        L.append("    if (enter(%s)) return 0;" % logged)
        L.append("    return %s(kClass, %s);" % (fn, ", ".join(passed)))
        L.append("}")
        L.append("")


def emit_standin_class(b):
    read_only = set()
    for _, g, s in b.properties + b.statics:
        if s is None:
            read_only.add(g.entry)
    base = _qualified_base(b)
    interfaces = _interfaces(b)
    L = []
    w = L.append
    source = "/".join(os.path.normpath(b.desc["_path"]).split(os.sep)[-2:])
    w("// Generated by tools/bindgen from %s: the stand-in's side of %s." % (source, b.dotnet_name))
    w('#include "class_support.h"')
    w('#include "siapi_generic.h"')
    w("")
    unit = UnitNamespace(b.prefix)
    w(unit.open)
    w("")
    w("using namespace standin;")
    w("using namespace standin::classes;")
    w("namespace generic = standin::generic;")
    w("")
    w('constexpr char kType[] = "%s";' % b.wrapper_type)
    w('constexpr char kName[] = "%s";' % b.dotnet_name)
    w("constexpr ClassId kClass{kType, kName};")
    base_name = '"%s"' % dotnet_name(b.model, base) if base else "nullptr"
    if interfaces:
        w("const TypeRegistrar kHierarchy(kName, %s, {" % base_name)
        for i in interfaces:
            w('    "%s",' % i)
        w("});")
    else:
        w("const TypeRegistrar kHierarchy(kName, %s, {});" % base_name)
    w("")
    for m in b.slots():
        _emit_slot(m, m.entry in read_only, L)
    indexer = ["btp_SqGetItem"] if b.indexer is not None else []
    if indexer:
        w("int btp_SqGetItem(void* self, int index, void** out) noexcept {")
        w('    if (enter(kType, "btp_SqGetItem", H{self}, index, P{out})) return -1;')
        w("    return sq_get_item(kClass, self, index, out);")
        w("}")
        w("")
    _emit_type_level(b, L)
    w("const EntryPoint kEntries[] = {")
    for entry in [m.entry for m in b.slots()] + indexer + [e for e, _, _ in b.btp()]:
        w('    {kType, "%s", entry(&%s)},' % (entry, entry))
    w("};")
    w("const Registrar kRegistrar(kEntries);")
    w("")
    w(unit.close)
    return "\n".join(L) + "\n"


def emit_standin_classes(model, out):
    for b in class_bindings(model):
        out["standin/classes/%s%s.cpp" % (b.module + "/" if b.module else "", b.name)] = emit_standin_class(b)
