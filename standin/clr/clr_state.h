// State shared by the runtime stand-in's domain and delegate halves.
#pragma once
#include <map>
#include <mutex>
#include <string>

#define STANDIN_CLR_EXPORT extern "C" __attribute__((visibility("default")))

namespace standin_clr {

// HRESULT-style codes, as 32-bit negative ints.
inline constexpr int kInvalidOperation = static_cast<int>(0x80131022u);  // no domain, or a second one
inline constexpr int kInvalidArgument = static_cast<int>(0x80070057u);
inline constexpr int kMissingMethod = static_cast<int>(0x80131513u);
inline constexpr int kFileNotFound = static_cast<int>(0x80070002u);
inline constexpr int kBadImage = static_cast<int>(0x8007000Bu);

struct Domain {
    bool alive = false;
    std::string name;
    std::string host_exe_path;
    std::map<std::string, std::string> properties;
};

// The one default domain; guard every access with mutex().
Domain& domain() noexcept;
std::mutex& mutex() noexcept;

// Writes one line to standard error when BRIVEX_STANDIN_CLR_TRACE is set (observable after Python exits).
void trace(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

}  // namespace standin_clr
