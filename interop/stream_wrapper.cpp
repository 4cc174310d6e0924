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

// isinstance against abstract bases runs Python code, so the answer "no stream" is remembered
// for a few static types (str, int, float, the bound classes, ...), whose instances' class and
// bases cannot change. Only registering a class with an abstract base can change the answer, and
// every registration moves abc's cache token, which the remembered answers are checked against.
// They are remembered only when abc's token function is the one the `_abc` module defines (a
// token function put in its place might not move on registration).
class NotStreamTypes {
public:
    // 1 remembered as no stream; 0 not known (then `token` is what to remember it under, or
    // -1 when it cannot be remembered). Runs no Python code: before abc's token function is
    // found (first_token), nothing is known.
    int known(PyTypeObject* type, long long& token) noexcept {
        token = -1;
        if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) || token_function_ == nullptr) return 0;
        PyObject* value = token_function_(token_self_, nullptr);
        if (value == token_object_) {
            // The token is a small int most of the time, and then the very object remembered.
            Py_DECREF(value);
            token = token_;
        } else {
            token = token_of(value);
            if (token < 0 || token != token_) return 0;
        }
        for (int i = 0; i < count_; ++i)
            if (types_[i] == type) return 1;
        return 0;
    }
    // As known(), for a caller that needs no token.
    bool known_quietly(PyTypeObject* type) noexcept {
        long long token;
        return known(type, token) == 1;
    }
    // The token to remember a static type under when known() had none because abc's token
    // function was not looked for yet. Looking for it may run Python code (an import). -1 when
    // nothing can be remembered: the function is not abc's own.
    [[gnu::cold, gnu::noinline]] long long first_token(PyTypeObject* type) noexcept {
        if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) || looked_for_) return -1;
        find_token();
        return token_function_ != nullptr ? token_of(token_function_(token_self_, nullptr)) : -1;
    }
    void remember(PyTypeObject* type, long long token) noexcept {
        if (token < 0) return;
        if (token != token_) {
            // The object abc answers for a small token is the interpreter's own small int, which
            // this gives too; for a larger one, known() compares the values.
            PyObject* object = PyLong_FromLongLong(token);
            if (object == nullptr) return PyErr_Clear();
            Py_SETREF(token_object_, object);
            token_ = token;
            count_ = 0;
        }
        // Static types live as long as the process: the table holds no reference.
        types_[count_ < kSize ? count_++ : next_++ % kSize] = type;
    }

private:
    static constexpr int kSize = 8;
    // The value of a token abc's function answered (a new reference, let go here); -1 when it
    // answered none.
    [[gnu::noinline]] static long long token_of(PyObject* value) noexcept {
        long long token = value != nullptr ? PyLong_AsLongLong(value) : -1;
        Py_XDECREF(value);
        if (token < 0) PyErr_Clear();
        return token;
    }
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
    PyCFunction token_function_ = nullptr;  // null until abc's own was found
    PyObject* token_self_ = nullptr;
    PyObject* token_object_ = nullptr;  // an int of the value token_, or None before any
    bool looked_for_ = false;
    long long token_ = -1;
    PyTypeObject* types_[kSize] = {};
    int count_ = 0;
    unsigned next_ = 0;
};
NotStreamTypes g_not_streams;

// is_python_stream past the remembered answers.
[[gnu::noinline]] int test_python_stream(PyObject* obj, long long token) noexcept {
    PyShKeepAlive keep(obj);  // the tests below may run Python code, and the object is read after each
    if (token < 0) token = g_not_streams.first_token(Py_TYPE(obj));
    for (auto& kept : g_stream_types) {
        PyObject* type = kept.get();
        if (type == nullptr) return -1;
        int r = PyObject_IsInstance(obj, type);
        if (r != 0) return r;
    }
    g_not_streams.remember(Py_TYPE(obj), token);
    return 0;
}

// 1 when obj is a Python byte stream, 0 when not, -1 with the error set.
inline int is_python_stream(PyObject* obj) noexcept {
    long long token;
    if (g_not_streams.known(Py_TYPE(obj), token)) return 0;
    return test_python_stream(obj, token);
}

// A Python byte stream goes to .NET as itself (kind 2, borrowed).
[[gnu::noinline]] int convert_python_stream(PyObject* obj, VariantArg* out) noexcept {
    int r = is_python_stream(obj);
    if (r < 0) return 0;
    if (r == 0) return raise_cant_build(obj);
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
    bool plain = type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type ||
                 type == &PyBytes_Type || type == &PyBool_Type;
    return plain && g_not_streams.known_quietly(type);
}

int wrpPye_refuse_py_to_clr_stream(PyObject* obj, VariantArg*) noexcept {
    return raise_cant_build(obj);
}

int wrpPye_fit_py_to_clr_stream(PyObject* obj, VariantArg* out) noexcept {
    // A str, int or float is no .NET object and no stream wrapper: only the Python test applies.
    PyTypeObject* type = Py_TYPE(obj);
    if (type != &PyUnicode_Type && type != &PyLong_Type && type != &PyFloat_Type) {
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
