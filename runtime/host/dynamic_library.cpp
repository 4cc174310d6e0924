// DynamicLibrary: joins an already loaded shared library or loads it, and closes it only when allowed.
#include <cstdarg>

#include "runtime/host/dynamic_library.h"

#include <utility>

#include "runtime/host/pal.h"
#include "runtime/host/trace.h"

DynamicLibrary::~DynamicLibrary() { free(); }

// Clearing the source's handle leaves a single owner: the moved-from object's destructor then
// finds null in free() and cannot close the library under the new one.
DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(other.handle_), first_load_(other.first_load_) {
    other.handle_ = nullptr;
}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    // Without this test a self-move would close the library and end with a null handle.
    if (this != &other) {
        free();
        handle_ = other.handle_;
        first_load_ = other.first_load_;
        other.handle_ = nullptr;
    }
    return *this;
}

// The result tells whether a handle was held, not whether it was closed: with may_free_ false both
// the library and the handle stay, and the answer is still true.
bool DynamicLibrary::free() {
    if (handle_ == nullptr) return false;
    if (may_free_) {
        pal::free_library(handle_);
        handle_ = nullptr;
    }
    return true;
}

bool DynamicLibrary::try_load(const std::string& path, const std::string& /*name*/, DynamicLibrary& lib) {
    lib.free();
    trace::info("Try get module...");
    void* handle = nullptr;
    if (pal::get_module(path, &handle)) {
        trace::info("Using existed module...");
        lib.handle_ = handle;
        // HostEnvironment reads this flag to leave loading the runtime, creating the domain and
        // shutting it down to whoever loaded the library first.
        lib.first_load_ = false;
        return true;
    }
    trace::info("No existed module...");
    handle = pal::load_library(path);
    if (handle != nullptr) {
        lib.handle_ = handle;
        lib.first_load_ = true;
        return true;
    }
    trace::info("No module...");
    trace::verbose("No: '%s'", path.c_str());
    return false;
}

DynamicLibrary DynamicLibrary::load(const std::string& path, const std::string& name) {
    DynamicLibrary lib;
    if (!try_load(path, name, lib)) throw std::runtime_error("DynamicLibrary::load");
    return lib;
}

// A null address counts as a missing symbol and throws, so callers can store the result without
// testing it.
void* DynamicLibrary::get_symbol_address(const char* name) const {
    if (handle_ == nullptr) throw std::logic_error("Library was not opened!");
    void* symbol = pal::get_symbol(handle_, name);
    if (symbol == nullptr) throw std::runtime_error(std::string("No such symbol: ") + name);
    return symbol;
}
