// The static callback table: nine sub-tables whose order and sizes are a contract with .NET, and the object-API table.
#include "interop/static_callbacks.h"

#include <iterator>

#include "interop/callback_tables.h"
#include "interop/collection_callbacks.h"
#include "interop/rawio_callbacks.h"
#include "interop/wrapper_types.h"
#include "runtime/core/exception_bridge.h"
#include "runtime/core/type_registry.h"
#include "runtime/marshal/datetime.h"
#include "runtime/marshal/decimal_uuid.h"
#include "runtime/marshal/numbers.h"
#include "runtime/marshal/strings.h"

// Each slot says how it is guarded (callback_tables.h); an object of exactly the type a reader is
// given for (bool, int, float) is read directly. The item callbacks open their own guard
// (collection_callbacks.cpp), which also lets go of what the walks that are over held.
static PyHostCallbacks<kPyHostReadTable,
                       PyHostUnguarded<fn_read_py_string>,
                       PyHostGuardedUnless<fn_read_py_bool, &PyBool_Type>,
                       PyHostGuardedUnless<fn_read_py_vers_long, &PyLong_Type>,
                       PyHostGuardedUnless<fn_read_py_double, &PyFloat_Type>,
                       PyHostGuarded<fn_read_py_decimal>,
                       PyHostGuarded<fn_read_py_decimal_tuple>,
                       PyHostGuarded<fn_read_py_vers_datetime>,
                       PyHostGuarded<fn_read_py_vers_date>,
                       PyHostGuarded<fn_read_py_vers_time>,
                       PyHostGuarded<fn_read_py_datetimedelta>,
                       PyHostGuarded<fn_read_py_guid>>
    m_py_read_callbacks;
// Slots are found by position, so the guard kinds stay mixed as they fall. The unguarded
// fn_write_py_char stays last at index 13: moved up beside the other unguarded writers, to index
// 7, it would push decimal from 7 to 8 and guid from 12 to 13, and .NET would call the wrong
// writer.
static PyHostCallbacks<kPyHostWriteTable,
                       PyHostUnguarded<fn_write_py_tpo>,
                       PyHostUnguarded<fn_write_py_bool>,
                       PyHostUnguarded<fn_write_py_long>,
                       PyHostUnguarded<fn_write_py_ulong>,
                       PyHostUnguarded<fn_write_py_longlong>,
                       PyHostUnguarded<fn_write_py_ulonglong>,
                       PyHostUnguarded<fn_write_py_double>,
                       PyHostGuarded<fn_write_py_decimal>,
                       PyHostGuarded<fn_write_py_date_time>,
                       PyHostGuarded<fn_write_py_date_time_offset>,
                       PyHostGuarded<fn_write_py_datetimedelta>,
                       PyHostGuarded<fn_write_py_timezone>,
                       PyHostGuarded<fn_write_py_guid>,
                       PyHostUnguarded<fn_write_py_char>>
    m_py_write_callbacks;
// Only reading a view and releasing a buffer are guarded here. Releasing a Python buffer can call
// back into the object that exported it, so that slot must not be treated like the size and create
// slots before it.
static PyHostCallbacks<kPyHostBufferTable,
                       PyHostUnguarded<fn_get_sizeof_py_byffer>,
                       PyHostUnguarded<fn_create_py_byffer>,
                       PyHostGuarded<fn_read_py_buffer_view>,
                       PyHostGuarded<fn_release_py_buffer>>
    m_py_buffer_callbacks;
// One slot, yet a sub-table of its own: it holds index 3 of m_all_py_wrapper_callbacks, and
// merging it into a neighbour would shift the five tables after it.
static PyHostCallbacks<kPyHostTypeObjectTable, PyHostUnguarded<fn_try_write_py_tpo>> m_py_tpo_api_callbacks;
// Sub-tables 5 to 8: .NET walks and edits Python iterators, lists and sequences it was handed.
static PyHostCallbacks<kPyHostIteratorTable, PyHostGuardsItself<fn_clbk_iter_next>> m_py_iter_callbacks;
// Guard kinds differ even between near twins: list_length opens its own guard while
// list_longlength runs with none, and sequence_longlength is guarded from outside, since the
// length of an arbitrary sequence may be computed by Python code. Choose the kind from what the
// function itself does, not from its neighbour.
static PyHostCallbacks<kPyHostCollectionTable,
                       PyHostGuardsItself<fn_clbk_ucol_list_length>,
                       PyHostUnguarded<fn_clbk_ucol_list_longlength>,
                       PyHostGuarded<fn_clbk_ucol_remove_at>,
                       PyHostGuarded<fn_clbk_ucol_clear>,
                       PyHostGuardsItself<fn_clbk_ucol_sequence_length>,
                       PyHostGuarded<fn_clbk_ucol_sequence_longlength>,
                       PyHostGuarded<fn_clbk_ucol_get_enumerator>,
                       PyHostGuarded<fn_clbk_ucol_object_length>,
                       PyHostGuarded<fn_clbk_ucol_create_fast_list>,
                       PyHostGuarded<fn_clbk_ucol_create_fast_longlist>,
                       PyHostGuarded<fn_clbk_ucol_get_unicode_bytes>>
    m_py_ucol_callbacks;
// Replacing or removing an item can drop its last reference, and searching compares elements; both
// can run Python code, hence the guards on those slots.
static PyHostCallbacks<kPyHostObjectListTable,
                       PyHostGuardsItself<fn_clbk_olist_get_item>,
                       PyHostGuarded<fn_clbk_olist_set_item>,
                       PyHostGuarded<fn_clbk_olist_add>,
                       PyHostGuarded<fn_clbk_olist_insert>,
                       PyHostGuarded<fn_clbk_olist_remove>,
                       PyHostGuarded<fn_clbk_olist_contains>,
                       PyHostGuarded<fn_clbk_olist_index_of>,
                       PyHostUnguarded<fn_clbk_olist_set_fast_item>,
                       PyHostUnguarded<fn_clbk_olist_write_clr_ilist>,
                       PyHostUnguarded<fn_clbk_olist_write_clr_arrlist>,
                       PyHostUnguarded<fn_clbk_olist_write_clr_array>>
    m_py_olist_callbacks;
// Slot numbers don't carry over from the list table: contains and index_of are 1 and 2 here but 5
// and 6 there. Only get_item is 0 in both.
static PyHostCallbacks<kPyHostObjectSequenceTable,
                       PyHostGuardsItself<fn_clbk_oseq_get_item>,
                       PyHostGuarded<fn_clbk_oseq_contains>,
                       PyHostGuarded<fn_clbk_oseq_index_of>>
    m_py_oseq_callbacks;
// Sub-table 9: .NET reads, writes and seeks a Python stream it was handed.
static PyHostCallbacks<kPyHostRawIoTable,
                       PyHostGuarded<fn_clbk_rawio_write>,
                       PyHostGuarded<fn_clbk_rawio_write_byte>,
                       PyHostGuarded<fn_clbk_rawio_read>,
                       PyHostGuarded<fn_clbk_rawio_readbyte>,
                       PyHostGuarded<fn_clbk_rawio_seek>,
                       PyHostGuarded<fn_clbk_rawio_truncate>,
                       PyHostGuarded<fn_clbk_rawio_flush>,
                       PyHostGuarded<fn_clbk_rawio_close>,
                       PyHostGuarded<fn_clbk_rawio_readable>,
                       PyHostGuarded<fn_clbk_rawio_writable>,
                       PyHostGuarded<fn_clbk_rawio_seekable>,
                       PyHostGuarded<fn_clbk_rawio_tell>,
                       PyHostGuarded<fn_clbk_rawio_length>>
    m_py_rawio_callbacks;

// Sub-table n of the contract sits at index n - 1, so the raw stream seek is reached as [8][4].
// The entries are untyped pointers: the compiler notices neither two swapped tables nor a changed
// callback signature. With the bound fixed at 9, dropping an entry would still compile and leave a
// null at the end.
static void** m_all_py_wrapper_callbacks[9] = {
    m_py_read_callbacks.slots,    m_py_write_callbacks.slots, m_py_buffer_callbacks.slots,
    m_py_tpo_api_callbacks.slots, m_py_iter_callbacks.slots,  m_py_ucol_callbacks.slots,
    m_py_olist_callbacks.slots,   m_py_oseq_callbacks.slots,  m_py_rawio_callbacks.slots,
};

// Hands out the static array itself, so the pointer is the same on each call and the caller must
// not free it. No sizes go with it; both sides have to agree on them beforehand.
extern "C" void*** get_all_py_wrapper_callbacks() {
    return m_all_py_wrapper_callbacks;
}

// Getting None and taking a reference run no Python code; dropping one may run a finalizer.
extern "C" {
// Kept apart from the nine sub-tables and reached through its own accessor, with slots 0 get None,
// 1 take a reference, 2 drop one.
PyHostCallbacks<kPyHostObjectApiTable,
                PyHostUnguarded<fn_get_py_none>,
                PyHostUnguarded<fn_xinc_ref>,
                PyHostGuarded<fn_xdec_ref>>
    m_py_obj_api_callbacks;

// One pointer level less than get_all_py_wrapper_callbacks: the result is indexed by slot
// directly, so [2] drops a reference.
void** pyhost_object_api_callbacks() {
    return m_py_obj_api_callbacks.slots;
}

// A pointer loses the array's length, so each of the two lists is published together with its
// count.
const PyHostCallbackTable* const pyhost_callback_tables = kPyHostTables;
const int pyhost_callback_table_count = kPyHostTableCount;
const PyHostUnguardedSlot* const pyhost_unguarded_slots = kPyHostUnguardedSlots;
// Counted from the array, so the number follows when an entry is added or removed. std::size needs
// the array itself and would not compile on the pointer above.
const int pyhost_unguarded_slot_count = static_cast<int>(std::size(kPyHostUnguardedSlots));
}
