// Imports of sibling and standard modules, the version contract and the version object type.
#pragma once
#include "runtime/compat.h"

// Lays out the version object, which sibling modules read directly from one another's instances,
// so field order and sizes must agree between them, and declares the helpers for importing,
// version checks and adding types.
struct PyShVersionObject {
    PyObject_HEAD
    int32_t major;
    int32_t minor;
    int32_t patch;
    int32_t sub;
    // Owned str, released on deallocation; printing a version needs it to be non-null.
    PyObject* view;
};

extern "C" {
extern PyTypeObject _ModuleVersionType;

PyObject* PyShImport_ImportType(const char* module, PyObject* name);
PyObject* PyShImport_ImportTypeEx(const char* module, PyObject* name);
PyObject* PyShImport_ImportTypeExV(const char* module, int count, PyObject* name1, ...);
PyObject* PyShImport_ImportRefModule(const char* importer, const char* module, const int referenced[4]);
PyObject* PyShVersionAttr_Create(int major, int minor, int patch, int sub, const char* text);
int PyShVersionAttr_Compare(const int referenced[4], PyObject* version);
PyObject* PyShVersionAttr_GetView(PyObject* version);
int PyShModule_AddType(PyObject* module, PyTypeObject* type, const char* name);
}
