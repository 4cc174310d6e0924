// _ShlBufferView: .NET's own memory lent to a Python stream through the buffer protocol for one call.
#include "interop/buffer_view.h"

#include "runtime/core/errors.h"

namespace {

[[gnu::cold, gnu::noinline]] int raise_released() noexcept {
    PyErr_SetString(PyExc_ValueError, "operation forbidden on a released buffer view");
    return -1;
}

// Chained onto the error of the call, when it failed as well.
[[gnu::cold, gnu::noinline]] int raise_still_exported(Py_ssize_t exports) noexcept {
    PyShlErr_ChainFormat(PyExc_BufferError, "the stream kept %zd buffer%s of a view lent to it for one call",
                         exports, exports == 1 ? "" : "s");
    return -1;
}

// Every buffer handed out is counted until its consumer releases it, so that the end of the loan
// can tell whether something still points into the lent memory.
void release_buffer(PyShlBufferView* self, Py_buffer*) noexcept {
    --self->exports;
}

PyBufferProcs wrpPye_tybp_ShlBufferView = {
    .bf_getbuffer = reinterpret_cast<getbufferproc>(wrpPye_blpt_shl_buffer_getbuffer),
    .bf_releasebuffer = reinterpret_cast<releasebufferproc>(release_buffer),
};

}  // namespace

extern "C" {

// No tp_new: Python code cannot make a view; the default deallocation applies.
PyTypeObject wrpPye_tyds_ShlBufferView = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "brivex.diagram._morvik._interop._ShlBufferView",
    .tp_basicsize = sizeof(PyShlBufferView),
    .tp_as_buffer = &wrpPye_tybp_ShlBufferView,
    .tp_flags = Py_TPFLAGS_DEFAULT,
};

int wrpPye_blpt_shl_buffer_getbuffer(PyShlBufferView* self, Py_buffer* request, int flags) noexcept {
    if (self->released) return raise_released();
    // A writable request on a read-only view fails here with the standard BufferError.
    if (PyBuffer_FillInfo(request, reinterpret_cast<PyObject*>(self), self->buffer, self->length, self->read_only,
                          flags) < 0)
        return -1;
    ++self->exports;
    return 0;
}

PyObject* fn_create_shlbuffer_view(void* buffer, Py_ssize_t length, int read_only) noexcept {
    if (length < 0) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    PyTypeObject* type = &wrpPye_tyds_ShlBufferView;
    // Readied here as well: a view may be needed before the interop module has been built.
    if (!(type->tp_flags & Py_TPFLAGS_READY) && PyType_Ready(type) < 0) return nullptr;
    PyObject* obj = PyType_GenericNew(type, nullptr, nullptr);
    if (obj == nullptr) return nullptr;
    auto view = reinterpret_cast<PyShlBufferView*>(obj);
    view->buffer = buffer;
    view->length = length;
    view->read_only = read_only ? 1 : 0;
    view->released = 0;
    view->exports = 0;
    return obj;
}

int fn_release_shlbuffer_view(PyObject* obj) noexcept {
    auto view = reinterpret_cast<PyShlBufferView*>(obj);
    view->released = 1;
    view->buffer = nullptr;
    view->length = 0;
    return view->exports == 0 ? 0 : raise_still_exported(view->exports);
}

}  // extern "C"
