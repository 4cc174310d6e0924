// Errors across the boundary: .NET exceptions into Python, pending Python errors into text.
#pragma once
#include "runtime/abi/records.h"
#include "runtime/compat.h"

extern "C" {
void on_clr_exception(PyObject* first_text, PyObject* second_text);
int fn_catch_and_clear_py_error(PyObject** out_text, PyStringArg* out_view);
PyObject* fn_get_py_none() noexcept;
void fn_xinc_ref(PyObject* obj) noexcept;
void fn_xdec_ref(PyObject* obj);
}
