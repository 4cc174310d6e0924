// Versioned runtime folder names and the directory listings that pick the runtime and assembly folders.
#include <cstdarg>

#include "runtime/host/pal.h"

#include <dirent.h>

#include <algorithm>
#include <climits>
#include <cstring>

std::string cxxaw_substr(const std::string& s, size_t pos, size_t n) {
    std::string out = s.substr(pos, n);
    const size_t nul = out.find('\0');
    if (nul != std::string::npos) out.erase(nul);
    return out;
}

bool cxxaw_isdigitstr(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool split(const std::string& s, std::string parts[2]) {
    const size_t dot = s.find('.');
    if (dot == std::string::npos) return false;
    parts[0] = s.substr(0, dot);
    if (s.find('.', dot + 1) != std::string::npos) return false;
    parts[1] = s.substr(dot + 1);
    return true;
}

// A run of decimal digits read as an int32; a value beyond INT_MAX is refused.
bool try_parse_int(const std::string& s, int& out) {
    if (!cxxaw_isdigitstr(s)) return false;
    long long value = 0;
    for (char c : s) {
        value = value * 10 + (c - '0');
        if (value > INT_MAX) return false;
    }
    out = static_cast<int>(value);
    return true;
}

bool try_parse(const std::string& name, NetcoreVersion& out) {
    static const char kPrefix[] = "netcore";
    const size_t prefix_len = sizeof(kPrefix) - 1;
    if (name.compare(0, prefix_len, kPrefix) != 0) return false;
    std::string parts[2];
    if (!split(cxxaw_substr(name, prefix_len, std::string::npos), parts)) return false;
    int major = 0;
    int minor = 0;
    if (!try_parse_int(parts[0], major) || !try_parse_int(parts[1], minor)) return false;
    out = NetcoreVersion(major, minor);
    return true;
}

namespace {

// root + "/" + name, the "/" only when root does not already end with one.
std::string child_path(const std::string& root, const std::string& name) {
    std::string out = root;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

// A listed entry that may be a folder: a directory or a symbolic link, never "." or "..".
// Entries whose type the listing does not tell (DT_UNKNOWN) are skipped.
bool is_candidate_entry(const dirent* entry) {
    if (entry->d_type != DT_DIR && entry->d_type != DT_LNK) return false;
    return std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0;
}

}  // namespace

namespace pal {

bool get_major_netcore_path(const std::string& root, const std::string& library_name, std::string& out) {
    DIR* dir = ::opendir(root.c_str());
    if (dir == nullptr) return false;
    std::vector<NetcoreFolder<std::string>> folders;
    while (const dirent* entry = ::readdir(dir)) {
        if (!is_candidate_entry(entry)) continue;
        NetcoreVersion version;
        if (try_parse(entry->d_name, version)) folders.push_back({version, entry->d_name});
    }
    ::closedir(dir);
    std::sort(folders.begin(), folders.end());
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        const std::string folder = child_path(root, it->name);
        if (is_file_exists(child_path(folder, library_name))) {
            out = folder;
            return true;
        }
    }
    return false;
}

void get_app_folders(const std::string& root, bool debug, std::vector<std::string>& folders) {
    DIR* dir = ::opendir(root.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
        if (!is_candidate_entry(entry)) continue;
        std::string path = child_path(root, entry->d_name);
        if (debug) {
            path = child_path(path, "debug");
            if (!is_file_exists(path)) continue;
        }
        if (std::strcmp(entry->d_name, "velkan") == 0) {
            folders.push_back(std::move(path));
        } else {
            folders.insert(folders.begin(), std::move(path));
        }
    }
    ::closedir(dir);
}

}  // namespace pal
