// Errors across the boundary: .NET exceptions become RuntimeErrors, pending Python errors become text for .NET.
#include "runtime/core/exception_bridge.h"

#include "runtime/base/errors.h"
#include "runtime/base/identifiers.h"
#include "runtime/marshal/strings.h"

namespace {

// The fetched exception, owned; released exactly once.
struct FetchedError {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;

    bool empty() const noexcept { return type == nullptr && value == nullptr && traceback == nullptr; }
    void fetch() noexcept { PyErr_Fetch(&type, &value, &traceback); }
    void restore() noexcept {
        PyErr_Restore(type, value, traceback);
        type = value = traceback = nullptr;
    }
    void release() noexcept {
        Py_CLEAR(type);
        Py_CLEAR(value);
        Py_CLEAR(traceback);
    }
};

// The standard report of the traceback module: format_exception with a traceback,
// format_exception_only without. Null when any step fails, with or without an error set.
PyObject* full_report(PyObject* type, PyObject* value, PyObject* traceback) noexcept {
    PyObject* module = PyImport_ImportModule("traceback");
    if (module == nullptr) {
        if (!PyErr_Occurred()) PyShlErr_UnableToImportModule("traceback");
        return nullptr;
    }
    PyObject* name = traceback ? PyWrpIdTraceBack_FormatException : PyWrpIdTraceBack_FormatExceptionOnly;
    PyObject* format = PyObject_GetAttr(module, name);
    Py_DECREF(module);
    if (format == nullptr) return nullptr;
    if (!PyCallable_Check(format)) {
        Py_DECREF(format);
        return nullptr;
    }
    PyObject* lines = traceback ? PyObject_CallFunctionObjArgs(format, type, value, traceback, nullptr)
                                : PyObject_CallFunctionObjArgs(format, type, value, nullptr);
    Py_DECREF(format);
    if (lines == nullptr) return nullptr;
    PyObject* text = PyUnicode_Join(PyWrpIdStr_Empty, lines);
    Py_DECREF(lines);
    return text;
}

// The exception's name: its type's __qualname__ when that is a str, else str() of the type.
PyObject* short_report_name(PyObject* type) noexcept {
    PyObject* qualname = PyObject_GetAttr(type, PyWrpIdType_Qualname);
    if (qualname != nullptr && PyUnicode_Check(qualname)) return qualname;
    Py_XDECREF(qualname);
    PyErr_Clear();
    return PyObject_Str(type);
}

// str() of the traceback object, or null when it fails or is empty; never leaves an error.
PyObject* short_report_traceback(PyObject* traceback) noexcept {
    if (traceback == nullptr) return nullptr;
    PyObject* text = PyObject_Str(traceback);
    if (text == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    Py_ssize_t length = PyUnicode_GetLength(text);
    if (length <= 0) {
        if (length < 0) PyErr_Clear();
        Py_DECREF(text);
        return nullptr;
    }
    return text;
}

// A one- or two-part text made without the traceback module. Null with an error set on failure.
PyObject* short_report(PyObject* type, PyObject* value, PyObject* traceback) noexcept {
    PyObject* name = short_report_name(type);
    if (name == nullptr) return nullptr;
    PyObject* value_text = nullptr;
    if (value != nullptr) {
        value_text = PyObject_Str(value);
        if (value_text == nullptr) {
            Py_DECREF(name);
            return nullptr;
        }
    }
    PyObject* traceback_text = short_report_traceback(traceback);
    PyObject* text;
    if (value_text != nullptr && traceback_text != nullptr)
        text = PyUnicode_FromFormat("%U: %U\n%U", name, value_text, traceback_text);
    else if (value_text != nullptr)
        text = PyUnicode_FromFormat("%U: %U", name, value_text);
    else if (traceback_text != nullptr)
        text = PyUnicode_FromFormat("%U:\n%U", name, traceback_text);
    else
        text = PyUnicode_FromFormat("%U:", name);
    Py_DECREF(name);
    Py_XDECREF(value_text);
    Py_XDECREF(traceback_text);
    return text;
}

}  // namespace

extern "C" {

void on_clr_exception(PyObject* first_text, PyObject* second_text) {
    // The .NET exception replaces whatever was pending.
    PyErr_Clear();
    PyErr_Format(PyExc_RuntimeError, "Proxy error(%U): %U",
                 first_text ? first_text : PyWrpIdTraceBack_Unknown,
                 second_text ? second_text : PyWrpIdTraceBack_Unknown);
    Py_XDECREF(first_text);
    Py_XDECREF(second_text);
}

int fn_catch_and_clear_py_error(PyObject** out_text, PyStringArg* out_view) {
    if (!PyErr_Occurred()) return -1;

    FetchedError error;
    compat::fetch_normalized(&error.type, &error.value, &error.traceback);

    // A failure of the full report costs only the traceback detail; its error is kept aside
    // and reported afterwards when nothing else is.
    FetchedError secondary;
    PyObject* text = nullptr;
    if (error.value != nullptr) {
        text = full_report(error.type, error.value, error.traceback);
        if (text == nullptr) secondary.fetch();
    }
    if (text == nullptr) text = short_report(error.type, error.value, error.traceback);
    error.release();

    int result = -1;
    if (text != nullptr) {
        if (fn_conv_py_string_to_clr_string_value(text, out_view)) {
            *out_text = text;
            result = 0;
        } else {
            Py_DECREF(text);
        }
    }

    if (!secondary.empty()) {
        if (PyErr_Occurred())
            secondary.release();
        else
            secondary.restore();
    }
    if (PyErr_Occurred()) PyErr_WriteUnraisable(PyWrpIdTraceBack_FormatExceptionWarning);
    return result;
}

PyObject* fn_get_py_none() noexcept { return Py_NewRef(Py_None); }

void fn_xinc_ref(PyObject* obj) noexcept { Py_XINCREF(obj); }

void fn_xdec_ref(PyObject* obj) { Py_XDECREF(obj); }

}  // extern "C"
