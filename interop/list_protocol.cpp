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

PyObject* sequence_items(PyObject* sequence) noexcept {
    Py_ssize_t size = checked_length(PySequence_Size(sequence));
    if (size < 0) return nullptr;
    PyObject* items = PyList_New(size);
    if (items == nullptr) return nullptr;
    // Kept from the collector, where Python code could find it holding empty slots.
    PyObject_GC_UnTrack(items);
    for (Py_ssize_t j = 0; j < size; ++j) {
        PyObject* item = PySequence_GetItem(sequence, j);
        if (item == nullptr) {
            // Only the items read so far are released: a length the items do not bear out may be vast.
            Py_SET_SIZE(items, j);
            Py_DECREF(items);
            return nullptr;
        }
        PyList_SET_ITEM(items, j, item);
    }
    return items;
}

int take_items(PyObject* list, Py_ssize_t at, Py_ssize_t expected, PyObject* items) noexcept {
    if (PySequence_Fast_GET_SIZE(items) == expected) [[likely]] {
        PyObject** from = PySequence_Fast_ITEMS(items);
        for (Py_ssize_t j = 0; j < expected; ++j) PyList_SET_ITEM(list, at + j, Py_NewRef(from[j]));
        return 0;
    }
    // A finalizer changed the operand. A slice assignment reads it and stores its items in one step
    // that makes no object the collector counts (the list's item array is plain memory); the empty
    // slots it replaces release nothing.
    return PyList_SetSlice(list, at, at + expected, items);
}

PyObject* snapshot_items(PyObject* items) noexcept {
    if (PyTuple_CheckExact(items)) return Py_NewRef(items);
    Py_ssize_t size = PyList_GET_SIZE(items);
    PyObject* snapshot = PyList_New(size);
    if (snapshot == nullptr) return nullptr;
    // Kept from the collector, where Python code could find it and change it under the operation.
    PyObject_GC_UnTrack(snapshot);
    if (take_items(snapshot, 0, size, items) < 0) {
        Py_DECREF(snapshot);
        return nullptr;
    }
    return snapshot;
}

PyObject* iterated_items(PyObject* iterable) noexcept {
    PyObject* it = PyObject_GetIter(iterable);
    if (it == nullptr) {
        if (PyErr_Occurred() == nullptr) raise_value_error(kNotIterable);
        return nullptr;
    }
    PyObject* items = PyList_New(0);
    if (items != nullptr) {
        // Kept from the collector, where Python code could find it and change it under the operation.
        PyObject_GC_UnTrack(items);
        while (PyObject* item = PyIter_Next(it)) {
            int appended = PyList_Append(items, item);
            Py_DECREF(item);
            if (appended < 0) break;
        }
        if (PyErr_Occurred() != nullptr) Py_CLEAR(items);
    }
    Py_DECREF(it);
    return items;
}

}  // namespace pyhost_list
