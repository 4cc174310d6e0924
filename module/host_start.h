// Start of the CLR host from Python, called once by the module's start-up.
#pragma once
#include <string>

// Starts the host, binds the exchange host, registers every callback, binds the object host.
// 0 on success; -1 with a TypeError pending.
long initialize_clr_host(std::string host_exe_path, const char* assembly, bool debug,
                         std::string product_prefix, std::string module_name);
