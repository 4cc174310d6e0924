// Shared steps of the module builders: readying, registering, marking and adding their types.
#pragma once
#include <cstddef>

#include "module/generated_api.h"
#include "runtime/compat.h"

// Readies the types in order; -1015 with the failing type's name. False with ImportError set.
bool PySh_ReadyTypes(PyTypeObject* const* types, size_t count);
bool PySh_ReadyClasses(const RootClassEntry* classes, size_t count);

// Builds each enumeration and adds it to `module` (named `module_name` in messages).
bool PySh_AddEnums(PyObject* module, const char* module_name, const RootEnumEntry* enums, size_t count);

// Registers each class under its .NET name, marks it, adds it to `module` and fills its static fields.
bool PySh_AddClasses(PyObject* module, const char* module_name, const RootClassEntry* classes, size_t count);

// Sets __package__ to "brivex.diagram"; -1022 on failure.
bool PySh_SetPackage(PyObject* module, const char* module_name);

// What a sub-module builder is given: its common wrapper types to ready first, its enumerations and
// its classes, each list in the order the builder walks it.
struct SubmoduleLists {
    PyTypeObject* const* common;
    size_t common_count;
    const RootEnumEntry* enums;
    size_t enum_count;
    const RootClassEntry* classes;
    size_t class_count;
};

// Creates the sub-module of `def` and fills it: every class readied before the first enumeration
// is built, every enumeration added before the first class is registered.
// New reference, or NULL with an ImportError set (nothing of a partly built module stays reachable).
PyObject* PySh_BuildSubmodule(PyModuleDef* def, const SubmoduleLists& lists);
