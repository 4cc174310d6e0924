// Start of the CLR host from Python: the host, the exchange host with every callback, the object host.
#include "module/host_start.h"

#include <exception>

#include "interop/callback_tables.h"
#include "interop/static_callbacks.h"
#include "module/generated_api.h"
#include "runtime/core/exception_bridge.h"
#include "runtime/core/exchange_host.h"
#include "runtime/host/host_environment.h"
#include "runtime/marshal/strings.h"

static void raise_type_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
}

// The callbacks registered here one by one, each with its guard (interop/callback_tables.h):
// raising a .NET exception drops the error pending, clearing an error formats its traceback, and a
// text for an unraisable error reports it.
static PyHostCallbacks<kPyHostStartUpTable,
                       PyHostGuarded<on_clr_exception>,
                       PyHostGuarded<fn_catch_and_clear_py_error>,
                       PyHostUnguarded<fn_create_u16_buffer>,
                       PyHostUnguarded<fn_conv_clr_string_to_py_string>,
                       PyHostGuarded<fn_conv_clr_string_to_py_unraisable>,
                       PyHostUnguarded<fn_conv_clr_bytes_to_py_bytes>>
    m_start_up_callbacks;

long initialize_clr_host(std::string host_exe_path, const char* assembly, bool debug, std::string product_prefix,
                         std::string module_name) {
    // Before the host, so that where they cannot start nothing of the host is left behind; each of
    // their steps is made once per process, whatever import is retried.
    if (!PyHost_StartHeldItems()) return -1;
    try {
        HostEnvironment::instance(host_exe_path.c_str(), debug, product_prefix.c_str(), module_name.c_str(), nullptr,
                                  nullptr);
    } catch (const std::exception& e) {
        raise_type_error(e.what());
        return -1;
    } catch (...) {
        raise_type_error("unknown failure while starting the CLR host");
        return -1;
    }

    ExchangeHost* exchange = ExchangeHost::get_instance();
    if (!exchange->initialize(assembly)) {
        raise_type_error(exchange->error_msg());
        return -1;
    }
    void** const one_by_one = m_start_up_callbacks.slots;
    exchange->set_exception_callback(one_by_one[kPyHostExceptionSlot]);
    exchange->set_catch_and_clear_error_callback(one_by_one[kPyHostCatchAndClearSlot]);
    exchange->set_u16_bytes_builder_callback(one_by_one[kPyHostU16BufferSlot]);
    exchange->set_py_str_builder_callback(one_by_one[kPyHostStrSlot]);
    exchange->set_py_unraisable_str_builder(one_by_one[kPyHostUnraisableStrSlot]);
    exchange->set_py_obj_api_callbacks(pyhost_object_api_callbacks());
    exchange->set_py_static_callbacks(get_all_py_wrapper_callbacks());
    exchange->set_py_generic_callbacks(get_all_pygn_generic_callbacks());
    exchange->set_py_bytes_builder_callback(one_by_one[kPyHostBytesSlot]);
    exchange->init_services();

    ObjectHost* object = ObjectHost::get_instance();
    if (object->is_not_valid()) {
        raise_type_error(object->error_msg());
        return -1;
    }
    return 0;
}
