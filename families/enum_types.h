// Making the Python type of a bound enumeration, and the flag rule that keeps every int32 value whole.
#pragma once
#include "runtime/compat.h"

// One member as the binding lists it.
struct PyEnumMember {
    const char* name;
    int value;
};

// The enumeration type `name` of the module `module`, found there as `qualname`, over `base`
// (enum.IntEnum or enum.IntFlag), with the members in definition order: a new reference, or null
// with the error set.
//
// For the enum module's own IntEnum and IntFlag the type is assembled directly, as the enum
// module's functional form would leave it, without that form's per-member checks (the generator
// has made them: names are upper snake case, values 32-bit and never repeated). That is most of
// the cost of an import. Any other base is called as the functional form, base(name, pairs), and
// the type then told its module and qualified name.
PyObject* PyEnum_MakeType(PyObject* base, const char* module, const char* qualname, const char* name,
                          const PyEnumMember* members, Py_ssize_t count) noexcept;
