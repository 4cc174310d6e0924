// The file-object methods of _StreamWrapper: reading, writing, seeking and line iteration over .NET.
#include "interop/stream_io.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "interop/stream_host.h"
#include "interop/stream_wrapper.h"
#include "runtime/base/errors.h"
#include "runtime/base/identifiers.h"
#include "runtime/core/arg_helpers.h"
#include "runtime/core/exchange_host.h"
#include "runtime/marshal/numbers.h"

namespace {

// The entry points count bytes in int: no single call moves more than this.
constexpr Py_ssize_t kMaxChunk = INT_MAX;
constexpr Py_ssize_t kFirstBuffer = 1024;

inline PyShStreamObject* as_stream(PyObject* self) noexcept {
    return reinterpret_cast<PyShStreamObject*>(self);
}

inline void* handle_of(PyObject* self) noexcept {
    return as_stream(self)->handle;
}

// Instances exist only while the table is valid (tp_new checks), so no check is needed here.
inline const PyHost_ph_Stream& table() noexcept {
    return *PyHost_ph_Stream::get_instance();
}

inline bool clr_failed() noexcept {
    return PyErr_Occurred() != nullptr;
}

// ---------------------------------------------------------------------------------------------
// Error texts

[[gnu::cold, gnu::noinline]] PyObject* raise_closed() noexcept {
    PyErr_SetString(PyExc_ValueError, "I/O operation on closed stream");
    return nullptr;
}

[[gnu::cold, gnu::noinline]] void raise_can_seek_failed() noexcept {
    PyShlErr_ChainFormat(PyExc_TypeError,
                         "the operation supported only for seekable inner streams. an exception was thrown during "
                         "'CanSeek' check");
}

[[gnu::cold, gnu::noinline]] void raise_not_seekable() noexcept {
    PyErr_SetString(PyExc_TypeError,
                    "the operation supported only for seekable inner streams. the inner stream is not seekable");
}

inline const char* type_name_or_none(PyObject* obj) noexcept {
    return obj == Py_None ? "None" : Py_TYPE(obj)->tp_name;
}

// The buffer protocol's own error says less than ours, so it is discarded.
[[gnu::cold, gnu::noinline]] PyObject* raise_buffer_refused(const char* format, PyObject* obj) noexcept {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, format, type_name_or_none(obj));
    return nullptr;
}

[[gnu::cold, gnu::noinline]] PyObject* raise_not_contiguous(const char* format, PyObject* obj) noexcept {
    PyErr_Format(PyExc_TypeError, format, type_name_or_none(obj));
    return nullptr;
}

[[gnu::cold, gnu::noinline]] PyObject* raise_invalid_whence(int whence) noexcept {
    PyErr_Format(PyExc_ValueError, "invalid whence (%i, should be 0, 1 or 2)", whence);
    return nullptr;
}

[[gnu::cold, gnu::noinline]] PyObject* raise_negative_seek(long long offset) noexcept {
    PyErr_Format(PyExc_ValueError, "negative seek value %zd", static_cast<Py_ssize_t>(offset));
    return nullptr;
}

[[gnu::cold, gnu::noinline]] PyObject* raise_unbounded_read() noexcept {
    PyErr_SetString(PyExc_OverflowError, "unbounded read returned more bytes than a Python bytes buffer can hold");
    return nullptr;
}

[[gnu::cold, gnu::noinline]] PyObject* raise_fileno() noexcept {
    PyErr_SetString(PyExc_ValueError, "fileno method is not supported");
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Checks and helpers

// Line reading gives back what it read past a line by seeking, so it needs a seekable stream.
bool fn_check_stream_is_seekable(PyObject* self) noexcept {
    int seekable = table().can_seek(handle_of(self));
    if (clr_failed()) {
        raise_can_seek_failed();
        return false;
    }
    if (seekable == 0) {
        raise_not_seekable();
        return false;
    }
    return true;
}

// read, readline and readlines: the argument count, the closed check, then the optional size
// (absent or None keep `*size`).
bool open_with_optional_size(PyObject* self, PyObject* args, const char* name, Py_ssize_t* size) noexcept {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (fn_check_args_count_out_of_range(n, name, 0, 1)) return false;
    if (as_stream(self)->closed) {
        raise_closed();
        return false;
    }
    return n == 0 || fn_conv_py_optional_to_ssize_t(args, size);
}

inline char* data_of(PyObject* bytes) noexcept {
    return PyBytes_AS_STRING(bytes);
}

// Capacity after a full buffer of `end` bytes: small buffers grow by pages, middle ones double,
// large ones by an eighth (at least 64 KiB); never beyond `limit` or what a bytes object holds.
Py_ssize_t grown_capacity(Py_ssize_t end, size_t limit) noexcept {
    size_t increment = end <= 8192    ? 4096
                       : end <= 65536 ? static_cast<size_t>(end)
                                      : std::max<size_t>(static_cast<size_t>(end) / 8, 65536);
    size_t room = static_cast<size_t>(PY_SSIZE_T_MAX - end);
    size_t capacity = static_cast<size_t>(end) + std::min(increment, room);
    return static_cast<Py_ssize_t>(std::min(capacity, limit));
}

// Shrinks a freshly made bytes object to `size`; false (object gone, error set) on failure.
inline bool shrink(PyObject** bytes, Py_ssize_t size) noexcept {
    return PyBytes_GET_SIZE(*bytes) <= size || _PyBytes_Resize(bytes, size) == 0;
}

// One read into `bytes` after its first `filled` bytes, at most what is left of `capacity`; the
// count .NET gives back goes to `*n`. False (object gone, error set) when .NET failed.
inline bool read_chunk(const PyHost_ph_Stream& t, void* h, PyObject* bytes, Py_ssize_t filled, Py_ssize_t capacity,
                       int* n) noexcept {
    int chunk = static_cast<int>(std::min(capacity - filled, kMaxChunk));
    *n = t.read(h, data_of(bytes) + filled, chunk);
    if (clr_failed()) {
        Py_DECREF(bytes);
        return false;
    }
    return true;
}

// Makes room after a full buffer of `end` bytes, at most `limit`; false (object gone, error set)
// when no bytes object can hold more.
bool grow_buffer(PyObject** bytes, Py_ssize_t end, size_t limit, Py_ssize_t* capacity) noexcept {
    if (end == PY_SSIZE_T_MAX) {
        Py_DECREF(*bytes);
        raise_unbounded_read();
        return false;
    }
    *capacity = grown_capacity(end, limit);
    return _PyBytes_Resize(bytes, *capacity) == 0;
}

// One line, at most `limit` bytes (a negative limit means none). Reads go straight into the
// returned object; the bytes read past the line are given back with a relative seek.
PyObject* fn_stream_read_line_impl(PyObject* self, Py_ssize_t limit) noexcept {
    const PyHost_ph_Stream& t = table();
    void* h = handle_of(self);
    const size_t ulimit = static_cast<size_t>(limit);
    Py_ssize_t capacity = static_cast<Py_ssize_t>(std::min<size_t>(ulimit, kFirstBuffer));
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, capacity);
    if (bytes == nullptr) return nullptr;

    Py_ssize_t filled = 0;
    Py_ssize_t keep = 0;
    Py_ssize_t end;
    for (;;) {
        int n;
        if (!read_chunk(t, h, bytes, filled, capacity, &n)) return nullptr;
        if (n <= 0) {
            end = filled;
            break;
        }
        end = filled + n;
        keep = end;
        const char* fresh = data_of(bytes) + filled;
        if (const void* newline = std::memchr(fresh, '\n', static_cast<size_t>(n))) {
            keep = static_cast<const char*>(newline) - data_of(bytes) + 1;
            break;
        }
        if (static_cast<size_t>(end) == ulimit) break;
        if (end < capacity) {
            filled = end;
            continue;
        }
        if (!grow_buffer(&bytes, end, ulimit, &capacity)) return nullptr;
        filled = end;
    }

    if (keep < end) {
        t.seek(h, keep - end, 1);
        if (clr_failed()) {
            Py_DECREF(bytes);
            return nullptr;
        }
    }
    return shrink(&bytes, keep) ? bytes : nullptr;
}

// Up to `limit` bytes, or everything to the end of the stream when the limit is negative.
PyObject* fn_stream_read_bytes_impl(PyObject* self, Py_ssize_t limit) noexcept {
    const PyHost_ph_Stream& t = table();
    void* h = handle_of(self);
    const size_t ulimit = static_cast<size_t>(limit);
    Py_ssize_t capacity = limit < 0 ? kFirstBuffer : limit;
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, capacity);
    if (bytes == nullptr) return nullptr;

    Py_ssize_t filled = 0;
    for (;;) {
        int n;
        if (!read_chunk(t, h, bytes, filled, capacity, &n)) return nullptr;
        if (n <= 0) break;
        filled += n;
        if (static_cast<size_t>(filled) == ulimit) break;
        if (filled < capacity) continue;
        if (!grow_buffer(&bytes, filled, SIZE_MAX, &capacity)) return nullptr;
    }
    return shrink(&bytes, filled) ? bytes : nullptr;
}

PyObject* write_buffer(PyObject* self, PyObject* b, Py_buffer& view) noexcept {
    if (!PyBuffer_IsContiguous(&view, 'C'))
        return raise_not_contiguous("write argument must be contiguous buffer, not '%s'", b);
    const PyHost_ph_Stream& t = table();
    void* h = handle_of(self);
    char* data = static_cast<char*>(view.buf);
    Py_ssize_t remaining = view.len;
    // An empty buffer still makes one call, so that .NET sees the write.
    do {
        int chunk = static_cast<int>(std::min(remaining, kMaxChunk));
        t.write(h, data, chunk);
        if (clr_failed()) return nullptr;
        data += chunk;
        remaining -= chunk;
    } while (remaining > 0);
    return PyLong_FromSsize_t(view.len);
}

PyObject* readinto_buffer(PyObject* self, PyObject* b, Py_buffer& view) noexcept {
    if (!PyBuffer_IsContiguous(&view, 'C'))
        return raise_not_contiguous("readinto argument must be read-write contiguous buffer, not '%s'", b);
    const PyHost_ph_Stream& t = table();
    void* h = handle_of(self);
    char* data = static_cast<char*>(view.buf);
    Py_ssize_t total = 0;
    while (total < view.len) {
        int chunk = static_cast<int>(std::min(view.len - total, kMaxChunk));
        int n = t.read(h, data + total, chunk);
        if (clr_failed()) return nullptr;
        if (n > 0) total += n;
        if (n < chunk) break;
    }
    return PyLong_FromSsize_t(total);
}

// write and readinto: the closed check, then the argument's buffer lent to `use` for the call.
// `refusal` words the TypeError for an argument that has no such buffer.
template <PyObject* (*Use)(PyObject*, PyObject*, Py_buffer&) noexcept>
PyObject* with_buffer(PyObject* self, PyObject* b, int flags, const char* refusal) noexcept {
    if (as_stream(self)->closed) return raise_closed();
    Py_buffer view;
    if (PyObject_GetBuffer(b, &view, flags) < 0) return raise_buffer_refused(refusal, b);
    PyObject* result = Use(self, b, view);
    PyBuffer_Release(&view);
    return result;
}

template <int (PyHost_ph_Stream::*Ask)(void*) const noexcept>
PyObject* ask_truth(PyObject* self) noexcept {
    if (as_stream(self)->closed) return raise_closed();
    int r = (table().*Ask)(handle_of(self));
    if (clr_failed()) return nullptr;
    return PyBool_FromLong(r);
}

}  // namespace

extern "C" {

// Marks the stream closed even when .NET's Close raised: the Python side is done with it.
PyObject* wrpPye_bltp_stream_close(PyObject* self, PyObject*) noexcept {
    PyShStreamObject* s = as_stream(self);
    if (!s->closed) {
        table().close(s->handle);
        s->closed = 1;
        if (clr_failed()) return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* wrpPye_bltp_stream_flush(PyObject* self, PyObject*) noexcept {
    if (as_stream(self)->closed) return raise_closed();
    table().flush(handle_of(self));
    if (clr_failed()) return nullptr;
    Py_RETURN_NONE;
}

PyObject* wrpPye_bltp_stream_readable(PyObject* self, PyObject*) noexcept {
    return ask_truth<&PyHost_ph_Stream::can_read>(self);
}

PyObject* wrpPye_bltp_stream_seekable(PyObject* self, PyObject*) noexcept {
    return ask_truth<&PyHost_ph_Stream::can_seek>(self);
}

PyObject* wrpPye_bltp_stream_writable(PyObject* self, PyObject*) noexcept {
    return ask_truth<&PyHost_ph_Stream::can_write>(self);
}

PyObject* wrpPye_bltp_stream_tell(PyObject* self, PyObject*) noexcept {
    if (as_stream(self)->closed) return raise_closed();
    int64_t position = table().position(handle_of(self));
    if (clr_failed()) return nullptr;
    return PyLong_FromLongLong(position);
}

// The argument errors come before the closed check.
PyObject* wrpPye_bltp_stream_seek(PyObject* self, PyObject* args) noexcept {
    long long offset = 0;
    int whence = 0;
    if (!PyArg_ParseTuple(args, "O&|i", fn_conv_py_long_to_clr_int64, &offset, &whence)) return nullptr;
    if (whence < 0 || whence > 2) return raise_invalid_whence(whence);
    if (whence == 0 && offset < 0) return raise_negative_seek(offset);
    if (as_stream(self)->closed) return raise_closed();
    int64_t position = table().seek(handle_of(self), offset, whence);
    if (clr_failed()) return nullptr;
    return PyLong_FromLongLong(position);
}

PyObject* wrpPye_bltp_stream_truncate(PyObject* self, PyObject* args) noexcept {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (fn_check_args_count_out_of_range(n, "truncate", 0, 1)) return nullptr;
    int at_current = 1;
    long long size = 0;
    if (n == 1 && PyTuple_GET_ITEM(args, 0) != Py_None) {
        if (!fn_conv_py_long_to_clr_int64(PyTuple_GET_ITEM(args, 0), &size)) return nullptr;
        at_current = 0;
    }
    if (as_stream(self)->closed) return raise_closed();
    int64_t result = table().set_length(handle_of(self), at_current, size);
    if (clr_failed()) return nullptr;
    return PyLong_FromLongLong(result);
}

PyObject* wrpPye_bltp_stream_write(PyObject* self, PyObject* b) noexcept {
    return with_buffer<write_buffer>(self, b, PyBUF_SIMPLE, "write argument must be bytes-like object, not '%s'");
}

PyObject* wrpPye_bltp_stream_writelines(PyObject* self, PyObject* lines) noexcept {
    if (as_stream(self)->closed) return raise_closed();
    PyObject* it = PyObject_GetIter(lines);
    if (it == nullptr) return nullptr;
    while (PyObject* line = PyIter_Next(it)) {
        PyObject* written = wrpPye_bltp_stream_write(self, line);
        Py_DECREF(line);
        if (written == nullptr) {
            Py_DECREF(it);
            return nullptr;
        }
        Py_DECREF(written);
    }
    Py_DECREF(it);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

PyObject* wrpPye_bltp_stream_readline(PyObject* self, PyObject* args) noexcept {
    Py_ssize_t limit = -1;
    if (!open_with_optional_size(self, args, "readline", &limit)) return nullptr;
    if (!fn_check_stream_is_seekable(self)) return nullptr;
    return fn_stream_read_line_impl(self, limit);
}

PyObject* wrpPye_bltp_stream_readlines(PyObject* self, PyObject* args) noexcept {
    Py_ssize_t hint = -1;
    if (!open_with_optional_size(self, args, "readlines", &hint)) return nullptr;
    if (!fn_check_stream_is_seekable(self)) return nullptr;
    PyObject* list = PyList_New(0);
    if (list == nullptr) return nullptr;
    if (hint <= 0) {
        PyObject* r = PyObject_CallMethodObjArgs(list, PyWrpIdList_Extend, self, nullptr);
        if (r == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        Py_DECREF(r);
        return list;
    }
    Py_ssize_t total = 0;
    while (total < hint) {
        PyObject* line = fn_stream_read_line_impl(self, -1);
        if (line == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        Py_ssize_t size = PyBytes_GET_SIZE(line);
        int appended = size > 0 ? PyList_Append(list, line) : 0;
        Py_DECREF(line);
        if (appended < 0) {
            Py_DECREF(list);
            return nullptr;
        }
        if (size == 0) break;
        total += size;
    }
    return list;
}

PyObject* wrpPye_bltp_stream_readinto(PyObject* self, PyObject* b) noexcept {
    return with_buffer<readinto_buffer>(self, b, PyBUF_WRITABLE,
                                        "readinto argument must be read-write bytes-like object, not '%s'");
}

PyObject* wrpPye_bltp_stream_read(PyObject* self, PyObject* args) noexcept {
    Py_ssize_t size = -1;
    if (!open_with_optional_size(self, args, "read", &size)) return nullptr;
    if (size < 0) return fn_stream_read_bytes_impl(self, -1);
    if (size > kMaxChunk) return fn_stream_read_bytes_impl(self, size);

    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, size);
    if (bytes == nullptr) return nullptr;
    int n = table().read(handle_of(self), data_of(bytes), static_cast<int>(size));
    if (clr_failed()) {
        Py_DECREF(bytes);
        return nullptr;
    }
    return shrink(&bytes, std::max(n, 0)) ? bytes : nullptr;
}

PyObject* wrpPye_bltp_stream_readall(PyObject* self, PyObject*) noexcept {
    if (as_stream(self)->closed) return raise_closed();
    return fn_stream_read_bytes_impl(self, -1);
}

PyObject* wrpPye_bltp_stream_fileno(PyObject*, PyObject*) noexcept {
    return raise_fileno();
}

PyObject* wrpPye_bltp_stream_isatty(PyObject* self, PyObject*) noexcept {
    if (as_stream(self)->closed) return raise_closed();
    Py_RETURN_FALSE;
}

// Disposes the .NET stream, closed or not; the Python side is closed in every case.
PyObject* wrpPye_bltp_stream_exit(PyObject* self, PyObject*) noexcept {
    PyShStreamObject* s = as_stream(self);
    ObjectHost::get_instance()->dispose(s->handle);
    s->closed = 1;
    if (clr_failed()) return nullptr;
    Py_RETURN_NONE;
}

PyObject* wrpPye_bltp_stream_closed(PyObject* self, void*) noexcept {
    return PyBool_FromLong(as_stream(self)->closed);
}

PyObject* wrpPye_bltp_stream_iter(PyObject* self) noexcept {
    if (as_stream(self)->closed) return raise_closed();
    if (!fn_check_stream_is_seekable(self)) return nullptr;
    return Py_NewRef(self);
}

// No closed check: iteration started on an open stream; a line of length 0 ends it.
PyObject* wrpPye_bltp_stream_iternext(PyObject* self) noexcept {
    PyObject* line = fn_stream_read_line_impl(self, -1);
    if (line == nullptr || PyBytes_GET_SIZE(line) > 0) return line;
    Py_DECREF(line);
    return nullptr;
}

}  // extern "C"
