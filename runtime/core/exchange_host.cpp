// The two fixed interop types every binding relies on: the exchange host and the object host.
#include "runtime/core/exchange_host.h"
#include "runtime/host/host_environment.h"

namespace {
// Fills the function pointers of two singletons with delegates looked up by method name in the
// interop assembly, so that native code can call .NET through plain pointers. ExchangeHost binds
// when initialize is called and returns the outcome, whereas ObjectHost binds in its constructor
// and leaves a flag to test. ExchangeHost must be initialized first, because ObjectHost takes the
// assembly name from it once. Both stop at the first method that cannot be bound and keep a
// message about it.
constexpr const char kExchangeHostType[] = "Brivex.Morvik.Interop.ExchangeHost";
constexpr const char kObjectHostType[] = "Brivex.Morvik.Interop.ObjectHost";

// The host is started before any interop type is bound; asking for it again never restarts it.
const HostEnvironment* started_host() {
    // An exception ends here as null, so both callers have one kind of failure to handle and
    // report it as HostNotReady.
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

// A code of 0 is success; another value goes into the message beside the assembly, type and
// method. Nothing is raised, so the caller must act on false.
bool ExchangeHost::set_method_ptr(const HostEnvironment& host, const char* method, void** slot) {
    int code = host.try_create_delegate(assembly_, kExchangeHostType, method, slot);
    if (code != 0) {
        message_ = missing_method_error_message(assembly_, kExchangeHostType, method, code);
        return false;
    }
    return true;
}

bool ExchangeHost::initialize(const char* assembly) {
    // Only the pointer is stored: the string must outlive this object and ObjectHost, which copies
    // the same pointer.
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
    // A failure at the third entry, for instance, leaves the first two slots bound and the later
    // ones untouched, so the pointers are ready for use only after true is returned. FreeInstance
    // appears twice, which gives free_instance and free_struct the same managed target.
    for (const Binding& b : bindings) {
        if (!set_method_ptr(*host, b.method, b.slot)) return false;
    }
    return true;
}

ObjectHost* ObjectHost::get_instance() {
    // Construction happens on the first call only, so a failed binding is not retried: later calls
    // return the same invalid object.
    static ObjectHost instance;
    return &instance;
}

bool ObjectHost::set_method_ptr(const HostEnvironment& host, const char* method, void** slot) {
    int code = host.try_create_delegate(assembly_, kObjectHostType, method, slot);
    if (code != 0) {
        message_ = missing_method_error_message(assembly_, kObjectHostType, method, code);
        // The constructor cannot return a result, so this flag carries the failure out to
        // is_not_valid().
        not_valid_ = true;
        return false;
    }
    return true;
}

ObjectHost::ObjectHost() {
    // Read once: before ExchangeHost::initialize has run this is null, and a later initialize does
    // not update it.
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
