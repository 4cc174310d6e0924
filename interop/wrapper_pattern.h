// The wrapper pattern shared by the interop wrappers and the class bindings: guarded creation, converter heads and type-level operations.
//
// A wrapper type is described by a kind: a struct with
//     static Table* table() noexcept;          // its delegate table (PyHostInterfaceTable or PyHostClassTable)
//     static PyTypeObject* type() noexcept;    // its type object
//     static bool invalidate() noexcept;       // its validity check (true: not valid, TypeError set)
// and the templates below give it the operations every wrapper has.
#pragma once
#include "interop/collection_callbacks.h"
#include "interop/host_table.h"
#include "runtime/core/clr_object.h"
#include "runtime/core/markers.h"
#include "runtime/core/sibling_api.h"

inline void*& PyHost_HandleOf(PyObject* obj) noexcept {
    return reinterpret_cast<PyClrObject*>(obj)->handle;
}

// tp_new of a wrapper type: no instance exists while the type cannot be used, so the instance
// operations call their tables without a check of their own.
template <class Kind>
PyObject* PyHost_TpNew(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
    if (Kind::invalidate()) return nullptr;
    PyObject* obj = PyType_GenericNew(type, args, kwds);
    if (obj != nullptr) PyHost_HandleOf(obj) = nullptr;
    return obj;
}

// ---------------------------------------------------------------------------------------------
// Converter heads. The part of a parameter converter that deals with None and .NET objects; the
// caller decides what a Python object becomes and words the refusal.

enum class PyHostConv {
    accepted,  // out is filled
    failed,    // a Python error is set
    refused,   // a .NET object .NET does not accept; no error set
    not_clr,   // not a .NET object; no error set
};

// "can't build <what> value from '<type>'" as TypeError; 0 for the converter to return.
[[gnu::cold]] int PyHost_RaiseCantBuild(const char* what, PyObject* obj) noexcept;

// Interface wrappers: the own type, a .NET object whose type lists the wrapper among its
// additional interfaces, or any .NET object that .NET finds assignable.
template <class Kind>
PyHostConv PyHost_ConvertInterface(PyObject* obj, VariantArg* out) noexcept {
    if (obj == Py_None) {
        *out = {0, nullptr};
        return PyHostConv::accepted;
    }
    if (Py_TYPE(obj) == Kind::type()) {
        *out = {0, PyHost_HandleOf(obj)};
        return PyHostConv::accepted;
    }
    int kind;
    if (fn_is_this_module_clr_instance(obj, &kind) && fn_contains_additional_ifc_markattr(obj, Kind::type())) {
        *out = {kind, PyHost_HandleOf(obj)};
        return PyHostConv::accepted;
    }
    if (!fn_conv_py_obj_to_clr_gen_not_null_handle(obj, out)) return PyHostConv::not_clr;
    if (Kind::invalidate()) return PyHostConv::failed;
    int assignable = Kind::table()->btp_IsAssignable(out);
    if (PyErr_Occurred() != nullptr) return PyHostConv::failed;
    return assignable != 0 ? PyHostConv::accepted : PyHostConv::refused;
}

// Base-class wrappers: the own type or a subtype, or a .NET reference object that .NET finds
// assignable. Value objects and the interface sets play no part.
template <class Kind>
PyHostConv PyHost_ConvertClass(PyObject* obj, VariantArg* out) noexcept {
    if (obj == Py_None) {
        *out = {0, nullptr};
        return PyHostConv::accepted;
    }
    if (PyObject_TypeCheck(obj, Kind::type())) {
        *out = {0, PyHost_HandleOf(obj)};
        return PyHostConv::accepted;
    }
    void* handle = nullptr;
    if (!fn_conv_py_obj_to_clr_refobj_not_null_handle(obj, &handle)) return PyHostConv::not_clr;
    if (Kind::invalidate()) return PyHostConv::failed;
    int assignable = Kind::table()->btp_IsAssignable(handle);
    if (PyErr_Occurred() != nullptr) return PyHostConv::failed;
    if (assignable == 0) return PyHostConv::refused;
    *out = {0, handle};
    return PyHostConv::accepted;
}

// The Python side of the base-class converters: a list (or list subclass) is kind 2, another
// sized sequence kind 3; .NET reads them through the list and sequence callbacks.
inline bool PyHost_AsListOrSequence(PyObject* obj, VariantArg* out) noexcept {
    if (PyList_Check(obj)) {
        *out = {2, obj};
        return true;
    }
    PySequenceMethods* sequence = Py_TYPE(obj)->tp_as_sequence;
    if (PySequence_Check(obj) && sequence != nullptr && sequence->sq_length != nullptr) {
        *out = {3, obj};
        return true;
    }
    return false;
}

// The Python side of a typed-array converter: a list or sized sequence whose items .NET reads one
// by one. A str or bytes is a sequence too, but splitting it into one-character items is never
// what the caller meant, so it is refused.
inline bool PyHost_AsTypedItems(PyObject* obj, VariantArg* out) noexcept {
    if (PyUnicode_Check(obj) || PyBytes_Check(obj)) return false;
    return PyHost_AsListOrSequence(obj, out);
}

// The end of a converter whose Python side is a list or sized sequence: what the head left as
// not a .NET object may still be one of those; anything else is refused as "<what>".
inline int PyHost_FinishListOrSequence(PyHostConv head, PyObject* obj, VariantArg* out, const char* what) noexcept {
    switch (head) {
    case PyHostConv::accepted:
        return 1;
    case PyHostConv::failed:
        return 0;
    case PyHostConv::not_clr:
        if (PyHost_AsListOrSequence(obj, out)) return 1;
        [[fallthrough]];
    default:
        return PyHost_RaiseCantBuild(what, obj);
    }
}

// The whole converter of a base-class wrapper whose instances are lists: .NET reference
// objects, and Python lists and sized sequences for .NET to read.
template <class Kind>
int PyHost_ConvertClassOrSequence(PyObject* obj, VariantArg* out, const char* what) noexcept {
    return PyHost_FinishListOrSequence(PyHost_ConvertClass<Kind>(obj, out), obj, out, what);
}

// ---------------------------------------------------------------------------------------------
// Type-level operations

namespace pyhost_detail {

// What .NET answered to a cast. A pending error fails the call and is never wrapped into a result,
// whatever the status says; status 0 is "no cast"; otherwise the result holds a new instance of
// exactly the wrapper type, or None for a null handle. The handle is released when not wrapped.
template <class Kind>
PyObject* cast_result(int status, void* out) noexcept {
    if (PyErr_Occurred() != nullptr || status == 0) {
        PyHost_ReleaseHandle(out);
        return PyErr_Occurred() != nullptr ? nullptr : PyShCastOpResult_New(0, nullptr);
    }
    if (out == nullptr) return PyShCastOpResult_New(status, Py_None);
    PyObject* value = fn_py_clr_type_generic_new(out, Kind::type());
    if (value == nullptr) return PyErr_Occurred() != nullptr ? nullptr : PyShCastOpResult_New(status, nullptr);
    PyObject* result = PyShCastOpResult_New(status, value);
    Py_DECREF(value);
    return result;
}

template <class Kind>
PyObject* cast(PyObject* obj, bool as) noexcept {
    if (Kind::invalidate()) return nullptr;
    VariantArg arg{0, nullptr};
    // An "as" cast of None has nothing to cast: it answers without asking .NET.
    int taken = as ? fn_conv_py_obj_to_clr_gen_not_null_handle(obj, &arg) : fn_conv_py_obj_to_clr_gen_handle(obj, &arg);
    if (!taken) return PyShCastOpResult_New(0, nullptr);
    void* out = nullptr;
    int status = as ? Kind::table()->btp_CastAs(&arg, &out) : Kind::table()->btp_CastTo(&arg, &out);
    return cast_result<Kind>(status, out);
}

// "as" cast of a .NET reference object by its bare handle (class bindings and typed arrays):
// None and non-.NET arguments answer status 0 without asking .NET.
template <class Kind>
PyObject* cast_as_handle(PyObject* obj) noexcept {
    if (Kind::invalidate()) return nullptr;
    void* handle = nullptr;
    if (!fn_conv_py_obj_to_clr_refobj_not_null_handle(obj, &handle)) return PyShCastOpResult_New(0, nullptr);
    void* out = nullptr;
    int status = Kind::table()->btp_CastAs(handle, &out);
    return cast_result<Kind>(status, out);
}

[[gnu::cold]] PyObject* raise_cannot_reinterpret(PyObject* obj, PyTypeObject* type) noexcept;
[[gnu::cold]] PyObject* raise_not_net_object(PyObject* obj) noexcept;

}  // namespace pyhost_detail

// The six type-level methods, common to both forms.
template <class Kind>
struct PyHostTypeLevelCommon {
    // _type_of(): static, no arguments.
    static PyObject* type_of(PyObject*, PyObject*) noexcept {
        if (Kind::invalidate()) return nullptr;
        void* out = nullptr;
        Kind::table()->btp_TypeOf(&out);
        if (PyErr_Occurred() != nullptr) {
            PyHost_ReleaseHandle(out);
            return nullptr;
        }
        return wrpPyl_convcaps_clr_to_py_C08ECFAB_Type(out);
    }
    // _cast_to(obj), _cast_as(obj): static, one argument.
    static PyObject* cast_to(PyObject*, PyObject* obj) noexcept { return pyhost_detail::cast<Kind>(obj, false); }
    static PyObject* cast_as(PyObject*, PyObject* obj) noexcept { return pyhost_detail::cast<Kind>(obj, true); }
    // _cast_from(obj): an instance method that casts nothing.
    static PyObject* cast_from(PyObject*, PyObject*) noexcept { return PyShCastOpResult_New(0, nullptr); }
};

// Interface wrappers: assignability of any .NET object, no reinterpretation.
template <class Kind>
struct PyHostInterfaceTypeLevel : PyHostTypeLevelCommon<Kind> {
    static PyObject* is_assignable(PyObject*, PyObject* obj) noexcept {
        if (Kind::invalidate()) return nullptr;
        VariantArg arg{0, nullptr};
        if (!fn_conv_py_obj_to_clr_gen_not_null_handle(obj, &arg)) Py_RETURN_FALSE;
        int assignable = Kind::table()->btp_IsAssignable(&arg);
        if (PyErr_Occurred() != nullptr) return nullptr;
        return PyBool_FromLong(assignable != 0);
    }
    static PyObject* reinterpret_obj(PyObject*, PyObject* obj) noexcept {
        return pyhost_detail::raise_cannot_reinterpret(obj, Kind::type());
    }
};

// Base-class wrappers: assignability of .NET reference objects, and reinterpretation of any
// .NET object as the base class.
template <class Kind>
struct PyHostClassTypeLevel : PyHostTypeLevelCommon<Kind> {
    static PyObject* is_assignable(PyObject*, PyObject* obj) noexcept {
        if (Kind::invalidate()) return nullptr;
        void* handle = nullptr;
        if (!fn_conv_py_obj_to_clr_refobj_not_null_handle(obj, &handle)) Py_RETURN_FALSE;
        int assignable = Kind::table()->btp_IsAssignable(handle);
        if (PyErr_Occurred() != nullptr) return nullptr;
        return PyBool_FromLong(assignable != 0);
    }
    static PyObject* reinterpret_obj(PyObject*, PyObject* obj) noexcept {
        if (Kind::invalidate()) return nullptr;
        void* handle = nullptr;
        if (!wrpPyl_trancaps_py_to_clr_359C4ED8_Object(obj, &handle)) return pyhost_detail::raise_not_net_object(obj);
        void* out = nullptr;
        Kind::table()->btp_ReInterpretObj(handle, &out);
        if (PyErr_Occurred() != nullptr) {
            PyHost_ReleaseHandle(out);
            return nullptr;
        }
        if (out == nullptr) Py_RETURN_NONE;
        return fn_py_clr_type_generic_new(out, Kind::type());
    }
};

// The six type-level entries that end a wrapper's method table, after its get_type entry.
#define PYHOST_TYPE_LEVEL_METHODS(kind)                                                                      \
    {"_type_of", wrpPye_bltp_##kind##_type_of, METH_NOARGS | METH_STATIC, nullptr},                          \
        {"_cast_to", wrpPye_bltp_##kind##_cast_to, METH_O | METH_STATIC, nullptr},                           \
        {"_cast_from", wrpPye_bltp_##kind##_cast_from, METH_O, nullptr},                                     \
        {"_is_assignable", wrpPygn_bltp_##kind##_is_assignable, METH_O | METH_STATIC, nullptr},              \
        {"_reinterpret_obj", wrpPye_bltp_##kind##_reinterpret_obj, METH_O | METH_STATIC, nullptr},           \
        {"_cast_as", wrpPye_bltp_##kind##_cast_as, METH_O | METH_STATIC, nullptr}

#define PYHOST_GET_TYPE_METHOD \
    {"get_type", reinterpret_cast<PyCFunction>(wrapClrObject_get_type), METH_NOARGS, nullptr}
