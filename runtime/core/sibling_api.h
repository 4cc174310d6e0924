// C interfaces taken from the sibling modules at start-up.
#pragma once
#include "runtime/compat.h"

extern "C" {
// Each pointer is defined once, in sibling_api.cpp, with null as its first value, so a call made
// before start-up has filled it would go through a null pointer.
extern PyObject* (*PyShCastOpResult_New)(int status, PyObject* value);
extern PyObject* (*wrpPyl_convcaps_clr_to_py_359C4ED8_Object)(void* handle);
extern int (*wrpPyl_trancaps_py_to_clr_359C4ED8_Object)(PyObject* obj, void** out_handle);
extern PyObject* (*wrpPyl_convcaps_clr_to_py_C08ECFAB_Type)(void* handle);
extern int (*wrpPyl_trancaps_py_to_clr_C08ECFAB_Type)(PyObject* obj, void** out_handle);
extern PyObject* (*wrpPyl_convcaps_clr_to_py_738AFABA_Enum)(void* handle);
int wrpPyl_ciap_6D2970C9_diagram();
}
