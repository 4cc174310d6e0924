// Plain records that cross the native boundary between the module and the .NET side.
// Kept free of Python headers: the stand-in platform compiles against the same layouts.
#pragma once
#include <cstdint>

extern "C" {

// A Python value handed to .NET where a parameter takes any object (see the kind tables).
struct VariantArg {
    int kind;
    void* value;
};

// The kinds of a VariantArg that carries a Python value where a parameter takes any object: what
// .NET reads the value as, and through which of the module's callbacks.
enum VariantKind : int {
    kVariantNone = 0,
    kVariantClrObject = 1,
    kVariantClrStruct = 2,
    kVariantString = 3,
    kVariantBytes = 4,
    kVariantBool = 5,
    kVariantInteger = 6,
    kVariantDouble = 7,
    kVariantDecimal = 8,
    kVariantDecimalTuple = 9,
    kVariantDateTime = 10,
    kVariantDate = 11,
    kVariantTime = 12,
    kVariantTimeSpan = 13,
    kVariantUuid = 14,
    kVariantList = 15,
    kVariantTuple = 16,
};

// The kinds of a VariantArg where a parameter takes a .NET object of a declared type (an interface,
// a stream, a list, a typed array; the source of a type-level operation): a .NET object's handle,
// or a Python object handed over as itself, which .NET reads through the module's callbacks.
enum ClrArgKind : int {
    kClrArgReference = 0,   // the handle of an object of a reference type; null for None
    kClrArgValue = 1,       // the handle of an object of a value type
    kClrArgPyObject = 2,    // a Python list, stream or iterator, read through the callbacks of its kind
    kClrArgPySequence = 3,  // another sized sequence, read through the sequence callbacks
};

// Borrowed view of a Python str: length in code points (-1 for None), width 1, 2 or 4.
struct PyStringArg {
    int32_t length;
    int32_t width;
    const void* data;
};

// Borrowed view of a Python buffer: held is 1 once a view was obtained; length -1 for None.
struct PyBytesArg {
    int32_t held;
    int32_t length;
    void* data;
};

// A .NET result returned as a handle together with its run-time type identifier.
struct PyObjectOutArg {
    void* handle;
    int64_t type_id;
};

struct PyCollectionArg {
    int32_t kind;
    PyObjectOutArg value;
};

}  // extern "C"

// Signatures of the callbacks the module registers with the .NET side.
namespace abi {
using ExceptionCallback = void (*)(void* first_text, void* second_text);
using CatchAndClearCallback = int (*)(void** out_text, PyStringArg* out_view);
using U16BufferBuilder = void* (*)(const char16_t* data, int length);
using StrBuilder = void* (*)(const char* data, int length);
using BytesBuilder = void* (*)(const char* data, int length);
using GetNone = void* (*)();
using RefOp = void (*)(void* obj);
}  // namespace abi
