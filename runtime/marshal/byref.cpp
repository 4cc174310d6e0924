// Converting by-reference lists, nullable values and version tuples for .NET parameters.
#include "runtime/marshal/byref.h"

namespace {

// Converts arguments between Python objects and the records that .NET bindings fill or read. The
// by-reference and nullable converters handle only the wrapping and leave the value to the
// converter stored in the record, which writes to the target the binding chose. Version tuples are
// checked and copied here in both directions. Each failure leaves a Python error set, and the
// small cold functions keep the building of those messages out of the normal paths.
constexpr Py_ssize_t kVersionMinParts = 2;
constexpr Py_ssize_t kVersionMaxParts = 4;

[[gnu::cold, gnu::noinline]] void raise_not_byref_list(PyObject* obj) noexcept {
    PyErr_Format(PyExc_TypeError, "argument should be empty list or list contains default value, not '%.200s'",
                 Py_TYPE(obj)->tp_name);
}

[[gnu::cold, gnu::noinline]] void raise_not_version_tuple(PyObject* obj) noexcept {
    PyErr_Format(PyExc_TypeError, "a tuple or None is required, not '%.200s'", Py_TYPE(obj)->tp_name);
}

// The lower bound is written into the message text while the upper one is passed in, so changing
// kVersionMinParts means changing the text as well.
[[gnu::cold, gnu::noinline]] void raise_version_size(Py_ssize_t size) noexcept {
    PyErr_Format(PyExc_ValueError,
                 "a version number tuple must contains at least 2 and at most %zd elements (%zd given)",
                 kVersionMaxParts, size);
}

[[gnu::cold, gnu::noinline]] void raise_version_element_type(PyObject* element) noexcept {
    PyErr_Format(PyExc_ValueError, "an element of a version number tuple must be integer, not %.200s",
                 Py_TYPE(element)->tp_name);
}

[[gnu::cold, gnu::noinline]] void raise_version_element_negative(long long value) noexcept {
    PyErr_Format(PyExc_ValueError, "an element of a version number tuple must be greater or equal zero, not %zd",
                 static_cast<Py_ssize_t>(value));
}

// .NET keeps each component in 32 bits; a larger one is refused rather than cut.
[[gnu::cold, gnu::noinline]] void raise_version_element_range(long long value) noexcept {
    PyErr_Format(PyExc_OverflowError, "an element of a version number tuple (%zd) is out of the INT32 range",
                 static_cast<Py_ssize_t>(value));
}

[[gnu::cold, gnu::noinline]] void raise_bad_version_record(int count) noexcept {
    PyErr_Format(PyExc_SystemError, "invalid version record (%d components)", count);
}

}  // namespace

extern "C" {

int fn_conv_py_parbyref_to_clr_parbyref(PyObject* obj, PyParamByRef* ref) noexcept {
    // Only an exact list is accepted; an instance of a list subclass is refused.
    if (!PyList_CheckExact(obj)) {
        raise_not_byref_list(obj);
        return 0;
    }
    // Stored before the value is looked at, so the list is also known when it is empty and only
    // receives a result.
    ref->list = obj;
    // With no item, or None as the item, the converter is not run and the target keeps what it
    // held before.
    if (PyList_GET_SIZE(obj) == 0) return 1;
    PyObject* item = PyList_GET_ITEM(obj, 0);
    if (item == Py_None) return 1;
    // The converter may run Python code that changes the list: keep the item alive meanwhile.
    Py_INCREF(item);
    const int converted = ref->converter(item, ref->out);
    Py_DECREF(item);
    // Any result other than 1 becomes 0, and the converter is relied on to have set the error.
    return converted == 1 ? 1 : 0;
}

int fn_push_parbyref_outvalue(PyObject* list, PyObject* value) noexcept {
    if (value == nullptr) {
        // A null value usually means that creating it failed: that error is kept, and a new one is
        // raised only if none is set.
        if (!PyErr_Occurred()) PyErr_BadInternalCall();
        return -1;
    }
    if (!PyList_Check(list)) {
        // The reference was handed over by the caller, so it has to be released on this path too.
        Py_DECREF(value);
        PyErr_BadInternalCall();
        return -1;
    }
    if (PyList_GET_SIZE(list) == 0) {
        const int appended = PyList_Append(list, value);
        // PyList_Append takes a reference of its own, so the one received is released whether or
        // not the append worked.
        Py_DECREF(value);
        return appended;
    }
    return PyList_SetItem(list, 0, value);  // takes value over and releases the old first item
}

int fn_conv_py_nullable_to_clr_nullable(PyObject* obj, PyNullableArg* arg) noexcept {
    // has_value is not written here, so None relies on the binding's preset of 0.
    if (obj == Py_None) return 1;
    if (arg->converter(obj, arg->out) != 1) return 0;
    // Set only after the conversion succeeded, so a failed one never marks the target as holding a
    // value.
    arg->has_value = 1;
    return 1;
}

int fn_conv_py_tuple_to_clr_version(PyObject* obj, PySysVersionArg* arg) noexcept {
    if (obj == Py_None) {
        arg->count = -1;
        return 1;
    }
    if (!PyTuple_Check(obj)) {
        raise_not_version_tuple(obj);
        return 0;
    }
    const Py_ssize_t size = PyTuple_GET_SIZE(obj);
    if (size < kVersionMinParts || size > kVersionMaxParts) {
        raise_version_size(size);
        return 0;
    }
    // Written before the elements are checked, so after a failure the record may be half filled
    // and must not be used.
    arg->count = static_cast<int32_t>(size);
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* element = PyTuple_GET_ITEM(obj, i);
        // bool is a subclass of int in Python, so True passes and becomes 1.
        if (!PyLong_Check(element)) {
            raise_version_element_type(element);
            return 0;
        }
        const long long value = PyLong_AsLongLong(element);
        // -1 is both a real value and the error mark, so the error state decides. An int too big
        // for long long ends here with Python's own OverflowError, while a real -1 goes on to the
        // negative check.
        if (value == -1 && PyErr_Occurred()) return 0;
        if (value < 0) {
            raise_version_element_negative(value);
            return 0;
        }
        // 2147483647 is the last value accepted; 2147483648 is refused.
        if (value > INT32_MAX) {
            raise_version_element_range(value);
            return 0;
        }
        // Slots past the tuple's size are not touched: (4, 8) sets count to 2 and the first two
        // parts, so readers must go by count.
        arg->parts[i] = static_cast<int32_t>(value);
    }
    return 1;
}

PyObject* fn_conv_clr_version_to_py_tuple(PySysVersionArg const& arg) noexcept {
    // -1 stands for None in both directions, so it is handled before the check that refuses
    // negative counts.
    if (arg.count == -1) return Py_NewRef(Py_None);
    // The record comes from .NET: never read past its four components.
    if (arg.count < 0 || arg.count > kVersionMaxParts) {
        raise_bad_version_record(arg.count);
        return nullptr;
    }
    PyObject* tuple = PyTuple_New(arg.count);
    if (tuple == nullptr) return nullptr;
    for (int i = 0; i < arg.count; ++i) {
        PyObject* part = PyLong_FromLong(arg.parts[i]);
        if (part == nullptr) {
            // Releasing a partly filled tuple works because its unfilled slots are still null; the
            // parts already stored go with it.
            Py_DECREF(tuple);
            return nullptr;
        }
        // The tuple takes over the reference to part, so part is not released here.
        PyTuple_SET_ITEM(tuple, i, part);
    }
    return tuple;
}

}  // extern "C"
