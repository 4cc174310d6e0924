// Host trace: a process-wide switch read from COREHOST_TRACE and line writers ending in "\r\n".
#include <cstdarg>

#include "runtime/host/trace.h"

#include <cstdio>
#include <string>

#include "runtime/host/pal.h"

namespace trace {

// Writes trace lines to standard output while one process-wide flag is on, and error lines to
// standard error whatever the flag says. The public functions collect their variable arguments and
// pass them to the platform writers, then add the line ending and flush. The flag starts off, and
// is changed by initialize, enable and disable.
bool g_enabled = false;

namespace {

int out_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = pal::out_vprintf(format, args);
    va_end(args);
    return n;
}

int err_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = pal::err_vprintf(format, args);
    va_end(args);
    return n;
}

// One line to standard output, flushed so that it interleaves with the interpreter's own output.
void out_line(const char* format, va_list args) {
    pal::out_vprintf(format, args);
    out_printf("\r\n");
    std::fflush(stdout);
}

}  // namespace

void initialize() {
    std::string value;
    // An earlier enable() wins: the variable is then not read, so a value of 0 cannot switch
    // tracing off.
    if (!g_enabled && pal::getenv("COREHOST_TRACE", value)) {
        // Text that is not a number converts to 0 and leaves tracing off, as negative values do.
        g_enabled = pal::to_int(value) > 0;
        // The flag must already be set here, since info returns at once while it is off.
        if (g_enabled) info("%s", "CLR host tracing enabled");
    }
}

void enable() { g_enabled = true; }

void disable() { g_enabled = false; }

bool is_enabled() { return g_enabled; }

void info(const char* format, ...) {
    // Leaving before va_start saves the formatting, but the caller has already evaluated the
    // arguments.
    if (!g_enabled) return;
    va_list args;
    va_start(args, format);
    out_line(format, args);
    va_end(args);
}

void warning(const char* format, ...) {
    if (!g_enabled) return;
    va_list args;
    va_start(args, format);
    out_line(format, args);
    va_end(args);
}

void verbose(const char* format, ...) {
    if (!g_enabled) return;
    va_list args;
    va_start(args, format);
    out_line(format, args);
    va_end(args);
}

void error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    pal::err_vprintf(format, args);
    va_end(args);
    err_printf("\r\n");
    std::fflush(stderr);
}

}  // namespace trace
