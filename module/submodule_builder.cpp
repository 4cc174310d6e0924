// Shared steps of the module builders: readying, registering, marking and adding their types.
#include "module/submodule_builder.h"

#include <string>

#include "runtime/base/errors.h"
#include "runtime/core/markers.h"
#include "runtime/core/type_registry.h"

// PyType_Ready returns at once for a type that is ready already, so a common type may stand in the
// lists of several modules. On failure the types before the failing one stay readied.
bool PySh_ReadyTypes(PyTypeObject* const* types, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (PyType_Ready(types[i]) < 0) {
            PyShlErr_TypeInitializationInternalError(-1015, types[i]->tp_name);
            return false;
        }
    }
    return true;
}

// A separate pass over the whole list, so that each class is ready before PySh_AddClasses
// registers the first one.
bool PySh_ReadyClasses(const RootClassEntry* classes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // Readying a subclass first readies its base too, so byte order of the names is enough.
        if (PyType_Ready(classes[i].type) < 0) {
            PyShlErr_TypeInitializationInternalError(-1015, classes[i].type->tp_name);
            return false;
        }
    }
    return true;
}

bool PySh_AddEnums(PyObject* module, const char* module_name, const RootEnumEntry* enums, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const RootEnumEntry& entry = enums[i];
        // The binding keeps a reference of its own; the module's attribute gets this one.
        PyObject* type = entry.initialise();
        if (type == nullptr) {
            PyShlErr_TypeInitializationInternalError(-1013, entry.full_name);
            return false;
        }
        // The attribute gets the short name, while the error reports use full_name. A refused add
        // leaves the reference here, so it is released.
        if (PyModule_AddObject(module, entry.name, type) < 0) {
            PyShlErr_TypeInitializationInternalError(-1014, module_name, entry.full_name);
            Py_DECREF(type);
            return false;
        }
    }
    return true;
}

// Takes each class through registration, marking, adding and static fields in that order, and
// stops at the first failure. Registry entries made by then are not taken back here.
bool PySh_AddClasses(PyObject* module, const char* module_name, const RootClassEntry* classes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const RootClassEntry& entry = classes[i];
        PyTypeObject* type = entry.type;
        // .NET objects arriving later are wrapped in the type registered under their full name.
        if (!PyWrpTypesMap::get_instance()->add(std::u16string(entry.registry_key), type)) {
            PyShlErr_TypeInitializationInternalError(-1014, module_name, type->tp_name);
            return false;
        }
        if (!PySh_MarkBindingType(type, entry.interface_count, entry.interfaces)) return false;
        // The types are static objects, and the module takes over one reference. This one is made
        // for it, so that the module's end does not use up a reference the type itself relies on.
        Py_INCREF(type);
        if (PyModule_AddObject(module, entry.name, reinterpret_cast<PyObject*>(type)) < 0) {
            PyShlErr_TypeInitializationInternalError(-1014, module_name, type->tp_name);
            Py_DECREF(type);
            return false;
        }
        // Runs last, when the type is registered, marked and in its module. The module owns the
        // added reference by now, so a failure here releases nothing.
        if (entry.static_fields != nullptr && entry.static_fields() < 0) return false;
    }
    return true;
}

// The package is the root's name whichever module is passed; module_name serves the error report
// alone.
bool PySh_SetPackage(PyObject* module, const char* module_name) {
    PyObject* package = PyUnicode_FromString("brivex.diagram");
    if (package == nullptr || PyModule_AddObject(module, "__package__", package) < 0) {
        Py_XDECREF(package);
        PyShlErr_ModuleInitializationInternalError(-1022, module_name);
        return false;
    }
    return true;
}

// Returns a new reference, or null after releasing the partly filled module. The common types come
// first, so they are ready before the classes are, and the enumerations are added before the
// classes.
PyObject* PySh_BuildSubmodule(PyModuleDef* def, const SubmoduleLists& lists) {
    PyObject* module = PyModule_Create2(def, 1013);
    if (module == nullptr) {
        PyShlErr_ModuleInitializationInternalError(-1003, def->m_name);
        return nullptr;
    }
    bool ok = PySh_ReadyTypes(lists.common, lists.common_count) &&
              PySh_ReadyClasses(lists.classes, lists.class_count) &&
              PySh_AddEnums(module, def->m_name, lists.enums, lists.enum_count) &&
              PySh_AddClasses(module, def->m_name, lists.classes, lists.class_count) &&
              PySh_SetPackage(module, def->m_name);
    if (!ok) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
