// Builder of brivex.diagram._morvik._interop, home of the common wrapper types.
#include "interop/interop_module.h"

#include "interop/buffer_view.h"
#include "interop/stream_wrapper.h"
#include "interop/wrapper_types.h"
#include "runtime/base/errors.h"
#include "runtime/base/identifiers.h"
#include "runtime/core/markers.h"

namespace {

constexpr const char kModuleName[] = "brivex.diagram._morvik._interop";

PyMethodDef wrpPye_mlmd_FFFFFF_interop_wrappers[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef wrpPye_mlds_FFFFFF_interop_wrappers = {
    PyModuleDef_HEAD_INIT,
    kModuleName,
    nullptr,
    -1,
    wrpPye_mlmd_FFFFFF_interop_wrappers,
};

// One type of the module: the interface sets ("_additional_interfaces" and "_implicit_interfaces"
// alike) name the wrapper types whose protocol its instances also offer.
struct InteropType {
    PyTypeObject* type;
    const char* name;
    bool marked;  // host and castable markers
    int interface_count;
    PyTypeObject* interfaces[3];
};

const InteropType kTypes[] = {
    {&wrpPye_tyds_IDisposableWrapper, "_IDisposableWrapper", true, 0, {}},
    {&wrpPye_tyds_IterWrapper, "_IterWrapper", true, 0, {}},
    {&wrpPye_tyds_IterableWrapper, "_IterableWrapper", true, 0, {}},
    {&wrpPye_tyds_IColWrapper, "_IColWrapper", true, 1, {&wrpPye_tyds_IterableWrapper}},
    {&wrpPye_tyds_IListWrapper, "_IListWrapper", true, 2, {&wrpPye_tyds_IterableWrapper, &wrpPye_tyds_IColWrapper}},
    {&wrpPye_tyds_RoColBaseWrapper, "_RoColBaseWrapper", true, 2,
     {&wrpPye_tyds_IterableWrapper, &wrpPye_tyds_IColWrapper}},
    {&wrpPye_tyds_ColBaseWrapper, "_ColBaseWrapper", true, 3,
     {&wrpPye_tyds_IterableWrapper, &wrpPye_tyds_IColWrapper, &wrpPye_tyds_IListWrapper}},
    {&wrpPye_tyds_ArrayWrapper, "_ArrayWrapper", true, 3,
     {&wrpPye_tyds_IterableWrapper, &wrpPye_tyds_IColWrapper, &wrpPye_tyds_IListWrapper}},
    {&wrpPye_tyds_ArrListWrapper, "_ArrListWrapper", true, 3,
     {&wrpPye_tyds_IterableWrapper, &wrpPye_tyds_IColWrapper, &wrpPye_tyds_IListWrapper}},
    {&wrpPye_tyds_ShlBufferView, "_ShlBufferView", false, 0, {}},
    {&wrpPye_tyds_StreamWrapper, "_StreamWrapper", true, 1, {&wrpPye_tyds_IDisposableWrapper}},
};

// Readies, marks and adds one type; false with an ImportError pending.
bool add_type(PyObject* module, const InteropType& entry) noexcept {
    PyTypeObject* type = entry.type;
    if (PyType_Ready(type) < 0) {
        PyShlErr_TypeInitializationInternalError(-1015, type->tp_name);
        return false;
    }
    if (entry.marked && !PySh_MarkBindingType(type, entry.interface_count, entry.interfaces)) return false;
    Py_INCREF(type);
    if (PyModule_AddObject(module, entry.name, reinterpret_cast<PyObject*>(type)) < 0) {
        Py_DECREF(type);
        PyShlErr_TypeInitializationInternalError(-1014, kModuleName, type->tp_name);
        return false;
    }
    return true;
}

}  // namespace

// Types readied or marked before a failure stay so; only the module is released.
extern "C" PyObject* wrpPye_mlit_FFFFFFFF_interop_wrappers() {
    PyObject* module = PyModule_Create(&wrpPye_mlds_FFFFFF_interop_wrappers);
    if (module == nullptr) {
        PyShlErr_ModuleInitializationInternalError(-1003, kModuleName);
        return nullptr;
    }
    for (const InteropType& entry : kTypes) {
        if (!add_type(module, entry)) {
            Py_DECREF(module);
            return nullptr;
        }
    }
    return module;
}
