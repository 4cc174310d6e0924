// Builder of the root module brivex.diagram and of its _morvik sub-module.
#pragma once
#include "runtime/compat.h"

extern "C" {
PyObject* wrpPy_mlit_6D2970C9_diagram();
PyObject* wrpPye_mlit_FFFFFFFF_common_wrappers(PyObject* root);
}
