// The file-object methods of _StreamWrapper: reading, writing, seeking and line iteration over .NET.
#pragma once
#include "runtime/compat.h"

extern "C" {
// Repeated calls return None without reaching .NET again, because the closed flag is tested first.
PyObject* wrpPye_bltp_stream_close(PyObject* self, PyObject* unused) noexcept;
PyObject* wrpPye_bltp_stream_flush(PyObject* self, PyObject* unused) noexcept;
PyObject* wrpPye_bltp_stream_readable(PyObject* self, PyObject* unused) noexcept;
PyObject* wrpPye_bltp_stream_seekable(PyObject* self, PyObject* unused) noexcept;
PyObject* wrpPye_bltp_stream_writable(PyObject* self, PyObject* unused) noexcept;
PyObject* wrpPye_bltp_stream_tell(PyObject* self, PyObject* unused) noexcept;
PyObject* wrpPye_bltp_stream_seek(PyObject* self, PyObject* args) noexcept;
// With no argument or None, the host is told to use the current position instead of a size.
PyObject* wrpPye_bltp_stream_truncate(PyObject* self, PyObject* args) noexcept;
PyObject* wrpPye_bltp_stream_write(PyObject* self, PyObject* b) noexcept;
// Lines go out one by one, so those before a failing item stay written.
PyObject* wrpPye_bltp_stream_writelines(PyObject* self, PyObject* lines) noexcept;
// If 1024 bytes arrive and the newline is at index 9, 10 are kept and the stream seeks back 1014.
PyObject* wrpPye_bltp_stream_readline(PyObject* self, PyObject* args) noexcept;
// A positive hint stops only after a whole line: hint 10 with 6-byte lines returns two.
PyObject* wrpPye_bltp_stream_readlines(PyObject* self, PyObject* args) noexcept;
PyObject* wrpPye_bltp_stream_readinto(PyObject* self, PyObject* b) noexcept;
// A size from 0 to INT_MAX makes a single .NET read, so the result can be short before the end of
// the stream.
PyObject* wrpPye_bltp_stream_read(PyObject* self, PyObject* args) noexcept;
PyObject* wrpPye_bltp_stream_readall(PyObject* self, PyObject* unused) noexcept;
PyObject* wrpPye_bltp_stream_fileno(PyObject* self, PyObject* unused) noexcept;
PyObject* wrpPye_bltp_stream_isatty(PyObject* self, PyObject* unused) noexcept;
PyObject* wrpPye_bltp_stream_exit(PyObject* self, PyObject* args) noexcept;
PyObject* wrpPye_bltp_stream_closed(PyObject* self, void* closure) noexcept;
PyObject* wrpPye_bltp_stream_iter(PyObject* self) noexcept;
// The end is null with no exception set, which Python takes as StopIteration.
PyObject* wrpPye_bltp_stream_iternext(PyObject* self) noexcept;
}
