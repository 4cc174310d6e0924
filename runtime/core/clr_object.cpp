// Python objects that own a .NET handle: shared slots, recognition, handle conversions and the variant.
#include "runtime/core/clr_object.h"

#include "runtime/base/identifiers.h"
#include "runtime/base/keep_alive.h"
#include "runtime/core/exchange_host.h"
#include "runtime/core/markers.h"
#include "runtime/core/sibling_api.h"
#include "runtime/core/type_registry.h"
#include "runtime/marshal/datetime.h"
#include "runtime/marshal/decimal_uuid.h"
#include "runtime/marshal/numbers.h"

namespace {

using ReleaseFn = void (ExchangeHost::*)(void*) const;
using ToStringFn = int (ObjectHost::*)(void*, void**) const;
using HashFn = int (ObjectHost::*)(void*) const;
using EqualsFn = int (ObjectHost::*)(void*, VariantArg*) const;

inline void*& handle_of(PyObject* obj) noexcept { return reinterpret_cast<PyClrObject*>(obj)->handle; }

// A type recognised by its host marker alone is one the module marked as it made it (the readers
// honour no other), and its handle is still read by layout only when its instances are large
// enough to hold one. Our own types (recognised by their deallocator) have the layout by
// construction.
inline bool can_hold_handle(PyTypeObject* type) noexcept {
    return type->tp_basicsize >= static_cast<Py_ssize_t>(sizeof(PyClrObject));
}

inline bool is_ref_dealloc(PyTypeObject* type) noexcept {
    return type->tp_dealloc == reinterpret_cast<destructor>(wrapClrObject_tp_dealloc);
}

inline bool is_stc_dealloc(PyTypeObject* type) noexcept {
    return type->tp_dealloc == reinterpret_cast<destructor>(wrapClrStruct_tp_dealloc);
}

// Releases a handle that no Python object will own. The error already pending (tp_new's, or
// .NET's) stays the one reported; a failure of the release itself cannot replace it.
void release_unwrapped(void* handle) noexcept {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    ExchangeHost::get_instance()->free_instance(handle);
    PyErr_Restore(type, value, traceback);
}

// ---------------------------------------------------------------------------------------------
// Slots

// A deallocator must neither raise nor disturb an exception that is propagating while it runs:
// a failed release is reported to the unraisable hook and the pending exception is kept.
template <ReleaseFn Release>
[[gnu::cold, gnu::noinline]] void release_while_error_pending(void* handle, PyTypeObject* type) noexcept {
    PyObject *held_type, *held_value, *held_traceback;
    PyErr_Fetch(&held_type, &held_value, &held_traceback);
    (ExchangeHost::get_instance()->*Release)(handle);
    if (PyErr_Occurred()) PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(type));
    PyErr_Restore(held_type, held_value, held_traceback);
}

template <ReleaseFn Release>
void dealloc(PyClrObject* self, destructor own) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    if (void* handle = self->handle) {
        self->handle = nullptr;
        if (PyErr_Occurred() == nullptr) {
            (ExchangeHost::get_instance()->*Release)(handle);
            // The object is half gone; the type stands for it in the report.
            if (PyErr_Occurred() != nullptr) PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(type));
        } else {
            release_while_error_pending<Release>(handle, type);
        }
    }
    type->tp_free(self);
    // Instances of a heap type hold a reference to it. When this is the heap type's own
    // deallocator that reference is ours to drop; under a Python subclass, subtype_dealloc does it.
    if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) && type->tp_dealloc == own) Py_DECREF(type);
}

[[gnu::cold, gnu::noinline]] PyObject* default_text(PyClrObject* self) noexcept {
    return PyUnicode_FromFormat("<%s object at %p>", Py_TYPE(self)->tp_name, static_cast<void*>(self));
}

template <ToStringFn ToString>
PyObject* text_form(PyClrObject* self) noexcept {
    PyObject *held_type = nullptr, *held_value = nullptr, *held_traceback = nullptr;
    const bool held = PyErr_Occurred() != nullptr;
    if (held) PyErr_Fetch(&held_type, &held_value, &held_traceback);

    void* text = nullptr;
    PyObject* result;
    if ((ObjectHost::get_instance()->*ToString)(self->handle, &text) == 1 && text != nullptr)
        result = static_cast<PyObject*>(text);
    else
        result = PyErr_Occurred() != nullptr ? nullptr : default_text(self);

    if (held) {
        if (PyErr_Occurred() != nullptr) PyErr_WriteUnraisable(PyWrpIdTraceBack_FormatExceptionWarning);
        PyErr_Restore(held_type, held_value, held_traceback);
    }
    return result;
}

template <HashFn Hash>
Py_hash_t hash_of(PyClrObject* self) noexcept {
    int h = (ObjectHost::get_instance()->*Hash)(self->handle);
    if (PyErr_Occurred() != nullptr) return -1;
    return h == -1 ? -2 : static_cast<Py_hash_t>(h);
}

template <EqualsFn Equals>
PyObject* rich_compare(PyObject* self, PyObject* other, int op) noexcept {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    if (self == other) return PyBool_FromLong(op == Py_EQ);
    VariantArg arg{0, nullptr};
    if (!fn_conv_py_obj_to_clr_gen_handle(other, &arg)) Py_RETURN_NOTIMPLEMENTED;
    int r = (ObjectHost::get_instance()->*Equals)(handle_of(self), &arg);
    if (PyErr_Occurred() != nullptr) return nullptr;
    return PyBool_FromLong((r != 0) == (op == Py_EQ));
}

[[gnu::cold, gnu::noinline]] int raise_no_constructor() noexcept {
    PyErr_SetString(PyExc_TypeError, "type has no available constructor");
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Record-based wrapping

// The type registered for the result's run-time .NET type, or `fallback`. Null only when .NET
// failed to name the type (its error pending).
PyTypeObject* run_time_type_or(PyObjectOutArg const& result, PyTypeObject* fallback, bool& failed) noexcept {
    PyTypeObject* type = get_py_type_weak_object_by_arg(result);
    failed = type == nullptr && PyErr_Occurred() != nullptr;
    return type != nullptr ? type : fallback;
}

PyObject* wrap_as_run_time_type_or(PyObjectOutArg const& result, PyTypeObject* fallback) noexcept {
    bool failed;
    PyTypeObject* type = run_time_type_or(result, fallback, failed);
    if (failed) {
        release_unwrapped(result.handle);
        return nullptr;
    }
    return fn_py_clr_type_generic_new(result.handle, type);
}

// ---------------------------------------------------------------------------------------------
// Variant conversion

[[gnu::cold, gnu::noinline]] int raise_unknown_variant() noexcept {
    PyErr_SetString(PyExc_TypeError, "unknown variant type");
    return 0;
}

inline int set_kind(VariantArg* out, int kind) noexcept {
    out->kind = kind;
    return 1;
}

// The .NET-bound object kinds: by this module's deallocators, or by the host marker (None for
// a reference type, Ellipsis for a value type) on a type whose instances can hold a handle.
int convert_clr_variant(PyObject* obj, VariantArg* out) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    int marker = -1;
    int marker_kind = 0;
    if (fn_is_instance_has_host_markattr(obj, &marker_kind) && can_hold_handle(type)) marker = marker_kind;
    int kind;
    if (is_ref_dealloc(type) || marker == 0)
        kind = kVariantClrObject;
    else if (is_stc_dealloc(type) || marker == 1)
        kind = kVariantClrStruct;
    else
        return raise_unknown_variant();
    void* handle = handle_of(obj);
    if (handle == nullptr) return raise_unknown_variant();
    out->value = handle;
    return set_kind(out, kind);
}

// The tests from the decimal types on, for everything that is not None, a number or a bool.
// 1 with the kind set, 0 with an error set.
[[gnu::noinline]] int convert_other_variant(PyObject* obj, VariantArg* out) noexcept {
    // The type tests may run Python code (an import, __instancecheck__, a __class__ property),
    // and the object is read again after them.
    PyShKeepAlive keep(obj);
    const int decimal_kind = PySh_DecimalUuidVariantKind(obj);
    if (decimal_kind != 0) return decimal_kind < 0 ? 0 : set_kind(out, decimal_kind);

    const int datetime_kind = PySh_DateTimeVariantKind(obj);
    if (datetime_kind != 0) return datetime_kind < 0 ? 0 : set_kind(out, datetime_kind);

    if (PyUnicode_Check(obj)) return set_kind(out, kVariantString);
    PyTypeObject* type = Py_TYPE(obj);
    if ((PyBytes_Check(obj) || PyByteArray_Check(obj) || type == &PyMemoryView_Type) && PyObject_CheckBuffer(obj))
        return set_kind(out, kVariantBytes);
    if (type == &PyList_Type) return set_kind(out, kVariantList);
    if (type == &PyTuple_Type) return set_kind(out, kVariantTuple);
    return convert_clr_variant(obj, out);
}

// Objects of exactly a built-in kind of the later tests, or of one of this module's .NET types,
// take their kind at once. None of them is an instance of DecimalTuple, Decimal or UUID: those
// are classes of the metaclass `type`, whose instance test runs no Python code and looks only at
// the object's type and its __class__, and the __class__ of such an object is its type, which
// no code can change. So no decimal or uuid type is looked up for them, nor are the later tests
// that their type fails asked. 1 with the kind set, 0 with an error set, -1 for any other object.
inline int convert_exact_variant(PyObject* obj, VariantArg* out) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    if (type == &PyUnicode_Type) return set_kind(out, kVariantString);
    if (is_ref_dealloc(type)) {
        void* handle = handle_of(obj);
        if (handle == nullptr) return raise_unknown_variant();
        out->value = handle;
        return set_kind(out, kVariantClrObject);
    }
    if (type == &PyList_Type) return set_kind(out, kVariantList);
    if (type == &PyTuple_Type) return set_kind(out, kVariantTuple);
    if (type == &PyBytes_Type || type == &PyByteArray_Type || type == &PyMemoryView_Type)
        return PyObject_CheckBuffer(obj) ? set_kind(out, kVariantBytes) : raise_unknown_variant();
    if (is_stc_dealloc(type)) return convert_clr_variant(obj, out);
    return -1;
}

// The kind of an object of exactly one of the datetime types, told by their C interface; -1 for
// any other object.
inline int set_exact_datetime_kind(const PyShDateTimeApi& datetime_api, PyObject* obj, VariantArg* out) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    if (type == datetime_api.get()->DateTimeType) return set_kind(out, kVariantDateTime);
    if (type == datetime_api.get()->DateType) return set_kind(out, kVariantDate);
    if (type == datetime_api.get()->DeltaType) return set_kind(out, kVariantTimeSpan);
    if (type == datetime_api.get()->TimeType) return set_kind(out, kVariantTime);
    return -1;
}

// Before the interface is at hand through datetime's module, a value of the datetime types may
// still exist: made through `_datetime`, or its datetime taken out of sys.modules since. The
// interface of the C module that makes them tells it, asked for only for an object of a type
// that may be one of them, so that it takes its kind whatever crossed before, and the later tests
// import no decimal nor uuid for it.
[[gnu::cold, gnu::noinline]] int convert_exact_datetime_variant_by_type(PyObject* obj, VariantArg* out) noexcept {
    PyErr_Clear();
    PyShDateTimeApi datetime_api{PyShDateTimeApi::for_type, Py_TYPE(obj)};
    if (!datetime_api) {
        PyErr_Clear();
        return -1;
    }
    return set_exact_datetime_kind(datetime_api, obj, out);
}

// The datetime types, likewise, once their C interface is at hand: -1 for any other object, and
// for every object when the interface cannot be had (the full tests then report that). Nothing is
// imported to tell but, for an object of a type that may be one of them, the C module that makes
// them.
inline int convert_exact_datetime_variant(PyObject* obj, VariantArg* out) noexcept {
    PyShDateTimeApi datetime_api{PyShDateTimeApi::if_imported};
    if (!datetime_api) return convert_exact_datetime_variant_by_type(obj, out);
    return set_exact_datetime_kind(datetime_api, obj, out);
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------------------------
// Slots of the reference-type bindings

void wrapClrObject_tp_dealloc(PyClrObject* self) noexcept {
    dealloc<&ExchangeHost::free_instance>(self, reinterpret_cast<destructor>(wrapClrObject_tp_dealloc));
}

PyObject* wrapClrObject_str(PyClrObject* self) noexcept {
    return text_form<&ObjectHost::to_string_of_obj>(self);
}

Py_hash_t wrapClrObject_hash(PyClrObject* self) noexcept {
    return hash_of<&ObjectHost::get_hash_code_of_obj>(self);
}

PyObject* wrapClrObject_tp_richcompare(PyObject* self, PyObject* other, int op) noexcept {
    return rich_compare<&ObjectHost::equals_of_obj>(self, other, op);
}

int wrapClrObject_tp_init_fault(PyObject*, PyObject*, PyObject*) noexcept {
    return raise_no_constructor();
}

PyObject* wrapClrObject_get_type(PyClrObject* self, PyObject*) noexcept {
    void* type_handle = nullptr;
    ObjectHost::get_instance()->get_obj_type(self->handle, &type_handle);
    if (PyErr_Occurred() != nullptr) {
        if (type_handle != nullptr) release_unwrapped(type_handle);
        return nullptr;
    }
    return wrpPyl_convcaps_clr_to_py_C08ECFAB_Type(type_handle);
}

// ---------------------------------------------------------------------------------------------
// Slots of the value-type bindings

void wrapClrStruct_tp_dealloc(PyClrObject* self) noexcept {
    dealloc<&ExchangeHost::free_struct>(self, reinterpret_cast<destructor>(wrapClrStruct_tp_dealloc));
}

PyObject* wrapClrStruct_str(PyClrObject* self) noexcept {
    return text_form<&ObjectHost::to_string_of_stc>(self);
}

Py_hash_t wrapClrStruct_hash(PyClrObject* self) noexcept {
    return hash_of<&ObjectHost::get_hash_code_of_stc>(self);
}

PyObject* wrapClrStruct_tp_richcompare(PyObject* self, PyObject* other, int op) noexcept {
    return rich_compare<&ObjectHost::equals_of_stc>(self, other, op);
}

// ---------------------------------------------------------------------------------------------
// .NET handle to Python

PyObject* fn_py_clr_type_generic_new(void* handle, PyTypeObject* type) noexcept {
    PyObject* obj = type->tp_new(type, nullptr, nullptr);
    if (obj == nullptr) {
        release_unwrapped(handle);
        return nullptr;
    }
    handle_of(obj) = handle;
    return obj;
}

PyObject* fn_conv_clr_clsobj_to_py_clsobj(void* handle, PyTypeObject* type) noexcept {
    if (handle == nullptr) Py_RETURN_NONE;
    return fn_py_clr_type_generic_new(handle, type);
}

PyObject* fn_conv_clr_vlarr_to_py_vlarr(VariantArg const& arg, PyTypeObject* reference_type,
                                        PyTypeObject* value_type) noexcept {
    if (arg.value == nullptr) Py_RETURN_NONE;
    return fn_py_clr_type_generic_new(arg.value, arg.kind != 0 ? value_type : reference_type);
}

PyObject* fn_conv_clr_ifcimpl_to_py_ifcimpl(PyObjectOutArg const& arg, PyTypeObject* interface_type) noexcept {
    if (arg.handle == nullptr) Py_RETURN_NONE;
    PyTypeObject* type = get_py_type_weak_object_by_arg(arg);
    if (type == nullptr && PyErr_Occurred() != nullptr) {
        release_unwrapped(arg.handle);
        return nullptr;
    }
    if (type == nullptr || !fn_contains_implicit_ifc_markattr(type, interface_type)) type = interface_type;
    return fn_py_clr_type_generic_new(arg.handle, type);
}

PyObject* fn_conv_clr_ifcimpl_to_py_ifcimpl_wps(PyCollectionArg const& arg, PyTypeObject* interface_type) noexcept {
    void* handle = arg.value.handle;
    if (handle == nullptr) Py_RETURN_NONE;
    if (arg.kind == 2) return Py_NewRef(static_cast<PyObject*>(handle));
    PyTypeObject* type = get_py_type_weak_object_by_arg(arg.value);
    if (type == nullptr && PyErr_Occurred() != nullptr) {
        release_unwrapped(handle);
        return nullptr;
    }
    if (type != nullptr && fn_contains_implicit_ifc_markattr(type, interface_type))
        return fn_py_clr_type_generic_new(handle, type);
    if (arg.kind == 1) {
        // The interface binding holds a reference handle: box the value, and release the value
        // handle, which was handed over to us like any other.
        ExchangeHost* exchange = ExchangeHost::get_instance();
        void* boxed = exchange->box_stc_target(handle);
        PyObject *type_e, *value_e, *traceback_e;
        PyErr_Fetch(&type_e, &value_e, &traceback_e);
        exchange->free_struct(handle);
        PyErr_Restore(type_e, value_e, traceback_e);
        if (boxed == nullptr) {
            if (PyErr_Occurred() != nullptr) return nullptr;
            Py_RETURN_NONE;
        }
        if (PyErr_Occurred() != nullptr) {
            release_unwrapped(boxed);
            return nullptr;
        }
        handle = boxed;
    }
    return fn_py_clr_type_generic_new(handle, interface_type);
}

PyObject* fn_conv_clr_btpobj_to_py_btpobj(PyCollectionArg const& arg, PyTypeObject* type) noexcept {
    if (arg.value.handle == nullptr) Py_RETURN_NONE;
    if (arg.kind != 1) return fn_py_clr_type_generic_new(arg.value.handle, type);
    return wrap_as_run_time_type_or(arg.value, type);
}

PyObject* fn_conv_clr_absobj_to_py_absobj(PyCollectionArg const& arg, PyTypeObject* type) noexcept {
    void* handle = arg.value.handle;
    if (handle == nullptr) Py_RETURN_NONE;
    if (arg.kind == 2) return Py_NewRef(static_cast<PyObject*>(handle));
    return wrap_as_run_time_type_or(arg.value, type);
}

// ---------------------------------------------------------------------------------------------
// Python to .NET handle

int fn_conv_py_obj_to_clr_refobj_not_null_handle(PyObject* obj, void** out) noexcept {
    if (!can_hold_handle(Py_TYPE(obj)) || !fn_is_refobj_has_host_markattr(obj)) return 0;
    *out = handle_of(obj);
    return 1;
}

int fn_conv_py_obj_to_clr_gen_not_null_handle(PyObject* obj, VariantArg* out) noexcept {
    int kind;
    if (!can_hold_handle(Py_TYPE(obj)) || !fn_is_instance_has_host_markattr(obj, &kind)) return 0;
    out->kind = kind;
    out->value = handle_of(obj);
    return 1;
}

int fn_conv_py_obj_to_clr_gen_handle(PyObject* obj, VariantArg* out) noexcept {
    if (obj == Py_None) {
        out->value = nullptr;
        return 1;
    }
    return fn_conv_py_obj_to_clr_gen_not_null_handle(obj, out);
}

int fn_py_unknown_to_clr_unknown(PyObject* obj, void** out) noexcept {
    *out = handle_of(obj);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Tests and small utilities

int fn_is_this_module_clr_instance(PyObject* obj, int* kind) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    if (is_ref_dealloc(type)) {
        *kind = 0;
        return 1;
    }
    if (is_stc_dealloc(type)) {
        *kind = 1;
        return 1;
    }
    return 0;
}

int fn_is_this_module_clr_object(PyObject* obj) noexcept {
    return is_ref_dealloc(Py_TYPE(obj)) ? 1 : 0;
}

int PyShlObject_HasIter(PyObject* obj) noexcept {
    return Py_TYPE(obj)->tp_iter != nullptr || PySequence_Check(obj) ? 1 : 0;
}

int PyShlObject_HasLength(PyObject* obj) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    PySequenceMethods* sequence = type->tp_as_sequence;
    PyMappingMethods* mapping = type->tp_as_mapping;
    return (sequence != nullptr && sequence->sq_length != nullptr) ||
                   (mapping != nullptr && mapping->mp_length != nullptr)
               ? 1
               : 0;
}

PyObject* fn_py_return_none() noexcept {
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------------
// Variant conversion: the cheap kinds first.

int fn_conv_py_variant_to_clr_variant(PyObject* obj, VariantArg* out) noexcept {
    out->value = obj;
    if (obj == Py_None) return set_kind(out, kVariantNone);
    PyTypeObject* type = Py_TYPE(obj);
    if (type == &PyBool_Type) return set_kind(out, kVariantBool);
    if (type == &PyLong_Type) return set_kind(out, kVariantInteger);
    if (PyLong_Check(obj)) {
        // Enumeration members count as integers; other int subclasses are of no accepted kind.
        int accepted = PyShLong_Check(obj);
        if (accepted < 0) return 0;
        if (accepted > 0) return set_kind(out, kVariantInteger);
    } else if (PyFloat_Check(obj)) {
        return set_kind(out, kVariantDouble);
    }
    int converted = convert_exact_variant(obj, out);
    if (converted < 0) converted = convert_exact_datetime_variant(obj, out);
    if (converted >= 0) return converted;
    return convert_other_variant(obj, out);
}

}  // extern "C"
