// Objects looked up on first need and kept for the life of the process.
#include "runtime/base/kept.h"

[[gnu::cold, gnu::noinline]] PyObject* PyShKept::keep() noexcept {
    PyObject* object = look_up_();
    if (object == nullptr) return nullptr;
    // The lookup may run Python code (an import) and let another thread fill the slot meanwhile.
    if (object_ == nullptr) {
        object_ = object;
    } else {
        Py_DECREF(object);
    }
    return object_;
}

[[gnu::cold, gnu::noinline]] PyObject* PyShKeptAttr::look_up_again() noexcept {
    PyObject* object = look_up_();
    if (object == nullptr) return nullptr;
    // Read after the lookup, whose Python code may change either dictionary.
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* name = PyUnicode_FromString(module_);
    PyObject* module = name != nullptr ? PyDict_GetItemWithError(modules, name) : nullptr;  // borrowed
    Py_XDECREF(name);
    if (module == nullptr && PyErr_Occurred()) {
        Py_DECREF(object);
        return nullptr;
    }
    PyObject* module_dict = module != nullptr && PyModule_Check(module) ? PyModule_GetDict(module) : modules;
    PyObject* old[2] = {modules_, module_dict_};
    if (object_ == object) {
        Py_DECREF(object);
    } else {
        object_ = object;  // the object kept before stays alive: a call may be using it
    }
    modules_ = Py_NewRef(modules);
    module_dict_ = Py_NewRef(module_dict);
    modules_version_ = compat::dict_version(modules_);
    module_version_ = compat::dict_version(module_dict_);
    // Released last: a release may run Python code that calls in here again.
    for (PyObject* previous : old) Py_XDECREF(previous);
    return object_;
}
