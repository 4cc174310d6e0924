// What the binding generator provides to the hand-written builders: the type lists and builders.
#pragma once
#include <cstddef>

#include "runtime/compat.h"

// One class of a module's list: PySh_AddClasses registers type under registry_key and adds it to
// the module as name.
struct RootClassEntry {
    PyTypeObject* type;
    const char* name;
    const char16_t* registry_key;
    int interface_count;
    PyTypeObject* const* interfaces;
    // Null when there is nothing to do; otherwise a negative result stops the build.
    int (*static_fields)();
};

struct RootEnumEntry {
    // Returns a reference the module takes over, or null on failure.
    PyObject* (*initialise)();
    const char* name;
    const char* full_name;
};

struct SubmoduleEntry {
    PyObject* (*build)();
    const char* short_name;
};

extern "C" {
extern const RootClassEntry wrpPy_root_classes[];
extern const size_t wrpPy_root_class_count;
extern const RootEnumEntry wrpPy_root_enums[];
extern const size_t wrpPy_root_enum_count;
extern const SubmoduleEntry wrpPy_root_submodules[];
extern const size_t wrpPy_root_submodule_count;

void*** get_all_pygn_generic_callbacks();
PyObject* wrpPygn_mlit_FFFFFFFF_generic_wrappers();
}
