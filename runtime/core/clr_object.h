// Python objects that own a .NET handle: their shared slots, recognition, and handle <-> object conversions.
#pragma once
#include "runtime/abi/records.h"
#include "runtime/compat.h"

extern "C" {

// Instance layout of every bound class, wrapper and typed-array type. The handle is owned by the
// object from the moment it is stored until deallocation, when it is released exactly once.
struct PyClrObject {
    PyObject_HEAD
    void* handle;
};

// Slots shared by the bindings of .NET reference types.
void wrapClrObject_tp_dealloc(PyClrObject* self) noexcept;
PyObject* wrapClrObject_str(PyClrObject* self) noexcept;
Py_hash_t wrapClrObject_hash(PyClrObject* self) noexcept;
PyObject* wrapClrObject_tp_richcompare(PyObject* self, PyObject* other, int op) noexcept;
int wrapClrObject_tp_init_fault(PyObject* self, PyObject* args, PyObject* kwds) noexcept;
PyObject* wrapClrObject_get_type(PyClrObject* self, PyObject* unused) noexcept;

// The same slots for bindings of .NET value types; the deallocator also marks such a binding.
void wrapClrStruct_tp_dealloc(PyClrObject* self) noexcept;
PyObject* wrapClrStruct_str(PyClrObject* self) noexcept;
Py_hash_t wrapClrStruct_hash(PyClrObject* self) noexcept;
PyObject* wrapClrStruct_tp_richcompare(PyObject* self, PyObject* other, int op) noexcept;

// .NET handle to Python: a new reference, or null with an error set. Each takes the handle over:
// it is stored in the new object, or released through FreeInstance when no object can be made.
PyObject* fn_conv_clr_clsobj_to_py_clsobj(void* handle, PyTypeObject* type) noexcept;
PyObject* fn_py_clr_type_generic_new(void* handle, PyTypeObject* type) noexcept;
PyObject* fn_conv_clr_vlarr_to_py_vlarr(VariantArg const& arg, PyTypeObject* reference_type,
                                        PyTypeObject* value_type) noexcept;
PyObject* fn_conv_clr_ifcimpl_to_py_ifcimpl(PyObjectOutArg const& arg, PyTypeObject* interface_type) noexcept;
PyObject* fn_conv_clr_ifcimpl_to_py_ifcimpl_wps(PyCollectionArg const& arg, PyTypeObject* interface_type) noexcept;
PyObject* fn_conv_clr_btpobj_to_py_btpobj(PyCollectionArg const& arg, PyTypeObject* type) noexcept;
PyObject* fn_conv_clr_absobj_to_py_absobj(PyCollectionArg const& arg, PyTypeObject* type) noexcept;

// Python to .NET handle: 1 on success, 0 otherwise with no error set (callers raise their own).
// The handle stays owned by its Python object; .NET only borrows it for the call.
int fn_conv_py_obj_to_clr_refobj_not_null_handle(PyObject* obj, void** out) noexcept;
int fn_conv_py_obj_to_clr_gen_not_null_handle(PyObject* obj, VariantArg* out) noexcept;
int fn_conv_py_obj_to_clr_gen_handle(PyObject* obj, VariantArg* out) noexcept;
// Reads the handle word with no test at all: for callers that already know obj's type.
int fn_py_unknown_to_clr_unknown(PyObject* obj, void** out) noexcept;

// Recognition by deallocator (this module's own types) and small object tests.
int fn_is_this_module_clr_instance(PyObject* obj, int* kind) noexcept;
int fn_is_this_module_clr_object(PyObject* obj) noexcept;
int PyShlObject_HasIter(PyObject* obj) noexcept;
int PyShlObject_HasLength(PyObject* obj) noexcept;
PyObject* fn_py_return_none() noexcept;

// Any Python value as a tagged variant for a .NET parameter typed as any object ("O&" converter).
int fn_conv_py_variant_to_clr_variant(PyObject* obj, VariantArg* out) noexcept;

}  // extern "C"
