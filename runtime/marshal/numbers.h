// Integers, floating-point numbers and Booleans between Python and .NET, with strict type acceptance.
#pragma once
#include "runtime/compat.h"

extern "C" {

// Parameter converters ("O&" convention): 1 on success, 0 with a Python error set.
// An integer parameter takes an int or a member of an enumeration class whose values are ints,
// never a bool, a float or another int subclass.
int fn_conv_py_long_to_clr_int8(PyObject* obj, signed char* out) noexcept;
int fn_conv_py_ulong_to_clr_uint8(PyObject* obj, unsigned char* out) noexcept;
int fn_conv_py_long_to_clr_int16(PyObject* obj, short* out) noexcept;
int fn_conv_py_ulong_to_clr_uint16(PyObject* obj, unsigned short* out) noexcept;
int fn_conv_py_long_to_clr_int32(PyObject* obj, int* out) noexcept;
int fn_conv_py_ulong_to_clr_uint32(PyObject* obj, unsigned int* out) noexcept;
int fn_conv_py_long_to_clr_int64(PyObject* obj, long long* out) noexcept;
int fn_conv_py_ulong_to_clr_uint64(PyObject* obj, unsigned long long* out) noexcept;
int fn_conv_py_float_to_clr_double(PyObject* obj, double* out) noexcept;
int fn_conv_py_float_to_clr_float(PyObject* obj, float* out) noexcept;
int fn_conv_py_bool_to_clr_bool(PyObject* obj, bool* out) noexcept;

// Their quiet forms, for trying overloads: the same acceptance and value, but a refusal answers
// 0 with no Python error pending (and no exception made).
int fn_fit_py_long_to_clr_int32(PyObject* obj, int* out) noexcept;
int fn_fit_py_long_to_clr_int64(PyObject* obj, long long* out) noexcept;
int fn_fit_py_ulong_to_clr_uint16(PyObject* obj, unsigned short* out) noexcept;
int fn_fit_py_ulong_to_clr_uint32(PyObject* obj, unsigned int* out) noexcept;
int fn_fit_py_float_to_clr_double(PyObject* obj, double* out) noexcept;
int fn_fit_py_float_to_clr_float(PyObject* obj, float* out) noexcept;
int fn_fit_py_bool_to_clr_bool(PyObject* obj, bool* out) noexcept;

// The integer acceptance test of the converters: 1 accepted, 0 not, -1 with an error set
// when the test itself fails (the enum module cannot be imported).
int PyShLong_Check(PyObject* obj) noexcept;

// Read callbacks: .NET reads a number or a truth value out of a Python object.
int fn_read_py_bool(PyObject* obj) noexcept;
int fn_read_py_vers_long(PyObject* obj, long long* out) noexcept;
int fn_read_py_double(PyObject* obj, double* out) noexcept;

// Write callbacks: a new Python object for a .NET value, or null with a Python error set.
PyObject* fn_write_py_bool(int value) noexcept;
PyObject* fn_write_py_long(int value) noexcept;
PyObject* fn_write_py_ulong(unsigned int value) noexcept;
PyObject* fn_write_py_longlong(long long value) noexcept;
PyObject* fn_write_py_ulonglong(unsigned long long value) noexcept;
PyObject* fn_write_py_double(double value) noexcept;

}  // extern "C"

// The quiet converters with their common case inline, for the overload attempts the generated
// dispatch makes one after another: what is plainly of another type is refused here; the rest
// is left to the out-of-line forms.
inline int PyShFit_Int32(PyObject* obj, int* out) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    if (type == &PyLong_Type) {
        // An exact int reads without error; only its range can refuse it.
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (overflow != 0 || value < INT32_MIN || value > INT32_MAX) return 0;
        *out = static_cast<int>(value);
        return 1;
    }
    if (type == &PyUnicode_Type || type == &PyFloat_Type) return 0;
    return fn_fit_py_long_to_clr_int32(obj, out);
}

inline int PyShFit_Double(PyObject* obj, double* out) noexcept {
    if (!PyFloat_Check(obj)) return 0;
    *out = PyFloat_AS_DOUBLE(obj);
    return 1;
}
