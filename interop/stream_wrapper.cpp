// _StreamWrapper: the type object, its construction guard, the stream converter and the type-level operations.
#include "interop/stream_wrapper.h"

#include "interop/stream_host.h"
#include "interop/stream_io.h"
#include "interop/wrapper_pattern.h"
#include "interop/wrapper_types.h"
#include "runtime/core/identifiers.h"
#include "runtime/core/imports.h"

namespace {

struct StreamKind {
    static PyHost_ph_Stream* table() noexcept { return PyHost_ph_Stream::get_instance(); }
    static PyTypeObject* type() noexcept { return &wrpPye_tyds_StreamWrapper; }
    static bool invalidate() noexcept { return wrpPye_uafn_stream_invalidate(); }
};

[[gnu::cold, gnu::noinline]] int raise_cant_build(PyObject* obj) noexcept {
    PyErr_Format(PyExc_TypeError, "can't build Stream from '%s'", Py_TYPE(obj)->tp_name);
    return 0;
}

// A Python byte stream goes to .NET as itself (kind 2, borrowed). The types are looked up on
// every call, so brivex.tamlin is imported only for an argument that is no io stream.
[[gnu::noinline]] int convert_python_stream(PyObject* obj, VariantArg* out) noexcept {
    const struct {
        const char* module;
        PyObject* name;
    } kinds[] = {
        {"io", PyWrpIdTypeName_RawIOBase},
        {"io", PyWrpIdTypeName_BufferedIOBase},
        {"brivex.tamlin", PyWrpIdTypeName_BytesAsStream},
    };
    for (const auto& k : kinds) {
        PyObject* type = PyShImport_ImportType(k.module, k.name);
        if (type == nullptr) return 0;
        int r = PyObject_IsInstance(obj, type);
        Py_DECREF(type);
        if (r < 0) return 0;
        if (r > 0) {
            *out = {2, obj};
            return 1;
        }
    }
    return raise_cant_build(obj);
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
