// Callbacks through which .NET walks and edits Python iterators, lists and sequences handed to it unchanged.
#pragma once
#include "interop/held_items.h"
#include "runtime/abi/records.h"
#include "runtime/compat.h"

// Codes: 0 success; -1 failure with the Python error pending; -2 failure whose pending error is
// an IndexError. The iterator callback answers 0 item, 1 end, 2 failure; the search callbacks
// answer as documented at each. Values .NET passes in are new references each callback consumes.
extern "C" {

// Iterator (sub-table 5).
int fn_clbk_iter_next(PyObject* iterator, PyObject** out_item, VariantArg* out) noexcept;

// Untyped collection (sub-table 6).
int fn_clbk_ucol_list_length(PyObject* list) noexcept;
Py_ssize_t fn_clbk_ucol_list_longlength(PyObject* list) noexcept;
int fn_clbk_ucol_remove_at(PyObject* obj, int index) noexcept;
int fn_clbk_ucol_clear(PyObject* obj) noexcept;
int fn_clbk_ucol_sequence_length(PyObject* seq) noexcept;
Py_ssize_t fn_clbk_ucol_sequence_longlength(PyObject* seq) noexcept;
PyObject* fn_clbk_ucol_get_enumerator(PyObject* obj) noexcept;
int fn_clbk_ucol_object_length(PyObject* obj) noexcept;
PyObject** fn_clbk_ucol_create_fast_list(int size, PyObject** out_list) noexcept;
PyObject** fn_clbk_ucol_create_fast_longlist(Py_ssize_t size, PyObject** out_list) noexcept;
int fn_clbk_ucol_get_unicode_bytes(PyObject* str, PyObject** out_bytes, int* out_units,
                                   const void** out_data) noexcept;

// Object list (sub-table 7; its last three entries are the wrapper writers of wrapper_types.h).
int fn_clbk_olist_get_item(PyObject* list, int index, VariantArg* out) noexcept;
int fn_clbk_olist_set_item(PyObject* list, int index, PyObject* value) noexcept;
int fn_clbk_olist_add(PyObject* list, PyObject* value) noexcept;
int fn_clbk_olist_insert(PyObject* list, int index, PyObject* value) noexcept;
int fn_clbk_olist_remove(PyObject* list, PyObject* value) noexcept;
int fn_clbk_olist_contains(PyObject* list, PyObject* value) noexcept;
int fn_clbk_olist_index_of(PyObject* list, PyObject* value) noexcept;
void fn_clbk_olist_set_fast_item(PyObject** items, int index, PyObject* value) noexcept;

// Object sequence (sub-table 8).
int fn_clbk_oseq_get_item(PyObject* seq, int index, VariantArg* out) noexcept;
int fn_clbk_oseq_contains(PyObject* seq, PyObject* value) noexcept;
int fn_clbk_oseq_index_of(PyObject* seq, PyObject* value) noexcept;

}  // extern "C"
