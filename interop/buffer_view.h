// _ShlBufferView: .NET's own memory lent to a Python stream through the buffer protocol for one call.
#pragma once
#include <cstdint>

#include "runtime/compat.h"

extern "C" {

// The memory belongs to the lender and is valid only while the call that lent it runs. Once the
// call returns the view is released: the pointer is dropped and every later request for a
// buffer raises ValueError, so a stream that kept the view object cannot reach the memory.
struct PyShlBufferView {
    PyObject_HEAD
    void* buffer;
    Py_ssize_t length;
    int32_t read_only;  // 1: Python may only read the memory; 0: it may write it
    int32_t released;   // set when the lending call returned
    Py_ssize_t exports; // buffers handed out and not released yet
};

extern PyTypeObject wrpPye_tyds_ShlBufferView;

int wrpPye_blpt_shl_buffer_getbuffer(PyShlBufferView* self, Py_buffer* request, int flags) noexcept;

// A new view over the given memory, or null with the error of a failed allocation.
PyObject* fn_create_shlbuffer_view(void* buffer, Py_ssize_t length, int read_only) noexcept;

// Ends the loan of a view made by fn_create_shlbuffer_view (the reference is kept by the caller).
// 0 when nothing holds the memory any more; -1 with BufferError set when a buffer taken from the
// view during the call is still held (a memoryview the stream kept), which would outlive the memory.
int fn_release_shlbuffer_view(PyObject* view) noexcept;

}  // extern "C"
