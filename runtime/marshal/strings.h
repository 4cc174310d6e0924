// Text and bytes between Python and .NET: borrowed views out, decoded copies back.
#pragma once
#include <cstdint>
#include <string>

#include "runtime/abi/records.h"
#include "runtime/compat.h"

extern "C" {

// A string-or-path argument: the view, and the str decoded from a path or bytes argument
// (owned; null for None and for a plain str).
struct PyEphStrArg {
    PyStringArg str;
    PyObject* decoded;
};

// Python to .NET: 1 on success, 0 with a Python error set.
int fn_conv_py_string_to_clr_string_value(PyObject* str, PyStringArg* out) noexcept;
int fn_conv_py_string_to_clr_string(PyObject* obj, PyStringArg* out) noexcept;
// The quiet form, for trying overloads: a refusal answers 0 with no Python error pending.
int fn_fit_py_string_to_clr_string(PyObject* obj, PyStringArg* out) noexcept;
int fn_conv_py_strorpath_to_clr_string(PyObject* obj, PyEphStrArg* out) noexcept;
int fn_read_py_string(PyObject* obj, PyStringArg* out) noexcept;
int fn_conv_py_string_to_clr_char(PyObject* obj, unsigned short* out) noexcept;
int fn_conv_py_bytes_to_clr_bytes_value(PyObject* obj, Py_buffer* view, PyBytesArg* out) noexcept;
int fn_read_py_buffer(PyObject* obj, Py_buffer* view, PyBytesArg* out) noexcept;

// .NET to Python: a new reference, or null with a Python error set.
std::u16string* fn_create_u16_buffer(const char16_t* data, int length) noexcept;
PyObject* fn_conv_clr_string_to_py_string(const char* data, int length) noexcept;
PyObject* fn_conv_clr_string_to_py_unraisable(const char* data, int length) noexcept;
PyObject* fn_conv_clr_string_to_py_string_value(const char* data, long length) noexcept;
PyObject* fn_conv_clr_char_to_py_string(unsigned short unit) noexcept;
PyObject* fn_write_py_char(int unit) noexcept;
PyObject* fn_conv_clr_bytes_to_py_bytes(const char* data, int length) noexcept;

// Buffer views that .NET opens and releases itself, in memory it allocates.
int fn_get_sizeof_py_byffer() noexcept;
void fn_create_py_byffer(Py_buffer* view) noexcept;
int fn_read_py_buffer_view(PyObject* obj, Py_buffer* view, PyBytesArg* out) noexcept;
void fn_release_py_buffer(Py_buffer* view) noexcept;

}  // extern "C"

// Holds a string-or-path argument for one call and releases the decoded str afterwards.
class PyEphStrArgBuilder {
public:
    PyEphStrArgBuilder() noexcept : arg_{{0, 0, nullptr}, nullptr} {}
    ~PyEphStrArgBuilder() { Py_XDECREF(arg_.decoded); }
    PyEphStrArgBuilder(const PyEphStrArgBuilder&) = delete;
    PyEphStrArgBuilder& operator=(const PyEphStrArgBuilder&) = delete;

    PyEphStrArg* get_arg() noexcept { return &arg_; }

private:
    PyEphStrArg arg_;
};

// Holds a byte-buffer view for one call; the view is released when the builder goes,
// also when the conversion failed after the view was obtained.
class PyBytesArgBuilder {
public:
    PyBytesArgBuilder() noexcept : view_{}, info_{0, -1, nullptr} {}
    ~PyBytesArgBuilder() {
        if (info_.held == 1) PyBuffer_Release(&view_);
    }
    PyBytesArgBuilder(const PyBytesArgBuilder&) = delete;
    PyBytesArgBuilder& operator=(const PyBytesArgBuilder&) = delete;

    Py_buffer* get_view() noexcept { return &view_; }
    PyBytesArg* get_info() noexcept { return &info_; }

private:
    Py_buffer view_;
    PyBytesArg info_;
};

// An interim argument: a 64-bit word and an owned object released when the builder goes.
class PyInterimArgBuilder {
public:
    PyInterimArgBuilder() noexcept = default;
    ~PyInterimArgBuilder() { Py_XDECREF(object_); }
    PyInterimArgBuilder(const PyInterimArgBuilder&) = delete;
    PyInterimArgBuilder& operator=(const PyInterimArgBuilder&) = delete;

    std::uint64_t* get_word() noexcept { return &word_; }
    PyObject** get_object() noexcept { return &object_; }

private:
    std::uint64_t word_ = 0;
    PyObject* object_ = nullptr;
};

extern "C" int fn_conv_py_bytes_to_clr_bytes(PyObject* obj, PyBytesArgBuilder* builder) noexcept;

// The quiet str converter with its common case inline, for the overload attempts the generated
// dispatch makes one after another: an exact, ready str is viewed here; everything else is
// left to fn_fit_py_string_to_clr_string.
inline int PyShFit_String(PyObject* obj, PyStringArg* out) noexcept {
    if (Py_TYPE(obj) == &PyUnicode_Type && compat::unicode_ready(obj) == 0 && PyUnicode_GET_LENGTH(obj) <= INT32_MAX) {
        out->length = static_cast<int32_t>(PyUnicode_GET_LENGTH(obj));
        out->width = static_cast<int32_t>(PyUnicode_KIND(obj));
        out->data = PyUnicode_DATA(obj);
        return 1;
    }
    return fn_fit_py_string_to_clr_string(obj, out);
}
