// The raw I/O callbacks through which .NET reads, writes and seeks a Python stream it was handed.
#pragma once
#include <cstdint>

#include "runtime/compat.h"

// Called by .NET only, synchronously, from inside a delegate call made by this module, with the
// interpreter lock held. "stream" is borrowed. An error result leaves a Python error pending,
// which .NET collects through the catch-and-clear callback; success results leave none.
extern "C" {
int32_t fn_clbk_rawio_write(PyObject* stream, void* data, int32_t count) noexcept;
int32_t fn_clbk_rawio_write_byte(PyObject* stream, int32_t value) noexcept;
int32_t fn_clbk_rawio_read(PyObject* stream, void* buffer, int32_t count) noexcept;
int32_t fn_clbk_rawio_readbyte(PyObject* stream) noexcept;
int64_t fn_clbk_rawio_seek(PyObject* stream, int64_t offset, int32_t whence) noexcept;
int32_t fn_clbk_rawio_truncate(PyObject* stream, int64_t size) noexcept;
int32_t fn_clbk_rawio_flush(PyObject* stream) noexcept;
void fn_clbk_rawio_close(PyObject* stream) noexcept;
int32_t fn_clbk_rawio_readable(PyObject* stream) noexcept;
int32_t fn_clbk_rawio_writable(PyObject* stream) noexcept;
int32_t fn_clbk_rawio_seekable(PyObject* stream) noexcept;
int64_t fn_clbk_rawio_tell(PyObject* stream) noexcept;
int64_t fn_clbk_rawio_length(PyObject* stream) noexcept;
}
