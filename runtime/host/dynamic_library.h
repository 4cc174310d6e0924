// A loaded shared library: found already loaded or loaded by us, closed only when allowed.
#pragma once
#include <stdexcept>
#include <string>

// Move-only, because two copies of one handle would both close it on destruction.
class DynamicLibrary {
public:
    DynamicLibrary() = default;
    ~DynamicLibrary();
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    DynamicLibrary(DynamicLibrary&& other) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;

    bool free();
    void set_can_free(bool value) { may_free_ = value; }
    bool is_first_load() const { return first_load_; }
    void* handle() const { return handle_; }

    static bool try_load(const std::string& path, const std::string& name, DynamicLibrary& lib);
    static DynamicLibrary load(const std::string& path, const std::string& name);

    // The cast is unchecked: F must be a pointer type that matches the symbol's real signature, or
    // calling through it is undefined.
    template <typename F>
    F get_symbol(const char* name) const {
        return reinterpret_cast<F>(get_symbol_address(name));
    }

private:
    void* get_symbol_address(const char* name) const;

    // When false, free() keeps the library open, also when called from the destructor.
    bool may_free_ = true;
    void* handle_ = nullptr;
    // True only when try_load had to load the library itself.
    bool first_load_ = false;
};
