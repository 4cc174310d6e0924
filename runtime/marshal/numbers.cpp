// Integers, floating-point numbers and Booleans between Python and .NET, with strict type acceptance.
#include "runtime/marshal/numbers.h"

#include <climits>
#include <cmath>
#include <limits>

#include "runtime/base/identifiers.h"
#include "runtime/base/imports.h"
#include "runtime/base/keep_alive.h"
#include "runtime/base/kept.h"
#include "runtime/marshal/refusals.h"

namespace {

// enum.EnumMeta, imported on first need. It is the class of every enumeration class on all
// supported interpreters (3.11 adds the alias EnumType for the same object), so one test serves
// every build.
PyShKept g_enum_meta{[]() noexcept { return PyShImport_ImportTypeEx("enum", PyWrpIdTypeName_EnumMeta); }};

inline int has_metaclass(PyObject* obj, PyObject* meta) noexcept {
    return PyType_IsSubtype(Py_TYPE(reinterpret_cast<PyObject*>(Py_TYPE(obj))), reinterpret_cast<PyTypeObject*>(meta));
}

// Under an interpreter other than the main one, whose enumeration classes the kept EnumMeta (the
// main interpreter's) is no class of: that interpreter's own, looked up for the call. `refused`:
// the kept one was asked for first and refused to be looked up there.
[[gnu::cold, gnu::noinline]] int is_enumeration_member_here(PyObject* obj, bool refused) noexcept {
    if (refused) PyErr_Clear();
    PyObject* module = PyImport_ImportModule("enum");
    if (module == nullptr) return -1;
    PyObject* meta = PyObject_GetAttrString(module, "EnumMeta");
    Py_DECREF(module);
    if (meta == nullptr) return -1;
    if (!PyType_Check(meta)) {
        Py_DECREF(meta);
        return 0;
    }
    const int found = has_metaclass(obj, meta);
    Py_DECREF(meta);
    return found;
}

// An int subclass other than bool: accepted only when its type is an enumeration class
// (an IntEnum or IntFlag member, say); every other subclass is refused, so that a value
// whose int-ness is incidental does not slip through as a number.
[[gnu::noinline]] int is_enumeration_member(PyObject* obj) noexcept {
    PyObject* meta = g_enum_meta.get();
    if (meta != nullptr && has_metaclass(obj, meta)) [[likely]]
        return 1;
    if (compat::other_interpreter()) return is_enumeration_member_here(obj, meta == nullptr);
    return meta != nullptr ? 0 : -1;
}

inline int accepts_as_integer(PyObject* obj) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    if (type == &PyLong_Type) return 1;
    if (!PyLong_Check(obj) || type == &PyBool_Type) return 0;
    return is_enumeration_member(obj);
}

[[gnu::cold, gnu::noinline]] void raise_integer_expected(PyObject* obj) noexcept {
    static PyShRefusalTexts texts;
    texts.raise(PyExc_TypeError, "integer argument expected, got '%s'", nullptr, obj);
}

[[gnu::cold, gnu::noinline]] void raise_signed_out_of_range(long value, const char* range) noexcept {
    PyErr_Format(PyExc_OverflowError, "value '%li' is out of the %s range", value, range);
}

[[gnu::cold, gnu::noinline]] void raise_unsigned_out_of_range(unsigned long value, const char* range) noexcept {
    PyErr_Format(PyExc_OverflowError, "value '%lu' is out of the %s range", value, range);
}

[[gnu::cold, gnu::noinline]] void raise_numeric_expected(PyObject* obj) noexcept {
    static PyShRefusalTexts texts;
    texts.raise(PyExc_TypeError, "numeric argument expected, got '%s'", nullptr, obj);
}

[[gnu::cold, gnu::noinline]] void raise_bool_expected(PyObject* obj) noexcept {
    static PyShRefusalTexts texts;
    texts.raise(PyExc_TypeError, "can't build bool from '%s'", nullptr, obj);
}

[[gnu::cold, gnu::noinline]] int raise_no_integer_value(PyObject* obj) noexcept {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "can't build integer value from '%s'", Py_TYPE(obj)->tp_name);
    return 0;
}

// 1 when obj may be read as an integer; 0 with the TypeError (or the import error) set.
inline bool check_integer(PyObject* obj) noexcept {
    int accepted = accepts_as_integer(obj);
    if (accepted > 0) return true;
    if (accepted == 0) raise_integer_expected(obj);
    return false;
}

// The platform's long carries the 64-bit value into the messages.
static_assert(sizeof(long) == sizeof(long long), "the range messages print 64-bit values as long");

template <class T>
int convert_signed(PyObject* obj, T* out, const char* range) noexcept {
    if (!check_integer(obj)) return 0;
    long long value = PyLong_AsLongLong(obj);
    if (value == -1 && PyErr_Occurred()) return 0;
    if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) {
        raise_signed_out_of_range(static_cast<long>(value), range);
        return 0;
    }
    *out = static_cast<T>(value);
    return 1;
}

template <class T>
int convert_unsigned(PyObject* obj, T* out, const char* range) noexcept {
    if (!check_integer(obj)) return 0;
    unsigned long long value = PyLong_AsUnsignedLongLong(obj);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return 0;
    if (value > std::numeric_limits<T>::max()) {
        raise_unsigned_out_of_range(static_cast<unsigned long>(value), range);
        return 0;
    }
    *out = static_cast<T>(value);
    return 1;
}

// The quiet forms: the same acceptance, 0 with no error pending for whatever is refused.
template <class T>
int fit_signed(PyObject* obj, T* out) noexcept {
    int accepted = accepts_as_integer(obj);
    if (accepted <= 0) {
        if (accepted < 0) PyErr_Clear();
        return 0;
    }
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow != 0) return 0;
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) return 0;
    *out = static_cast<T>(value);
    return 1;
}

template <class T>
int fit_unsigned(PyObject* obj, T* out) noexcept {
    int accepted = accepts_as_integer(obj);
    if (accepted <= 0) {
        if (accepted < 0) PyErr_Clear();
        return 0;
    }
    unsigned long long value = PyLong_AsUnsignedLongLong(obj);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    if (value > std::numeric_limits<T>::max()) return 0;
    *out = static_cast<T>(value);
    return 1;
}

// The three answers of the variant integer read for a value that is an int.
int read_integer(PyObject* integer, long long* out, PyObject* source) noexcept {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(integer, &overflow);
    if (overflow == 0) {
        if (value == -1 && PyErr_Occurred()) return raise_no_integer_value(source);
        *out = value;
        return value >= INT_MIN && value <= INT_MAX ? 1 : 2;
    }
    if (overflow > 0) {
        unsigned long long bits = PyLong_AsUnsignedLongLong(integer);
        if (!(bits == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
            *out = static_cast<long long>(bits);
            return 3;
        }
    }
    return raise_no_integer_value(source);
}

// An object that is no int is read through __index__ only, the same on every interpreter
// (older ones would otherwise truncate a float through __int__ with a warning).
[[gnu::noinline]] int read_index_integer(PyObject* obj, long long* out) noexcept {
    PyShKeepAlive keep(obj);  // a refusal after __index__ still names its type
    PyObject* integer = PyNumber_Index(obj);
    if (integer == nullptr) return raise_no_integer_value(obj);
    int result = read_integer(integer, out, obj);
    Py_DECREF(integer);
    return result;
}

// Halfway between the largest single and 2^128: from here on, rounding to nearest gives
// infinity. Testing it here keeps the narrowing defined for every double.
constexpr double kSingleOverflow = 0x1.ffffffp127;

}  // namespace

extern "C" {

int fn_conv_py_long_to_clr_int8(PyObject* obj, signed char* out) noexcept {
    return convert_signed(obj, out, "INT8");
}

int fn_conv_py_ulong_to_clr_uint8(PyObject* obj, unsigned char* out) noexcept {
    return convert_unsigned(obj, out, "UINT8");
}

int fn_conv_py_long_to_clr_int16(PyObject* obj, short* out) noexcept {
    return convert_signed(obj, out, "INT16");
}

int fn_conv_py_ulong_to_clr_uint16(PyObject* obj, unsigned short* out) noexcept {
    return convert_unsigned(obj, out, "UINT16");
}

int fn_conv_py_long_to_clr_int32(PyObject* obj, int* out) noexcept {
    return convert_signed(obj, out, "INT32");
}

int fn_conv_py_ulong_to_clr_uint32(PyObject* obj, unsigned int* out) noexcept {
    return convert_unsigned(obj, out, "UINT32");
}

int fn_conv_py_long_to_clr_int64(PyObject* obj, long long* out) noexcept {
    if (!check_integer(obj)) return 0;
    long long value = PyLong_AsLongLong(obj);
    if (value == -1 && PyErr_Occurred()) return 0;
    *out = value;
    return 1;
}

int fn_conv_py_ulong_to_clr_uint64(PyObject* obj, unsigned long long* out) noexcept {
    if (!check_integer(obj)) return 0;
    unsigned long long value = PyLong_AsUnsignedLongLong(obj);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return 0;
    *out = value;
    return 1;
}

int fn_conv_py_float_to_clr_double(PyObject* obj, double* out) noexcept {
    if (!PyFloat_Check(obj)) {
        raise_numeric_expected(obj);
        return 0;
    }
    double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) return 0;
    *out = value;
    return 1;
}

int fn_conv_py_float_to_clr_float(PyObject* obj, float* out) noexcept {
    double value;
    if (!fn_conv_py_float_to_clr_double(obj, &value)) return 0;
    if (value >= kSingleOverflow) {
        *out = std::numeric_limits<float>::infinity();
    } else if (value <= -kSingleOverflow) {
        *out = -std::numeric_limits<float>::infinity();
    } else {
        *out = static_cast<float>(value);
    }
    return 1;
}

int fn_conv_py_bool_to_clr_bool(PyObject* obj, bool* out) noexcept {
    if (!PyBool_Check(obj)) {
        raise_bool_expected(obj);
        return 0;
    }
    *out = obj == Py_True;
    return 1;
}

int fn_fit_py_long_to_clr_int32(PyObject* obj, int* out) noexcept {
    return fit_signed(obj, out);
}

int fn_fit_py_long_to_clr_int64(PyObject* obj, long long* out) noexcept {
    return fit_signed(obj, out);
}

int fn_fit_py_ulong_to_clr_uint16(PyObject* obj, unsigned short* out) noexcept {
    return fit_unsigned(obj, out);
}

int fn_fit_py_ulong_to_clr_uint32(PyObject* obj, unsigned int* out) noexcept {
    return fit_unsigned(obj, out);
}

int fn_fit_py_float_to_clr_double(PyObject* obj, double* out) noexcept {
    if (!PyFloat_Check(obj)) return 0;
    double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    *out = value;
    return 1;
}

int fn_fit_py_float_to_clr_float(PyObject* obj, float* out) noexcept {
    if (!PyFloat_Check(obj)) return 0;
    if (fn_conv_py_float_to_clr_float(obj, out)) return 1;
    PyErr_Clear();
    return 0;
}

int fn_fit_py_bool_to_clr_bool(PyObject* obj, bool* out) noexcept {
    if (!PyBool_Check(obj)) return 0;
    *out = obj == Py_True;
    return 1;
}

int PyShLong_Check(PyObject* obj) noexcept {
    return accepts_as_integer(obj);
}

// A truth test that raises answers -1 with the error pending, so that .NET does not take
// the failure for False.
int fn_read_py_bool(PyObject* obj) noexcept {
    return PyObject_IsTrue(obj);
}

int fn_read_py_vers_long(PyObject* obj, long long* out) noexcept {
    if (PyLong_Check(obj)) return read_integer(obj, out, obj);
    return read_index_integer(obj, out);
}

int fn_read_py_double(PyObject* obj, double* out) noexcept {
    double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) return 0;
    *out = value;
    return 1;
}

PyObject* fn_write_py_bool(int value) noexcept {
    return PyBool_FromLong(value != 0);
}

PyObject* fn_write_py_long(int value) noexcept {
    return PyLong_FromLong(value);
}

PyObject* fn_write_py_ulong(unsigned int value) noexcept {
    return PyLong_FromUnsignedLong(value);
}

PyObject* fn_write_py_longlong(long long value) noexcept {
    return PyLong_FromLongLong(value);
}

PyObject* fn_write_py_ulonglong(unsigned long long value) noexcept {
    return PyLong_FromUnsignedLongLong(value);
}

PyObject* fn_write_py_double(double value) noexcept {
    return PyFloat_FromDouble(value);
}

}  // extern "C"
