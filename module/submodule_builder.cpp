// Shared steps of every sub-module builder: create the module and set its package.
#include "module/submodule_builder.h"

#include "runtime/core/errors.h"

PyObject* PySh_BuildSubmodule(PyModuleDef* def) {
    PyObject* module = PyModule_Create2(def, 1013);
    if (module == nullptr) {
        PyShlErr_ModuleInitializationInternalError(-1003, def->m_name);
        return nullptr;
    }
    PyObject* package = PyUnicode_FromString("brivex.diagram");
    if (package == nullptr || PyModule_AddObject(module, "__package__", package) < 0) {
        Py_XDECREF(package);
        PyShlErr_ModuleInitializationInternalError(-1022, def->m_name);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
