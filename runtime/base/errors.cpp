// Raising the module's import and initialisation errors, chained onto the error that caused them.
#include "runtime/base/errors.h"

#include <cstdarg>

namespace {

// Raises `exception_type` with the formatted text. When an error is pending it becomes the
// new error's cause and context, keeping its traceback; otherwise this is a plain raise.
void format_maybe_chained_v(PyObject* exception_type, const char* format, va_list args) noexcept {
    PyObject* old_type = nullptr;
    PyObject* old_value = nullptr;
    PyObject* old_tb = nullptr;
    compat::fetch_normalized(&old_type, &old_value, &old_tb);
    if (old_tb != nullptr) {
        // The traceback travels with the value, which is all that survives below.
        if (old_value != nullptr) PyException_SetTraceback(old_value, old_tb);
        Py_DECREF(old_tb);
    }
    Py_XDECREF(old_type);

    PyErr_FormatV(exception_type, format, args);
    if (old_value == nullptr) return;

    PyObject* new_type = nullptr;
    PyObject* new_value = nullptr;
    PyObject* new_tb = nullptr;
    compat::fetch_normalized(&new_type, &new_value, &new_tb);
    if (new_value == nullptr) {
        PyErr_Restore(new_type, new_value, new_tb);
        Py_DECREF(old_value);
        return;
    }
    // Setting the cause also hides the implicit context line when the error is printed.
    PyException_SetCause(new_value, Py_NewRef(old_value));
    PyException_SetContext(new_value, old_value);  // takes the fetched reference
    PyErr_Restore(new_type, new_value, new_tb);
}

}  // namespace

void PyShlErr_FormatMaybeChained(PyObject* exception_type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    format_maybe_chained_v(exception_type, format, args);
    va_end(args);
}

extern "C" {

void PyShlErr_ChainFormat(PyObject* exception_type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    format_maybe_chained_v(exception_type, format, args);
    va_end(args);
}

// The text is shown as it stands: it is never read as a format, so a '%' in it is harmless.
void PyShlErr_ChainOrFormat(PyObject* exception_type, const char* text) {
    PyShlErr_FormatMaybeChained(exception_type, "%s", text);
}

void PyShlErr_UnableToImportModule(const char* module) {
    PyShlErr_FormatMaybeChained(PyExc_ImportError,
                                "Unable to import the specified module %s. The module not found or errors "
                                "occurred while initializing it.",
                                module);
}

void PyShlErr_UnableToImportType(PyObject* name, const char* module) {
    PyShlErr_FormatMaybeChained(PyExc_ImportError,
                                "Unable to import the specified type %U from the module %s. The type not found "
                                "or errors occurred while initializing it.",
                                name, module);
}

void PyShlErr_UnableToImportNestedType(const char* container, PyObject* name) {
    PyShlErr_FormatMaybeChained(PyExc_ImportError, "%s does not contain nested type %U", container, name);
}

void PyShlErr_DependencyImportError(const char* module) {
    PyShlErr_FormatMaybeChained(PyExc_ImportError,
                                "Unable to import module dependencies. Cannot import the %s module. The module "
                                "not found or errors occurred while initializing it.",
                                module);
}

void PyShlErr_ModulePyInitError(const char* module, int code) {
    PyShlErr_FormatMaybeChained(PyExc_ImportError, "One or more errors occurred while loading the module '%s' (%i)",
                                module, code);
}

void PyShlErr_CapsuleImportError(const char* capsule) {
    PyShlErr_FormatMaybeChained(PyExc_ImportError, "can't import capsule '%s'", capsule);
}

void PyShlErr_EnumTypeInitialization(const char* message, const char* enumeration) {
    PyErr_SetString(PyExc_TypeError, message);
    PyShlErr_FormatMaybeChained(PyExc_ImportError, "enum type '%s' is not initialized", enumeration);
}

}  // extern "C"

void PyShlErr_TypeInitializationInternalError(int code, const char* name) {
    PyShlErr_FormatMaybeChained(PyExc_ImportError, "Type initialization internal error (%i) <%s>", code, name);
}

void PyShlErr_TypeInitializationInternalError(int code, const char* first, const char* second) {
    PyShlErr_FormatMaybeChained(PyExc_ImportError, "Type initialization internal error (%i) <%s,%s>", code, first,
                                second);
}

void PyShlErr_ModuleInitializationInternalError(int code) {
    PyShlErr_FormatMaybeChained(PyExc_ImportError, "Module initialization internal error (%i)", code);
}

void PyShlErr_ModuleInitializationInternalError(int code, const char* name) {
    PyShlErr_FormatMaybeChained(PyExc_ImportError, "Module initialization internal error (%i) <%s>", code, name);
}

void PyShlErr_ModuleInitializationInternalError(int code, const char* first, const char* second) {
    PyShlErr_FormatMaybeChained(PyExc_ImportError, "Module initialization internal error (%i) <%s,%s>", code, first,
                                second);
}
