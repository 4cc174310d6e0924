// _ShlBufferView: .NET's own memory lent to a Python stream through the buffer protocol for one call.
#include "interop/buffer_view.h"

#include <cstring>

#include "runtime/base/errors.h"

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
// can tell whether something still points into the view's copy.
void release_buffer(PyShlBufferView* self, Py_buffer*) noexcept {
    --self->exports;
}

// The copy outlives the loan while a kept buffer points into it, and goes with the view.
void dealloc(PyShlBufferView* self) noexcept {
    PyMem_Free(self->copy);
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject*>(self));
}

PyBufferProcs wrpPye_tybp_ShlBufferView = {
    .bf_getbuffer = reinterpret_cast<getbufferproc>(wrpPye_blpt_shl_buffer_getbuffer),
    .bf_releasebuffer = reinterpret_cast<releasebufferproc>(release_buffer),
};

}  // namespace

extern "C" {

// No tp_new: Python code cannot make a view.
PyTypeObject wrpPye_tyds_ShlBufferView = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "brivex.diagram._morvik._interop._ShlBufferView",
    .tp_basicsize = sizeof(PyShlBufferView),
    .tp_dealloc = reinterpret_cast<destructor>(dealloc),
    .tp_as_buffer = &wrpPye_tybp_ShlBufferView,
    .tp_flags = Py_TPFLAGS_DEFAULT,
};

int wrpPye_blpt_shl_buffer_getbuffer(PyShlBufferView* self, Py_buffer* request, int flags) noexcept {
    if (self->released) return raise_released();
    // A writable request on a read-only view fails here with the standard BufferError, before
    // anything is copied.
    if ((flags & PyBUF_WRITABLE) && self->read_only) return PyBuffer_FillInfo(request, nullptr, nullptr, 0, 1, flags);
    if (self->copy == nullptr) {
        self->copy = static_cast<char*>(PyMem_Malloc(self->length > 0 ? self->length : 1));
        if (self->copy == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        if (self->length > 0) std::memcpy(self->copy, self->buffer, static_cast<size_t>(self->length));
    }
    if (PyBuffer_FillInfo(request, reinterpret_cast<PyObject*>(self), self->copy, self->length, self->read_only,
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
    view->copy = nullptr;
    return obj;
}

int fn_release_shlbuffer_view(PyObject* obj) noexcept {
    auto view = reinterpret_cast<PyShlBufferView*>(obj);
    if (view->released) return 0;
    if (view->copy != nullptr && !view->read_only && view->length > 0)
        std::memcpy(view->buffer, view->copy, static_cast<size_t>(view->length));
    view->released = 1;
    view->buffer = nullptr;
    if (view->exports == 0) {
        PyMem_Free(view->copy);
        view->copy = nullptr;
        view->length = 0;
        return 0;
    }
    return raise_still_exported(view->exports);
}

}  // extern "C"
