// Folders of the freezing-tool hooks of this module and its siblings.
#pragma once
#include "runtime/compat.h"

extern "C" {
PyObject* fn_get_pyinstaller_hook_dirs(PyModuleDef* def, const char** names, Py_ssize_t count, const char* leaf);
PyObject* fn_create_pyinstaller_hook_dirs(PyObject* folder, const char** names, Py_ssize_t count, PyObject* leaf,
                                          PyObject* join);
}
