// _StreamWrapper: a .NET Stream as a Python file object of bytes, and the stream argument converter.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "interop/buffer_view.h"
#include "runtime/abi/records.h"
#include "runtime/compat.h"
#include "runtime/core/clr_object.h"

extern "C" {

// A PyClrObject followed by the Python-side closed flag.
struct PyShStreamObject {
    PyObject_HEAD
    void* handle;    // the .NET stream, owned
    int32_t closed;  // 0 while open, 1 once close() or __exit__ ran
};

extern PyTypeObject wrpPye_tyds_StreamWrapper;

// Parameter converter ("O&" convention) for .NET Stream parameters: a _StreamWrapper or another
// .NET stream as kind 0 with its handle; a Python byte stream (io.RawIOBase, io.BufferedIOBase,
// brivex.tamlin.BytesAsStream) as kind 2 with the object itself (borrowed), which .NET then reads
// and writes through the raw I/O callbacks.
int wrpPye_conv_py_to_clr_stream(PyObject* obj, VariantArg* out) noexcept;
// The same acceptance, quiet: 1 converted, 0 refused with no error pending.
int wrpPye_fit_py_to_clr_stream(PyObject* obj, VariantArg* out) noexcept;
// The objects the stream converter refuses at once, asking neither Python nor .NET (see refusals.h).
bool wrpPye_stream_refused_at_once(PyObject* obj) noexcept;
// Refuses such an object as the converter would, without asking again.
int wrpPye_refuse_py_to_clr_stream(PyObject* obj, VariantArg* out) noexcept;

// Sets the closed flag of a stream instance to open; returns its argument.
PyObject* wrpPye_init_fields_stream(PyObject* obj) noexcept;

}  // extern "C"

static_assert(offsetof(PyShStreamObject, handle) == offsetof(PyClrObject, handle),
              "a stream instance is a PyClrObject for the shared slots");

// True when the stream type cannot be used; the reason is then copied into `message`.
bool wrpPye_bltp_stream_is_not_valid(std::string& message) noexcept;
