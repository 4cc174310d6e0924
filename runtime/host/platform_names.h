// File names of the native pieces the host loads; each lives here once.
#pragma once

namespace host_files {
inline constexpr const char kWrapperLibrary[] = "libbrivex.embed.coreclrwrap.so";
inline constexpr const char kWrapperLibraryDebug[] = "libbrivex.embed.coreclrwrap.debug.so";
inline constexpr const char kCoreClrLibrary[] = "libcoreclr.so";
}  // namespace host_files
