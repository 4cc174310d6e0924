// The enumeration-binding family: what every bound .NET enumeration shares, from its delegate table to its type-level operations.
//
// A generated enumeration binding holds only its facts (names, members, the .NET wrapper type)
// and a few one-line functions that hand them to the operations below:
//     PyHost_cs_<H>_<E>                  delegate table, a PyHostEnumTable bound on first use
//     wrpPy_tyds_<H>_<E>                 the type pointer, a strong reference once created
//     wrpPy_uafn_<H>_<E>_invalidate      validity check over the table
//     wrpPy_eypi_<H>_<E>                 type initialiser         -> PyEnum_CreateType
//     wrpPy_conv_py_to_clr_<H>_<E>       member to int32           -> PyEnum_ToClr
//     wrpPy_fit_py_to_clr_<H>_<E>        its quiet form            -> PyEnum_Fit
//     wrpPy_refused_at_once_<H>_<E>      what it refuses at once   -> PyEnum_RefusedAtOnce
//     wrpPy_conv_clr_to_py_<H>_<E>       int32 to member           -> PyEnum_FromClr
//     wrpPy_blts_<H>_<E>_000_<operation> the eight type-level operations -> PyEnum_<Operation>
#pragma once
#include <climits>

#include "families/enum_types.h"
#include "interop/host_table.h"
#include "runtime/compat.h"

// The seven static entry points of an enumeration's .NET wrapper type, in slot order. The
// forwarding operations are called only after the validity check passed, when all are bound.
class PyHostEnumTable : public PyHostTable {
public:
    int btp_TypeOf(void** type_handle) const noexcept { return type_of_(type_handle); }
    int btp_CastTo(const VariantArg* source, int* value) const noexcept { return cast_to_(source, value); }
    int btp_ReInterpretObj(void* handle, int* value) const noexcept { return reinterpret_(handle, value); }
    int btp_AsUniEnum(int value, void** enum_handle) const noexcept { return as_uni_enum_(value, enum_handle); }
    int btp_CastAs(void* handle, int* value) const noexcept { return cast_as_(handle, value); }
    int btp_IsAssignable(void* handle) const noexcept { return is_assignable_(handle); }
    int btp_GetType(int value, void** type_handle) const noexcept { return get_type_(value, type_handle); }

protected:
    // Binds the seven entry points of the wrapper type in slot order; the first that is missing
    // stops the binding, and the table keeps its message for the validity check.
    explicit PyHostEnumTable(const char* wrapper_type) noexcept;

private:
    int (*type_of_)(void**) = nullptr;
    int (*cast_to_)(const VariantArg*, int*) = nullptr;
    int (*reinterpret_)(void*, int*) = nullptr;
    int (*as_uni_enum_)(int, void**) = nullptr;
    int (*cast_as_)(void*, int*) = nullptr;
    int (*is_assignable_)(void*) = nullptr;
    int (*get_type_)(int, void**) = nullptr;
};

// The eight type-level operations, in the order their descriptors enter the type's dictionary.
constexpr int PyEnum_OperationCount = 8;

// Everything the family needs to know about one enumeration.
struct PyEnumBinding {
    const char* name;    // Python type name; also names the type in the converter's refusal
    const char* module;  // the module pickle imports to find the type: always "brivex.diagram"
    // The type's path from that module: its name, or "<sub-module>.<name>". Sub-modules are only
    // attributes of the root module (never in sys.modules), so pickle reaches their types this way.
    const char* qualname;
    bool flag;           // an IntFlag rather than an IntEnum
    const PyEnumMember* members;
    Py_ssize_t member_count;
    PyObject** type;                                // the type pointer
    bool (*invalidate)() noexcept;                  // the validity check
    const PyHostEnumTable* (*table)() noexcept;     // the delegate table, built on first call
};

// The type initialiser: creates the type (PyEnum_MakeType), stores a strong reference in
// the type pointer, marks it castable and adds the operations of `rows` (static or instance
// descriptors by their METH_STATIC flag). A new reference, or null with the pointer cleared.
PyObject* PyEnum_CreateType(const PyEnumBinding& e, PyMethodDef (&rows)[PyEnum_OperationCount]) noexcept;

// "O&" converter: a member of exactly this enumeration (or of a subtype) to its int32 value.
int PyEnum_ToClr(const PyEnumBinding& e, PyObject* obj, int* value) noexcept;

// The objects the converter refuses at once (runtime/marshal/refusals.h): all but the
// enumeration's own, a test of the type alone.
inline bool PyEnum_RefusedAtOnce(const PyEnumBinding& e, PyObject* obj) noexcept {
    PyObject* type = *e.type;
    return type == nullptr || !PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type));
}

// The quiet form: 1 converted, 0 refused with no error pending, where the converter refuses. It
// decides at a glance: whatever passes the type test is an int, whose value is read with no
// Python code (a value beyond int32, which the converter refuses with OverflowError, is refused).
inline int PyEnum_Fit(const PyEnumBinding& e, PyObject* obj, int* value) noexcept {
    if (PyEnum_RefusedAtOnce(e, obj)) return 0;
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(obj, &overflow);
    if (overflow != 0 || v < INT_MIN || v > INT_MAX) return 0;
    *value = static_cast<int>(v);
    return 1;
}
// The member for a value from .NET: the enumeration type called with the value.
PyObject* PyEnum_FromClr(const PyEnumBinding& e, int value) noexcept;

// The type-level operations; static ones ignore self, instance ones receive the member.
PyObject* PyEnum_TypeOf(const PyEnumBinding& e) noexcept;
PyObject* PyEnum_CastTo(const PyEnumBinding& e, PyObject* obj) noexcept;
PyObject* PyEnum_CastFrom() noexcept;
PyObject* PyEnum_ReinterpretObj(const PyEnumBinding& e, PyObject* obj) noexcept;
PyObject* PyEnum_AsUniEnum(const PyEnumBinding& e, PyObject* member) noexcept;
PyObject* PyEnum_CastAs(const PyEnumBinding& e, PyObject* obj) noexcept;
PyObject* PyEnum_IsAssignable(const PyEnumBinding& e, PyObject* obj) noexcept;
PyObject* PyEnum_GetType(const PyEnumBinding& e, PyObject* member) noexcept;
