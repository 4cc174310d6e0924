// Stand-in sibling brivex.tamlin: BytesAsStream, an in-memory binary stream usable as a file object.
#include "standin/siblings/sibling_module.h"

namespace {

constexpr const char kName[] = "tamlin";

// The whole file-object protocol comes from io.BytesIO; only the name and module are ours.
PyObject* make_bytes_as_stream() {
    PyObject* io = PyImport_ImportModule("io");
    if (!io) return nullptr;
    PyObject* bytes_io = PyObject_GetAttrString(io, "BytesIO");
    Py_DECREF(io);
    if (!bytes_io) return nullptr;
    PyObject* type = PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O){s:s}", "BytesAsStream",
                                           bytes_io, "__module__", "brivex.tamlin");
    Py_DECREF(bytes_io);
    return type;
}

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "brivex.tamlin", nullptr, -1, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_tamlin() noexcept {
    PyObject* module = PyModule_Create(&module_def);
    if (!module) return nullptr;
    if (sibling::add_version_attributes(module, kName, "brivex.tamlin._ModuleVersionType") < 0 ||
        sibling::add_attribute(module, kName, "BytesAsStream", make_bytes_as_stream()) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
