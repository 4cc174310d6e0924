// _ShlBufferView: .NET's own memory lent to a Python stream through the buffer protocol for one call.
#pragma once
#include <cstdint>

#include "runtime/compat.h"

extern "C" {

// The lent memory belongs to .NET and is valid only while the call that lent it runs, yet a
// stream can keep a buffer it took from the view (a memoryview, say) past that call. So Python
// never sees .NET's memory itself: the view hands out a copy of it that it owns, taken when the
// first buffer is asked for, and written back over .NET's memory when the call ends (for a view
// Python may write). A buffer kept afterwards reaches only the view's copy, which lives as long
// as the view. Once the call has returned, every new request for a buffer raises ValueError.
struct PyShlBufferView {
    PyObject_HEAD
    void* buffer;        // .NET's memory; null once the call has returned
    Py_ssize_t length;   // in bytes
    int32_t read_only;   // 1: Python may only read the memory; 0: it may write it
    int32_t released;    // set when the lending call returned
    Py_ssize_t exports;  // buffers handed out and not released yet
    char* copy;          // what the buffers show; null until the first is asked for
};

extern PyTypeObject wrpPye_tyds_ShlBufferView;

int wrpPye_blpt_shl_buffer_getbuffer(PyShlBufferView* self, Py_buffer* request, int flags) noexcept;

// A new view over the given memory, or null with the error of a failed allocation.
PyObject* fn_create_shlbuffer_view(void* buffer, Py_ssize_t length, int read_only) noexcept;

// Ends the loan of a view made by fn_create_shlbuffer_view (the reference is kept by the caller):
// what Python wrote reaches .NET's memory, which the view then forgets. 0 when no buffer of the
// view is held any more; -1 with BufferError set when one still is (a memoryview the stream
// kept), which would have outlived the memory.
int fn_release_shlbuffer_view(PyObject* view) noexcept;

}  // extern "C"
