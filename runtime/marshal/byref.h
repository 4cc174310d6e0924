// By-reference, nullable and System.Version arguments offered to generated bindings.
#pragma once
#include <cstdint>

#include "runtime/compat.h"

extern "C" {

// The "O&" converter of a parameter's own type: 1 on success, 0 with a Python error set.
typedef int (*PyArgConverter)(PyObject* obj, void* out);

// A `ref`/`out` parameter: a list whose first item carries the value in and, after the call, out.
struct PyParamByRef {
    PyObject* list;             // the caller's list (borrowed)
    PyArgConverter converter;   // set by the binding
    void* out;                  // the converter's target, set by the binding
};

// A `Nullable<T>` parameter: None gives no value.
struct PyNullableArg {
    int32_t has_value;          // preset to 0 by the binding
    PyArgConverter converter;
    void* out;
};

// A System.Version: count -1 for None, else 2 to 4 components, each from 0 to INT32_MAX.
struct PySysVersionArg {
    int32_t count;
    int32_t parts[4];
};

// "O&" converters: 1 on success, 0 with a Python error set.
int fn_conv_py_parbyref_to_clr_parbyref(PyObject* obj, PyParamByRef* ref) noexcept;
int fn_conv_py_nullable_to_clr_nullable(PyObject* obj, PyNullableArg* arg) noexcept;
int fn_conv_py_tuple_to_clr_version(PyObject* obj, PySysVersionArg* arg) noexcept;

// Makes `value` (a new reference, taken over in every outcome) the list's first item.
// 0, or -1 with a Python error set.
int fn_push_parbyref_outvalue(PyObject* list, PyObject* value) noexcept;

// None or a tuple of `count` ints: a new reference, or null with a Python error set.
PyObject* fn_conv_clr_version_to_py_tuple(PySysVersionArg const& arg) noexcept;

}  // extern "C"
