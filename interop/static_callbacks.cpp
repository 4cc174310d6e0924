// The static callback table: nine sub-tables whose order and sizes are a contract with .NET.
#include "interop/static_callbacks.h"

#include "runtime/marshal/strings.h"

// Entries are placed by position; an entry whose function is not built yet stays null.
static void* m_py_read_callbacks[11] = {
    reinterpret_cast<void*>(fn_read_py_string),
};
static void* m_py_write_callbacks[14] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    reinterpret_cast<void*>(fn_write_py_char),
};
static void* m_py_buffer_callbacks[4] = {
    reinterpret_cast<void*>(fn_get_sizeof_py_byffer),
    reinterpret_cast<void*>(fn_create_py_byffer),
    reinterpret_cast<void*>(fn_read_py_buffer_view),
    reinterpret_cast<void*>(fn_release_py_buffer),
};
static void* m_py_tpo_api_callbacks[1] = {};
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
