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

namespace {

// A reader that may run Python code (a tzinfo's utcoffset, a UUID's bytes_le, a subclass's
// as_tuple, __index__, __float__, __bool__) counts as inside the walk .NET may be in the middle
// of (collection_callbacks.cpp), or that code could let go of the list being walked. An object
// of exactly the `Plain` type runs no Python code and is read directly. So do the callbacks that
// search or edit a list or sequence, which .NET may call between reading an item and reading its
// value: they run Python code too (__eq__, __len__, __getitem__, __iter__, a list subclass's own
// methods, the finalizer of an item they drop).
template <auto Read, PyTypeObject* Plain = nullptr>
struct InsideWalk;

template <typename R, typename... A, R (*Read)(PyObject*, A...) noexcept, PyTypeObject* Plain>
struct InsideWalk<Read, Plain> {
    static R call(PyObject* obj, A... args) noexcept {
        if (Plain != nullptr && Py_TYPE(obj) == Plain) [[likely]]
            return Read(obj, args...);
        PyHost_BeginValueRead();
        R result = Read(obj, args...);
        PyHost_EndValueRead();
        return result;
    }
};

}  // namespace

// Entries are placed by position; an entry whose function is not built yet stays null.
static void* m_py_read_callbacks[11] = {
    CB(fn_read_py_string),
    CB((InsideWalk<fn_read_py_bool, &PyBool_Type>::call)),
    CB((InsideWalk<fn_read_py_vers_long, &PyLong_Type>::call)),
    CB((InsideWalk<fn_read_py_double, &PyFloat_Type>::call)),
    CB(InsideWalk<fn_read_py_decimal>::call),
    CB(InsideWalk<fn_read_py_decimal_tuple>::call),
    CB(InsideWalk<fn_read_py_vers_datetime>::call),
    CB(InsideWalk<fn_read_py_vers_date>::call),
    CB(InsideWalk<fn_read_py_vers_time>::call),
    CB(fn_read_py_datetimedelta),
    CB(InsideWalk<fn_read_py_guid>::call),
};
static void* m_py_write_callbacks[14] = {
    CB(fn_write_py_tpo),          CB(fn_write_py_bool),            CB(fn_write_py_long),
    CB(fn_write_py_ulong),        CB(fn_write_py_longlong),        CB(fn_write_py_ulonglong),
    CB(fn_write_py_double),       CB(fn_write_py_decimal),         CB(fn_write_py_date_time),
    CB(fn_write_py_date_time_offset), CB(fn_write_py_datetimedelta), CB(fn_write_py_timezone),
    CB(fn_write_py_guid),         CB(fn_write_py_char),
};
static void* m_py_buffer_callbacks[4] = {
    reinterpret_cast<void*>(fn_get_sizeof_py_byffer),
    reinterpret_cast<void*>(fn_create_py_byffer),
    reinterpret_cast<void*>(fn_read_py_buffer_view),
    reinterpret_cast<void*>(fn_release_py_buffer),
};
static void* m_py_tpo_api_callbacks[1] = {CB(fn_try_write_py_tpo)};
// Sub-tables 5 to 8: .NET walks and edits Python iterators, lists and sequences it was handed.
static void* m_py_iter_callbacks[1] = {CB(fn_clbk_iter_next)};
static void* m_py_ucol_callbacks[11] = {
    CB(fn_clbk_ucol_list_length),       CB(fn_clbk_ucol_list_longlength),     CB(InsideWalk<fn_clbk_ucol_remove_at>::call),
    CB(InsideWalk<fn_clbk_ucol_clear>::call), CB(fn_clbk_ucol_sequence_length),
    CB(InsideWalk<fn_clbk_ucol_sequence_longlength>::call),                    CB(InsideWalk<fn_clbk_ucol_get_enumerator>::call),
    CB(InsideWalk<fn_clbk_ucol_object_length>::call), CB(fn_clbk_ucol_create_fast_list),
    CB(fn_clbk_ucol_create_fast_longlist), CB(fn_clbk_ucol_get_unicode_bytes),
};
static void* m_py_olist_callbacks[11] = {
    CB(fn_clbk_olist_get_item),                  CB(InsideWalk<fn_clbk_olist_set_item>::call),
    CB(InsideWalk<fn_clbk_olist_add>::call),     CB(InsideWalk<fn_clbk_olist_insert>::call),
    CB(InsideWalk<fn_clbk_olist_remove>::call),  CB(InsideWalk<fn_clbk_olist_contains>::call),
    CB(InsideWalk<fn_clbk_olist_index_of>::call), CB(fn_clbk_olist_set_fast_item),
    CB(fn_clbk_olist_write_clr_ilist),           CB(fn_clbk_olist_write_clr_arrlist),
    CB(fn_clbk_olist_write_clr_array),
};
static void* m_py_oseq_callbacks[3] = {
    CB(fn_clbk_oseq_get_item), CB(InsideWalk<fn_clbk_oseq_contains>::call), CB(InsideWalk<fn_clbk_oseq_index_of>::call),
};
// Sub-table 9: .NET reads, writes and seeks a Python stream it was handed.
static void* m_py_rawio_callbacks[13] = {
    CB(fn_clbk_rawio_write),    CB(fn_clbk_rawio_write_byte), CB(fn_clbk_rawio_read),
    CB(fn_clbk_rawio_readbyte), CB(fn_clbk_rawio_seek),       CB(fn_clbk_rawio_truncate),
    CB(fn_clbk_rawio_flush),    CB(fn_clbk_rawio_close),      CB(fn_clbk_rawio_readable),
    CB(fn_clbk_rawio_writable), CB(fn_clbk_rawio_seekable),   CB(fn_clbk_rawio_tell),
    CB(fn_clbk_rawio_length),
};

static void** m_all_py_wrapper_callbacks[9] = {
    m_py_read_callbacks,  m_py_write_callbacks, m_py_buffer_callbacks,
    m_py_tpo_api_callbacks, m_py_iter_callbacks, m_py_ucol_callbacks,
    m_py_olist_callbacks, m_py_oseq_callbacks,  m_py_rawio_callbacks,
};

extern "C" void*** get_all_py_wrapper_callbacks() {
    return m_all_py_wrapper_callbacks;
}
