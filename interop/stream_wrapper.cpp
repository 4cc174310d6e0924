// _StreamWrapper: the type object, its construction guard, the stream converter and the type-level operations.
#include "interop/stream_wrapper.h"

#include <cstring>

#include "interop/stream_host.h"
#include "interop/stream_io.h"
#include "interop/wrapper_pattern.h"
#include "interop/wrapper_types.h"
#include "runtime/base/identifiers.h"
#include "runtime/base/imports.h"
#include "runtime/base/keep_alive.h"
#include "runtime/base/kept.h"
#include "runtime/marshal/refusals.h"

namespace {

struct StreamKind {
    static PyHost_ph_Stream* table() noexcept { return PyHost_ph_Stream::get_instance(); }
    static PyTypeObject* type() noexcept { return &wrpPye_tyds_StreamWrapper; }
    static bool invalidate() noexcept { return wrpPye_uafn_stream_invalidate(); }
};

[[gnu::cold, gnu::noinline]] int raise_cant_build(PyObject* obj) noexcept {
    static PyShRefusalTexts texts;
    return texts.raise(PyExc_TypeError, "can't build Stream from '%s'", nullptr, obj);
}

// The Python stream types, looked up on first need: io's two abstract bases first,
// brivex.tamlin's BytesAsStream only for an argument that is no io stream (so the sibling is
// imported only then).
PyShKept g_stream_types[] = {
    PyShKept{[]() noexcept { return PyShImport_ImportType("io", PyWrpIdTypeName_RawIOBase); }},
    PyShKept{[]() noexcept { return PyShImport_ImportType("io", PyWrpIdTypeName_BufferedIOBase); }},
    PyShKept{[]() noexcept { return PyShImport_ImportType("brivex.tamlin", PyWrpIdTypeName_BytesAsStream); }},
};

// True when `module` is the _abc module itself, by its definition, whatever sys.modules holds
// under that name.
bool is_abc_module(PyObject* module) noexcept {
    if (module == nullptr || !PyModule_Check(module)) return false;
    PyModuleDef* def = PyModule_GetDef(module);
    return def != nullptr && def->m_name != nullptr && std::strcmp(def->m_name, "_abc") == 0;
}

// abc's token function, looked for once: what abc.get_cache_token holds must be the
// get_cache_token builtin of the _abc module, without arguments, as abc sets it up. Called
// directly, it costs little more than reading the counter, and runs no Python code. Anything
// else is kept as None, which leaves the remembered answers unused.
PyObject* look_up_token_function() noexcept {
    PyObject* abc = PyImport_ImportModule("abc");
    PyObject* function = abc != nullptr ? PyObject_GetAttrString(abc, "get_cache_token") : nullptr;
    Py_XDECREF(abc);
    PyErr_Clear();
    if (function != nullptr && PyCFunction_Check(function) && PyCFunction_GetFlags(function) == METH_NOARGS &&
        is_abc_module(PyCFunction_GetSelf(function)) &&
        std::strcmp(reinterpret_cast<PyCFunctionObject*>(function)->m_ml->ml_name, "get_cache_token") == 0)
        return function;
    Py_XDECREF(function);
    return Py_NewRef(Py_None);
}
PyShKept g_token_function{look_up_token_function};

// The function a class attribute holds, when abc.py defined it under that qualified name.
bool is_abc_function(PyObject* candidate, PyObject* abc_globals, const char* qualname) noexcept {
    if (candidate == nullptr || !PyFunction_Check(candidate) || PyFunction_GET_GLOBALS(candidate) != abc_globals)
        return false;
    PyObject* name = reinterpret_cast<PyFunctionObject*>(candidate)->func_qualname;
    return name != nullptr && PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, qualname) == 0;
}

// isinstance against abstract bases runs Python code, so the stream test remembers what a few
// types answered, "stream" as well as "no stream". An object whose `__class__` is its type gets
// the answer of its type: abc keeps the answer about a class (for good when it is a stream, until
// its cache token moves when not), and only registering a class with an abstract base can change
// it, which moves the token the remembered answers are checked against. They are remembered only
// when abc's token function is the one the `_abc` module defines (a token function put in its
// place might not move on registration), and only while isinstance against io's two bases asks
// abc's own checks, those that keep and consult abc's caches: the `__instancecheck__` of the
// bases' metaclass and the `__subclasscheck__` it calls as each base's attribute are the functions
// abc.py's ABCMeta defines, and no base has a `__subclasscheck__` of its own (nor does one need
// an `__instancecheck__` test: isinstance looks that up on the metaclass alone). Those checks, a
// base's `__subclasshook__` and the rest of what abc asks of a base are attributes of the two
// bases and their metaclass, so the answers are used only while the three keep the version tags
// they had when the answers were remembered, and the bases the metaclass. A type's answer is
// remembered with the type's version tag, which the interpreter moves whenever the type or a base
// is changed (its bases, a `__class__` or `__getattribute__` put in), and used only while the tag
// is the same. A static type is remembered without one: its bases cannot be assigned and its
// attributes cannot be set, so nothing that would move its tag can happen to it. Each remembered
// type is held by a reference, so that no new type at a dead one's address is taken for it. Not
// seen: abc's caches and registry emptied through `_abc`'s private functions (which move no
// token), and what moves no tag of any type: a type's dictionary written directly (through gc),
// the code of abc's functions or the names of abc's module replaced.
class StreamAnswers {
public:
    static constexpr int kUnknown = -1;

    // io's two bases as a test found them: their tags and their metaclass's, taken before the test
    // asked them anything. Empty (no raw base) when no answer can be remembered under them.
    struct Bases {
        PyTypeObject* raw = nullptr;
        PyTypeObject* buffered = nullptr;
        PyTypeObject* meta = nullptr;
        unsigned int raw_tag = 0;
        unsigned int buffered_tag = 0;
        unsigned int meta_tag = 0;
        // Whether the bases are as they were found: the same tags, and so the same attributes, and
        // the same metaclass (one put in has another tag; put in through object's `__class__`
        // descriptor, it moves no tag of the base's).
        bool unchanged() const noexcept {
            PyTypeObject* now = Py_TYPE(raw);
            return Py_TYPE(buffered) == now && compat::version_tags_are(raw, raw_tag, buffered, buffered_tag, now, meta_tag);
        }
        bool operator==(const Bases& other) const noexcept {
            return raw == other.raw && buffered == other.buffered && meta == other.meta && raw_tag == other.raw_tag &&
                   buffered_tag == other.buffered_tag && meta_tag == other.meta_tag;
        }
    };

    // What objects of `type` answered, as remembered: 1 a stream, 0 no stream, or kUnknown. Runs
    // no Python code. A static type other than the interpreter's value types is asked about as a
    // stream first (a BytesIO, a BufferedReader).
    int known(PyTypeObject* type) noexcept {
        if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
            if (heap_streams_.has_as_now(type)) return current() ? 1 : kUnknown;
            if (heap_no_streams_.has_as_now(type)) return current() ? 0 : kUnknown;
            return kUnknown;
        }
        if (streams_.has(type)) return current() ? 1 : kUnknown;
        if (no_streams_.has(type)) return current() ? 0 : kUnknown;
        return kUnknown;
    }
    // Whether objects of a static type are known as no stream, the answer most often asked for
    // (a str or an int in place of a stream).
    bool known_as_no_stream(PyTypeObject* static_type) noexcept {
        return no_streams_.has(static_type) && current();
    }
    // abc's token to remember an answer under, taken before the test; -1 when nothing can be
    // remembered: abc's token function is not `_abc`'s own. The first time, looking for that
    // function may run Python code (an import).
    [[gnu::cold, gnu::noinline]] long long token() noexcept {
        if (!looked_for_) find_token();
        return token_of(token_function_(token_self_, nullptr));
    }
    // The version tag to remember the answer about `type` under, taken before its object is
    // tested; 0 when no answer can be remembered for the type. isinstance reads an object's
    // `__class__` as well as its type: only where that read finds object's own descriptor (the
    // plain attribute lookup, no `__class__` or `__getattribute__` of the type's) is the answer
    // one of the type's.
    [[gnu::cold, gnu::noinline]] static unsigned int tag_to_remember(PyTypeObject* type) noexcept {
        if (type->tp_getattro != PyObject_GenericGetAttr) return 0;
        compat::assign_version_tag(type);
        PyObject* own = _PyType_Lookup(&PyBaseObject_Type, PyWrpIdType_Class);
        if (own == nullptr || _PyType_Lookup(type, PyWrpIdType_Class) != own) return 0;
        return compat::valid_version_tag(type);  // the lookup assigned it where that is lazy
    }
    // io's two bases to remember an answer under, taken before the test; empty when isinstance
    // against them asks a check that is not abc's own. May run Python code (it looks abc up).
    [[gnu::cold, gnu::noinline]] Bases bases_to_remember(PyObject* raw_object, PyObject* buffered_object) noexcept {
        if (!PyType_Check(raw_object) || !PyType_Check(buffered_object)) return {};
        auto* raw = reinterpret_cast<PyTypeObject*>(raw_object);
        auto* buffered = reinterpret_cast<PyTypeObject*>(buffered_object);
        PyTypeObject* meta = Py_TYPE(raw);
        if (Py_TYPE(buffered) != meta) return {};
        Bases found{raw, buffered, meta, compat::valid_version_tag(raw), compat::valid_version_tag(buffered),
                    compat::valid_version_tag(meta)};
        if (found == bases_) return found;  // tested when the answers were remembered, unchanged since
        PyObject* name = PyUnicode_FromString("abc");
        PyObject* abc = name != nullptr ? PyImport_GetModule(name) : nullptr;
        Py_XDECREF(name);
        PyObject* globals = abc != nullptr && PyModule_Check(abc) ? PyModule_GetDict(abc) : nullptr;
        PyErr_Clear();
        // isinstance calls the metaclass's __instancecheck__, which calls `__subclasscheck__` as
        // the base's attribute: the metaclass's unless the base or one of its bases has one.
        compat::assign_version_tag(raw);
        compat::assign_version_tag(buffered);
        compat::assign_version_tag(meta);
        bool abcs = globals != nullptr &&
                    is_abc_function(_PyType_Lookup(meta, PyWrpIdType_InstanceCheck), globals, "ABCMeta.__instancecheck__") &&
                    is_abc_function(_PyType_Lookup(meta, PyWrpIdType_SubclassCheck), globals, "ABCMeta.__subclasscheck__");
        for (PyTypeObject* base : {raw, buffered}) abcs = abcs && _PyType_Lookup(base, PyWrpIdType_SubclassCheck) == nullptr;
        Py_XDECREF(abc);
        // The lookups gave the three their tags where the interpreter assigns them lazily.
        found = {raw, buffered, meta, compat::valid_version_tag(raw), compat::valid_version_tag(buffered),
                 compat::valid_version_tag(meta)};
        return abcs && found.raw_tag != 0 && found.buffered_tag != 0 && found.meta_tag != 0 ? found : Bases{};
    }
    // Remembers what objects of `type` answered, when the type's tag is still `tag` and the bases
    // are still as `bases` found them (the test may have run Python code that changed them), and
    // there is a token.
    [[gnu::cold, gnu::noinline]] void remember(PyTypeObject* type, unsigned int tag, const Bases& bases, bool stream,
                                               long long token) noexcept {
        if (token < 0 || tag == 0 || compat::valid_version_tag(type) != tag || bases.raw == nullptr ||
            !bases.unchanged())
            return;
        // The types let go are released last: a type that dies may run Python code, which may
        // test a stream again and find the tables as they are then. At most every table's types
        // are let go: another token or other bases empty the tables first, and then nothing else
        // is let go below; otherwise at most two types are.
        PyObject* released[kSize * 4];
        int n = 0;
        if (token != token_ || !(bases == bases_)) {
            if (token != token_) {
                // The object abc answers for a small token is the interpreter's own small int,
                // which this gives too; for a larger one, current() compares the values.
                PyObject* object = PyLong_FromLongLong(token);
                if (object == nullptr) return PyErr_Clear();
                Py_SETREF(token_object_, object);
                token_ = token;
            }
            bases_ = bases;
            for (Types* table : {&no_streams_, &streams_, &heap_no_streams_, &heap_streams_})
                n += table->empty_into(released + n);
        }
        // The references to let go: the new one when Python code the test ran remembered the
        // type meanwhile, that of a heap type remembered with the other answer under a former
        // tag, and that of the type put out to make room.
        Py_INCREF(type);
        PyTypeObject* out;
        if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
            if (PyTypeObject* other = (stream ? heap_no_streams_ : heap_streams_).take_out(type))
                released[n++] = as_object(other);
            out = (stream ? heap_streams_ : heap_no_streams_).put(type, tag);
        } else if (no_streams_.has(type) || streams_.has(type)) {
            out = type;
        } else {
            out = (stream ? streams_ : no_streams_).put(type, 0);
        }
        if (out != nullptr) released[n++] = as_object(out);
        for (int i = 0; i < n; ++i) Py_DECREF(released[i]);
    }

private:
    static constexpr int kSize = 8;
    static PyObject* as_object(PyTypeObject* type) noexcept { return reinterpret_cast<PyObject*>(type); }

    // Types answered alike, each held by a reference and found with a compare per slot (an empty
    // slot is null); a heap type with the version tag it was remembered under.
    struct Types {
        PyTypeObject* types[kSize] = {};
        unsigned int tags[kSize] = {};
        unsigned next = 0;
        bool has(PyTypeObject* type) const noexcept {
#pragma GCC unroll 8
            for (PyTypeObject* held : types)
                if (held == type) [[likely]]
                    return true;
            return false;
        }
        // Whether a heap type is held under the tag it has now.
        bool has_as_now(PyTypeObject* type) const noexcept {
#pragma GCC unroll 8
            for (int i = 0; i < kSize; ++i)
                if (types[i] == type) [[likely]]
                    return compat::version_tag_is(type, tags[i]);
            return false;
        }
        // Puts `type` in with the caller's reference, in place of itself under a former tag;
        // answers the reference to let go: the caller's when the type was held already, or the
        // type put out to make room, or null.
        PyTypeObject* put(PyTypeObject* type, unsigned int tag) noexcept {
            int slot = -1;
            for (int i = 0; i < kSize; ++i)
                if (types[i] == type) slot = i;
            PyTypeObject* out = slot >= 0 ? type : nullptr;
            for (int i = 0; i < kSize && slot < 0; ++i)
                if (types[i] == nullptr) slot = i;
            if (slot < 0) slot = static_cast<int>(next++ % kSize), out = types[slot];
            types[slot] = type;
            tags[slot] = tag;
            return out;
        }
        // Takes `type` out; answers it when it was held (the reference to let go), or null.
        PyTypeObject* take_out(PyTypeObject* type) noexcept {
            for (PyTypeObject*& slot : types)
                if (slot == type) return slot = nullptr, type;
            return nullptr;
        }
        int empty_into(PyObject** released) noexcept {
            int n = 0;
            for (PyTypeObject*& slot : types)
                if (slot != nullptr) released[n++] = as_object(slot), slot = nullptr;
            return n;
        }
    };

    // Whether the remembered answers still hold: abc's token and io's bases are as they were when
    // the answers were remembered. Only asked once a table holds a type, and so once a token was.
    bool current() noexcept {
        if (!bases_.unchanged()) return false;
        PyObject* value = token_function_(token_self_, nullptr);
        if (value != token_object_) [[unlikely]]
            return is_token(value);
        // The token is a small int most of the time, and then the very object remembered.
        compat::release_small_int(value);
        return true;
    }
    // Whether a token abc's function answered (a new reference, let go here) has the value of the
    // one remembered.
    [[gnu::noinline]] bool is_token(PyObject* value) noexcept {
        long long token = token_of(value);
        return token >= 0 && token == token_;
    }
    // The value of a token abc's function answered (a new reference, let go here); -1 when it
    // answered none.
    [[gnu::noinline]] static long long token_of(PyObject* value) noexcept {
        long long token = value != nullptr ? PyLong_AsLongLong(value) : -1;
        Py_XDECREF(value);
        if (token < 0) PyErr_Clear();
        return token;
    }
    // What stands in for abc's token function until it is found, and for good when it is not:
    // no token.
    static PyObject* no_token(PyObject*, PyObject*) noexcept { return nullptr; }
    // Takes abc's token function once; the kept function holds its module, and so token_self_.
    [[gnu::cold, gnu::noinline]] void find_token() noexcept {
        looked_for_ = true;
        PyObject* function = g_token_function.get();
        if (function == nullptr) return PyErr_Clear();
        if (function == Py_None) return;
        token_function_ = PyCFunction_GetFunction(function);
        token_self_ = PyCFunction_GetSelf(function);
        token_object_ = Py_NewRef(Py_None);  // no token is None
    }
    PyCFunction token_function_ = no_token;
    PyObject* token_self_ = nullptr;
    PyObject* token_object_ = nullptr;  // an int of the value token_, or None before any
    bool looked_for_ = false;
    long long token_ = -1;
    Bases bases_;  // what the answers in the tables were remembered under, with token_
    // The static types answered no stream (the most common answer, a str or an int in place of a
    // stream) and those answered a stream, and the same for heap types: each type found without
    // an answer to read, and no answer kept across the call of abc's token function.
    Types no_streams_;
    Types streams_;
    Types heap_no_streams_;
    Types heap_streams_;
};
StreamAnswers g_stream_answers;

// Under an interpreter other than the main one, whose objects are no instances of the kept types
// (the main interpreter's): the test against io's two bases that interpreter's own io names,
// looked up for the call by names of its own and remembered nowhere. brivex.tamlin's BytesAsStream
// exists in the main interpreter only, and no object of another is one.
[[gnu::cold, gnu::noinline]] int python_stream_here(PyObject* obj) noexcept {
    PyShKeepAlive keep(obj);
    PyObject* io = PyImport_ImportModule("io");
    if (io == nullptr) return -1;
    int r = 0;
    for (const char* name : {"RawIOBase", "BufferedIOBase"}) {
        PyObject* stream_type = PyObject_GetAttrString(io, name);
        r = stream_type != nullptr ? PyObject_IsInstance(obj, stream_type) : -1;
        Py_XDECREF(stream_type);
        if (r != 0) break;
    }
    Py_DECREF(io);
    return r;
}

// is_python_stream past the remembered answers.
[[gnu::noinline]] int test_python_stream(PyObject* obj) noexcept {
    if (compat::other_interpreter()) return python_stream_here(obj);
    PyShKeepAlive keep(obj);  // the tests below may run Python code, and the object is read after each
    long long token = g_stream_answers.token();
    PyObject* raw = g_stream_types[0].get();
    PyObject* buffered = raw != nullptr ? g_stream_types[1].get() : nullptr;
    if (buffered == nullptr) return -1;
    StreamAnswers::Bases bases = token >= 0 ? g_stream_answers.bases_to_remember(raw, buffered) : StreamAnswers::Bases{};
    PyTypeObject* type = Py_TYPE(obj);  // read after the imports above may run
    unsigned int tag = bases.raw != nullptr ? StreamAnswers::tag_to_remember(type) : 0;
    int r = 0;
    for (auto& kept : g_stream_types) {
        PyObject* stream_type = kept.get();
        if (stream_type == nullptr) return -1;
        r = PyObject_IsInstance(obj, stream_type);
        if (r != 0) break;
    }
    if (r < 0) return -1;
    // The object keeps its type alive only while it is still the object's.
    if (Py_TYPE(obj) == type) g_stream_answers.remember(type, tag, bases, r == 1, token);
    return r;
}

// 1 when obj is a Python byte stream, 0 when not, -1 with the error set.
inline int is_python_stream(PyObject* obj) noexcept {
    int r = g_stream_answers.known(Py_TYPE(obj));
    return r != StreamAnswers::kUnknown ? r : test_python_stream(obj);
}

// A Python byte stream goes to .NET as itself (kind 2, borrowed).
[[gnu::noinline]] int convert_python_stream(PyObject* obj, VariantArg* out) noexcept {
    int r = is_python_stream(obj);
    if (r < 0) return 0;
    if (r == 0) return raise_cant_build(obj);
    *out = {2, obj};
    return 1;
}

// The quiet form of convert_python_stream.
[[gnu::noinline]] int fit_python_stream(PyObject* obj, VariantArg* out) noexcept {
    int r = is_python_stream(obj);
    if (r < 0) {
        PyErr_Clear();
        return 0;
    }
    if (r == 0) return 0;
    *out = {2, obj};
    return 1;
}

using TypeLevel = PyHostClassTypeLevel<StreamKind>;
constexpr auto wrpPye_bltp_stream_type_of = &TypeLevel::type_of;
constexpr auto wrpPye_bltp_stream_cast_to = &TypeLevel::cast_to;
constexpr auto wrpPye_bltp_stream_cast_from = &TypeLevel::cast_from;
constexpr auto wrpPygn_bltp_stream_is_assignable = &TypeLevel::is_assignable;
constexpr auto wrpPye_bltp_stream_reinterpret_obj = &TypeLevel::reinterpret_obj;
constexpr auto wrpPye_bltp_stream_cast_as = &TypeLevel::cast_as;

// The instance memory comes zeroed from the allocator: the handle is null and the stream open.
constexpr auto wrpPye_tpsb_stream_tp_new = &PyHost_TpNew<StreamKind>;

PyMethodDef wrpPye_tymd_StreamWrapper[] = {
    {"close", wrpPye_bltp_stream_close, METH_NOARGS, nullptr},
    {"flush", wrpPye_bltp_stream_flush, METH_NOARGS, nullptr},
    {"readable", wrpPye_bltp_stream_readable, METH_NOARGS, nullptr},
    {"seekable", wrpPye_bltp_stream_seekable, METH_NOARGS, nullptr},
    {"writable", wrpPye_bltp_stream_writable, METH_NOARGS, nullptr},
    {"tell", wrpPye_bltp_stream_tell, METH_NOARGS, nullptr},
    {"seek", wrpPye_bltp_stream_seek, METH_VARARGS, nullptr},
    {"truncate", wrpPye_bltp_stream_truncate, METH_VARARGS, nullptr},
    {"write", wrpPye_bltp_stream_write, METH_O, nullptr},
    {"writelines", wrpPye_bltp_stream_writelines, METH_O, nullptr},
    {"readline", wrpPye_bltp_stream_readline, METH_VARARGS, nullptr},
    {"readlines", wrpPye_bltp_stream_readlines, METH_VARARGS, nullptr},
    {"readinto", wrpPye_bltp_stream_readinto, METH_O, nullptr},
    {"read", wrpPye_bltp_stream_read, METH_VARARGS, nullptr},
    {"readall", wrpPye_bltp_stream_readall, METH_NOARGS, nullptr},
    {"fileno", wrpPye_bltp_stream_fileno, METH_NOARGS, nullptr},
    {"isatty", wrpPye_bltp_stream_isatty, METH_NOARGS, nullptr},
    PYHOST_GET_TYPE_METHOD,
    {"__enter__", wrpPye_bltp_idisposable_enter, METH_NOARGS, nullptr},
    {"__exit__", wrpPye_bltp_stream_exit, METH_VARARGS, nullptr},
    PYHOST_TYPE_LEVEL_METHODS(stream),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef wrpPye_typd_StreamWrapper[] = {
    {"closed", wrpPye_bltp_stream_closed, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

extern "C" {

PyObject* wrpPye_init_fields_stream(PyObject* obj) noexcept {
    reinterpret_cast<PyShStreamObject*>(obj)->closed = 0;
    return obj;
}

int wrpPye_conv_py_to_clr_stream(PyObject* obj, VariantArg* out) noexcept {
    switch (PyHost_ConvertClass<StreamKind>(obj, out)) {
    case PyHostConv::accepted:
        return 1;
    case PyHostConv::failed:
        return 0;
    case PyHostConv::refused:
        return raise_cant_build(obj);
    default:
        return convert_python_stream(obj, out);
    }
}

bool wrpPye_stream_refused_at_once(PyObject* obj) noexcept {
    // The interpreter's own value types are no .NET object and no stream wrapper, and once such a
    // type is remembered as no stream, the converter refuses it without asking Python anything.
    PyTypeObject* type = Py_TYPE(obj);
#pragma GCC unroll 5
    for (PyTypeObject* plain : {&PyUnicode_Type, &PyLong_Type, &PyFloat_Type, &PyBytes_Type, &PyBool_Type})
        if (type == plain) return g_stream_answers.known_as_no_stream(type);
    return false;
}

int wrpPye_refuse_py_to_clr_stream(PyObject* obj, VariantArg*) noexcept {
    return raise_cant_build(obj);
}

int wrpPye_fit_py_to_clr_stream(PyObject* obj, VariantArg* out) noexcept {
    // A str, int or float is no .NET object and no stream wrapper: only the Python test applies.
    PyTypeObject* type = Py_TYPE(obj);
#pragma GCC unroll 3
    for (PyTypeObject* plain : {&PyUnicode_Type, &PyLong_Type, &PyFloat_Type}) {
        if (type != plain) continue;
        if (g_stream_answers.known_as_no_stream(type)) [[likely]]
            return 0;
        return fit_python_stream(obj, out);
    }
    switch (PyHost_ConvertClass<StreamKind>(obj, out)) {
    case PyHostConv::accepted:
        return 1;
    case PyHostConv::failed:
        PyErr_Clear();
        return 0;
    case PyHostConv::refused:
        return 0;
    default:
        break;
    }
    int r = is_python_stream(obj);
    if (r < 0) {
        PyErr_Clear();
        return 0;
    }
    if (r == 0) return 0;
    *out = {2, obj};
    return 1;
}

// No tp_alloc: the default one is inherited. Default flags: not a base type, no GC.
PyTypeObject wrpPye_tyds_StreamWrapper = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "brivex.diagram._morvik._interop._StreamWrapper",
    .tp_basicsize = sizeof(PyShStreamObject),
    .tp_dealloc = reinterpret_cast<destructor>(wrapClrObject_tp_dealloc),
    .tp_hash = reinterpret_cast<hashfunc>(wrapClrObject_hash),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_richcompare = wrapClrObject_tp_richcompare,
    .tp_iter = wrpPye_bltp_stream_iter,
    .tp_iternext = wrpPye_bltp_stream_iternext,
    .tp_methods = wrpPye_tymd_StreamWrapper,
    .tp_getset = wrpPye_typd_StreamWrapper,
    .tp_init = wrapClrObject_tp_init_fault,
    .tp_new = wrpPye_tpsb_stream_tp_new,
};

}  // extern "C"
