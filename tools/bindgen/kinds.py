"""Value kinds: what every parameter, result and property of a binding is, and how it crosses.

For each kind this module answers, for the product side:
  - the local an argument is converted into (C++ type and preset) and its "O&" converter;
  - how the local is handed to the delegate, and the delegate's parameter type;
  - how a result comes back (by value or through a trailing out-parameter) and becomes Python;
and, for the stand-in side, the same native forms (the stand-in implements the delegates).

Kinds are written as in FORMAT.md: 'int32', 'str', 'enum BOOL', 'class saving.SaveOptions', ...
Every referenced type must be described: its converters are the ones the kind uses.
"""
from descriptions import DescriptionError

SCALARS = {
    # kind: (C type, preset, converter, result to Python, stand-in value tag)
    "int32": ("int", "0", "fn_conv_py_long_to_clr_int32", "PyLong_FromLong({r})"),
    "int64": ("long long", "0", "fn_conv_py_long_to_clr_int64", "PyLong_FromLongLong({r})"),
    "uint16": ("unsigned short", "0", "fn_conv_py_ulong_to_clr_uint16", "PyLong_FromUnsignedLong({r})"),
    "uint32": ("unsigned int", "0", "fn_conv_py_ulong_to_clr_uint32", "PyLong_FromUnsignedLong({r})"),
    "double": ("double", "0", "fn_conv_py_float_to_clr_double", "PyFloat_FromDouble({r})"),
    "float": ("float", "0", "fn_conv_py_float_to_clr_float", "PyFloat_FromDouble(static_cast<double>({r}))"),
    "bool": ("bool", "false", "fn_conv_py_bool_to_clr_bool", "PyBool_FromLong({r})"),
    "char": ("unsigned short", "0", "fn_conv_py_string_to_clr_char", "fn_conv_clr_char_to_py_string({r})"),
}

# Kinds whose result .NET makes as a Python object itself (returned unchanged).
PYOBJECT_RESULTS = ("str", "bytes", "object")

WORDS = ("enum", "class", "interface", "array")

# Arrays of .NET values, whose element is no described type.
VALUE_ARRAY_ELEMENTS = ("double", "string", "Int64")


class Kind:
    """One kind resolved against the model."""

    def __init__(self, text, model, where):
        self.text = text
        self.model = model
        parts = text.split(" ")
        self.base = parts[0]
        self.target = None  # the referenced description, when described
        self.type_name = None
        if self.base in WORDS:
            if len(parts) != 2:
                raise DescriptionError("%s: kind %r needs one type name" % (where, text))
            self.type_name = parts[1]
            self.target = model.types().get(self.type_name)
            if self.base == "array" and self.type_name in VALUE_ARRAY_ELEMENTS:
                return
            if self.target is None:
                raise DescriptionError("%s: %r refers to a type that has no description" % (where, text))
            expected = {"enum": ("enum",), "class": ("class",), "interface": ("interface",),
                        "array": ("class", "interface")}[self.base]
            if self.target["kind"] not in expected:
                raise DescriptionError("%s: %r names a %s" % (where, text, self.target["kind"]))
            if self.base == "array":
                from generic import element_of
                e = element_of(model, self.type_name)
                if e is None or not e.has_converter:
                    raise DescriptionError("%s: %r has no typed-array instantiation of its element" % (where, text))
        elif len(parts) != 1 or (self.base not in SCALARS and self.base not in
                                 ("str", "bytes", "object", "DateTime", "Guid", "stream", "list", "none")):
            raise DescriptionError("%s: unknown kind %r" % (where, text))

    # -- product side -------------------------------------------------------------------------
    def symbol(self, prefix):
        return "%s_%s_%s" % (prefix, self.target["hash"], self.target["name"])

    def local(self):
        """(C++ type, initialiser) of the argument local."""
        b = self.base
        if b in SCALARS:
            return SCALARS[b][0], SCALARS[b][1]
        return {
            "str": ("PyStringArg", "{-1, 0, nullptr}"),
            "bytes": ("PyBytesArgBuilder", None),
            # A Python list or sequence handed over is walked by .NET during the call.
            "object": ("PyHostCallArg", "{0, nullptr}"),
            "DateTime": ("long long", "0"),
            "Guid": ("unsigned char", None),  # an array of 16, see declare()
            "enum": ("int", "0"),
            "class": ("void*", "nullptr"),
            "interface": ("VariantArg", "{0, nullptr}"),
            "stream": ("VariantArg", "{0, nullptr}"),
            "list": ("PyHostCallArg", "{0, nullptr}"),
            "array": ("PyHostCallArg", "{0, nullptr}"),
        }[b]

    def declare(self, name):
        ctype, init = self.local()
        if self.base == "Guid":
            return "unsigned char %s[16] = {};" % name
        if init is None:
            return "%s %s;" % (ctype, name)
        return "%s %s = %s;" % (ctype, name, init)

    def converter(self):
        b = self.base
        if b in SCALARS:
            return SCALARS[b][2]
        if b in ("enum", "class", "interface"):
            return self.symbol("wrpPy_conv_py_to_clr")
        if b == "array":
            from generic import element_of
            return "wrpPygn_conv_py_to_clr_array_%s" % element_of(self.model, self.type_name).G
        return {
            "str": "fn_conv_py_string_to_clr_string",
            "bytes": "fn_conv_py_bytes_to_clr_bytes",
            "object": "fn_conv_py_variant_to_clr_variant",
            "DateTime": "fn_conv_py_datetime_to_clr_datetime",
            "Guid": "fn_conv_py_uuid_to_clr_guid",
            "stream": "wrpPye_conv_py_to_clr_stream",
            "list": "wrpPye_conv_py_to_clr_arrlist",
        }[b]

    def refuses_at_a_glance(self):
        """True when the quiet converter decides from the object's type and value alone, with no
        Python code, import or .NET call."""
        return self.base in ("int32", "int64", "uint16", "uint32", "double", "float", "bool", "str")

    def refused_at_once(self):
        """The test (runtime/marshal/refusals.h, class_family.h) of the objects this kind's
        converter refuses before it does anything else, running no Python code and allocating
        nothing before it raises; None for a kind whose converter may run Python code (an
        __index__, __class__ or isinstance, an import) or call .NET before it refuses."""
        b = self.base
        if b in ("int32", "int64", "uint16", "uint32"):
            return "PySh_RefusedAtOnceAsInteger"
        if b in ("double", "float"):
            return "PySh_RefusedAtOnceAsFloat"
        return {"bool": "PySh_RefusedAtOnceAsBool", "str": "PySh_RefusedAtOnceAsString",
                "class": "PySh_RefusedAtOnceAsClass", "stream": "wrpPye_stream_refused_at_once"}.get(b)

    def report_converter(self):
        """converter() in an overload's reporting form: its refusal of an object it refuses at
        once is taken as text, without an exception."""
        test = self.refused_at_once()
        if test is None:
            return self.converter()
        return "PySh_ReportConverting<%s, %s>" % (self.converter(), test)

    def fit_converter(self):
        """The quiet form of converter(), for trying overloads: 1 converted, 0 refused with no
        error pending. Kinds without a quiet form of their own have theirs made by PySh_Quietly."""
        b = self.base
        quiet = {
            "int32": "PyShFit_Int32",
            "int64": "fn_fit_py_long_to_clr_int64",
            "uint16": "fn_fit_py_ulong_to_clr_uint16",
            "uint32": "fn_fit_py_ulong_to_clr_uint32",
            "double": "PyShFit_Double",
            "float": "fn_fit_py_float_to_clr_float",
            "bool": "fn_fit_py_bool_to_clr_bool",
            "str": "PyShFit_String",
            "stream": "wrpPye_fit_py_to_clr_stream",
        }
        if b in quiet:
            return quiet[b]
        if b == "class":
            return self.symbol("wrpPy_fit_py_to_clr")
        return "PySh_Quietly<%s>" % self.converter()

    def converter_target(self, name):
        """The second argument of the "O&" converter for the local `name`."""
        if self.base == "Guid":
            return name
        return "&" + name

    def pass_expr(self, name):
        """How the local reaches the delegate."""
        b = self.base
        if b in ("str", "object", "interface", "stream", "list", "array"):
            return "&" + name
        if b == "bytes":
            return name + ".get_info()"
        return name

    def native_param(self):
        """C++ type of the delegate parameter."""
        b = self.base
        if b in SCALARS:
            return SCALARS[b][0]
        return {
            "str": "PyStringArg const*",
            "bytes": "PyBytesArg const*",
            "object": "VariantArg const*",
            "DateTime": "long long",
            "Guid": "unsigned char const*",
            "enum": "int",
            "class": "void*",
            "interface": "VariantArg const*",
            "stream": "VariantArg const*",
            "list": "VariantArg const*",
            "array": "VariantArg const*",
        }[b]

    # Results ---------------------------------------------------------------------------------
    def native_result(self):
        """(return type, out-parameter type or None) of a delegate returning this kind."""
        b = self.base
        if b == "none":
            return "void", None
        if b in SCALARS:
            return SCALARS[b][0], None
        if b in PYOBJECT_RESULTS:
            return "PyObject*", None
        if b == "DateTime":
            return "void", "long long*"
        if b == "Guid":
            return "void", "unsigned char*"
        if b == "interface":
            return "void", "PyObjectOutArg*"
        if b in ("stream", "list"):
            return "void", "PyCollectionArg*"
        if b == "enum":
            return "int", None
        return "void*", None  # class, array

    def out_local(self):
        """Declaration of the out-parameter local, or None."""
        return {
            "DateTime": "long long out[2] = {0, 0};",
            "Guid": "unsigned char out[16] = {};",
            "interface": "PyObjectOutArg out{nullptr, 0};",
            "stream": "PyCollectionArg out{0, {nullptr, 0}};",
            "list": "PyCollectionArg out{0, {nullptr, 0}};",
        }.get(self.base)

    def out_arg(self):
        return "out" if self.base in ("DateTime", "Guid") else "&out"

    def result_converter(self):
        """The function turning a class handle into its Python object (a new reference)."""
        assert self.base == "class"
        return self.symbol("wrpPy_conv_clr_to_py")

    def to_python(self, r):
        """Expression turning the result `r` (or the out local) into a new reference."""
        b = self.base
        if b in SCALARS:
            return SCALARS[b][3].format(r=r)
        if b in PYOBJECT_RESULTS:
            return r
        if b == "DateTime":
            return "fn_conv_clr_datetime_to_py_datetime(out)"
        if b == "Guid":
            return "fn_conv_clr_guid_to_py_uuid(out)"
        if b == "stream":
            return "fn_conv_clr_absobj_to_py_absobj(out, &wrpPye_tyds_StreamWrapper)"
        if b == "list":
            return "fn_conv_clr_btpobj_to_py_btpobj(out, &wrpPye_tyds_ArrListWrapper)"
        if b in ("enum", "class"):
            return "%s(%s)" % (self.symbol("wrpPy_conv_clr_to_py"), r)
        if b == "interface":
            return "%s(out)" % self.symbol("wrpPy_conv_clr_to_py")
        if b == "array":
            # An array of an element with a typed array type comes back as exactly that type, any
            # other as the common array wrapper.
            from generic import element_of
            e = element_of(self.model, self.type_name)
            if e is not None and e.has_array_type:
                return "fn_conv_clr_clsobj_to_py_clsobj(%s, &wrpPygn_tyds_%s_ArrayWrapper)" % (r, e.G)
            raise DescriptionError("an 'array %s' result needs a typed array type of its element" % self.type_name)
        if b == "none":
            return "fn_py_return_none()"
        raise AssertionError(b)
