"""Value kinds: what every parameter, result and property of a binding is, and how it crosses.

KINDS holds one record per kind word: every fact the generator and the fuzz driver know of the
kind, for the product side, the stand-in's side and the fuzz values. The Kind class resolves a
kind as written in a description against the model and fills the record's forms with the names
of the type it refers to.

Kinds are written as in FORMAT.md: 'int32', 'str', 'enum BOOL', 'class saving.SaveOptions', ...
Every referenced type must be described: its converters are the ones the kind uses.
"""
from string import Template

from descriptions import DescriptionError
from generic import element_of


class KindRecord:
    """The facts of one kind word. Forms are string.Template texts: $name is the argument local,
    $call the delegate's call, $T the referenced type's "<hash>_<name>", $G the array element's
    instantiation."""

    def __init__(self, local, converter, native_param, result, returned, standin, fuzz=None,
                 fit=None, refused_at_once=None, refuse=None, at_a_glance=False, passed="$name",
                 out=None, stored="$name"):
        self.local = local                      # declaration of the argument local
        self.converter = converter              # "O&" converter from Python into the local
        self.native_param = native_param        # C++ type of the delegate parameter
        self.result = result                    # (return type, out-parameter type or None)
        # The function's result as a new reference (families/call_forms.h): for a kind the delegate
        # returns, made of $call; for one it writes to the out local, made of `out` once no error
        # is pending.
        self.returned = returned
        self.standin = standin                  # how the stand-in stores and answers it (Kind::...)
        self.fuzz = fuzz                        # the fuzz's Values method making values of it
        self.fit = fit                          # quiet form of the converter; None: PySh_Quietly
        # The test of the objects the converter refuses before it runs any Python code or
        # allocates; None when it may run Python code (an __index__, __class__, isinstance, an
        # import) or call .NET before it refuses.
        self.refused_at_once = refused_at_once
        # What refuses such an object without testing it again, where the converter's own tests
        # are dear (the stream's asks abc); None: the converter itself.
        self.refuse = refuse
        # The quiet converter decides from the object's type and value alone, with no Python
        # code, import or .NET call.
        self.at_a_glance = at_a_glance
        self.passed = passed                    # how the local reaches the delegate
        self.out = out                          # declaration of the out-parameter local, if any
        self.stored = stored                    # the stand-in's stored form of an argument


def _value(to_python):
    return "PySh_ValueResult<%s>($call)" % to_python


def _integer(ctype, converter, fit, to_python):
    return KindRecord("%s $name = 0;" % ctype, converter, ctype, (ctype, None), _value(to_python), "integer",
                      fuzz="integer", fit=fit, refused_at_once="PySh_RefusedAtOnceAsInteger", at_a_glance=True)


def _real(ctype, converter, fit, to_python):
    return KindRecord("%s $name = 0;" % ctype, converter, ctype, (ctype, None), _value(to_python), "real",
                      fuzz="floating", fit=fit, refused_at_once="PySh_RefusedAtOnceAsFloat", at_a_glance=True)


# Handed over as a variant the delegate reads during the call.
_VARIANT = "VariantArg const*"

KINDS = {
    "int32": _integer("int", "fn_conv_py_long_to_clr_int32", "PyShFit_Int32", "PyLong_FromLong"),
    "int64": _integer("long long", "fn_conv_py_long_to_clr_int64", "fn_fit_py_long_to_clr_int64",
                      "PyLong_FromLongLong"),
    "uint16": _integer("unsigned short", "fn_conv_py_ulong_to_clr_uint16", "fn_fit_py_ulong_to_clr_uint16",
                       "PyLong_FromUnsignedLong"),
    "uint32": _integer("unsigned int", "fn_conv_py_ulong_to_clr_uint32", "fn_fit_py_ulong_to_clr_uint32",
                       "PyLong_FromUnsignedLong"),
    "double": _real("double", "fn_conv_py_float_to_clr_double", "PyShFit_Double", "PyFloat_FromDouble"),
    "float": _real("float", "fn_conv_py_float_to_clr_float", "fn_fit_py_float_to_clr_float",
                   "PyFloat_FromDouble"),
    "bool": KindRecord("bool $name = false;", "fn_conv_py_bool_to_clr_bool", "bool", ("bool", None),
                       _value("PyBool_FromLong"), "boolean", fuzz="truth", fit="fn_fit_py_bool_to_clr_bool",
                       refused_at_once="PySh_RefusedAtOnceAsBool", at_a_glance=True),
    "char": KindRecord("unsigned short $name = 0;", "fn_conv_py_string_to_clr_char", "unsigned short",
                       ("unsigned short", None), _value("fn_conv_clr_char_to_py_string"), "integer", fuzz="text"),
    # .NET makes the results of these kinds as Python objects itself: they come back unchanged.
    "str": KindRecord("PyStringArg $name = {-1, 0, nullptr};", "fn_conv_py_string_to_clr_string",
                      "PyStringArg const*", ("PyObject*", None), "PySh_ObjectResult($call)", "text", fuzz="text", fit="PyShFit_String",
                      refused_at_once="PySh_RefusedAtOnceAsString", at_a_glance=True, passed="&$name"),
    "bytes": KindRecord("PyBytesArgBuilder $name;", "fn_conv_py_bytes_to_clr_bytes", "PyBytesArg const*",
                        ("PyObject*", None), "PySh_ObjectResult($call)", "bytes", fuzz="binary", passed="$name.get_info()"),
    # A Python list or sequence handed over is walked by .NET during the call.
    "object": KindRecord("PyHostCallArg $name = {0, nullptr};", "fn_conv_py_variant_to_clr_variant", _VARIANT,
                         ("PyObject*", None), "PySh_ObjectResult($call)", "object", fuzz="anything", passed="&$name",
                         stored="ObjectArg{$name}"),
    "DateTime": KindRecord("long long $name = 0;", "fn_conv_py_datetime_to_clr_datetime", "long long",
                           ("void", "long long*"), "fn_conv_clr_datetime_to_py_datetime(out)", "datetime",
                           fuzz="temporal", out="long long out[2] = {0, 0};"),
    "Guid": KindRecord("unsigned char $name[16] = {};", "fn_conv_py_uuid_to_clr_guid", "unsigned char const*",
                       ("void", "unsigned char*"), "fn_conv_clr_guid_to_py_uuid(out)", "guid",
                       fuzz="number_object", out="unsigned char out[16] = {};", stored="GuidBytes{$name}"),
    "stream": KindRecord("VariantArg $name = {0, nullptr};", "wrpPye_conv_py_to_clr_stream", _VARIANT,
                         ("void", "PyCollectionArg*"),
                         "fn_conv_clr_absobj_to_py_absobj(out, &wrpPye_tyds_StreamWrapper)", "reference",
                         fuzz="stream", fit="wrpPye_fit_py_to_clr_stream",
                         refused_at_once="wrpPye_stream_refused_at_once",
                         refuse="wrpPye_refuse_py_to_clr_stream", passed="&$name",
                         out="PyCollectionArg out{0, {nullptr, 0}};"),
    "list": KindRecord("PyHostCallArg $name = {0, nullptr};", "wrpPye_conv_py_to_clr_arrlist", _VARIANT,
                       ("void", "PyCollectionArg*"),
                       "fn_conv_clr_btpobj_to_py_btpobj(out, &wrpPye_tyds_ArrListWrapper)", "reference",
                       fuzz="sequence", passed="&$name", out="PyCollectionArg out{0, {nullptr, 0}};"),
    "none": KindRecord(None, None, None, ("void", None), "fn_py_return_none()", "none"),
    # With a type name: the converters are the referenced type's own.
    "enum": KindRecord("int $name = 0;", "wrpPy_conv_py_to_clr_$T", "int", ("int", None),
                       "PySh_ValueResult<wrpPy_conv_clr_to_py_$T>($call)", "integer", fit="wrpPy_fit_py_to_clr_$T",
                       refused_at_once="wrpPy_refused_at_once_$T", at_a_glance=True),
    "class": KindRecord("void* $name = nullptr;", "wrpPy_conv_py_to_clr_$T", "void*", ("void*", None),
                        "PySh_HandleResult<wrpPy_conv_clr_to_py_$T>($call)", "instance", fit="wrpPy_fit_py_to_clr_$T",
                        refused_at_once="PySh_RefusedAtOnceAsClass"),
    "interface": KindRecord("VariantArg $name = {0, nullptr};", "wrpPy_conv_py_to_clr_$T", _VARIANT,
                            ("void", "PyObjectOutArg*"), "wrpPy_conv_clr_to_py_$T(out)", "reference",
                            passed="&$name", out="PyObjectOutArg out{nullptr, 0};"),
    # An array of an element with a typed array type comes back as exactly that type.
    "array": KindRecord("PyHostCallArg $name = {0, nullptr};", "wrpPygn_conv_py_to_clr_array_$G", _VARIANT,
                        ("void*", None), "PySh_HandleResult<PySh_ObjectOfType<&wrpPygn_tyds_${G}_ArrayWrapper>>($call)",
                        "reference", fuzz="sequence", passed="&$name"),
}

# The kind words followed by a type name.
WORDS = ("enum", "class", "interface", "array")

# Arrays of .NET values, whose element is no described type.
VALUE_ARRAY_ELEMENTS = ("double", "string", "Int64")


def _fill(form, **names):
    return Template(form).substitute(names)


class Kind:
    """One kind resolved against the model."""

    def __init__(self, text, model, where):
        self.text = text
        self.model = model
        parts = text.split(" ")
        self.base = parts[0]
        self.target = None  # the referenced description, when described
        self.type_name = None
        if self.base not in KINDS or (len(parts) != 1 and self.base not in WORDS):
            raise DescriptionError("%s: unknown kind %r" % (where, text))
        self.record = KINDS[self.base]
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
                e = element_of(model, self.type_name)
                if e is None or not e.has_converter:
                    raise DescriptionError("%s: %r has no typed-array instantiation of its element" % (where, text))

    def _names(self):
        """What the record's forms name of the referenced type."""
        names = {}
        if self.target is not None:
            names["T"] = "%s_%s" % (self.target["hash"], self.target["name"])
        if self.base == "array":
            e = element_of(self.model, self.type_name)
            if e is not None:
                names["G"] = e.G
        return names

    # -- product side -------------------------------------------------------------------------
    def declare(self, name):
        return _fill(self.record.local, name=name)

    def converter(self):
        return _fill(self.record.converter, **self._names())

    def converter_target(self, name):
        """The second argument of the "O&" converter for the local `name`: a Guid's local is
        already an array."""
        if self.base == "Guid":
            return name
        return "&" + name

    def pass_expr(self, name):
        """How the local reaches the delegate."""
        return _fill(self.record.passed, name=name)

    def native_param(self):
        """C++ type of the delegate parameter."""
        return self.record.native_param

    # Results ---------------------------------------------------------------------------------
    def native_result(self):
        """(return type, out-parameter type or None) of a delegate returning this kind."""
        return self.record.result

    def out_local(self):
        """Declaration of the out-parameter local, or None."""
        return self.record.out

    def out_arg(self):
        return "out" if self.base in ("DateTime", "Guid") else "&out"

    def result_converter(self):
        """The function turning a class handle into its Python object (a new reference)."""
        assert self.base == "class"
        return "wrpPy_conv_clr_to_py_" + self._names()["T"]

    def returned(self, call):
        """The function's result made of the delegate's `call` (KindRecord.returned); for a kind
        written to the out local, the result made of the local."""
        if self.base == "array":
            e = element_of(self.model, self.type_name)
            if e is None or not e.has_array_type:
                raise DescriptionError("an 'array %s' result needs a typed array type of its element"
                                       % self.type_name)
        return _fill(self.record.returned, call=call, **self._names())

    def param(self, member, early=False):
        """The parameter's description in an overload record (families/call_forms.h), converting
        into the record's local `member`; `early`: its test of what it refuses at once runs before
        every other parameter's quiet form."""
        fit = "nullptr" if self.record.fit is None else _fill(self.record.fit, **self._names())
        at_once = "nullptr" if self.record.refused_at_once is None else _fill(self.record.refused_at_once,
                                                                              **self._names())
        refuse = self.record.refuse or "nullptr"
        glance = "true" if self.record.at_a_glance else "false"
        args = [member, self.converter(), fit, at_once, refuse, glance] + (["true"] if early else [])
        # Trailing defaults are left out.
        for default in ("false", "nullptr", "nullptr", "nullptr") if not early else ():
            if args[-1] != default:
                break
            args.pop()
        return "PySh_Param<%s>" % ", ".join(args)

    # Stand-in side ---------------------------------------------------------------------------
    def standin_kind(self):
        """How the stand-in's class support stores and answers the kind (Kind::<this>)."""
        return self.record.standin

    def stored_arg(self, name):
        """The argument `name` as the stand-in stores it."""
        return _fill(self.record.stored, name=name)
