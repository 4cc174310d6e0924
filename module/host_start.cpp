// Start of the CLR host from Python, and the two fixed interop types every binding relies on.
#include <exception>

#include "interop/static_callbacks.h"
#include "module/generated_api.h"
#include "runtime/core/exception_bridge.h"
#include "runtime/core/exchange_host.h"
#include "runtime/host/host_environment.h"
#include "runtime/marshal/strings.h"

namespace {
constexpr const char kExchangeHostType[] = "Brivex.Morvik.Interop.ExchangeHost";
constexpr const char kObjectHostType[] = "Brivex.Morvik.Interop.ObjectHost";

// The host is started before any interop type is bound; asking for it again never restarts it.
const HostEnvironment* started_host() {
    try {
        return HostEnvironment::instance(nullptr, false, nullptr, nullptr, nullptr, nullptr);
    } catch (...) {
        return nullptr;
    }
}
}  // namespace

ExchangeHost* ExchangeHost::get_instance() {
    static ExchangeHost instance;
    return &instance;
}

bool ExchangeHost::set_method_ptr(const HostEnvironment& host, const char* method, void** slot) {
    int code = host.try_create_delegate(assembly_, kExchangeHostType, method, slot);
    if (code != 0) {
        message_ = missing_method_error_message(assembly_, kExchangeHostType, method, code);
        return false;
    }
    return true;
}

bool ExchangeHost::initialize(const char* assembly) {
    assembly_ = assembly;
    message_.clear();
    const HostEnvironment* host = started_host();
    if (host == nullptr) {
        message_ = HostNotReady;
        return false;
    }
    struct Binding {
        const char* method;
        void** slot;
    };
    // The unraisable-string builder is bound before the string builder, against storage order.
    const Binding bindings[] = {
        {"GetTypeName", reinterpret_cast<void**>(&get_type_name_)},
        {"SetExceptionCallback", reinterpret_cast<void**>(&set_exception_callback_)},
        {"SetCatchAndClearErrorCallback", reinterpret_cast<void**>(&set_catch_and_clear_error_callback_)},
        {"SetU16StrBuilderCallback", reinterpret_cast<void**>(&set_u16_str_builder_callback_)},
        {"SetPyUnraisableStrBuilderCallback", reinterpret_cast<void**>(&set_py_unraisable_str_builder_callback_)},
        {"SetPyStrBuilderCallback", reinterpret_cast<void**>(&set_py_str_builder_callback_)},
        {"SetPyBytesBuilderCallback", reinterpret_cast<void**>(&set_py_bytes_builder_callback_)},
        {"SetPyObjApiCallbacks", reinterpret_cast<void**>(&set_py_obj_api_callbacks_)},
        {"SetPyStaticCallbacks", reinterpret_cast<void**>(&set_py_static_callbacks_)},
        {"SetPyGenericCallbacks", reinterpret_cast<void**>(&set_py_generic_callbacks_)},
        {"FreePendingArgs", reinterpret_cast<void**>(&free_pending_args_)},
        {"FreeInstance", reinterpret_cast<void**>(&free_instance_)},
        {"FreeInstance", reinterpret_cast<void**>(&free_struct_)},
        {"InitServices", reinterpret_cast<void**>(&init_services_)},
        {"BoxStcTarget", reinterpret_cast<void**>(&box_stc_target_)},
    };
    for (const Binding& b : bindings) {
        if (!set_method_ptr(*host, b.method, b.slot)) return false;
    }
    return true;
}

ObjectHost* ObjectHost::get_instance() {
    static ObjectHost instance;
    return &instance;
}

bool ObjectHost::set_method_ptr(const HostEnvironment& host, const char* method, void** slot) {
    int code = host.try_create_delegate(assembly_, kObjectHostType, method, slot);
    if (code != 0) {
        message_ = missing_method_error_message(assembly_, kObjectHostType, method, code);
        not_valid_ = true;
        return false;
    }
    return true;
}

ObjectHost::ObjectHost() {
    assembly_ = ExchangeHost::get_instance()->get_assembly_name();
    const HostEnvironment* host = started_host();
    if (host == nullptr) {
        message_ = HostNotReady;
        not_valid_ = true;
        return;
    }
    const struct {
        const char* method;
        void** slot;
    } bindings[] = {
        {"ToStringOfObj", reinterpret_cast<void**>(&to_string_of_obj_)},
        {"ToStringOfStc", reinterpret_cast<void**>(&to_string_of_stc_)},
        {"GetHashOfObj", reinterpret_cast<void**>(&get_hash_of_obj_)},
        {"GetHashOfStc", reinterpret_cast<void**>(&get_hash_of_stc_)},
        {"IsEqualsOfObj", reinterpret_cast<void**>(&is_equals_of_obj_)},
        {"IsEqualsOfStc", reinterpret_cast<void**>(&is_equals_of_stc_)},
        {"IsTypeOf", reinterpret_cast<void**>(&is_type_of_)},
        {"GetTypeName", reinterpret_cast<void**>(&get_type_name_)},
        {"GetObjType", reinterpret_cast<void**>(&get_obj_type_)},
        {"GetStcType", reinterpret_cast<void**>(&get_stc_type_)},
        {"Dispose", reinterpret_cast<void**>(&dispose_)},
    };
    for (const auto& b : bindings) {
        if (!set_method_ptr(*host, b.method, b.slot)) return;
    }
}

static void raise_type_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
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
    exchange->set_catch_and_clear_error_callback(reinterpret_cast<void*>(fn_catch_and_clear_py_error));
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
