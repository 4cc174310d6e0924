// Start of the CLR host from Python: the host, the exchange host with every callback, the object host.
#include "module/host_start.h"

#include <exception>

#include "interop/collection_callbacks.h"
#include "interop/static_callbacks.h"
#include "module/generated_api.h"
#include "runtime/core/exception_bridge.h"
#include "runtime/core/exchange_host.h"
#include "runtime/host/host_environment.h"
#include "runtime/marshal/strings.h"

static void raise_type_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
}

// .NET clears the error of a failed callback, possibly in the middle of a walk, and the report it
// takes runs Python code (the traceback's formatting): that code counts as inside the walk
// (interop/collection_callbacks.cpp), or it could let go of the list being walked.
static int catch_and_clear_inside_walk(PyObject** out_text, PyStringArg* out_view) noexcept {
    PyHost_BeginValueRead();
    const int result = fn_catch_and_clear_py_error(out_text, out_view);
    PyHost_EndValueRead();
    return result;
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
    exchange->set_exception_callback(reinterpret_cast<void*>(on_clr_exception));
    exchange->set_catch_and_clear_error_callback(reinterpret_cast<void*>(catch_and_clear_inside_walk));
    exchange->set_u16_bytes_builder_callback(reinterpret_cast<void*>(fn_create_u16_buffer));
    exchange->set_py_str_builder_callback(reinterpret_cast<void*>(fn_conv_clr_string_to_py_string));
    exchange->set_py_unraisable_str_builder(reinterpret_cast<void*>(fn_conv_clr_string_to_py_unraisable));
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
