// Stand-in sibling brivex.zellom: the cast-result objects every type-level cast of the product returns.
#include "standin/siblings/sibling_module.h"

namespace {

// Gives native code a way to make small Python objects that pair an int status with a value, both
// read-only from Python. Module init builds the heap type once, keeps it in a process-wide
// pointer, and publishes it beside a capsule whose table holds the constructor. That constructor
// raises SystemError until init has set the pointer. Each result owns one reference to its value
// from construction until dealloc.
constexpr const char kName[] = "zellom";

struct CastResult {
    PyObject_HEAD
    int status;
    PyObject* value;
};

PyTypeObject* g_cast_result = nullptr;

// An instance of a heap type holds a reference to its type, so the type is read before the memory
// is freed and released last.
void cast_result_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(reinterpret_cast<CastResult*>(self)->value);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* cast_result_repr(PyObject* self) noexcept {
    auto r = reinterpret_cast<CastResult*>(self);
    return PyUnicode_FromFormat("<%s status=%d value=%R>", Py_TYPE(self)->tp_name, r->status, r->value);
}

PyObject* cast_result_status(PyObject* self, void*) noexcept {
    return PyLong_FromLong(reinterpret_cast<CastResult*>(self)->status);
}

// A getter must return a new reference. The increment needs no null check because the constructor
// stores None in place of null.
PyObject* cast_result_value(PyObject* self, void*) noexcept {
    PyObject* value = reinterpret_cast<CastResult*>(self)->value;
    Py_INCREF(value);
    return value;
}

// Must stay static: the type's descriptors keep pointers into this array. The null setters make
// both attributes read-only.
PyGetSetDef cast_result_getset[] = {
    {"status", cast_result_status, nullptr, nullptr, nullptr},
    {"value", cast_result_value, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Capsule word 0: a new result holding its own reference to value (None when value is null).
PyObject* PyShCastOpResult_New(int status, PyObject* value) noexcept {
    if (!g_cast_result) {
        PyErr_SetString(PyExc_SystemError, "brivex.zellom is not initialised");
        return nullptr;
    }
    auto self = reinterpret_cast<CastResult*>(g_cast_result->tp_alloc(g_cast_result, 0));
    if (!self) return nullptr;
    self->status = status;
    self->value = value ? value : Py_None;
    Py_INCREF(self->value);
    return reinterpret_cast<PyObject*>(self);
}

// The capsule stores only this address, so the table needs static lifetime, and the position of an
// entry is part of the contract with callers.
void* capsule_api[] = {reinterpret_cast<void*>(PyShCastOpResult_New)};

PyTypeObject* make_cast_result_type() {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(cast_result_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(cast_result_repr)},
        {Py_tp_getset, cast_result_getset},
        {0, nullptr},
    };
    PyType_Spec type_spec = {"brivex.zellom.CastResult", sizeof(CastResult), 0, Py_TPFLAGS_DEFAULT, slots};
    auto type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
    if (type) type->tp_new = nullptr;  // made only through the capsule
    return type;
}

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "brivex.zellom", nullptr, -1, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_zellom() noexcept {
    PyObject* module = PyModule_Create(&module_def);
    if (!module) return nullptr;
    if (!g_cast_result) g_cast_result = make_cast_result_type();
    if (!g_cast_result) {
        Py_DECREF(module);
        return nullptr;
    }
    // This reference goes to the module attribute; g_cast_result keeps its own, so the type stays
    // valid for the constructor.
    Py_INCREF(g_cast_result);
    if (sibling::add_version_attributes(module, kName, "brivex.zellom._ModuleVersionType") < 0 ||
        sibling::add_attribute(module, kName, "CastResult", reinterpret_cast<PyObject*>(g_cast_result)) < 0 ||
        sibling::add_attribute(module, kName, "_C_APIF",
                               PyCapsule_New(capsule_api, "brivex.zellom._C_APIF", nullptr)) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
