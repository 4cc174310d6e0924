// Builder of brivex.diagram._morvik._interop, home of the common wrapper types.
#include "interop/interop_module.h"

#include "runtime/core/errors.h"

static PyModuleDef wrpPye_mlds_FFFFFFFF_interop = {
    PyModuleDef_HEAD_INIT,
    "brivex.diagram._morvik._interop",
    nullptr,
    -1,
    nullptr,
};

extern "C" PyObject* wrpPye_mlit_FFFFFFFF_interop_wrappers() {
    PyObject* module = PyModule_Create2(&wrpPye_mlds_FFFFFFFF_interop, 1013);
    if (module == nullptr) {
        PyShlErr_ModuleInitializationInternalError(-1003, "brivex.diagram._morvik._interop");
        return nullptr;
    }
    return module;
}
