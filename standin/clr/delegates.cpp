// Runtime stand-in: finds assemblies on the domain's APP_PATHS and answers delegates from them.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>

#include "clr_state.h"

using namespace standin_clr;

namespace {

using LookupFn = void* (*)(const char* type, const char* method);

// Assemblies stay loaded for the life of the process, as .NET assemblies do in a default domain.
std::map<std::string, LookupFn>& loaded_assemblies() noexcept {
    static auto* instance = new std::map<std::string, LookupFn>;
    return *instance;
}

bool is_file(const std::string& path) noexcept {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// 0 and the lookup function, or the load failure's code. Called with the mutex held.
int load_assembly(const std::string& assembly, LookupFn& out) noexcept {
    auto known = loaded_assemblies().find(assembly);
    if (known != loaded_assemblies().end()) {
        out = known->second;
        return 0;
    }
    auto app_paths = domain().properties.find("APP_PATHS");
    if (app_paths == domain().properties.end()) return kFileNotFound;
    const std::string& paths = app_paths->second;
    std::size_t start = 0;
    while (start <= paths.size()) {
        std::size_t end = paths.find(':', start);
        if (end == std::string::npos) end = paths.size();
        std::string folder = paths.substr(start, end - start);
        start = end + 1;
        if (folder.empty()) continue;
        std::string path = folder + "/" + assembly + ".so";
        if (!is_file(path)) continue;
        void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            std::fprintf(stderr, "standin-clr: cannot load '%s': %s\n", path.c_str(), dlerror());
            return kBadImage;
        }
        auto lookup = reinterpret_cast<LookupFn>(dlsym(library, "standin_asm_lookup"));
        if (!lookup) {
            dlclose(library);
            return kBadImage;
        }
        loaded_assemblies()[assembly] = lookup;
        out = lookup;
        return 0;
    }
    return kFileNotFound;
}

}  // namespace

STANDIN_CLR_EXPORT int standin_clr_create_delegate(const char* assembly, const char* type, const char* method,
                                                   void** out) noexcept {
    if (!assembly || !type || !method || !out) return kInvalidArgument;
    LookupFn lookup = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (!domain().alive) return kInvalidOperation;
        try {
            int code = load_assembly(assembly, lookup);
            if (code != 0) return code;
        } catch (...) {
            return kInvalidOperation;
        }
    }
    // Outside the lock: the assembly's lookup is its own business.
    void* fn = lookup(type, method);
    if (!fn) return kMissingMethod;
    *out = fn;
    return 0;
}
