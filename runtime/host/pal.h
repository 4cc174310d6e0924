// Platform layer of the host: environment, files, paths, directory listings, the loader.
#pragma once
#include <cstdarg>
#include <string>
#include <vector>

namespace pal {
// Keeps system calls behind plain functions, so that the host deals in strings, bools and untyped
// handles. A handle comes from load_library or get_module, serves get_symbol, and goes back
// through free_library. The version types give runtime folders a numeric order, which text
// comparison would not: 3.1 sorts before 10.0.
bool getenv(const char* name, std::string& out);
int to_int(const std::string& s);
bool is_file_exists(const std::string& path);
void path_append(std::string& path, const std::string& part);
// Parts are appended from left to right to a copy of base, and each needs only to be convertible
// to std::string. With an empty base, "a" and "b" give "a/b", with no leading slash.
template <typename... Parts>
std::string build_path(const std::string& base, const Parts&... parts) {
    std::string out = base;
    (path_append(out, std::string(parts)), ...);
    return out;
}
std::string path_get_directory(const std::string& path);
bool path_is_relative(const std::string& path);
std::string get_entry_point_exe();
std::string join(const std::vector<std::string>& items, char sep, bool unique);
std::string join_unique(const std::vector<std::string>& items, char sep);
std::string join_to_full_path(const std::string& base, const std::vector<std::string>& items, char sep);
bool get_major_netcore_path(const std::string& root, const std::string& library_name, std::string& out);
void get_app_folders(const std::string& root, bool debug, std::vector<std::string>& folders);

void* load_library(const std::string& path);
bool get_module(const std::string& path, void** out);
void free_library(void* handle);
void* get_symbol(void* handle, const char* name);

// The va_list is used up by the call; a caller that needs the arguments again has to make a copy
// first.
int out_vprintf(const char* format, va_list args);
int err_vprintf(const char* format, va_list args);
}  // namespace pal

// Versioned runtime folder names: "netcore" + major + "." + minor.
struct NetcoreVersion {
    int major;
    int minor;
    // A plain local declaration leaves both numbers unset, so they must be filled before the value
    // is compared.
    NetcoreVersion() = default;
    NetcoreVersion(int ma, int mi) : major(ma), minor(mi) {}
    bool operator<(const NetcoreVersion& o) const {
        return major < o.major || (major == o.major && minor < o.minor);
    }
};

template <typename S>
struct NetcoreFolder {
    NetcoreVersion version;
    S name;
    // The name takes no part in the order, so two folders of the same version count as equivalent
    // when sorted.
    bool operator<(const NetcoreFolder& o) const { return version < o.version; }
};

std::string cxxaw_substr(const std::string& s, size_t pos, size_t n);
bool cxxaw_isdigitstr(const std::string& s);
// The array parameter is really a pointer, so the caller must supply room for two strings.
bool split(const std::string& s, std::string parts[2]);
bool try_parse_int(const std::string& s, int& out);
bool try_parse(const std::string& name, NetcoreVersion& out);
