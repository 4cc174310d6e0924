// Runtime stand-in: the default domain's life (initialize, shutdown) and its test controls.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "clr_state.h"

namespace standin_clr {

// Never destroyed: the product shuts the runtime down from its own exit-time destructor,
// which may run after this library's statics would have been.
Domain& domain() noexcept {
    static Domain* instance = new Domain;
    return *instance;
}

// Kept on the heap for the same reason as the domain, so a shutdown made during exit can still
// lock it. The mutex is not recursive: the entry points below take it once each, and domain() and
// trace() take no lock, so both can be called while it is held.
std::mutex& mutex() noexcept {
    static std::mutex* instance = new std::mutex;
    return *instance;
}

void trace(const char* format, ...) noexcept {
    const char* on = std::getenv("BRIVEX_STANDIN_CLR_TRACE");
    // Unset, empty and exactly "0" all mean silence. Anything else turns tracing on, including
    // "00".
    if (!on || !*on || (on[0] == '0' && !on[1])) return;
    std::fputs("standin-clr: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace standin_clr

using namespace standin_clr;

namespace {
int g_scripted_initialize_failure = 0;
int g_initialize_count = 0;
int g_shutdown_count = 0;
}  // namespace

STANDIN_CLR_EXPORT int standin_clr_initialize(const char* host_exe_path, const char* domain_name, int property_count,
                                              const char** keys, const char** values) noexcept {
    std::lock_guard<std::mutex> lock(mutex());
    // Counts attempts, so refused and scripted failures are included.
    ++g_initialize_count;
    int code = 0;
    // A scripted code wins over the real checks and is cleared as it is used, so it fails one call
    // and leaves the current domain untouched.
    if (g_scripted_initialize_failure != 0) {
        code = g_scripted_initialize_failure;
        g_scripted_initialize_failure = 0;
    } else if (domain().alive) {
        code = kInvalidOperation;
    } else if (!domain_name || property_count < 0 || (property_count > 0 && (!keys || !values))) {
        code = kInvalidArgument;
    } else {
        try {
            // The new domain is filled on the side and moved in last. If an allocation throws
            // halfway, the previous domain's name and properties are still whole.
            Domain fresh;
            fresh.alive = true;
            fresh.name = domain_name;
            fresh.host_exe_path = host_exe_path ? host_exe_path : "";
            for (int i = 0; i < property_count; ++i) {
                // A null key is skipped and a null value is stored as empty text. When a key comes
                // twice, the later value replaces the earlier one.
                if (!keys[i]) continue;
                fresh.properties[keys[i]] = values[i] ? values[i] : "";
            }
            domain() = std::move(fresh);
        } catch (...) {
            code = kInvalidOperation;
        }
    }
    trace("initialize '%s' -> %d", domain_name ? domain_name : "(null)", code);
    return code;
}

STANDIN_CLR_EXPORT int standin_clr_shutdown() noexcept {
    std::lock_guard<std::mutex> lock(mutex());
    ++g_shutdown_count;
    // The recorded name and properties stay readable: they describe the last domain created.
    int code = domain().alive ? 0 : kInvalidOperation;
    // Only the flag changes, which is what lets a later initialize succeed. A second shutdown in a
    // row finds it false and returns kInvalidOperation, yet is still counted.
    domain().alive = false;
    trace("shutdown -> %d", code);
    return code;
}

STANDIN_CLR_EXPORT int standin_clr_is_domain_initialized() noexcept {
    std::lock_guard<std::mutex> lock(mutex());
    return domain().alive ? 1 : 0;
}

STANDIN_CLR_EXPORT void standin_clr_script_initialize_failure(int code) noexcept {
    std::lock_guard<std::mutex> lock(mutex());
    // Passing 0 cancels a failure that has not been used yet.
    g_scripted_initialize_failure = code;
}

STANDIN_CLR_EXPORT int standin_clr_initialize_count() noexcept {
    std::lock_guard<std::mutex> lock(mutex());
    return g_initialize_count;
}

STANDIN_CLR_EXPORT int standin_clr_shutdown_count() noexcept {
    std::lock_guard<std::mutex> lock(mutex());
    return g_shutdown_count;
}

// NULL until a domain was created. The text lives until the next initialize.
STANDIN_CLR_EXPORT const char* standin_clr_domain_name() noexcept {
    std::lock_guard<std::mutex> lock(mutex());
    // Null needs both an empty name and no live domain. A live domain created with an empty name
    // therefore gives "", and a named one keeps its name after shutdown.
    return domain().name.empty() && !domain().alive ? nullptr : domain().name.c_str();
}

STANDIN_CLR_EXPORT const char* standin_clr_domain_property(const char* key) noexcept {
    if (!key) return nullptr;
    std::lock_guard<std::mutex> lock(mutex());
    // Uses find rather than operator[], so asking for an unknown key does not add it. The returned
    // text belongs to the map and lasts until a successful initialize replaces the domain.
    auto found = domain().properties.find(key);
    return found == domain().properties.end() ? nullptr : found->second.c_str();
}
