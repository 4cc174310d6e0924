// The static callback table: nine sub-tables whose order and sizes are a contract with .NET.
#include "interop/static_callbacks.h"

#include "runtime/core/type_registry.h"
#include "runtime/marshal/datetime.h"
#include "runtime/marshal/decimal_uuid.h"
#include "runtime/marshal/numbers.h"
#include "runtime/marshal/strings.h"

#define CB(f) reinterpret_cast<void*>(f)

// Entries are placed by position; an entry whose function is not built yet stays null.
static void* m_py_read_callbacks[11] = {
    CB(fn_read_py_string),        CB(fn_read_py_bool),         CB(fn_read_py_vers_long),
    CB(fn_read_py_double),        CB(fn_read_py_decimal),      CB(fn_read_py_decimal_tuple),
    CB(fn_read_py_vers_datetime), CB(fn_read_py_vers_date),    CB(fn_read_py_vers_time),
    CB(fn_read_py_datetimedelta), CB(fn_read_py_guid),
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
static void* m_py_iter_callbacks[1] = {};
static void* m_py_ucol_callbacks[11] = {};
static void* m_py_olist_callbacks[11] = {};
static void* m_py_oseq_callbacks[3] = {};
static void* m_py_rawio_callbacks[13] = {};

static void** m_all_py_wrapper_callbacks[9] = {
    m_py_read_callbacks,  m_py_write_callbacks, m_py_buffer_callbacks,
    m_py_tpo_api_callbacks, m_py_iter_callbacks, m_py_ucol_callbacks,
    m_py_olist_callbacks, m_py_oseq_callbacks,  m_py_rawio_callbacks,
};

extern "C" void*** get_all_py_wrapper_callbacks() {
    return m_all_py_wrapper_callbacks;
}
