// Start of the CLR host from Python: the host, the exchange host with every callback, the object host.
#include "module/host_start.h"

#include <exception>

#include "interop/held_items.h"
#include "interop/static_callbacks.h"
#include "module/generated_api.h"
#include "runtime/core/exception_bridge.h"
#include "runtime/core/exchange_host.h"
#include "runtime/host/host_environment.h"
#include "runtime/marshal/strings.h"

static void raise_type_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
}

// The callbacks registered here run inside the walk .NET may be in the middle of
// (interop/held_items.h), as the static tables' do: raising a .NET exception drops the error
// pending, clearing an error formats its traceback, a text for an unraisable error reports it, and
// dropping a reference runs a finalizer. Getting None and taking a reference run no Python code,
// nor do the builders of a str, a bytearray and a UTF-16 buffer: they make only objects the
// collector does not track, and a failure only sets its error (up to 3.11 the error object is
// made later, when it is read; from 3.12 on, a collection an allocation calls for runs later, in
// the interpreter's loop).
static void guard_object_api_callbacks() {
    m_py_obj_api_callbacks[2] = reinterpret_cast<void*>(inside_walk<fn_xdec_ref>);
}

long initialize_clr_host(std::string host_exe_path, const char* assembly, bool debug, std::string product_prefix,
                         std::string module_name) {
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
    exchange->set_exception_callback(reinterpret_cast<void*>(inside_walk<on_clr_exception>));
    exchange->set_catch_and_clear_error_callback(reinterpret_cast<void*>(inside_walk<fn_catch_and_clear_py_error>));
    exchange->set_u16_bytes_builder_callback(reinterpret_cast<void*>(fn_create_u16_buffer));
    exchange->set_py_str_builder_callback(reinterpret_cast<void*>(fn_conv_clr_string_to_py_string));
    exchange->set_py_unraisable_str_builder(reinterpret_cast<void*>(inside_walk<fn_conv_clr_string_to_py_unraisable>));
    guard_object_api_callbacks();
    exchange->set_py_obj_api_callbacks(m_py_obj_api_callbacks);
    exchange->set_py_static_callbacks(get_all_py_wrapper_callbacks());
    exchange->set_py_generic_callbacks(get_all_pygn_generic_callbacks());
    exchange->set_py_bytes_builder_callback(reinterpret_cast<void*>(fn_conv_clr_bytes_to_py_bytes));
    exchange->init_services();

    ObjectHost* object = ObjectHost::get_instance();
    if (object->is_not_valid()) {
        raise_type_error(object->error_msg());
        return -1;
    }
    return 0;
}
