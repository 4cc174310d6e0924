// Stand-in CoreCLR wrapper library: loads the runtime stand-in and forwards the five wrapper calls to it.
//
// The product loads this library with global symbol visibility, so it exports exactly the
// coreclr_wrap_* functions and nothing else: no standard-library containers, no other symbols.
#include <dlfcn.h>

#define WRAP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Returned by every forwarding call made before the runtime was loaded (E_FAIL).
constexpr int kRuntimeNotLoaded = static_cast<int>(0x80004005u);
// Returned for arguments the runtime could never accept (E_POINTER).
constexpr int kNullArgument = static_cast<int>(0x80004003u);

using InitializeFn = int (*)(const char*, const char*, int, const char**, const char**);
using CreateDelegateFn = int (*)(const char*, const char*, const char*, void**);
using ShutdownFn = int (*)();
using IsDomainInitializedFn = int (*)();

struct Runtime {
    void* library = nullptr;
    InitializeFn initialize = nullptr;
    CreateDelegateFn create_delegate = nullptr;
    ShutdownFn shutdown = nullptr;
    IsDomainInitializedFn is_domain_initialized = nullptr;
};

Runtime g_runtime;

template <typename F>
bool bind(void* library, const char* name, F& out) noexcept {
    out = reinterpret_cast<F>(dlsym(library, name));
    return out != nullptr;
}

}  // namespace

WRAP_EXPORT int coreclr_wrap_load(const char* coreclr_path) noexcept {
    if (g_runtime.library) return 1;
    if (!coreclr_path) return 0;
    void* library = dlopen(coreclr_path, RTLD_NOW | RTLD_LOCAL);
    if (!library) return 0;
    Runtime runtime;
    runtime.library = library;
    if (!bind(library, "standin_clr_initialize", runtime.initialize) ||
        !bind(library, "standin_clr_create_delegate", runtime.create_delegate) ||
        !bind(library, "standin_clr_shutdown", runtime.shutdown) ||
        !bind(library, "standin_clr_is_domain_initialized", runtime.is_domain_initialized)) {
        dlclose(library);
        return 0;
    }
    g_runtime = runtime;
    return 1;
}

WRAP_EXPORT int coreclr_wrap_initialize(const char* host_exe_path, const char* domain_name, int property_count,
                                        const char** keys, const char** values) noexcept {
    if (!g_runtime.initialize) return kRuntimeNotLoaded;
    return g_runtime.initialize(host_exe_path, domain_name, property_count, keys, values);
}

WRAP_EXPORT int coreclr_wrap_create_delegate(const char* assembly, const char* type, const char* method,
                                             void** out) noexcept {
    if (!g_runtime.create_delegate) return kRuntimeNotLoaded;
    if (!out) return kNullArgument;
    return g_runtime.create_delegate(assembly, type, method, out);
}

#ifndef STANDIN_WITHOUT_SHUTDOWN
WRAP_EXPORT int coreclr_wrap_shutdown() noexcept {
    if (!g_runtime.shutdown) return kRuntimeNotLoaded;
    return g_runtime.shutdown();
}
#endif

// A question rather than an action: before the runtime is loaded there is no domain, so 0.
WRAP_EXPORT int coreclr_wrap_is_domain_initialized() noexcept {
    if (!g_runtime.is_domain_initialized) return 0;
    return g_runtime.is_domain_initialized();
}
