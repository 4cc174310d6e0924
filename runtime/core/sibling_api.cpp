// The functions taken from the sibling modules: null until the module's start-up fills them.
#include "runtime/core/sibling_api.h"

extern "C" {
PyObject* (*PyShCastOpResult_New)(int status, PyObject* value) = nullptr;
PyObject* (*wrpPyl_convcaps_clr_to_py_359C4ED8_Object)(void* handle) = nullptr;
int (*wrpPyl_trancaps_py_to_clr_359C4ED8_Object)(PyObject* obj, void** out_handle) = nullptr;
PyObject* (*wrpPyl_convcaps_clr_to_py_C08ECFAB_Type)(void* handle) = nullptr;
int (*wrpPyl_trancaps_py_to_clr_C08ECFAB_Type)(PyObject* obj, void** out_handle) = nullptr;
PyObject* (*wrpPyl_convcaps_clr_to_py_738AFABA_Enum)(void* handle) = nullptr;
}
