// Error texts of the list protocol, kept off the paths that succeed.
#include "interop/list_protocol.h"

namespace pyhost_list {

void raise_index_range(Py_ssize_t index) noexcept {
    PyErr_Format(PyExc_OverflowError, "the index (%zi) is out of the INT32 range", index);
}

void raise_count_range(Py_ssize_t count) noexcept {
    PyErr_Format(PyExc_OverflowError, "the value of 'count' (%zi) is out of the INT32 range", count);
}

void raise_index_error(const char* text) noexcept {
    PyErr_SetString(PyExc_IndexError, text);
}

void raise_bad_key(PyObject* key) noexcept {
    PyErr_Format(PyExc_TypeError, "list indices must be integers or slices, not %.200s", Py_TYPE(key)->tp_name);
}

void raise_size_mismatch(Py_ssize_t size, Py_ssize_t slice) noexcept {
    PyErr_Format(PyExc_ValueError, "attempt to assign sequence of size %zd to extended slice of size %zd", size,
                 slice);
}

void raise_type_error(const char* text) noexcept {
    PyErr_SetString(PyExc_TypeError, text);
}

void raise_value_error(const char* text) noexcept {
    PyErr_SetString(PyExc_ValueError, text);
}

void raise_negative_length() noexcept {
    PyErr_SetString(PyExc_ValueError, "__len__() should return >= 0");
}

}  // namespace pyhost_list
