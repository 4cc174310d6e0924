// The CLR host: finds the runtime, loads (or joins) the wrapper library, owns the AppDomain.
#pragma once
#include <exception>
#include <string>
#include <vector>

#include "runtime/host/dynamic_library.h"

extern "C" {
// Gives native code one object through which it reaches the CLR. A HostEnvironment starts empty,
// with its function pointers null and domain_ready_ false, so set-up has to run before delegates
// are asked for. A delegate comes back through a void** argument, beside an int code. The
// exception and the message function turn a failed call's code and arguments into text.
extern const char* BrivexDomainName;
extern const char* HostNotReady;
}

class CoreClrInitException : public std::exception {
public:
    // The arguments after the code follow the types and order of InitializeFn, so a failed start
    // can be reported with what was passed to it.
    CoreClrInitException(int code, const char* host_exe_path, const char* domain_name, int count,
                         const char** keys, const char** values);
    ~CoreClrInitException() override;
    const char* what() const noexcept override;

private:
    std::string message_;
};

std::string missing_method_error_message(const char* assembly, const char* type, const char* method, int code);

class HostEnvironment {
public:
    using InitializeFn = int (*)(const char*, const char*, int, const char**, const char**);
    using CreateDelegateFn = int (*)(const char*, const char*, const char*, void**);
    using ShutdownFn = int (*)();
    using IsDomainInitializedFn = int (*)();
    using LoadFn = int (*)(const char*);

    // Five of the six parameters are const char*, and a pointer also converts to bool, so the
    // compiler does not catch arguments given in the wrong order.
    static HostEnvironment* instance(const char* host_exe_path, bool debug, const char* product_prefix,
                                     const char* module_name, const char* netcore_dir,
                                     const char* assembly_dir);

    int try_create_delegate(const char* assembly, const char* type, const char* method, void** out) const;
    bool create_default_app_domain();
    int try_shutdown_default_app_domain();
    const char* get_libcoreclr_wrap_name() const;

    static void complete_app_folders(std::vector<std::string>& folders, const std::string& runtime_folder);

    const std::string& runtime_folder() const { return runtime_folder_; }
    const std::string& app_paths() const { return app_paths_; }
    bool domain_ready() const { return domain_ready_; }

    HostEnvironment() = default;
    ~HostEnvironment();

private:
    void initialize(bool debug, const char* product_prefix, const char* netcore_dir, const char* assembly_dir);
    void shutdown_if_owner();

    std::string host_exe_path_;
    std::string runtime_folder_;
    std::string app_paths_;
    DynamicLibrary library_;
    // These four pointers lead into code of a loaded library, so they are usable only while that
    // library stays loaded.
    InitializeFn coreclr_wrap_initialize_ = nullptr;
    CreateDelegateFn coreclr_wrap_create_delegate_ = nullptr;
    ShutdownFn coreclr_wrap_shutdown_ = nullptr;
    IsDomainInitializedFn coreclr_wrap_is_domain_initialized_ = nullptr;
    bool domain_ready_ = false;
    bool debug_ = false;
};
