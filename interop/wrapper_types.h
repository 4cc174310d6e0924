// The common wrapper types of brivex.diagram._morvik._interop: type objects, validity queries, converters and the slots other bindings reuse.
#pragma once
#include <string>

#include "runtime/abi/records.h"
#include "runtime/compat.h"

extern "C" {

// Static type objects, readied and marked by the _interop builder (three of them earlier, by
// the root module builder).
extern PyTypeObject wrpPye_tyds_IDisposableWrapper;
extern PyTypeObject wrpPye_tyds_IterWrapper;
extern PyTypeObject wrpPye_tyds_IterableWrapper;
extern PyTypeObject wrpPye_tyds_IColWrapper;
extern PyTypeObject wrpPye_tyds_IListWrapper;
extern PyTypeObject wrpPye_tyds_RoColBaseWrapper;
extern PyTypeObject wrpPye_tyds_ColBaseWrapper;
extern PyTypeObject wrpPye_tyds_ArrayWrapper;
extern PyTypeObject wrpPye_tyds_ArrListWrapper;

// Parameter converters ("O&" convention: 1, or 0 with a Python error set). A Python object that
// is accepted unchanged (kinds 2 and 3) is borrowed for the call; .NET reads it through the
// collection callbacks.
int wrpPye_conv_py_to_clr_idisposable(PyObject* obj, VariantArg* out) noexcept;
int wrpPye_conv_py_to_clr_iter(PyObject* obj, VariantArg* out) noexcept;
int wrpPye_conv_py_to_clr_iterable(PyObject* obj, VariantArg* out) noexcept;
int wrpPye_conv_py_to_clr_icollection(PyObject* obj, VariantArg* out) noexcept;
int wrpPye_conv_py_to_clr_ilist(PyObject* obj, VariantArg* out) noexcept;
int wrpPye_conv_py_to_clr_colbase(PyObject* obj, VariantArg* out) noexcept;
int wrpPye_conv_py_to_clr_rocolbase(PyObject* obj, VariantArg* out) noexcept;
int wrpPye_conv_py_to_clr_array(PyObject* obj, VariantArg* out) noexcept;
int wrpPye_conv_py_to_clr_arrlist(PyObject* obj, VariantArg* out) noexcept;

// Context manager of IDisposable objects; class bindings of disposable classes use both.
PyObject* wrpPye_bltp_idisposable_enter(PyObject* self, PyObject* unused) noexcept;
PyObject* wrpPye_bltp_idisposable_exit(PyObject* self, PyObject* args) noexcept;

// tp_iter of every type whose instances wrap a .NET enumerable.
PyObject* wrpPye_bltp_iterable_iter(PyObject* self) noexcept;

// The collection and list protocol, for types whose instances wrap a .NET ICollection or IList.
Py_ssize_t wrpPye_bltp_icol_sq_length(PyObject* self) noexcept;
PyObject* wrpPye_bltp_icol_length(PyObject* self, void* closure) noexcept;
int wrpPye_bltp_icol_sq_contains(PyObject* self, PyObject* value) noexcept;
PyObject* wrpPye_bltp_icol_sq_repeat(PyObject* self, Py_ssize_t count) noexcept;
PyObject* wrpPye_bltp_icol_sq_concat(PyObject* self, PyObject* other) noexcept;
PyObject* wrpPye_bltp_icol_count(PyObject* self, PyObject* value) noexcept;
PyObject* wrpPye_bltp_icol_copy(PyObject* self, PyObject* unused) noexcept;
PyObject* wrpPye_bltp_icol_contains(PyObject* self, PyObject* value) noexcept;

PyObject* wrpPye_bltp_ilist_sq_item(PyObject* self, Py_ssize_t i) noexcept;
PyObject* wrpPye_bltp_ilist_sq_item_nocheck(PyObject* self, Py_ssize_t i) noexcept;
int wrpPye_bltp_ilist_sq_ssitem(PyObject* self, Py_ssize_t i, PyObject* value) noexcept;
PyObject* wrpPye_bltp_ilist_mp_subscript(PyObject* self, PyObject* key) noexcept;
int wrpPye_bltp_ilist_mp_ssubscript(PyObject* self, PyObject* key, PyObject* value) noexcept;
PyObject* wrpPye_bltp_ilist_sq_concat(PyObject* self, PyObject* other) noexcept;
PyObject* wrpPye_bltp_ilist_sq_repeat(PyObject* self, Py_ssize_t count) noexcept;
int wrpPye_bltp_ilist_sq_contains(PyObject* self, PyObject* value) noexcept;
PyObject* wrpPye_bltp_ilist_sq_inplace_concat(PyObject* self, PyObject* other) noexcept;
PyObject* wrpPye_bltp_ilist_sq_inplace_repeat(PyObject* self, Py_ssize_t count) noexcept;
PyObject* wrpPye_bltp_ilist_append(PyObject* self, PyObject* value) noexcept;
PyObject* wrpPye_bltp_ilist_insert(PyObject* self, PyObject* args) noexcept;
PyObject* wrpPye_bltp_ilist_extend(PyObject* self, PyObject* other) noexcept;
PyObject* wrpPye_bltp_ilist_remove(PyObject* self, PyObject* value) noexcept;
PyObject* wrpPye_bltp_ilist_pop(PyObject* self, PyObject* args) noexcept;
PyObject* wrpPye_bltp_ilist_clear(PyObject* self, PyObject* unused) noexcept;
PyObject* wrpPye_bltp_ilist_index_by(PyObject* self, PyObject* args) noexcept;
PyObject* wrpPye_bltp_ilist_count(PyObject* self, PyObject* value) noexcept;
PyObject* wrpPye_bltp_ilist_contains(PyObject* self, PyObject* value) noexcept;
PyObject* wrpPye_bltp_ilist_sort(PyObject* self, PyObject* args, PyObject* kwds) noexcept;
PyObject* wrpPye_bltp_ilist_reverse(PyObject* self, PyObject* unused) noexcept;
PyObject* wrpPye_bltp_ilist_copy(PyObject* self, PyObject* unused) noexcept;

// The slot and attribute tables of _IColWrapper and _IListWrapper; _RoColBaseWrapper and
// _ColBaseWrapper point at the same ones.
extern PySequenceMethods wrpPye_tysd_IColWrapper;
extern PyGetSetDef wrpPye_typd_IColWrapper[];
extern PySequenceMethods wrpPye_tysd_IListWrapper;
extern PyMappingMethods wrpPye_tygd_IListWrapper;
extern PyGetSetDef wrpPye_typd_IListWrapper[];

// Write callbacks: .NET hands over a handle and receives a new wrapper holding it (None for a
// null handle); when none can be made the handle is released and null returned, error pending.
PyObject* fn_clbk_olist_write_clr_ilist(void* handle) noexcept;
PyObject* fn_clbk_olist_write_clr_arrlist(void* handle) noexcept;
PyObject* fn_clbk_olist_write_clr_array(void* handle) noexcept;

}  // extern "C"

// The method rows of _IColWrapper and _IListWrapper, in their order. A type with the same
// protocol opens its method table with them, then adds get_type and its own type-level methods.
#define PYHOST_ICOL_METHODS                                          \
    {"count", wrpPye_bltp_icol_count, METH_O, nullptr},              \
        {"copy", wrpPye_bltp_icol_copy, METH_NOARGS, nullptr},       \
        {"contains", wrpPye_bltp_icol_contains, METH_O, nullptr}

#define PYHOST_ILIST_METHODS                                                                                     \
    {"append", wrpPye_bltp_ilist_append, METH_O, nullptr},                                                       \
        {"insert", wrpPye_bltp_ilist_insert, METH_VARARGS, nullptr},                                             \
        {"extend", wrpPye_bltp_ilist_extend, METH_O, nullptr},                                                   \
        {"remove", wrpPye_bltp_ilist_remove, METH_O, nullptr},                                                   \
        {"pop", wrpPye_bltp_ilist_pop, METH_VARARGS, nullptr},                                                   \
        {"clear", wrpPye_bltp_ilist_clear, METH_NOARGS, nullptr},                                                \
        {"index", wrpPye_bltp_ilist_index_by, METH_VARARGS, nullptr},                                            \
        {"count", wrpPye_bltp_ilist_count, METH_O, nullptr},                                                     \
        {"contains", wrpPye_bltp_ilist_contains, METH_O, nullptr},                                               \
        {"sort", reinterpret_cast<PyCFunction>(wrpPye_bltp_ilist_sort), METH_VARARGS | METH_KEYWORDS, nullptr}, \
        {"reverse", wrpPye_bltp_ilist_reverse, METH_NOARGS, nullptr},                                            \
        {"copy", wrpPye_bltp_ilist_copy, METH_NOARGS, nullptr}

// Validity queries: true when the type cannot be used, its message then copied into the
// argument. The interface queries report their own table; the collection-base, array and array
// list queries report the whole state, dependencies included.
bool wrpPye_bltp_idisposable_is_not_valid(std::string& message) noexcept;
bool wrpPye_bltp_iter_is_not_valid(std::string& message) noexcept;
bool wrpPye_bltp_iterable_is_not_valid(std::string& message) noexcept;
bool wrpPye_bltp_icollection_is_not_valid(std::string& message) noexcept;
bool wrpPye_bltp_ilist_is_not_valid(std::string& message) noexcept;
bool wrpPye_bltp_colbase_is_not_valid(std::string& message) noexcept;
bool wrpPye_bltp_rocolbase_is_not_valid(std::string& message) noexcept;
bool wrpPye_bltp_array_is_not_valid(std::string& message) noexcept;
bool wrpPye_bltp_arrlist_is_not_valid(std::string& message) noexcept;
