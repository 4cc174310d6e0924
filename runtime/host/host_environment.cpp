// The CLR host: resolves the runtime and assembly folders, loads or joins the wrapper library, owns the AppDomain.
#include <cstdarg>

#include "runtime/host/host_environment.h"

#include <cstdio>
#include <stdexcept>

#include "runtime/host/pal.h"
#include "runtime/host/platform_names.h"
#include "runtime/host/trace.h"

extern "C" {
// The pointers have C linkage and default visibility, so other modules can look them up by name.
// HostNotReady is also the error text used within this file.
__attribute__((visibility("default"))) const char* BrivexDomainName = "BrivexCLRHostDomain";
__attribute__((visibility("default"))) const char* HostNotReady = "CLR Host is not ready";
}

namespace {

const char kNetcoreDirStem[] = "NETCORE_WRAPPER_NETCORE_DIR";
const char kAssemblyDirStem[] = "NETCORE_WRAPPER_ASSEMBLY_DIR";
const char kAppPathSeparator = ':';

// Returned by try_create_delegate when the host has no create-delegate function (a failed start).
const int kNoCreateDelegate = -1;

// Appending a null const char* to a std::string is undefined, so optional text passes through here
// first.
const char* or_empty(const char* s) { return s != nullptr ? s : ""; }

// The stem and prefix are joined by an underscore: a prefix of "X" gives
// "NETCORE_WRAPPER_NETCORE_DIR_X", while a null prefix leaves the name ending in the underscore.
std::string env_name(const char* stem, const char* product_prefix) {
    std::string name = stem;
    name += '_';
    name += or_empty(product_prefix);
    return name;
}

// The message of a start that failed after the wrapper library was loaded; empty while none did.
// Every later instance() call throws it again instead of handing out a half-started host.
std::string& start_failure() {
    static std::string message;
    return message;
}

}  // namespace

// Everything is copied into message_, so the caller's arrays, which live on the stack of
// create_default_app_domain, may be gone by the time what() is read.
CoreClrInitException::CoreClrInitException(int code, const char* host_exe_path, const char* domain_name, int count,
                                           const char** keys, const char** values) {
    char hex[16];
    // The cast prints a negative code as its two's complement: -1 becomes "ffffffff". Eight digits
    // and the terminator fit the buffer easily.
    std::snprintf(hex, sizeof(hex), "%x", static_cast<unsigned int>(code));
    message_ = "coreclr_initialize failed (0x";
    message_ += hex;
    message_ += ")";
    message_ += " [<APP_DOMAIN_NAME>='";
    message_ += or_empty(domain_name);
    message_ += "',<HOST_EXE_PATH>='";
    message_ += or_empty(host_exe_path);
    message_ += "'";
    for (int i = 0; i < count; ++i) {
        message_ += ",<";
        message_ += or_empty(keys[i]);
        message_ += ">='";
        message_ += or_empty(values[i]);
        message_ += "'";
    }
    message_ += "]";
}

CoreClrInitException::~CoreClrInitException() = default;

const char* CoreClrInitException::what() const noexcept { return message_.c_str(); }

std::string missing_method_error_message(const char* assembly, const char* type, const char* method, int code) {
    std::string out = "While initializing the host for the '";
    out += or_empty(type);
    out += " (Assembly=";
    out += or_empty(assembly);
    out += ")' type, an error occurred - Method '";
    out += or_empty(method);
    out += "' not found (error=";
    out += std::to_string(code);
    out += ")";
    return out;
}

// The arguments count only on a call that starts the host. Once a library handle is held, later
// calls return the same object and ignore what they are given.
HostEnvironment* HostEnvironment::instance(const char* /*host_exe_path*/, bool debug, const char* product_prefix,
                                           const char* /*module_name*/, const char* netcore_dir,
                                           const char* assembly_dir) {
    static HostEnvironment host;
    std::string& failure = start_failure();
    if (!failure.empty()) throw std::runtime_error(failure);
    if (host.library_.handle() == nullptr) {
        try {
            trace::initialize();
            host.initialize(debug, product_prefix, netcore_dir, assembly_dir);
            if (host.library_.is_first_load()) {
                host.create_default_app_domain();
            } else {
                // A joined library may already have a domain made through another user of it. Its
                // state is only recorded here; no domain is created, and finding none is not an
                // error.
                host.domain_ready_ = host.coreclr_wrap_is_domain_initialized_() != 0;
            }
        } catch (const std::exception& e) {
            // Without a library handle the next call starts again; with one, the start steps would be
            // skipped, so the failure is kept and repeated.
            if (host.library_.handle() != nullptr) {
                failure = e.what();
                // An empty text means "no failure" to the test at the top, so an exception without
                // a message needs a substitute.
                if (failure.empty()) failure = HostNotReady;
            }
            // The first caller gets the original exception type; later callers get a
            // std::runtime_error with the same text.
            throw;
        }
    }
    return &host;
}

void HostEnvironment::initialize(bool debug, const char* product_prefix, const char* netcore_dir,
                                 const char* assembly_dir) {
    trace::info("Initializing .NET Core host...");

    host_exe_path_ = pal::get_entry_point_exe();
    // Must be set before get_libcoreclr_wrap_name() is called, since that picks the debug or
    // release library from it.
    debug_ = debug;
    const char* library_name = get_libcoreclr_wrap_name();
    const std::string exe_folder = pal::path_get_directory(host_exe_path_);

    std::string value;
    // An explicit argument wins over the environment variable, and the executable's folder is the
    // last resort. The variable names a root holding versioned folders such as "netcore3.1", of
    // which the highest version that contains the wrapper library is taken.
    if (netcore_dir != nullptr) {
        runtime_folder_ = netcore_dir;
    } else if (pal::getenv(env_name(kNetcoreDirStem, product_prefix).c_str(), value)) {
        // The release name is searched for even in debug mode.
        if (!pal::get_major_netcore_path(value, host_files::kWrapperLibrary, runtime_folder_)) {
            runtime_folder_ = exe_folder;
        }
    } else {
        runtime_folder_ = exe_folder;
    }
    trace::info("NETCORE_DIR: '%s'", runtime_folder_.c_str());

    std::vector<std::string> folders;
    if (assembly_dir != nullptr) {
        folders.push_back(assembly_dir);
    } else if (pal::getenv(env_name(kAssemblyDirStem, product_prefix).c_str(), value)) {
        // Adds nothing when the root cannot be opened; the runtime folder added below then remains
        // as the only entry.
        pal::get_app_folders(value, debug, folders);
    } else {
        folders.push_back(exe_folder);
    }
    complete_app_folders(folders, runtime_folder_);
    app_paths_ = pal::join(folders, kAppPathSeparator, false);
    trace::info("PRODUCT_ASSEMBLY_DIR: '%s'", app_paths_.c_str());

    const std::string path = pal::build_path(runtime_folder_, library_name);
    trace::verbose("Loading: '%s'", path.c_str());
    // load() throws before the assignment, so a missing library leaves the handle null and
    // instance() can try again.
    library_ = DynamicLibrary::load(path, library_name);
    trace::info("wrap dll loaded");
    // The function pointers fetched below point into this library, so it must not be closed while
    // they can still be called.
    library_.set_can_free(false);

    coreclr_wrap_initialize_ = library_.get_symbol<InitializeFn>("coreclr_wrap_initialize");
    coreclr_wrap_create_delegate_ = library_.get_symbol<CreateDelegateFn>("coreclr_wrap_create_delegate");
    coreclr_wrap_shutdown_ = library_.get_symbol<ShutdownFn>("coreclr_wrap_shutdown");
    coreclr_wrap_is_domain_initialized_ =
        library_.get_symbol<IsDomainInitializedFn>("coreclr_wrap_is_domain_initialized");

    if (library_.is_first_load()) {
        const LoadFn coreclr_wrap_load = library_.get_symbol<LoadFn>("coreclr_wrap_load");
        const std::string coreclr_path = pal::build_path(runtime_folder_, host_files::kCoreClrLibrary);
        trace::verbose("Loading2: '%s'", coreclr_path.c_str());
        // Zero means failure here, the opposite of coreclr_wrap_initialize, where zero is success.
        if (coreclr_wrap_load(coreclr_path.c_str()) == 0) throw std::runtime_error("init coreclr wap");
    }

    trace::info(".NET Core host ready.");
}

// Returns true only when this call made the domain, and false when one was ready already. Failures
// are thrown, with domain_ready_ left false.
bool HostEnvironment::create_default_app_domain() {
    if (domain_ready_) return false;
    if (coreclr_wrap_initialize_ == nullptr) throw std::runtime_error(HostNotReady);

    trace::info("Creating default AppDomain...");
    trace::verbose("APP_PATH: '%s'", app_paths_.c_str());
    trace::verbose("APP_NI_PATHS: '%s'", app_paths_.c_str());
    trace::verbose("NATIVE_DLL_SEARCH_DIRECTORIES: '%s'", app_paths_.c_str());
    trace::verbose("HOST_EXE_PATH: '%s'", host_exe_path_.c_str());

    // Keys and values are matched by index and the count is taken from keys alone, so an entry
    // added to one array needs its partner at the same place in the other.
    const char* keys[] = {
        "TRUSTED_PLATFORM_ASSEMBLIES",
        "APP_PATHS",
        "APP_NI_PATHS",
        "NATIVE_DLL_SEARCH_DIRECTORIES",
        "AppDomainCompatSwitch",
    };
    const char* values[] = {
        "",
        app_paths_.c_str(),
        app_paths_.c_str(),
        app_paths_.c_str(),
        "UseLatestBehaviorWhenTFMNotSpecified",
    };
    const int count = static_cast<int>(sizeof(keys) / sizeof(keys[0]));
    const int code = coreclr_wrap_initialize_(host_exe_path_.c_str(), BrivexDomainName, count, keys, values);
    if (code != 0) {
        throw CoreClrInitException(code, host_exe_path_.c_str(), BrivexDomainName, count, keys, values);
    }

    domain_ready_ = true;
    trace::info("Default AppDomain ready.");
    return true;
}

int HostEnvironment::try_create_delegate(const char* assembly, const char* type, const char* method,
                                         void** out) const {
    if (coreclr_wrap_create_delegate_ == nullptr) return kNoCreateDelegate;
    return coreclr_wrap_create_delegate_(assembly, type, method, out);
}

// Returns 0 only when this object loaded the library first and its domain was ready. The wrapper's
// own exit code is just traced. A joined host merely forgets the domain and returns -1, leaving
// the runtime running for its owner; a repeated call also gives -1, as the flag is cleared.
int HostEnvironment::try_shutdown_default_app_domain() {
    int result = -1;
    if (coreclr_wrap_shutdown_ != nullptr && domain_ready_) {
        if (library_.handle() != nullptr && library_.is_first_load()) {
            trace::info("Shutdowning .NET Core host...");
            const int code = coreclr_wrap_shutdown_();
            trace::info(".NET Core host is down: %d", code);
            result = 0;
        }
        domain_ready_ = false;
    }
    return result;
}

void HostEnvironment::shutdown_if_owner() { try_shutdown_default_app_domain(); }

// The body runs before the members are destroyed, so library_ is still there for the shutdown
// call.
HostEnvironment::~HostEnvironment() { shutdown_if_owner(); }

const char* HostEnvironment::get_libcoreclr_wrap_name() const {
    return debug_ ? host_files::kWrapperLibraryDebug : host_files::kWrapperLibrary;
}

// Folders are compared as exact text, so "/a" and "/a/" count as different. With {"/a"} and
// runtime folder "/b" the list becomes {"/a", "/b"}; the runtime folder goes last, after the
// application's own folders.
void HostEnvironment::complete_app_folders(std::vector<std::string>& folders, const std::string& runtime_folder) {
    for (const std::string& folder : folders) {
        if (folder == runtime_folder) return;
    }
    folders.push_back(runtime_folder);
}
