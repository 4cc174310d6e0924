// The raw I/O callbacks through which .NET reads, writes and seeks a Python stream it was handed.
#include "interop/rawio_callbacks.h"

#include "interop/buffer_view.h"
#include "runtime/base/errors.h"
#include "runtime/base/identifiers.h"
#include "runtime/marshal/numbers.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Error texts

[[gnu::cold, gnu::noinline]] void raise_bool_expected(PyObject* obj) noexcept {
    PyErr_Format(PyExc_TypeError, "can't build bool from '%s'", Py_TYPE(obj)->tp_name);
}

[[gnu::cold, gnu::noinline]] int32_t raise_no_bytes_available() noexcept {
    PyErr_SetString(PyExc_OSError, "no bytes are available for reading");
    return -2;
}

[[gnu::cold, gnu::noinline]] void raise_closed_check_failed() noexcept {
    PyShlErr_ChainFormat(PyExc_TypeError, "An error occurred while checking if the stream is closed");
}

[[gnu::cold, gnu::noinline]] int64_t raise_length_failed() noexcept {
    PyShlErr_ChainFormat(PyExc_TypeError, "While calculating the length of the stream, an error occurred.");
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Calls

inline PyObject* call0(PyObject* stream, PyObject* name) noexcept {
    return PyObject_CallMethodObjArgs(stream, name, nullptr);
}

inline PyObject* call1(PyObject* stream, PyObject* name, PyObject* arg) noexcept {
    return PyObject_CallMethodObjArgs(stream, name, arg, nullptr);
}

PyObject* call_with_int64(PyObject* stream, PyObject* name, int64_t value) noexcept {
    PyObject* arg = PyLong_FromLongLong(value);
    if (arg == nullptr) return nullptr;
    PyObject* r = call1(stream, name, arg);
    Py_DECREF(arg);
    return r;
}

PyObject* call_seek(PyObject* stream, int64_t offset, int32_t whence) noexcept {
    PyObject* off = PyLong_FromLongLong(offset);
    if (off == nullptr) return nullptr;
    PyObject* wh = PyLong_FromLong(whence);
    if (wh == nullptr) {
        Py_DECREF(off);
        return nullptr;
    }
    PyObject* r = PyObject_CallMethodObjArgs(stream, PyWrpIdRawIo_Seek, off, wh, nullptr);
    Py_DECREF(off);
    Py_DECREF(wh);
    return r;
}

// Calls stream.<name>(view) over memory lent for this call only. The view is released before
// returning, also when the call failed; a stream that kept a buffer of it fails the call.
PyObject* call_with_lent_memory(PyObject* stream, PyObject* name, void* data, Py_ssize_t count,
                                int read_only) noexcept {
    PyObject* view = fn_create_shlbuffer_view(data, count, read_only);
    if (view == nullptr) return nullptr;
    PyObject* r = call1(stream, name, view);
    if (fn_release_shlbuffer_view(view) < 0) Py_CLEAR(r);
    Py_DECREF(view);
    return r;
}

[[gnu::cold, gnu::noinline]] int32_t raise_invalid_count(const char* method, int value, int32_t count) noexcept {
    PyErr_Format(PyExc_OSError, "raw %s() returned invalid length %d (should have been between 0 and %d)", method,
                 value, count);
    return -1;
}

// The count a write or readinto answered: None is 0 (a raw stream with nothing to do yet). .NET
// takes it for the number of bytes of its buffer that were used, so a count outside the buffer
// is refused (-1, with OSError), never passed on.
int32_t count_result(PyObject* r, const char* method, int32_t count) noexcept {
    if (r == nullptr) return -1;
    int value = 0;
    int ok = r == Py_None ? 1 : fn_conv_py_long_to_clr_int32(r, &value);
    Py_DECREF(r);
    if (!ok) return -1;
    if (value < 0 || value > count) [[unlikely]]
        return raise_invalid_count(method, value, count);
    return value;
}

int64_t int64_result(PyObject* r) noexcept {
    if (r == nullptr) return -1;
    long long value = 0;
    int ok = fn_conv_py_long_to_clr_int64(r, &value);
    Py_DECREF(r);
    return ok ? value : -1;
}

// 1 or 0 for an exact bool, -1 with TypeError for anything else (an int included).
int exact_bool(PyObject* r) noexcept {
    if (Py_TYPE(r) == &PyBool_Type) return r == Py_True ? 1 : 0;
    raise_bool_expected(r);
    return -1;
}

// 1 closed, 0 open, -1 with the chained TypeError pending.
int is_closed(PyObject* stream) noexcept {
    PyObject* a = PyObject_GetAttr(stream, PyWrpIdRawIo_Closed);
    if (a == nullptr) {
        raise_closed_check_failed();
        return -1;
    }
    int c = exact_bool(a);
    Py_DECREF(a);
    if (c < 0) raise_closed_check_failed();
    return c;
}

// readable, writable, seekable: a closed stream can do none of them.
int32_t ask_capability(PyObject* stream, PyObject* name) noexcept {
    int c = is_closed(stream);
    if (c != 0) return c > 0 ? 0 : -1;
    PyObject* r = call0(stream, name);
    if (r == nullptr) return -1;
    int truth = exact_bool(r);
    Py_DECREF(r);
    return truth;
}

}  // namespace

extern "C" {

int32_t fn_clbk_rawio_write(PyObject* stream, void* data, int32_t count) noexcept {
    return count_result(call_with_lent_memory(stream, PyWrpIdRawIo_Write, data, count, 1), "write", count);
}

int32_t fn_clbk_rawio_write_byte(PyObject* stream, int32_t value) noexcept {
    unsigned char byte = static_cast<unsigned char>(value & 0xFF);
    return fn_clbk_rawio_write(stream, &byte, 1);
}

int32_t fn_clbk_rawio_read(PyObject* stream, void* buffer, int32_t count) noexcept {
    return count_result(call_with_lent_memory(stream, PyWrpIdRawIo_ReadInto, buffer, count, 0), "readinto", count);
}

int32_t fn_clbk_rawio_readbyte(PyObject* stream) noexcept {
    unsigned char byte = 0;
    PyObject* r = call_with_lent_memory(stream, PyWrpIdRawIo_ReadInto, &byte, 1, 0);
    if (r == nullptr) return -2;
    if (r == Py_None) {
        Py_DECREF(r);
        return raise_no_bytes_available();
    }
    int32_t n = count_result(r, "readinto", 1);
    if (n < 0 && PyErr_Occurred()) return -2;
    return n == 0 ? -1 : byte;
}

int64_t fn_clbk_rawio_seek(PyObject* stream, int64_t offset, int32_t whence) noexcept {
    return int64_result(call_seek(stream, offset, whence));
}

// Gives the stream .NET's SetLength semantics for the position as well: a position beyond the
// new end moves back to it. Only the truncation itself can fail the call.
int32_t fn_clbk_rawio_truncate(PyObject* stream, int64_t size) noexcept {
    PyObject* r = call_with_int64(stream, PyWrpIdRawIo_Truncate, size);
    if (r == nullptr) return -1;
    Py_DECREF(r);

    PyObject* t = call0(stream, PyWrpIdRawIo_Tell);
    long long p = t != nullptr ? PyLong_AsLongLong(t) : -1;
    Py_XDECREF(t);
    if (t == nullptr || (p == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return 0;
    }
    if (p > size && size >= 0) {
        PyObject* s = call_seek(stream, size, 0);
        if (s == nullptr) PyErr_Clear();
        Py_XDECREF(s);
    }
    return 0;
}

int32_t fn_clbk_rawio_flush(PyObject* stream) noexcept {
    PyObject* r = call0(stream, PyWrpIdRawIo_Flush);
    if (r == nullptr) return -1;
    Py_DECREF(r);
    return 0;
}

// Never fails and never disturbs an exception that was pending when .NET called it: a failing
// close() goes to the unraisable hook.
void fn_clbk_rawio_close(PyObject* stream) noexcept {
    PyObject *held_type, *held_value, *held_traceback;
    PyErr_Fetch(&held_type, &held_value, &held_traceback);
    PyObject* r = call0(stream, PyWrpIdRawIo_Close);
    if (r == nullptr)
        PyErr_WriteUnraisable(stream);
    else
        Py_DECREF(r);
    PyErr_Restore(held_type, held_value, held_traceback);
}

int32_t fn_clbk_rawio_readable(PyObject* stream) noexcept {
    return ask_capability(stream, PyWrpIdRawIo_Readable);
}

int32_t fn_clbk_rawio_writable(PyObject* stream) noexcept {
    return ask_capability(stream, PyWrpIdRawIo_Writable);
}

int32_t fn_clbk_rawio_seekable(PyObject* stream) noexcept {
    return ask_capability(stream, PyWrpIdRawIo_Seekable);
}

int64_t fn_clbk_rawio_tell(PyObject* stream) noexcept {
    return int64_result(call0(stream, PyWrpIdRawIo_Tell));
}

// -3 closed and -2 not seekable carry no error; -1 does. The length is found by seeking to the
// end and back, so the position is unchanged afterwards.
int64_t fn_clbk_rawio_length(PyObject* stream) noexcept {
    int c = is_closed(stream);
    if (c != 0) return c > 0 ? -3 : -1;

    PyObject* s = call0(stream, PyWrpIdRawIo_Seekable);
    if (s == nullptr) return raise_length_failed();
    int seekable = exact_bool(s);
    Py_DECREF(s);
    if (seekable < 0) return raise_length_failed();
    if (seekable == 0) return -2;

    PyObject* cur = call_seek(stream, 0, 1);
    if (cur == nullptr) return raise_length_failed();
    PyObject* end = call_seek(stream, 0, 2);
    if (end == nullptr) {
        Py_DECREF(cur);
        return raise_length_failed();
    }
    PyObject* back = call1(stream, PyWrpIdRawIo_Seek, cur);
    Py_DECREF(cur);
    if (back == nullptr) {
        Py_DECREF(end);
        return raise_length_failed();
    }
    Py_DECREF(back);
    int64_t length = int64_result(end);
    if (length == -1 && PyErr_Occurred()) return raise_length_failed();
    return length;
}

}  // extern "C"
