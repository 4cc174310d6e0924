// The module's ImportErrors with numeric codes, chained onto the error that caused them.
#pragma once
#include "runtime/compat.h"

extern "C" {
void PyShlErr_ChainFormat(PyObject* exception_type, const char* format, ...);
void PyShlErr_ChainOrFormat(PyObject* exception_type, const char* text);
void PyShlErr_UnableToImportModule(const char* module);
void PyShlErr_UnableToImportType(PyObject* name, const char* module);
void PyShlErr_UnableToImportNestedType(const char* container, PyObject* name);
void PyShlErr_DependencyImportError(const char* module);
void PyShlErr_ModulePyInitError(const char* module, int code);
void PyShlErr_CapsuleImportError(const char* capsule);
void PyShlErr_EnumTypeInitialization(const char* message, const char* enumeration);
}
void PyShlErr_TypeInitializationInternalError(int code, const char* name);
void PyShlErr_TypeInitializationInternalError(int code, const char* first, const char* second);
void PyShlErr_ModuleInitializationInternalError(int code);
void PyShlErr_ModuleInitializationInternalError(int code, const char* name);
void PyShlErr_ModuleInitializationInternalError(int code, const char* first, const char* second);

// Raises `exception_type` with the formatted text, chained onto the pending error if any.
void PyShlErr_FormatMaybeChained(PyObject* exception_type, const char* format, ...);
