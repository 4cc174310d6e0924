// The static callback table: nine sub-tables whose order and sizes are a contract with .NET.
#include "interop/static_callbacks.h"

#include "interop/collection_callbacks.h"
#include "interop/rawio_callbacks.h"
#include "interop/wrapper_types.h"
#include "runtime/core/type_registry.h"
#include "runtime/marshal/datetime.h"
#include "runtime/marshal/decimal_uuid.h"
#include "runtime/marshal/numbers.h"
#include "runtime/marshal/strings.h"

#define CB(f) reinterpret_cast<void*>(f)
#define IW(f) CB(inside_walk<f>)

// Every callback .NET may call in the middle of a walk runs inside it (InsideWalk, held_items.h),
// as Python code it runs could otherwise let go of the list being walked: most of them can run
// some (a subclass's method, a tzinfo's utcoffset, __index__, __eq__, a stream's methods, the
// import of a module, a finalizer of what they drop or a collection that allocating starts). The
// item callbacks open it themselves (collection_callbacks.cpp, and the typed-array readers of
// families/generic_family.h); an object of exactly the type a reader is given for (bool, int,
// float) is read directly. These run no Python code and are
// called as they are:
//   fn_read_py_string               reads the characters of a str in place
//   fn_get_sizeof_py_byffer         answers a size
//   fn_create_py_byffer             zeroes a buffer record
//   fn_clbk_ucol_list_longlength    reads the size of a list
//   fn_clbk_olist_set_fast_item     stores an item into the array of a list being made
// and, of the callbacks registered at start-up (module/host_start.cpp), fn_get_py_none,
// fn_xinc_ref and the builders of a str, a bytearray and a UTF-16 buffer.

// Entries are placed by position; an entry whose function is not built yet stays null.
static void* m_py_read_callbacks[11] = {
    CB(fn_read_py_string),
    CB((inside_walk_unless<fn_read_py_bool, &PyBool_Type>)),
    CB((inside_walk_unless<fn_read_py_vers_long, &PyLong_Type>)),
    CB((inside_walk_unless<fn_read_py_double, &PyFloat_Type>)),
    IW(fn_read_py_decimal),
    IW(fn_read_py_decimal_tuple),
    IW(fn_read_py_vers_datetime),
    IW(fn_read_py_vers_date),
    IW(fn_read_py_vers_time),
    IW(fn_read_py_datetimedelta),
    IW(fn_read_py_guid),
};
static void* m_py_write_callbacks[14] = {
    IW(fn_write_py_tpo),           IW(fn_write_py_bool),           IW(fn_write_py_long),
    IW(fn_write_py_ulong),         IW(fn_write_py_longlong),       IW(fn_write_py_ulonglong),
    IW(fn_write_py_double),        IW(fn_write_py_decimal),        IW(fn_write_py_date_time),
    IW(fn_write_py_date_time_offset), IW(fn_write_py_datetimedelta), IW(fn_write_py_timezone),
    IW(fn_write_py_guid),          IW(fn_write_py_char),
};
static void* m_py_buffer_callbacks[4] = {
    CB(fn_get_sizeof_py_byffer),
    CB(fn_create_py_byffer),
    IW(fn_read_py_buffer_view),
    IW(fn_release_py_buffer),
};
static void* m_py_tpo_api_callbacks[1] = {IW(fn_try_write_py_tpo)};
// Sub-tables 5 to 8: .NET walks and edits Python iterators, lists and sequences it was handed.
static void* m_py_iter_callbacks[1] = {CB(fn_clbk_iter_next)};
static void* m_py_ucol_callbacks[11] = {
    CB(fn_clbk_ucol_list_length),        CB(fn_clbk_ucol_list_longlength),  IW(fn_clbk_ucol_remove_at),
    IW(fn_clbk_ucol_clear),              CB(fn_clbk_ucol_sequence_length),  IW(fn_clbk_ucol_sequence_longlength),
    IW(fn_clbk_ucol_get_enumerator),     IW(fn_clbk_ucol_object_length),    IW(fn_clbk_ucol_create_fast_list),
    IW(fn_clbk_ucol_create_fast_longlist), IW(fn_clbk_ucol_get_unicode_bytes),
};
static void* m_py_olist_callbacks[11] = {
    CB(fn_clbk_olist_get_item),        IW(fn_clbk_olist_set_item),      IW(fn_clbk_olist_add),
    IW(fn_clbk_olist_insert),          IW(fn_clbk_olist_remove),        IW(fn_clbk_olist_contains),
    IW(fn_clbk_olist_index_of),        CB(fn_clbk_olist_set_fast_item), IW(fn_clbk_olist_write_clr_ilist),
    IW(fn_clbk_olist_write_clr_arrlist), IW(fn_clbk_olist_write_clr_array),
};
static void* m_py_oseq_callbacks[3] = {
    CB(fn_clbk_oseq_get_item), IW(fn_clbk_oseq_contains), IW(fn_clbk_oseq_index_of),
};
// Sub-table 9: .NET reads, writes and seeks a Python stream it was handed.
static void* m_py_rawio_callbacks[13] = {
    IW(fn_clbk_rawio_write),    IW(fn_clbk_rawio_write_byte), IW(fn_clbk_rawio_read),
    IW(fn_clbk_rawio_readbyte), IW(fn_clbk_rawio_seek),       IW(fn_clbk_rawio_truncate),
    IW(fn_clbk_rawio_flush),    IW(fn_clbk_rawio_close),      IW(fn_clbk_rawio_readable),
    IW(fn_clbk_rawio_writable), IW(fn_clbk_rawio_seekable),   IW(fn_clbk_rawio_tell),
    IW(fn_clbk_rawio_length),
};

static void** m_all_py_wrapper_callbacks[9] = {
    m_py_read_callbacks,  m_py_write_callbacks, m_py_buffer_callbacks,
    m_py_tpo_api_callbacks, m_py_iter_callbacks, m_py_ucol_callbacks,
    m_py_olist_callbacks, m_py_oseq_callbacks,  m_py_rawio_callbacks,
};

extern "C" void*** get_all_py_wrapper_callbacks() {
    return m_all_py_wrapper_callbacks;
}
