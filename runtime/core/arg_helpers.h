// Small argument helpers shared by generated code: argument counts and index conversion.
#pragma once
#include "runtime/compat.h"

extern "C" {
bool fn_check_args_count_out_of_range(Py_ssize_t given, const char* name, Py_ssize_t min, Py_ssize_t max);
int fn_conv_py_obj_to_ssize_t(PyObject* obj, Py_ssize_t* out);
int fn_conv_py_optional_to_ssize_t(PyObject* args, Py_ssize_t* out);
}
