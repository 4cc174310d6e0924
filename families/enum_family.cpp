// The enumeration-binding family: delegate binding, type creation, value conversion and the type-level operations of every bound .NET enumeration.
#include "families/enum_family.h"

#include <climits>
#include <cstring>

#include "interop/wrapper_pattern.h"
#include "runtime/base/errors.h"
#include "runtime/base/identifiers.h"
#include "runtime/base/imports.h"
#include "runtime/core/clr_object.h"
#include "runtime/core/descriptors.h"
#include "runtime/core/markers.h"
#include "runtime/core/sibling_api.h"
#include "runtime/marshal/refusals.h"

PyHostEnumTable::PyHostEnumTable(const char* wrapper_type) noexcept {
    bind(wrapper_type, {
        host_entry("btp_TypeOf", type_of_),
        host_entry("btp_CastTo", cast_to_),
        host_entry("btp_ReInterpretObj", reinterpret_),
        host_entry("btp_AsUniEnum", as_uni_enum_),
        host_entry("btp_CastAs", cast_as_),
        host_entry("btp_IsAssignable", is_assignable_),
        host_entry("btp_GetType", get_type_),
    });
}

namespace {

// ---------------------------------------------------------------------------------------------
// Type creation

// A failed initialisation leaves no type behind: the pointer is cleared, so converters and
// operations never use a type the import abandoned.
PyObject* abandon(const PyEnumBinding& e, PyObject* type) noexcept {
    Py_CLEAR(*e.type);
    Py_XDECREF(type);
    return nullptr;
}

// The operations' names, interned as the first enumeration names them: every enumeration lists
// the same eight in the same order, and a name made once spares a string per type and operation.
PyObject* operation_names[PyEnum_OperationCount] = {};

PyObject* operation_name(int index, const char* name) noexcept {
    PyObject*& known = operation_names[index];
    if (known == nullptr) known = PyUnicode_InternFromString(name);
    else if (std::strcmp(PyUnicode_AsUTF8(known), name) != 0) return PyUnicode_InternFromString(name);
    return Py_XNewRef(known);
}

// Each descriptor goes straight into the type's own dictionary: assigning through the enum
// metaclass would run its rules for class attributes.
bool add_operation(PyTypeObject* type, int index, PyMethodDef* row) noexcept {
    PyObject* name = operation_name(index, row->ml_name);
    if (name == nullptr) return false;
    PyObject* descr = (row->ml_flags & METH_STATIC) ? PyShDescr_NewStaticMethod(type, row)
                                                     : PyShDescr_NewInstanceMethod(type, row);
    if (descr == nullptr) {
        Py_DECREF(name);
        return false;
    }
    int stored = PyDict_SetItem(type->tp_dict, name, descr);
    Py_DECREF(name);
    Py_DECREF(descr);
    if (stored < 0) {
        PyShlErr_TypeInitializationInternalError(-1020, type->tp_name, row->ml_name);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Values

// The member's value as .NET's int32. Only an IntFlag composite can lie outside the range; it is
// refused rather than cut to its low bits.
bool int32_of(PyObject* member, int* out) noexcept {
    long v = PyLong_AsLong(member);
    if (v == -1 && PyErr_Occurred() != nullptr) return false;
    if (v < INT_MIN || v > INT_MAX) [[unlikely]] {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

// The table, once the validity check has passed; null with its TypeError set otherwise.
inline const PyHostEnumTable* usable_table(const PyEnumBinding& e) noexcept {
    return e.invalidate() ? nullptr : e.table();
}

// A handle .NET wrote into an out argument, as a Python object made by a sibling's converter,
// which takes the handle over. A pending error from .NET wins over any answer and releases it.
PyObject* handle_result(void* handle, PyObject* (*convert)(void*)) noexcept {
    if (PyErr_Occurred() != nullptr) {
        PyHost_ReleaseHandle(handle);
        return nullptr;
    }
    return convert(handle);
}

// What a cast entry point answered: 0 casts nothing; any other status carries the member made
// from the value. A pending error is never wrapped into a result, whatever the status says.
PyObject* cast_result(const PyEnumBinding& e, int status, int value) noexcept {
    if (PyErr_Occurred() != nullptr) return nullptr;
    if (status == 0) return PyShCastOpResult_New(0, nullptr);
    PyObject* member = PyEnum_FromClr(e, value);
    if (member == nullptr) return PyErr_Occurred() != nullptr ? nullptr : PyShCastOpResult_New(status, nullptr);
    PyObject* result = PyShCastOpResult_New(status, member);
    Py_DECREF(member);
    return result;
}

// Interned when the first enumeration type is made, before any value can be converted.
PyObject* value_map_name = nullptr;

// The member that calling the type with `number` answers, found as the enum module finds it first:
// in the value-to-member map of the type. Borrowed; null, with no error set, wherever that lookup
// does not answer (no such value, a map that is not a plain dict, a lookup that failed), so the
// caller calls the type and gets whatever the enum module makes of it.
inline PyObject* mapped_member(PyObject* type, PyObject* number) noexcept {
    // Found as the enum module finds it, as an attribute of the class, but through the type's
    // attribute cache: a read costs little more than for an int.
    PyObject* map = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(type), value_map_name);
    PyObject* member = map != nullptr && PyDict_CheckExact(map) ? PyDict_GetItemWithError(map, number) : nullptr;
    if (member == nullptr && PyErr_Occurred() != nullptr) [[unlikely]]
        PyErr_Clear();
    return member;
}

// The converter's refusal, which the reporting of an overload group takes as text.
[[gnu::cold, gnu::noinline]] int refuse(const PyEnumBinding& e, PyObject* obj) noexcept {
    static PyShRefusalTexts texts;
    return texts.raise(PyExc_TypeError, "can't build %s value from '%s'", e.name, obj);
}

[[gnu::cold, gnu::noinline]] PyObject* raise_no_type() noexcept {
    // Only reachable after a failed initialisation, when nothing should hold a member to ask with.
    PyErr_BadInternalCall();
    return nullptr;
}

}  // namespace

PyObject* PyEnum_CreateType(const PyEnumBinding& e, PyMethodDef (&rows)[PyEnum_OperationCount]) noexcept {
    if (value_map_name == nullptr) {
        value_map_name = PyUnicode_InternFromString("_value2member_map_");
        if (value_map_name == nullptr) return abandon(e, nullptr);
    }
    PyObject* base = PyShImport_ImportType("enum", e.flag ? PyWrpIdTypeName_IntFlag : PyWrpIdTypeName_IntEnum);
    if (base == nullptr) return abandon(e, nullptr);
    PyObject* type = PyEnum_MakeType(base, e.module, e.qualname, e.name, e.members, e.member_count);
    Py_DECREF(base);
    if (type == nullptr) return abandon(e, nullptr);
    if (!PyType_Check(type)) {
        // Only a replaced enum module can answer this; no dictionary to mark.
        PyErr_BadInternalCall();
        PyShlErr_TypeInitializationInternalError(-1021, e.name);
        return abandon(e, type);
    }
    Py_XSETREF(*e.type, Py_NewRef(type));
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    if (!fn_set_castable_type_markattr(tp, Py_Ellipsis)) {
        PyShlErr_TypeInitializationInternalError(-1021, tp->tp_name);
        return abandon(e, type);
    }
    for (int i = 0; i < PyEnum_OperationCount; ++i)
        if (!add_operation(tp, i, &rows[i])) return abandon(e, type);
    // The attribute cache may hold lookups made before the operations were added.
    PyType_Modified(tp);
    return type;
}

int PyEnum_ToClr(const PyEnumBinding& e, PyObject* obj, int* value) noexcept {
    if (PyEnum_RefusedAtOnce(e, obj)) return refuse(e, obj);
    return int32_of(obj, value) ? 1 : 0;
}

PyObject* PyEnum_FromClr(const PyEnumBinding& e, int value) noexcept {
    PyObject* type = *e.type;
    if (type == nullptr) return raise_no_type();
    PyObject* number = PyLong_FromLong(value);
    if (number == nullptr) return nullptr;
    PyObject* member = mapped_member(type, number);
    if (member != nullptr) [[likely]] {
        Py_INCREF(member);
    } else {
        // Flag combinations not made yet and values without a member: the type decides, through
        // _missing_ and the enum module's rules, and caches what it makes in its map.
        member = PyObject_CallFunctionObjArgs(type, number, nullptr);
    }
    Py_DECREF(number);
    return member;
}

PyObject* PyEnum_TypeOf(const PyEnumBinding& e) noexcept {
    const PyHostEnumTable* table = usable_table(e);
    if (table == nullptr) return nullptr;
    void* handle = nullptr;
    table->btp_TypeOf(&handle);
    return handle_result(handle, wrpPyl_convcaps_clr_to_py_C08ECFAB_Type);
}

PyObject* PyEnum_CastTo(const PyEnumBinding& e, PyObject* obj) noexcept {
    const PyHostEnumTable* table = usable_table(e);
    if (table == nullptr) return nullptr;
    VariantArg arg{0, nullptr};
    if (!fn_conv_py_obj_to_clr_gen_handle(obj, &arg)) return PyShCastOpResult_New(0, nullptr);
    int value = 0;
    int status = table->btp_CastTo(&arg, &value);
    return cast_result(e, status, value);
}

PyObject* PyEnum_CastFrom() noexcept {
    return PyShCastOpResult_New(0, nullptr);
}

PyObject* PyEnum_ReinterpretObj(const PyEnumBinding& e, PyObject* obj) noexcept {
    const PyHostEnumTable* table = usable_table(e);
    if (table == nullptr) return nullptr;
    void* handle = nullptr;
    if (!wrpPyl_trancaps_py_to_clr_359C4ED8_Object(obj, &handle)) return pyhost_detail::raise_not_net_object(obj);
    int value = 0;
    table->btp_ReInterpretObj(handle, &value);
    if (PyErr_Occurred() != nullptr) return nullptr;
    return PyEnum_FromClr(e, value);
}

PyObject* PyEnum_AsUniEnum(const PyEnumBinding& e, PyObject* member) noexcept {
    const PyHostEnumTable* table = usable_table(e);
    int value;
    if (table == nullptr || !int32_of(member, &value)) return nullptr;
    void* handle = nullptr;
    table->btp_AsUniEnum(value, &handle);
    return handle_result(handle, wrpPyl_convcaps_clr_to_py_738AFABA_Enum);
}

PyObject* PyEnum_CastAs(const PyEnumBinding& e, PyObject* obj) noexcept {
    const PyHostEnumTable* table = usable_table(e);
    if (table == nullptr) return nullptr;
    void* handle = nullptr;
    if (!fn_conv_py_obj_to_clr_refobj_not_null_handle(obj, &handle)) return PyShCastOpResult_New(0, nullptr);
    int value = 0;
    int status = table->btp_CastAs(handle, &value);
    return cast_result(e, status, value);
}

PyObject* PyEnum_IsAssignable(const PyEnumBinding& e, PyObject* obj) noexcept {
    const PyHostEnumTable* table = usable_table(e);
    if (table == nullptr) return nullptr;
    void* handle = nullptr;
    if (!fn_conv_py_obj_to_clr_refobj_not_null_handle(obj, &handle)) Py_RETURN_FALSE;
    int assignable = table->btp_IsAssignable(handle);
    // An answer given while .NET left an error pending is no answer.
    if (PyErr_Occurred() != nullptr) return nullptr;
    return PyBool_FromLong(assignable != 0);
}

PyObject* PyEnum_GetType(const PyEnumBinding& e, PyObject* member) noexcept {
    const PyHostEnumTable* table = usable_table(e);
    int value;
    if (table == nullptr || !int32_of(member, &value)) return nullptr;
    void* handle = nullptr;
    table->btp_GetType(value, &handle);
    return handle_result(handle, wrpPyl_convcaps_clr_to_py_C08ECFAB_Type);
}
