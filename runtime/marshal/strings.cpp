// Text and bytes between Python and .NET: borrowed views of str and buffers out, decoded copies back.
#include "runtime/marshal/strings.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "runtime/base/identifiers.h"
#include "runtime/marshal/refusals.h"

// .NET sizes each view it opens by this; the interop side expects the 64-bit layout.
static_assert(sizeof(Py_buffer) == 80, "Py_buffer is expected to be 80 bytes");

namespace {

// ---------------------------------------------------------------------------------------------
// Error texts, kept off the conversion paths.

[[gnu::cold, gnu::noinline]] int fail_not_ready() noexcept {
    PyErr_SetString(PyExc_TypeError, "unicode object is not ready");
    return 0;
}

[[gnu::cold, gnu::noinline]] int fail_unknown_kind(int kind) noexcept {
    PyErr_Format(PyExc_TypeError, "unknown unicode encoding '%i'", kind);
    return 0;
}

// The view stores the length in 32 bits; a longer str is refused rather than cut.
[[gnu::cold, gnu::noinline]] int fail_string_too_long() noexcept {
    PyErr_SetString(PyExc_OverflowError, "string is too long");
    return 0;
}

[[gnu::cold, gnu::noinline]] int fail_cannot_build(const char* what, PyObject* obj) noexcept {
    static PyShRefusalTexts texts;
    return texts.raise(PyExc_TypeError, "can't build %s from '%s'", what, obj);
}

[[gnu::cold, gnu::noinline]] int fail_type(const char* text) noexcept {
    PyErr_SetString(PyExc_TypeError, text);
    return 0;
}

[[gnu::cold, gnu::noinline]] int fail_not_bytes(PyObject* encoded) noexcept {
    PyErr_Format(PyExc_TypeError, "converted string must be bytes-like object, not '%s'",
                 Py_TYPE(encoded)->tp_name);
    return 0;
}

[[gnu::cold, gnu::noinline]] int fail_buffer(const char* text) noexcept {
    PyErr_SetString(PyExc_BufferError, text);
    return 0;
}

[[gnu::cold, gnu::noinline]] PyObject* fail_negative_length() noexcept {
    PyErr_SetString(PyExc_ValueError, "negative length");
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Decoding .NET text. The error-handler name is deliberately empty: no handler has that name,
// so malformed UTF-16 (an unpaired surrogate) fails with LookupError instead of being replaced.

PyObject* decode_utf16le(const char* data, Py_ssize_t units) noexcept {
    if (units == 0) return PyUnicode_New(0, 0);
    int byteorder = -1;  // little-endian, and no byte-order mark is consumed
    return PyUnicode_DecodeUTF16(data, units * 2, "", &byteorder);
}

PyObject* decode_clr_text(const char* data, long length) noexcept {
    if (length < 0) return fail_negative_length();
    if (length > PY_SSIZE_T_MAX / 2) return PyErr_NoMemory();
    return decode_utf16le(data, static_cast<Py_ssize_t>(length));
}

inline bool is_surrogate(std::uint32_t unit) noexcept { return unit >= 0xD800 && unit <= 0xDFFF; }

// One UTF-16 code unit as a str; a lone surrogate goes through the decoder and fails there
// exactly as it would inside a longer .NET text.
PyObject* clr_char_to_str(std::uint16_t unit) noexcept {
    if (!is_surrogate(unit)) return PyUnicode_FromOrdinal(unit);
    const char bytes[2] = {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
    return decode_utf16le(bytes, 1);
}

// A char parameter from a str through the interpreter's UTF-16 encoder: a mark and one unit.
[[gnu::noinline]] int encode_clr_char(PyObject* obj, unsigned short* out) noexcept {
    PyObject* encoded = PyUnicode_AsUTF16String(obj);
    if (encoded == nullptr) {
        if (PyErr_Occurred()) return 0;
        return fail_type("cannot convert unicode object to byte string");
    }
    if (!PyBytes_Check(encoded)) {
        fail_not_bytes(encoded);
        Py_DECREF(encoded);
        return 0;
    }
    if (PyBytes_GET_SIZE(encoded) != 4) {
        Py_DECREF(encoded);
        return fail_type("string must contain one UTF-16 code unit");
    }
    std::uint16_t unit;
    std::memcpy(&unit, PyBytes_AS_STRING(encoded) + 2, sizeof(unit));
    Py_DECREF(encoded);
    *out = unit;
    return 1;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------------------------
// str to .NET: a borrowed view of the str's own storage.

int fn_conv_py_string_to_clr_string_value(PyObject* str, PyStringArg* out) noexcept {
    if (compat::unicode_ready(str) < 0) return fail_not_ready();
    int kind = static_cast<int>(PyUnicode_KIND(str));
    if (kind != PyUnicode_1BYTE_KIND && kind != PyUnicode_2BYTE_KIND && kind != PyUnicode_4BYTE_KIND)
        return fail_unknown_kind(kind);
    Py_ssize_t length = PyUnicode_GET_LENGTH(str);
    if (length > INT32_MAX) return fail_string_too_long();
    out->length = static_cast<int32_t>(length);
    out->width = kind;
    out->data = PyUnicode_DATA(str);
    return 1;
}

int fn_conv_py_string_to_clr_string(PyObject* obj, PyStringArg* out) noexcept {
    if (obj == Py_None) {
        out->length = -1;
        return 1;
    }
    if (PyUnicode_Check(obj)) return fn_conv_py_string_to_clr_string_value(obj, out);
    return fail_cannot_build("String", obj);
}

int fn_fit_py_string_to_clr_string(PyObject* obj, PyStringArg* out) noexcept {
    if (obj == Py_None) {
        out->length = -1;
        return 1;
    }
    if (!PyUnicode_Check(obj)) return 0;
    if (fn_conv_py_string_to_clr_string_value(obj, out)) return 1;
    PyErr_Clear();
    return 0;
}

int fn_read_py_string(PyObject* obj, PyStringArg* out) noexcept {
    return fn_conv_py_string_to_clr_string_value(obj, out);
}

int fn_conv_py_strorpath_to_clr_string(PyObject* obj, PyEphStrArg* out) noexcept {
    if (obj == Py_None) {
        out->decoded = nullptr;
        out->str.length = -1;
        return 1;
    }
    if (PyUnicode_Check(obj)) {
        out->decoded = nullptr;
        return fn_conv_py_string_to_clr_string_value(obj, &out->str);
    }
    // Path-like objects and bytes become a new str, which the record keeps for the call.
    PyObject* decoded = nullptr;
    if (!PyUnicode_FSDecoder(obj, &decoded)) return 0;
    if (!fn_conv_py_string_to_clr_string_value(decoded, &out->str)) {
        Py_DECREF(decoded);
        return 0;
    }
    out->decoded = decoded;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Characters: one UTF-16 code unit each way.

int fn_conv_py_string_to_clr_char(PyObject* obj, unsigned short* out) noexcept {
    if (!PyUnicode_Check(obj)) return fail_cannot_build("Char", obj);
    if (compat::unicode_ready(obj) < 0) return fail_not_ready();
    // A single BMP character that is not a surrogate is its own code unit; everything else
    // (empty, longer, beyond the BMP, a lone surrogate) is decided by the encoder.
    if (PyUnicode_GET_LENGTH(obj) == 1) {
        Py_UCS4 ch = PyUnicode_READ_CHAR(obj, 0);
        if (ch <= 0xFFFF && !is_surrogate(ch)) {
            *out = static_cast<unsigned short>(ch);
            return 1;
        }
    }
    return encode_clr_char(obj, out);
}

PyObject* fn_conv_clr_char_to_py_string(unsigned short unit) noexcept { return clr_char_to_str(unit); }

PyObject* fn_write_py_char(int unit) noexcept { return clr_char_to_str(static_cast<std::uint16_t>(unit)); }

// ---------------------------------------------------------------------------------------------
// .NET text to Python.

std::u16string* fn_create_u16_buffer(const char16_t* data, int length) noexcept {
    if (length < 0) {
        fail_negative_length();
        return nullptr;
    }
    try {
        return length == 0 ? new std::u16string() : new std::u16string(data, static_cast<std::size_t>(length));
    } catch (...) {
        PyErr_NoMemory();
        return nullptr;
    }
}

PyObject* fn_conv_clr_string_to_py_string(const char* data, int length) noexcept {
    return decode_clr_text(data, length);
}

PyObject* fn_conv_clr_string_to_py_string_value(const char* data, long length) noexcept {
    return decode_clr_text(data, length);
}

PyObject* fn_conv_clr_string_to_py_unraisable(const char* data, int length) noexcept {
    PyObject* text = decode_clr_text(data, length);
    if (text == nullptr && PyErr_Occurred()) PyErr_WriteUnraisable(PyWrpIdTraceBack_FormatExceptionWarning);
    return text;
}

// ---------------------------------------------------------------------------------------------
// Bytes: a borrowed buffer view out, a bytearray copy back.

int fn_read_py_buffer(PyObject* obj, Py_buffer* view, PyBytesArg* out) noexcept {
    if (PyObject_GetBuffer(obj, view, PyBUF_SIMPLE) < 0) {
        PyErr_Clear();
        return fail_buffer("can't get internal buffer");
    }
    // From here on the view is held: whoever owns it releases it, also after a failure below.
    out->held = 1;
    if (!PyBuffer_IsContiguous(view, 'C')) return fail_buffer("buffer is not contiguous");
    if (view->len > INT32_MAX) return fail_buffer("buffer is too long");
    out->data = view->buf;
    out->length = static_cast<int32_t>(view->len);
    return 1;
}

int fn_conv_py_bytes_to_clr_bytes_value(PyObject* obj, Py_buffer* view, PyBytesArg* out) noexcept {
    if (obj == Py_None) {
        out->length = -1;
        return 1;
    }
    if (!PyObject_CheckBuffer(obj)) return fail_cannot_build("byte[]", obj);
    return fn_read_py_buffer(obj, view, out);
}

int fn_conv_py_bytes_to_clr_bytes(PyObject* obj, PyBytesArgBuilder* builder) noexcept {
    return fn_conv_py_bytes_to_clr_bytes_value(obj, builder->get_view(), builder->get_info());
}

PyObject* fn_conv_clr_bytes_to_py_bytes(const char* data, int length) noexcept {
    if (length < 0) return fail_negative_length();
    return PyByteArray_FromStringAndSize(data, length);
}

int fn_get_sizeof_py_byffer() noexcept { return static_cast<int>(sizeof(Py_buffer)); }

void fn_create_py_byffer(Py_buffer* view) noexcept { std::memset(view, 0, sizeof(Py_buffer)); }

int fn_read_py_buffer_view(PyObject* obj, Py_buffer* view, PyBytesArg* out) noexcept {
    return fn_read_py_buffer(obj, view, out);
}

void fn_release_py_buffer(Py_buffer* view) noexcept { PyBuffer_Release(view); }

}  // extern "C"
