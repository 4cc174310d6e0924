// What every generated class binding shares: its table base, validity, converters, overload dispatch.
//
// A class binding is described to these templates by a kind struct:
//     using Table = PyHost_cs_<H>_<Class>;           // derives from PyClassTable
//     static Table* table() noexcept;
//     static PyTypeObject* type() noexcept;
//     static bool invalidate() noexcept;              // true: not valid, TypeError set
//     static constexpr const char* name = "<Class>";
#pragma once
#include "interop/host_table.h"
#include "interop/wrapper_pattern.h"
#include "interop/wrapper_types.h"
#include "interop/stream_wrapper.h"
#include "runtime/core/clr_object.h"
#include "runtime/core/descriptors.h"
#include "runtime/core/errors.h"
#include "runtime/core/sibling_api.h"
#include "runtime/marshal/datetime.h"
#include "runtime/marshal/decimal_uuid.h"
#include "runtime/marshal/numbers.h"
#include "runtime/marshal/strings.h"

// The type-level entry points that close every class table, bound in this order after the
// class's own entry points.
class PyClassTable : public PyHostTable {
public:
    int (*btp_TypeOf)(void** out) = nullptr;
    int (*btp_CastTo)(VariantArg const* obj, void** out) = nullptr;
    int (*btp_ReInterpretObj)(void* handle, void** out) = nullptr;
    int (*btp_CastAs)(void* handle, void** out) = nullptr;
    int (*btp_IsAssignable)(void* handle) = nullptr;
};

// The type-level entry points that close an interface's table: no reinterpretation, and the
// object to cast or test is passed as a variant (it may be a value type implementing it).
class PyInterfaceClassTable : public PyHostTable {
public:
    int (*btp_TypeOf)(void** out) = nullptr;
    int (*btp_CastTo)(VariantArg const* obj, void** out) = nullptr;
    int (*btp_CastAs)(VariantArg const* obj, void** out) = nullptr;
    int (*btp_IsAssignable)(VariantArg const* obj) = nullptr;
};

inline void* PySh_HandleOf(PyObject* self) noexcept {
    return reinterpret_cast<PyClrObject*>(self)->handle;
}

// Stores the handle a constructor returned; a handle held from an earlier __init__ is released.
void PySh_StoreHandle(PyObject* self, void* handle) noexcept;

// Releases a handle a call returned together with a pending error.
inline void PySh_DropOnError(void* handle) noexcept {
    if (handle != nullptr) PyHost_ReleaseHandle(handle);
}

// Property deletion is refused: TypeError; -1.
[[gnu::cold]] int PySh_RefuseDelete(const char* name) noexcept;

// ---------------------------------------------------------------------------------------------
// Overload dispatch

// What an overload answers when its arguments did not parse (the parse error is pending).
extern PyObject* const PySh_NotParsed;
using PyShOverloadFn = PyObject* (*)(PyObject* self, PyObject* args, PyObject* kwds) noexcept;
// Tries the overloads in order; the first that parses is the call. When none parses: TypeError
// whose single argument is the list of the overloads' messages, in overload order.
// `arities` gives each overload's parameter count: an overload whose count differs from the
// number of arguments given cannot parse, so it is skipped until the messages are needed.
PyObject* PySh_CallOverloads(PyObject* self, PyObject* args, PyObject* kwds, const PyShOverloadFn* overloads,
                             const int* arities, int count) noexcept;

// Constructors: 0 constructed, -1 failed, 1 did not parse (error pending).
using PyShInitFn = int (*)(PyObject* self, PyObject* args, PyObject* kwds) noexcept;
int PySh_InitOverloads(PyObject* self, PyObject* args, PyObject* kwds, const PyShInitFn* overloads,
                       const int* arities, int count) noexcept;

// ---------------------------------------------------------------------------------------------
// Static fields: one _FieldDescrType descriptor per row in the type's dict (-1020 on failure).
int PySh_InitStaticFields(PyTypeObject* type, PyGetSetDef* rows) noexcept;

// ---------------------------------------------------------------------------------------------
// Converter from Python: None, the class or a subclass, or a .NET object .NET finds assignable.
[[gnu::cold]] int PySh_RaiseCantBuildClass(const char* name, PyObject* obj) noexcept;

template <class K>
int PySh_ConvertClass(PyObject* obj, void** out) noexcept {
    if (obj == Py_None) {
        *out = nullptr;
        return 1;
    }
    if (PyObject_TypeCheck(obj, K::type())) {
        *out = PySh_HandleOf(obj);
        return 1;
    }
    void* handle = nullptr;
    if (fn_conv_py_obj_to_clr_refobj_not_null_handle(obj, &handle)) {
        if (K::invalidate()) return 0;
        int assignable = K::table()->btp_IsAssignable(handle);
        if (assignable != 0 && PyErr_Occurred() == nullptr) {
            *out = handle;
            return 1;
        }
        PyErr_Clear();  // .NET's refusal is worded as the converter's own
    }
    return PySh_RaiseCantBuildClass(K::name, obj);
}

// Type-level operations of a class: those of the base-class wrappers, with _cast_as on a handle.
template <class K>
struct PyShClassTypeLevel : PyHostClassTypeLevel<K> {
    static PyObject* cast_as(PyObject*, PyObject* obj) noexcept {
        return pyhost_detail::cast_as_handle<K>(obj);
    }
};

// ---------------------------------------------------------------------------------------------
// A collection's own item access (sq_item only): the index as the interpreter passes it, unchanged,
// to `get`, which answers 0 with the item, 2 when the index is out of range, anything else with
// .NET's error set.
using PyShItemGetter = int (*)(void* self, int index, void** item);
PyObject* PySh_IndexerItem(PyObject* self, Py_ssize_t i, PyShItemGetter get,
                           PyObject* (*wrap)(void* handle) noexcept) noexcept;

// ---------------------------------------------------------------------------------------------
// Interfaces. Only .NET objects implement them: None, the interface's own objects, objects whose
// type lists the interface among its additional interfaces, or a .NET object .NET finds
// assignable. A Python object that merely has the interface's methods is refused.
template <class K>
int PySh_ConvertInterfaceClass(PyObject* obj, VariantArg* out) noexcept {
    switch (PyHost_ConvertInterface<K>(obj, out)) {
    case PyHostConv::accepted:
        return 1;
    case PyHostConv::failed:
        return 0;
    default:
        return PySh_RaiseCantBuildClass(K::name, obj);
    }
}

// Type-level operations of an interface: casts and assignability on a variant; reinterpretation
// is always refused.
template <class K>
using PyShInterfaceTypeLevel = PyHostInterfaceTypeLevel<K>;
