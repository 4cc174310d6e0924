// Shared steps of every sub-module builder.
#pragma once
#include "runtime/compat.h"

// Creates the sub-module of `def` and makes it part of the brivex.diagram package.
// New reference, or NULL with an ImportError set.
PyObject* PySh_BuildSubmodule(PyModuleDef* def);
