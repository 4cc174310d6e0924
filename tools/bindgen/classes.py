"""Class bindings: checking class descriptions and emitting their C++ (product and stand-in).

Generated names follow one pattern per class (H the module-side hash, C the class name):
PyHost_cs_<H>_<C> (delegate table), wrpPy_tyds_<H>_<C> (type object), wrpPy_conv_py_to_clr_<H>_<C>
and wrpPy_conv_clr_to_py_<H>_<C> (converters), wrpPy_bltp_<H>_<C>_is_not_valid (validity report),
wrpPy_eypi_<H>_<C> (static fields), wrpPy_mtov_ and wrpPy_ctov_ (overload records). The logic
lives in families/class_family.h and families/call_forms.h; each emitted function only names its
entry point, its converters and its result conversion.
"""
from descriptions import HASH_RE, IDENT_RE, DescriptionError, qualified, require
from emit import COMMON_WRAPPERS, UnitNamespace
from generic import VALUE_ELEMENTS, element_of
from kinds import Kind

WORD_OK = ("rw", "r")


def snake_case(name):
    """The Python name of a .NET member name."""
    out = []
    n = len(name)
    for i, c in enumerate(name):
        if i > 0:
            p = name[i - 1]
            if c.isupper() and p.islower():
                out.append("_")
            elif c.isdigit() and p.islower():
                j = i
                while j < n and name[j].isdigit():
                    j += 1
                if j < n:
                    out.append("_")
            elif c.isupper() and p.isupper() and i + 1 < n and name[i + 1].islower():
                out.append("_")
        out.append(c.lower())
    return "".join(out)


def _where(desc, what):
    return "%s: %s" % (desc["_path"], what)


def _check_params(desc, params, what):
    if not isinstance(params, list):
        raise DescriptionError(_where(desc, "%s: parameters must be a list" % what))
    seen = set()
    for p in params:
        if not (isinstance(p, tuple) and len(p) == 2 and all(isinstance(x, str) for x in p)):
            raise DescriptionError(_where(desc, "%s: a parameter is (keyword, kind)" % what))
        if not IDENT_RE.match(p[0]) or p[0] != p[0].lower():
            raise DescriptionError(_where(desc, "%s: keyword %r is not a snake_case name" % (what, p[0])))
        if p[0] in seen:
            raise DescriptionError(_where(desc, "%s: keyword %r given twice" % (what, p[0])))
        seen.add(p[0])


def check_class(desc):
    require(desc, "name", check=IDENT_RE.match, what="must be an identifier")
    require(desc, "hash", check=HASH_RE.match, what="must be 8 upper-case hexadecimal digits")
    require(desc, "net_hash", check=HASH_RE.match, what="must be 8 upper-case hexadecimal digits")
    if desc["kind"] == "interface":
        # An interface has no constructor, no base, no element and nothing to dispose: its objects
        # only come from .NET results.
        for key in ("constructors", "base", "collection_of", "disposable", "static_properties", "indexer"):
            if desc.get(key):
                raise DescriptionError(_where(desc, "an interface has no '%s'" % key))
    known = {"kind", "name", "module", "hash", "net_hash", "base", "disposable", "collection_of", "slots",
             "constructors", "methods", "properties", "static_properties", "indexer", "name_exceptions",
             "interfaces", "iterable", "list_base", "_path", "_family"}
    extra = set(desc) - known
    if extra:
        raise DescriptionError(_where(desc, "unknown keys %s" % ", ".join(sorted(extra))))
    if desc.get("list_base", "ColBaseWrapper") != "ColBaseWrapper":
        raise DescriptionError(_where(desc, "'list_base' can only be 'ColBaseWrapper'"))
    shapes = [k for k in ("collection_of", "iterable", "list_base", "indexer") if desc.get(k)]
    if len(shapes) > 1 and shapes != ["iterable", "indexer"]:
        raise DescriptionError(_where(desc, "a class has one collection shape, not %s" % " and ".join(shapes)))
    marks = desc.get("interfaces", [])
    if not isinstance(marks, list) or any(w not in COMMON_WRAPPERS for w in marks) or len(set(marks)) != len(marks):
        raise DescriptionError(_where(desc, "'interfaces' lists common wrapper types among %s"
                                      % ", ".join(COMMON_WRAPPERS)))
    exceptions = set(desc.get("name_exceptions", []))
    for i, params in enumerate(desc.get("constructors", [])):
        _check_params(desc, params, "constructor %03d" % i)
    names = set()
    for m in desc.get("methods", []):
        if not isinstance(m, dict) or set(m) - {"name", "net", "static", "overloads"}:
            raise DescriptionError(_where(desc, "a method is {'name', 'net', 'overloads'[, 'static']}"))
        for key in ("name", "net"):
            if not isinstance(m.get(key), str) or not IDENT_RE.match(m[key]):
                raise DescriptionError(_where(desc, "method %r: %r must be an identifier" % (m.get("name"), key)))
        if m["name"] != snake_case(m["net"]) and m["name"] not in exceptions:
            raise DescriptionError(_where(desc, "method %r: the Python name of %r is %r"
                                          % (m["name"], m["net"], snake_case(m["net"]))))
        if m["name"] in names:
            raise DescriptionError(_where(desc, "method %r described twice" % m["name"]))
        names.add(m["name"])
        overloads = m.get("overloads")
        if not isinstance(overloads, list) or not overloads:
            raise DescriptionError(_where(desc, "method %r has no overloads" % m["name"]))
        for k, o in enumerate(overloads):
            if not (isinstance(o, tuple) and len(o) == 2 and isinstance(o[1], str)):
                raise DescriptionError(_where(desc, "method %r overload %03d is (parameters, result)" % (m["name"], k)))
            _check_params(desc, o[0], "method %r overload %03d" % (m["name"], k))
    for group, upper in (("properties", False), ("static_properties", True)):
        for p in desc.get(group, []):
            if not (isinstance(p, tuple) and len(p) == 4 and all(isinstance(x, str) for x in p)):
                raise DescriptionError(_where(desc, "a property is (python, .NET, kind, 'rw' or 'r')"))
            py, net, _, access = p
            if access not in WORD_OK:
                raise DescriptionError(_where(desc, "property %r: access must be 'rw' or 'r'" % py))
            expected = snake_case(net).upper() if upper else snake_case(net)
            if upper and py != expected and py != snake_case(net) and py not in exceptions:
                raise DescriptionError(_where(desc, "static property %r: the Python name of %r is %r"
                                              % (py, net, expected)))
            if not upper and py != expected and py not in exceptions:
                raise DescriptionError(_where(desc, "property %r: the Python name of %r is %r" % (py, net, expected)))
            if py in names:
                raise DescriptionError(_where(desc, "member %r described twice" % py))
            names.add(py)


# ---------------------------------------------------------------------------------------------
# The resolved binding of one class

class Member:
    """One delegate slot: its entry point and native form."""

    def __init__(self, entry, params, result, handle, role):
        self.entry = entry      # "ctor_000_Act", "call_001_Save", "get_Name", "btp_TypeOf", ...
        self.params = params    # [(keyword, Kind)]
        self.result = result    # Kind (None for constructors: they return a handle)
        self.handle = handle    # takes the instance handle first
        self.role = role        # "ctor", "method", "get", "set", "sget", "sset", "btp"

    def native_signature(self):
        """(return type, [parameter types]) of the delegate."""
        args = ["void*"] if self.handle else []
        args += [k.native_param() for _, k in self.params]
        if self.role == "ctor":
            return "void*", args
        ret, out = self.result.native_result()
        if out:
            args.append(out)
        return ret, args


BTP = [
    ("btp_TypeOf", "int", ["void**"]),
    ("btp_CastTo", "int", ["VariantArg const*", "void**"]),
    ("btp_ReInterpretObj", "int", ["void*", "void**"]),
    ("btp_CastAs", "int", ["void*", "void**"]),
    ("btp_IsAssignable", "int", ["void*"]),
]

# An interface cannot reinterpret, and casts and tests its object as a variant.
INTERFACE_BTP = [
    ("btp_TypeOf", "int", ["void**"]),
    ("btp_CastTo", "int", ["VariantArg const*", "void**"]),
    ("btp_CastAs", "int", ["VariantArg const*", "void**"]),
    ("btp_IsAssignable", "int", ["VariantArg const*"]),
]


class ClassBinding:
    def __init__(self, desc, model):
        self.desc = desc
        self.model = model
        self.name = desc["name"]
        self.module = desc.get("module")
        self.H = desc["hash"]
        self.prefix = "%s_%s" % (self.H, self.name)
        ns = "".join("WrpNs_%s." % part for part in model.namespace(desc).split("."))
        self.wrapper_type = "%sWrpCs_%s_%s" % (ns, self.name[:8], desc["net_hash"])
        self.python_name = "%s.%s" % (model.python_module(desc), self.name)
        self.dotnet_name = model.net_name(desc)
        where = desc["_path"]

        def kind(text, what):
            return Kind(text, model, "%s: %s" % (where, what))

        self.constructors = []
        for i, params in enumerate(desc.get("constructors", [])):
            ps = [(kw, kind(k, "constructor %03d" % i)) for kw, k in params]
            self.constructors.append(Member("ctor_%03d_%s" % (i, self.name), ps, None, False, "ctor"))
        self.methods = []  # (python name, static, [Member]) in table order: groups first
        groups, singles = [], []
        for m in desc.get("methods", []):
            members = []
            for k, (params, result) in enumerate(m["overloads"]):
                ps = [(kw, kind(t, "method %s" % m["name"])) for kw, t in params]
                members.append(Member("call_%03d_%s" % (k, m["net"]), ps, kind(result, "method %s" % m["name"]),
                                      not m.get("static", False), "method"))
            (groups if len(members) > 1 else singles).append((m["name"], bool(m.get("static", False)), members))
        self.methods = groups + singles
        self.properties = []  # (python, getter Member, setter Member or None)
        for py, net, k, access in desc.get("properties", []):
            kd = kind(k, "property %s" % py)
            getter = Member("get_" + net, [], kd, True, "get")
            setter = Member("set_" + net, [("value", kd)], Kind("none", model, where), True, "set") \
                if access == "rw" else None
            self.properties.append((py, getter, setter))
        self.statics = []
        for py, net, k, access in desc.get("static_properties", []):
            kd = kind(k, "static property %s" % py)
            getter = Member("getsa_" + net, [], kd, False, "sget")
            setter = Member("setsa_" + net, [("value", kd)], Kind("none", model, where), False, "sset") \
                if access == "rw" else None
            self.statics.append((py, getter, setter))
        self.is_interface = desc["kind"] == "interface"
        self.base = None
        if desc.get("base"):
            # The base's type object and validity test are part of the class's own binding, so a
            # base without a description cannot be bound around.
            self.base = model.types().get(desc["base"])
            if self.base is None:
                raise DescriptionError("%s: base %r has no description" % (where, desc["base"]))
            if self.base["kind"] != "class":
                raise DescriptionError("%s: base %r is a %s, not a class" % (where, desc["base"], self.base["kind"]))
        self.element = None
        self.element_name = desc.get("collection_of")
        if self.element_name and self.element_name not in VALUE_ELEMENTS:
            self.element = model.types().get(desc["collection_of"])
            if self.element is None:
                raise DescriptionError("%s: element %r has no description" % (where, desc["collection_of"]))
        # Item access of its own (sq_item only), through the extra entry point btp_SqGetItem.
        self.indexer = kind(desc["indexer"], "indexer") if desc.get("indexer") else None
        if self.indexer is not None and self.indexer.base != "class":
            raise DescriptionError("%s: the indexer's element must be a class" % where)

    def slots(self):
        out = list(self.constructors)
        for _, _, members in self.methods:
            out += members
        for _, g, s in self.properties:
            out += [g] + ([s] if s else [])
        for _, g, s in self.statics:
            out += [g] + ([s] if s else [])
        return out

    def btp(self):
        """The type-level entry points that close the table, in binding order."""
        return INTERFACE_BTP if self.is_interface else BTP

    def slot_count(self):
        return len(self.slots()) + (1 if self.indexer is not None else 0) + len(self.btp())


def class_bindings(model):
    if not hasattr(model, "_class_bindings"):
        model._class_bindings = [ClassBinding(d, model) for d in model.classes]
        taken = referenced_classes(model)
        for b in model._class_bindings:
            b.takes_from_python = qualified(b.desc) in taken
    return model._class_bindings


def _check_model(model):
    for b in class_bindings(model):
        stated = b.desc.get("slots")
        if stated is not None and stated != b.slot_count():
            raise DescriptionError("%s: states %d delegate slots, its members make %d"
                                   % (b.desc["_path"], stated, b.slot_count()))


def referenced_classes(model):
    """Classes some binding takes from Python: they get a converter from Python."""
    out = set()
    for b in model._class_bindings:
        members = b.slots()
        for m in members:
            for _, k in m.params:
                if k.base in ("class", "array") and k.target is not None:
                    out.add(qualified(k.target))
        if b.element is not None:
            out.add(qualified(b.element))
    # Elements of the typed families: their readers and list operations take items from Python.
    types = model.types()
    for d in model.generic:
        if not d.get("value") and d["element"] in types:
            out.add(d["element"])
    return out


# The list rows that open a collection class's method table, in this order.
LIST_ROWS = [
    ("extend", "ilist_extend", "METH_O"),
    ("insert", "ilist_insert", "METH_VARARGS"),
    ("pop", "ilist_pop", "METH_VARARGS"),
    ("index", "ilist_index", "METH_VARARGS"),
    ("count", "ilist_count", "METH_O"),
    ("sort", "ilist_sort", "METH_VARARGS | METH_KEYWORDS"),
    ("reverse", "ilist_reverse", "METH_NOARGS"),
    ("copy", "ilist_copy", "METH_NOARGS"),
    ("append", "icol_append", "METH_O"),
    ("remove", "icol_remove", "METH_O"),
    ("clear", "icol_clear", "METH_NOARGS"),
    ("contains", "icol_contains", "METH_O"),
]


def list_family(b):
    """The element instantiation whose list operations the collection class takes, or None."""
    if not b.element_name:
        return None
    e = element_of(b.model, b.element_name)
    return e if e is not None and e.has_list else None


# ---------------------------------------------------------------------------------------------
# Product emission

def _cpp_params(m):
    ret, args = m.native_signature()
    return "%s (*%s)(%s) = nullptr;" % (ret, m.entry, ", ".join(args))


VECTORCALL = "PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames"
CALL_ARGS = "self, args, nargs, kwnames"


def _emit_body(m, lines, I):
    """Call the delegate with the locals a0, a1, ... and return its converted result."""
    call_args = (["PySh_HandleOf(self)"] if m.handle else []) + \
        [k.pass_expr("a%d" % i) for i, (_, k) in enumerate(m.params)]
    table = "K::table()"
    if m.role == "ctor":
        lines.append(I + "return PySh_Constructed(self, %s->%s(%s));" % (table, m.entry, ", ".join(call_args)))
        return
    res = m.result
    ret, _ = res.native_result()
    out_decl = res.out_local()
    if out_decl:
        lines.append(I + out_decl)
        call_args.append(res.out_arg())
    call = "%s->%s(%s)" % (table, m.entry, ", ".join(call_args))
    if ret == "void":
        lines.append(I + call + ";")
        lines.append(I + "return PyErr_Occurred() != nullptr ? nullptr : %s;" % res.returned(None))
    else:
        lines.append(I + "return %s;" % res.returned(call))


def _emit_function(s, head, m):
    """A function whose body is the call of `m`: on one line when the call is one statement."""
    body = []
    _emit_body(m, body, "")
    if len(body) == 1:
        s.w(head + " " + body[0] + " }")
    else:
        s.w(head)
        for line in body:
            s.w("    " + line)
        s.w("}")


def _emit_records(s, records):
    """Overload records (families/call_forms.h), from (name, member) pairs: each its locals,
    parameters, keywords and call, from which every form of the overload is made."""
    w = s.w
    w("namespace {")
    for name, m in records:
        n = len(m.params)
        w("struct %s {" % name)
        for i, (_, k) in enumerate(m.params):
            w("    " + k.declare("a%d" % i))
        if n:
            w("    using Self = %s;" % name)
            # An enumeration decides at a glance, so it is tested before a class parameter; where
            # both meet, a plain value given for the class (an id in place of a shape) is refused
            # first, before the enumerations are read.
            early = any(k.base == "enum" for _, k in m.params)
            params = [k.param("&Self::a%d" % i, early and k.base == "class") for i, (_, k) in enumerate(m.params)]
            w("    using Params = PySh_Params<\n        " + ",\n        ".join(params) + ">;")
            w("    static const PyShKeywords<%d>& keywords() noexcept { static const PyShKeywords<%d> kw{%s}; return kw; }"
              % (n, n, ", ".join('"%s"' % kw for kw, _ in m.params)))
        else:
            w("    using Params = PySh_Params<>;")
        body = []
        _emit_body(m, body, "")
        head = "    %s call(PyObject* self) noexcept {" % ("int" if m.role == "ctor" else "PyObject*")
        if len(body) == 1:
            w(head + " " + body[0] + " }")
        else:
            w(head)
            for line in body:
                w("        " + line)
            w("    }")
        w("};")
    w("}  // namespace")
    w("")


class ClassSource:
    """The C++ of one class as its steps write it: the lines so far, and the rows of the type's
    tables that the member steps collect for the table steps."""

    def __init__(self, b):
        self.b = b
        self.P = b.prefix
        self.family = list_family(b)
        self.lines = []
        self.method_rows = []
        self.getset_rows = []
        self.static_rows = []
        self.init = "wrapClrObject_tp_init_fault"   # tp_init of a class without constructors

    def w(self, line):
        self.lines.append(line)

    def text(self):
        return "\n".join(self.lines) + "\n"


def _preamble(s):
    b, w = s.b, s.w
    w("// Generated by tools/bindgen from %s: the binding of %s." % (b.desc["_path"].split("bindings/", 1)[-1],
                                                                      b.python_name))
    w('#include "families/bindings_prelude.h"')
    w('#include "product/bindings_api.h"')
    w('#include "product/generic_api.h"')
    w("")


def _delegate_table(s):
    b, P, w = s.b, s.P, s.w
    w("class PyHost_cs_%s : public %s {" % (P, "PyInterfaceClassTable" if b.is_interface else "PyClassTable"))
    w("public:")
    w("    static PyHost_cs_%s* get_instance() noexcept;" % P)
    for m in b.slots():
        w("    " + _cpp_params(m))
    if b.indexer is not None:
        w("    int (*btp_SqGetItem)(void* self, int index, void** item) = nullptr;")
    w("")
    w("private:")
    w("    PyHost_cs_%s() noexcept {" % P)
    entries = ['host_entry("%s", %s)' % (m.entry, m.entry) for m in b.slots()]
    if b.indexer is not None:
        entries.append('host_entry("btp_SqGetItem", btp_SqGetItem)')
    entries += ['host_entry("%s", %s)' % (e, e) for e, _, _ in b.btp()]
    w('        bind("%s", {' % b.wrapper_type)
    for e in entries:
        w("            %s," % e)
    w("        });")
    w("    }")
    w("};")
    w("")
    w("PyHost_cs_%s* PyHost_cs_%s::get_instance() noexcept {" % (P, P))
    w("    static PyHost_cs_%s table;" % P)
    w("    return &table;")
    w("}")
    w("")


def _validity_deps(s):
    """The tables the class's validity depends on, after its own."""
    b, family = s.b, s.family
    deps = []
    if family is not None:
        # After the class's own table, the element's list, collection and enumerable tables.
        deps += ["wrpPygn_bltp_%s_%s_is_not_valid" % (family.G, t) for t in ("ilist", "icol", "iterable")]
    if b.desc.get("list_base"):
        deps += ["wrpPye_bltp_%s_is_not_valid" % t for t in ("colbase", "ilist", "icollection", "iterable")]
    if b.desc.get("iterable"):
        deps.append("wrpPye_bltp_iterable_is_not_valid")
    if b.base is not None:
        deps.append("wrpPy_bltp_%s_%s_is_not_valid" % (b.base["hash"], b.base["name"]))
    if b.desc.get("disposable"):
        deps.append("wrpPye_bltp_idisposable_is_not_valid")
    return deps


def _validity(s):
    P, w = s.P, s.w
    w("static const PyHostState& wrpPy_uafn_%s_host_state() noexcept {" % P)
    w("    static const PyHostState state = PyHost_BuildState(PyHost_TableIsNotValid<PyHost_cs_%s>, {%s});"
      % (P, ", ".join(_validity_deps(s))))
    w("    return state;")
    w("}")
    w("")
    w('extern "C" bool wrpPy_bltp_%s_is_not_valid(std::string& message) noexcept {' % P)
    w("    return PyHost_ReportState(wrpPy_uafn_%s_host_state(), message);" % P)
    w("}")
    w("")
    w("static bool wrpPy_uafn_%s_invalidate() noexcept {" % P)
    w("    return PyHost_Invalidate(wrpPy_uafn_%s_host_state());" % P)
    w("}")
    w("")


def _class_key(s):
    """K: what the family templates ask of the class (its table, type object, validity, name).
    Several generated files share a translation unit, so each keeps its K in a namespace of its
    own, and the name K stands for it until the file ends."""
    P, w = s.P, s.w
    unit = UnitNamespace(P)
    w(unit.open)
    w("struct K {")
    w("    using Table = PyHost_cs_%s;" % P)
    w("    static Table* table() noexcept { return Table::get_instance(); }")
    w("    static PyTypeObject* type() noexcept { return &wrpPy_tyds_%s; }" % P)
    w("    static bool invalidate() noexcept { return wrpPy_uafn_%s_invalidate(); }" % P)
    w('    static constexpr const char* name = "%s";' % s.b.name)
    w("};")
    w(unit.close)
    w("// Until the file ends, K is this file's class key (generated files share translation units).")
    w("#define K %s::K" % unit.name)
    w("")


def _converters(s):
    # The converter from Python only where some binding takes the class. An interface crosses as
    # a variant and comes back as a handle with its run-time type.
    b, P, w = s.b, s.P, s.w
    if b.is_interface:
        w('extern "C" int wrpPy_conv_py_to_clr_%s(PyObject* obj, VariantArg* out) noexcept {' % P)
        w("    return PySh_ConvertInterfaceClass<K>(obj, out);")
        w("}")
        w("")
        w('extern "C" PyObject* wrpPy_conv_clr_to_py_%s(PyObjectOutArg const& out) noexcept {' % P)
        w("    return fn_conv_clr_ifcimpl_to_py_ifcimpl(out, &wrpPy_tyds_%s);" % P)
        w("}")
        w("")
        return
    if b.takes_from_python:
        w('extern "C" int wrpPy_conv_py_to_clr_%s(PyObject* obj, void** out) noexcept {' % P)
        w("    return PySh_ConvertClass<K>(obj, out);")
        w("}")
        w("")
        w('extern "C" int wrpPy_fit_py_to_clr_%s(PyObject* obj, void** out) noexcept {' % P)
        w("    return PySh_FitClass<K>(obj, out);")
        w("}")
        w("")
    w('extern "C" PyObject* wrpPy_conv_clr_to_py_%s(void* handle) noexcept {' % P)
    w("    return fn_conv_clr_clsobj_to_py_clsobj(handle, &wrpPy_tyds_%s);" % P)
    w("}")
    w("")


def _tp_new(s):
    P, w = s.P, s.w
    w("static PyObject* wrpPy_tpsb_%s_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {" % P)
    w("    return PyHost_TpNew<K>(type, args, kwds);")
    w("}")
    w("")


def _tp_init(s):
    """The constructors' records and parsing forms, and tp_init, which picks among them."""
    b, P, w = s.b, s.P, s.w
    if not b.constructors:
        return
    s.init = "wrpPy_tpsb_%s_tp_init" % P
    several = len(b.constructors) > 1
    _emit_records(s, [("wrpPy_ctov_%s_%03d" % (P, i), m) for i, m in enumerate(b.constructors)])
    for i, m in enumerate(b.constructors):
        w("static int wrpPy_ctgn_%s_%03d(PyObject* self, PyObject* args, PyObject* kwds) noexcept {" % (P, i))
        w("    return PySh_Overload<wrpPy_ctov_%s_%03d>::parse(self, args, kwds, %s);" % (P, i, "1" if several else "-1"))
        w("}")
    w("")
    if several:
        # The quiet attempts, which tp_init makes too before it parses (on 3.8 every construction
        # comes that way), and the group's vectorcall inline.
        w("static PYSH_INLINE int wrpPy_ctft_%s(PyObject* self, %s) noexcept {" % (P, VECTORCALL))
        w("    PyShCall call(%s);" % CALL_ARGS)
        w("    int r = 0;")
        for i in range(len(b.constructors)):
            w("    if (PySh_Overload<wrpPy_ctov_%s_%03d>::attempt(call, &r)) return r;" % (P, i))
        w("    return 1;")
        w("}")
        w("")
    w("static int %s(PyObject* self, PyObject* args, PyObject* kwds) noexcept {" % s.init)
    if several:
        w("    static const PyShInitFn overloads[] = {%s};" %
          ", ".join("wrpPy_ctgn_%s_%03d" % (P, i) for i in range(len(b.constructors))))
        w("    return PySh_InitOverloads(self, args, kwds, wrpPy_ctft_%s, overloads, %d);" % (P, len(b.constructors)))
    else:
        if b.constructors[0].params:
            # A caller's keywords are parsed from a copy of the constructor's own.
            w("    if (kwds != nullptr) [[unlikely]]")
            w("        return PySh_InitOwningKeywords(self, args, kwds, wrpPy_ctgn_%s_000);" % P)
        w("    return wrpPy_ctgn_%s_000(self, args, kwds);" % P)
    w("}")
    w("")


def _construct_vectorcall(s):
    """Calling the type: the same construction as tp_init, entered by vectorcall."""
    b, P, w = s.b, s.P, s.w
    if not b.constructors:
        return
    records = ["wrpPy_ctov_%s_%03d" % (P, i) for i in range(len(b.constructors))]
    if len(b.constructors) > 1:
        w("static int wrpPy_ctvc_%s(PyObject* self, %s) noexcept {" % (P, VECTORCALL))
        w("    if (int r = wrpPy_ctft_%s(%s); r != 1) return r;" % (P, CALL_ARGS))
        _group_report(s, records, ["wrpPy_ctgn_%s_%03d" % (P, i) for i in range(len(b.constructors))], True)
        w("}")
    else:
        w("static int wrpPy_ctvc_%s(PyObject* self, %s) noexcept {" % (P, VECTORCALL))
        w("    return PySh_Overload<%s>::vectorcall<false, PySh_InitByParsing<%s>>(%s);"
          % (records[0], s.init, CALL_ARGS))
        w("}")
    w("")
    w("static PyObject* wrpPy_tpvc_%s(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) "
      "noexcept {" % P)
    w("    return PySh_Construct<K>(type, args, nargsf, kwnames, wrpPy_ctvc_%s);" % P)
    w("}")
    w("")


def _shape_methods(s):
    """The method rows a collection, list or disposable class takes from its shape, before its own."""
    b, rows = s.b, s.method_rows
    if s.family is not None:
        for py, fn, flags in LIST_ROWS:
            cast = "reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrpPygn_bltp_%s_%s))" % (s.family.G, fn)
            rows.append('{"%s", %s, %s, nullptr}' % (py, cast, flags))
    if b.desc.get("list_base"):
        rows.append("PYHOST_ILIST_METHODS")
    if b.desc.get("disposable"):
        rows.append('{"__enter__", wrpPye_bltp_idisposable_enter, METH_NOARGS, nullptr}')
        rows.append('{"__exit__", wrpPye_bltp_idisposable_exit, METH_VARARGS, nullptr}')


def _fastcall_row(py, fn, static):
    flags = "METH_FASTCALL | METH_KEYWORDS" + (" | METH_STATIC" if static else "")
    return '{"%s", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(%s)), %s, nullptr}' % (py, fn, flags)


def _invalidate(s, static):
    if static:
        s.w("    if (K::invalidate()) return nullptr;")


def _method_without_arguments(s, py, static, m):
    fn = "wrpPy_mtfn_%s_000_%s" % (s.P, py)
    s.w("static PyObject* %s(PyObject* self, PyObject*) noexcept {" % fn)
    _invalidate(s, static)
    _emit_body(m, s.lines, "    ")
    s.w("}")
    flags = "METH_NOARGS" + (" | METH_STATIC" if static else "")
    s.method_rows.append('{"%s", reinterpret_cast<PyCFunction>(%s), %s, nullptr}' % (py, fn, flags))


def _method_with_arguments(s, py, static, m):
    # The parsing form words every parse error; the vectorcall form in the row hands it the call
    # whenever the arguments do not match the parameters.
    fn = "wrpPy_mtfn_%s_000_%s" % (s.P, py)
    parse = fn + "_parse"
    record = "wrpPy_mtov_%s_000_%s" % (s.P, py)
    _emit_records(s, [(record, m)])
    s.w("static PyObject* %s(PyObject* self, PyObject* args, PyObject* kwds) noexcept {" % parse)
    _invalidate(s, static)
    s.w("    return PySh_Overload<%s>::parse(self, args, kwds, nullptr);" % record)
    s.w("}")
    s.w("")
    s.w("static PyObject* %s(PyObject* self, %s) noexcept {" % (fn, VECTORCALL))
    _invalidate(s, static)
    s.w("    return PySh_Overload<%s>::vectorcall<false, PySh_ByParsing<%s>>(%s);" % (record, parse, CALL_ARGS))
    s.w("}")
    s.method_rows.append(_fastcall_row(py, fn, static))


def _group_dispatch(s, records, parsing):
    """The body of a method group's vectorcall function: the overloads that can take as many
    arguments as were given, in order, each tried quietly; when none takes them, every overload is
    tried again for its message (_group_report)."""
    w = s.w
    w("    PyShCall call(%s);" % CALL_ARGS)
    w("    PyObject* r = nullptr;")
    for record in records:
        w("    if (PySh_Overload<%s>::attempt(call, &r)) return r;" % record)
    _group_report(s, records, parsing, False)


def _group_report(s, records, parsing, constructors):
    """When no overload of a group takes the arguments: every overload tried again for its
    message (its reporting form, and its parsing form `parsing`)."""
    w = s.w
    init = "Init" if constructors else ""
    w("    static const PyShFast%sFn report[] = {%s};"
      % ("Init" if constructors else "Overload", ", ".join("PySh_Overload<%s>::reporting" % r for r in records)))
    w("    static const PySh%sFn parsing[] = {%s};" % ("Init" if constructors else "Overload", ", ".join(parsing)))
    w("    static const PySh%sOverloads overloads{report, parsing, %d};" % (init, len(records)))
    w("    return PySh_Report%sOverloads(self, args, nargs, kwnames, overloads);" % init)


def _overload_group(s, py, static, members):
    P, w = s.P, s.w
    records = ["wrpPy_mtov_%s_%03d_%s" % (P, k, py) for k in range(len(members))]
    names = ["wrpPy_mtgn_%s_%03d_%s" % (P, k, py) for k in range(len(members))]
    _emit_records(s, list(zip(records, members)))
    for record, fn in zip(records, names):
        w("static PyObject* %s(PyObject* self, PyObject* args, PyObject* kwds) noexcept {" % fn)
        w("    return PySh_Overload<%s>::parse(self, args, kwds, PySh_NotParsed);" % record)
        w("}")
    w("")
    fn = "wrpPy_mgfn_%s_000_%s" % (P, py)
    w("static PyObject* %s(PyObject* self, %s) noexcept {" % (fn, VECTORCALL))
    _invalidate(s, static)
    _group_dispatch(s, records, names)
    w("}")
    s.method_rows.append(_fastcall_row(py, fn, static))


def _methods(s):
    for py, static, members in s.b.methods:
        if len(members) > 1:
            _overload_group(s, py, static, members)
        elif members[0].params:
            _method_with_arguments(s, py, static, members[0])
        else:
            _method_without_arguments(s, py, static, members[0])
        s.w("")
    s.method_rows.append("PYHOST_GET_TYPE_METHOD")


def _properties(s):
    b, P, w = s.b, s.P, s.w
    if s.family is not None:
        s.getset_rows.append('{"length", wrpPygn_bltp_%s_icol_length, nullptr, nullptr, nullptr}' % s.family.G)
    if b.desc.get("list_base"):
        s.getset_rows.append('{"length", wrpPye_bltp_icol_length, nullptr, nullptr, nullptr}')
    for py, g, st in b.properties:
        gf = "wrpPy_pafn_%s_000_get_%s" % (P, py)
        _emit_function(s, "static PyObject* %s(PyObject* self, void*) noexcept {" % gf, g)
        sf = "nullptr"
        if st is not None:
            sf = "wrpPy_pafn_%s_000_set_%s" % (P, py)
            k = st.params[0][1]
            w("static int %s(PyObject* self, PyObject* value, void*) noexcept {" % sf)
            w("    " + k.declare("a0"))
            w('    return PySh_SetProperty<%s>(value, "%s", a0, [&] { K::table()->%s(PySh_HandleOf(self), %s); });'
              % (k.converter(), py, st.entry, k.pass_expr("a0")))
            w("}")
        w("")
        s.getset_rows.append('{"%s", %s, %s, nullptr, nullptr}' % (py, gf, sf))


def _static_properties(s):
    # A static field reads through a getter row of the type's static fields and is written by a
    # static method set_<name>.
    b, P, w = s.b, s.P, s.w
    for py, g, st in b.statics:
        gf = "wrpPy_spvg_%s_000_get_%s" % (P, py)
        w("static PyObject* %s(PyObject*, void*) noexcept {" % gf)
        w("    if (K::invalidate()) return nullptr;")
        _emit_body(g, s.lines, "    ")
        w("}")
        s.static_rows.append('{"%s", %s, nullptr, nullptr, nullptr}' % (py, gf))
        if st is not None:
            sf = "wrpPy_spvg_%s_000_set_%s" % (P, py)
            k = st.params[0][1]
            w("static PyObject* %s(PyObject*, PyObject* value) noexcept {" % sf)
            w("    if (K::invalidate()) return nullptr;")
            w("    " + k.declare("a0"))
            w("    if (!%s(value, %s)) return nullptr;" % (k.converter(), k.converter_target("a0")))
            w("    K::table()->%s(%s);" % (st.entry, k.pass_expr("a0")))
            w("    if (PyErr_Occurred() != nullptr) return nullptr;")
            w("    Py_RETURN_NONE;")
            w("}")
            s.method_rows.append('{"set_%s", %s, METH_O | METH_STATIC, nullptr}' % (py, sf))
        w("")


def _type_level_methods(s):
    level = "PyShInterfaceTypeLevel<K>" if s.b.is_interface else "PyShClassTypeLevel<K>"
    s.method_rows += [
        '{"_type_of", %s::type_of, METH_NOARGS | METH_STATIC, nullptr}' % level,
        '{"_cast_to", %s::cast_to, METH_O | METH_STATIC, nullptr}' % level,
        '{"_cast_from", %s::cast_from, METH_O, nullptr}' % level,
        '{"_reinterpret_obj", %s::reinterpret_obj, METH_O | METH_STATIC, nullptr}' % level,
        '{"_cast_as", %s::cast_as, METH_O | METH_STATIC, nullptr}' % level,
        '{"_is_assignable", %s::is_assignable, METH_O | METH_STATIC, nullptr}' % level,
    ]


def _table(s, head, rows, end):
    s.w(head)
    for r in rows:
        s.w("    %s," % r)
    s.w("    %s," % end)
    s.w("};")
    s.w("")


def _member_tables(s):
    P, w = s.P, s.w
    _table(s, "static PyMethodDef wrpPy_tymd_%s[] = {" % P, s.method_rows, "{nullptr, nullptr, 0, nullptr}")
    _table(s, "static PyGetSetDef wrpPy_typd_%s[] = {" % P, s.getset_rows,
           "{nullptr, nullptr, nullptr, nullptr, nullptr}")
    if s.static_rows:
        _table(s, "static PyGetSetDef wrpPy_tysf_%s[] = {" % P, s.static_rows,
               "{nullptr, nullptr, nullptr, nullptr, nullptr}")
        w('extern "C" int wrpPy_eypi_%s() noexcept {' % P)
        w("    return PySh_InitStaticFields(&wrpPy_tyds_%s, wrpPy_tysf_%s);" % (P, P))
        w("}")
        w("")


def _sequence_methods(s):
    """Sequence and mapping slots: a collection's from its element's list operations, an
    indexer's item access of its own."""
    b, P, w = s.b, s.P, s.w
    if s.family is not None:
        G = s.family.G
        w("static PySequenceMethods wrpPy_tysd_%s = {" % P)
        w("    .sq_length = wrpPygn_bltp_%s_icol_sq_length," % G)
        w("    .sq_concat = wrpPygn_bltp_%s_ilist_sq_concat," % G)
        w("    .sq_repeat = wrpPygn_bltp_%s_ilist_sq_repeat," % G)
        w("    .sq_item = wrpPygn_bltp_%s_ilist_sq_item," % G)
        w("    .sq_ass_item = wrpPygn_bltp_%s_ilist_sq_ssitem," % G)
        w("    .sq_contains = wrpPygn_bltp_%s_icol_sq_contains," % G)
        w("    .sq_inplace_concat = wrpPygn_bltp_%s_ilist_sq_inplace_concat," % G)
        w("    .sq_inplace_repeat = wrpPygn_bltp_%s_ilist_sq_inplace_repeat," % G)
        w("};")
        w("")
        w("static PyMappingMethods wrpPy_tygd_%s = {" % P)
        w("    .mp_length = wrpPygn_bltp_%s_icol_sq_length," % G)
        w("    .mp_subscript = wrpPygn_bltp_%s_ilist_mp_subscript," % G)
        w("    .mp_ass_subscript = wrpPygn_bltp_%s_ilist_mp_ssubscript," % G)
        w("};")
        w("")
    if b.indexer is not None:
        w("static PyObject* wrpPy_bltp_%s_sq_item(PyObject* self, Py_ssize_t i) noexcept {" % P)
        w("    return PySh_IndexerItem(self, i, K::table()->btp_SqGetItem, %s);"
          % b.indexer.result_converter())
        w("}")
        w("")
        w("static PySequenceMethods wrpPy_tysd_%s = {" % P)
        w("    .sq_item = wrpPy_bltp_%s_sq_item," % P)
        w("};")
        w("")


def _type_object(s):
    b, P, w, family = s.b, s.P, s.w, s.family
    # C linkage comes from the declaration in bindings_api.h; repeating `extern "C"` on a
    # definition with an initialiser only draws a warning per type.
    w('PyTypeObject wrpPy_tyds_%s = {' % P)
    w("    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)")
    w('    .tp_name = "%s",' % b.python_name)
    w("    .tp_basicsize = sizeof(PyClrObject),")
    w("    .tp_dealloc = reinterpret_cast<destructor>(wrapClrObject_tp_dealloc),")
    w("    .tp_repr = reinterpret_cast<reprfunc>(wrapClrObject_str),")
    if family is not None:
        w("    .tp_as_sequence = &wrpPy_tysd_%s," % P)
        w("    .tp_as_mapping = &wrpPy_tygd_%s," % P)
    elif b.desc.get("list_base"):
        w("    .tp_as_sequence = &wrpPye_tysd_IListWrapper,")
        w("    .tp_as_mapping = &wrpPye_tygd_IListWrapper,")
    elif b.indexer is not None:
        w("    .tp_as_sequence = &wrpPy_tysd_%s," % P)
    w("    .tp_hash = reinterpret_cast<hashfunc>(wrapClrObject_hash),")
    w("    .tp_flags = Py_TPFLAGS_DEFAULT,")
    w("    .tp_richcompare = wrapClrObject_tp_richcompare,")
    if family is not None:
        w("    .tp_iter = wrpPygn_bltp_%s_iterable_iter," % family.G)
    elif b.desc.get("list_base") or b.desc.get("iterable"):
        w("    .tp_iter = wrpPye_bltp_iterable_iter,")
    w("    .tp_methods = wrpPy_tymd_%s," % P)
    w("    .tp_getset = wrpPy_typd_%s," % P)
    if b.base is not None:
        w("    .tp_base = &wrpPy_tyds_%s_%s," % (b.base["hash"], b.base["name"]))
    elif b.desc.get("list_base"):
        w("    .tp_base = &wrpPye_tyds_%s," % b.desc["list_base"])
    w("    .tp_init = %s," % s.init)
    w("    .tp_new = wrpPy_tpsb_%s_tp_new," % P)
    if b.constructors:
        w("    .tp_vectorcall = wrpPy_tpvc_%s," % P)
    w("};")


def _epilogue(s):
    s.w("")
    s.w("#undef K")


# The source of a class binding, in the order the steps write it: each step writes its functions
# and collects the rows of the tables that later steps write.
CLASS_STEPS = (
    _preamble,
    _delegate_table,
    _validity,
    _class_key,
    _converters,
    _tp_new,
    _tp_init,
    _construct_vectorcall,
    _shape_methods,
    _methods,
    _properties,
    _static_properties,
    _type_level_methods,
    _member_tables,
    _sequence_methods,
    _type_object,
    _epilogue,
)


def emit_class(b):
    s = ClassSource(b)
    for step in CLASS_STEPS:
        step(s)
    return s.text()


def emit_api(model):
    L = ["// Generated by tools/bindgen from bindings/: the symbols every binding may use of the others.",
         "#pragma once",
         '#include "runtime/compat.h"',
         "#include <string>",
         "",
         'extern "C" {']
    for b in class_bindings(model):
        P = b.prefix
        L.append("extern PyTypeObject wrpPy_tyds_%s;" % P)
        if b.is_interface:
            L.append("int wrpPy_conv_py_to_clr_%s(PyObject* obj, VariantArg* out) noexcept;" % P)
            L.append("PyObject* wrpPy_conv_clr_to_py_%s(PyObjectOutArg const& out) noexcept;" % P)
        else:
            if b.takes_from_python:
                L.append("int wrpPy_conv_py_to_clr_%s(PyObject* obj, void** out) noexcept;" % P)
                L.append("int wrpPy_fit_py_to_clr_%s(PyObject* obj, void** out) noexcept;" % P)
            L.append("PyObject* wrpPy_conv_clr_to_py_%s(void* handle) noexcept;" % P)
        L.append("bool wrpPy_bltp_%s_is_not_valid(std::string& message) noexcept;" % P)
        if b.statics:
            L.append("int wrpPy_eypi_%s() noexcept;" % P)
    for e in model.enums:
        P = "%s_%s" % (e["hash"], e["name"])
        L.append("int wrpPy_conv_py_to_clr_%s(PyObject* obj, int* out) noexcept;" % P)
        L.append("int wrpPy_fit_py_to_clr_%s(PyObject* obj, int* out) noexcept;" % P)
        L.append("bool wrpPy_refused_at_once_%s(PyObject* obj) noexcept;" % P)
        L.append("PyObject* wrpPy_conv_clr_to_py_%s(int value) noexcept;" % P)
        L.append("PyObject* wrpPy_eypi_%s() noexcept;" % P)
    L.append("}")
    return "\n".join(L) + "\n"


def emit_classes(model, out):
    bindings = class_bindings(model)
    out["product/bindings_api.h"] = emit_api(model)
    for b in bindings:
        folder = b.module or "classes"
        out["product/%s/%s.cpp" % (folder, b.name)] = emit_class(b)
