// Platform layer of the host on Linux: environment, files, paths, joining, the dynamic loader, writers.
#include <cstdarg>

#include "runtime/host/pal.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace pal {

// Wraps the C library and the dynamic loader in small functions over std::string. Results that may
// be missing come back as false, null or an empty string rather than as exceptions, so callers
// test them. Paths are handled as plain text split at '/', and only the file check, the lookup of
// the running program and the loader calls touch the system.
bool getenv(const char* name, std::string& out) {
    const char* value = ::getenv(name);
    if (value == nullptr) {
        out.clear();
        return false;
    }
    out = value;
    // A variable that is set but empty is reported like one that is not set.
    return !out.empty();
}

// Text that does not start with a number gives 0, and trailing text is ignored: "2x" gives 2.
int to_int(const std::string& s) { return std::atoi(s.c_str()); }

bool is_file_exists(const std::string& path) {
    std::ifstream stream(path, std::ios::in);
    return stream.is_open();
}

void path_append(std::string& path, const std::string& part) {
    if (path.empty()) {
        path = part;
        return;
    }
    path += '/';
    path += part;
}

std::string path_get_directory(const std::string& path) {
    const size_t pos = path.rfind('/');
    // A name directly under the root, such as "/app", gives an empty string, as does one without a
    // slash.
    if (pos == std::string::npos || pos == 0) return std::string();
    return path.substr(0, pos);
}

bool path_is_relative(const std::string& path) { return path.empty() || path[0] != '/'; }

std::string get_entry_point_exe() {
    if (char* resolved = ::realpath("/proc/self/exe", nullptr)) {
        std::string out(resolved);
        std::free(resolved);
        return out;
    }
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer));
    // readlink adds no terminator and cuts a long path silently, so a completely filled buffer is
    // treated as a failure.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(buffer)) return std::string();
    return std::string(buffer, static_cast<size_t>(n));
}

std::string join(const std::vector<std::string>& items, char sep, bool unique) {
    std::string out;
    bool first = true;
    for (size_t i = 0; i < items.size(); ++i) {
        if (unique) {
            bool seen = false;
            for (size_t j = 0; j < i && !seen; ++j) seen = items[j] == items[i];
            // The first occurrence keeps its place: "a", "b", "a" joined with ':' gives "a:b".
            if (seen) continue;
        }
        // A flag is used instead of testing out for emptiness, because an empty first item still
        // needs its separator: "" and "x" give ":x".
        if (!first) out += sep;
        out += items[i];
        first = false;
    }
    return out;
}

std::string join_unique(const std::vector<std::string>& items, char sep) { return join(items, sep, true); }

std::string join_to_full_path(const std::string& base, const std::vector<std::string>& items, char sep) {
    std::string out;
    for (const std::string& item : items) {
        out += path_is_relative(item) ? build_path(base, item) : item;
        out += sep;
    }
    // Every item was followed by a separator, so the tail is cut here: base "/r" with "a" and "/b"
    // builds "/r/a:/b:" and returns "/r/a:/b".
    const size_t last = out.find_last_not_of(sep);
    if (last == std::string::npos) return out;  // empty, or nothing but separators: unchanged
    out.erase(last + 1);
    return out;
}

// RTLD_NOW makes unresolved functions fail here rather than at their first call, and RTLD_GLOBAL
// offers the library's symbols to those loaded later.
void* load_library(const std::string& path) { return ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL); }

// RTLD_NOLOAD finds a library only if the process already has it. A handle found this way still
// counts as a reference, to be given back through free_library.
bool get_module(const std::string& path, void** out) {
    *out = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    return *out != nullptr;
}

void free_library(void* handle) { ::dlclose(handle); }

void* get_symbol(void* handle, const char* name) { return ::dlsym(handle, name); }

int out_vprintf(const char* format, va_list args) { return std::vfprintf(stdout, format, args); }

int err_vprintf(const char* format, va_list args) { return std::vfprintf(stderr, format, args); }

}  // namespace pal
