// Delegate tables bound lazily by name to an interop type's static entry points, and the validity states built from them.
#pragma once
#include <initializer_list>
#include <string>

#include "runtime/abi/records.h"
#include "runtime/compat.h"

// One entry point to bind: its .NET name and the slot that receives the function.
struct PyHostEntry {
    const char* method;
    void** slot;
};

template <typename Fn>
inline PyHostEntry host_entry(const char* method, Fn& slot) noexcept {
    return {method, reinterpret_cast<void**>(&slot)};
}

// What every delegate table shares. A table derives from it, declares its slots and binds them
// once, in its constructor, through bind(). Binding never raises: a missing entry point marks
// the table not valid and keeps the message, which the type's validity check raises on use.
class PyHostTable {
public:
    const char* assembly_name() const noexcept { return assembly_; }
    bool is_not_valid() const noexcept { return not_valid_; }
    const std::string& error_msg() const noexcept { return message_; }
    // True when not valid, the message then copied into `message` (left untouched otherwise).
    bool report(std::string& message) const noexcept;

protected:
    PyHostTable() noexcept = default;
    ~PyHostTable() = default;
    PyHostTable(const PyHostTable&) = delete;
    PyHostTable& operator=(const PyHostTable&) = delete;

    // Binds the entries in the order given, `own` first and then `closing`; the first that
    // fails stops the binding and the remaining slots stay null.
    void bind(const char* type_name, std::initializer_list<PyHostEntry> own,
              std::initializer_list<PyHostEntry> closing = {}) noexcept;

private:
    const char* assembly_ = nullptr;
    bool not_valid_ = false;
    std::string message_;
};

// The entry points that close every interface table, in this binding order after the type's own.
class PyHostInterfaceTable : public PyHostTable {
public:
    int btp_IsAssignable(VariantArg* obj) const noexcept { return is_assignable_(obj); }
    int btp_TypeOf(void** out) const noexcept { return type_of_(out); }
    int btp_CastTo(VariantArg const* obj, void** out) const noexcept { return cast_to_(obj, out); }
    int btp_CastAs(VariantArg const* obj, void** out) const noexcept { return cast_as_(obj, out); }

protected:
    // Binds the type's own entry points, then the four above.
    void bind_with_type_level(const char* type_name, std::initializer_list<PyHostEntry> own) noexcept {
        bind(type_name, own,
             {host_entry("btp_IsAssignable", is_assignable_), host_entry("btp_TypeOf", type_of_),
              host_entry("btp_CastTo", cast_to_), host_entry("btp_CastAs", cast_as_)});
    }

    int (*is_assignable_)(VariantArg*) = nullptr;
    int (*type_of_)(void**) = nullptr;
    int (*cast_to_)(VariantArg const*, void**) = nullptr;
    int (*cast_as_)(VariantArg const*, void**) = nullptr;
};

// The type-level entry points of a table standing for a .NET class (it can reinterpret objects
// and tests assignability on a bare handle). Each table binds them in its own order; the common
// wrappers all close their tables with them in the order of bind_with_type_level.
class PyHostClassTable : public PyHostTable {
public:
    int btp_IsAssignable(void* handle) const noexcept { return is_assignable_(handle); }
    int btp_TypeOf(void** out) const noexcept { return type_of_(out); }
    int btp_CastTo(VariantArg const* obj, void** out) const noexcept { return cast_to_(obj, out); }
    int btp_ReInterpretObj(void* handle, void** out) const noexcept { return reinterpret_(handle, out); }
    int btp_CastAs(VariantArg const* obj, void** out) const noexcept { return cast_as_(obj, out); }

protected:
    // Binds the type's own entry points, then the five above in this order.
    void bind_with_type_level(const char* type_name, std::initializer_list<PyHostEntry> own) noexcept {
        bind(type_name, own,
             {host_entry("btp_IsAssignable", is_assignable_), host_entry("btp_TypeOf", type_of_),
              host_entry("btp_CastTo", cast_to_), host_entry("btp_ReInterpretObj", reinterpret_),
              host_entry("btp_CastAs", cast_as_)});
    }

    int (*is_assignable_)(void*) = nullptr;
    int (*type_of_)(void**) = nullptr;
    int (*cast_to_)(VariantArg const*, void**) = nullptr;
    int (*reinterpret_)(void*, void**) = nullptr;
    int (*cast_as_)(VariantArg const*, void**) = nullptr;
};

// Whether a type can be used, built once from its own table and the tables it depends on.
struct PyHostState {
    bool not_valid = false;
    bool dep_not_valid = false;  // the cause is a table this type depends on
    std::string message;
};

// A validity query: true when not valid, the message then copied into the argument.
using PyHostValidityQuery = bool (*)(std::string& message) noexcept;

// Asks the own query first, then the dependencies in order; the first that fails decides.
PyHostState PyHost_BuildState(PyHostValidityQuery own,
                              std::initializer_list<PyHostValidityQuery> dependencies) noexcept;

// Raises the state's TypeError; for a dependency, "one or more refereced type is not initialized"
// is chained on top of it.
[[gnu::cold]] void PyHost_RaiseState(const PyHostState& state) noexcept;

// The validity check: true (with the TypeError set) when the type cannot be used.
inline bool PyHost_Invalidate(const PyHostState& state) noexcept {
    if (!state.not_valid) [[likely]]
        return false;
    PyHost_RaiseState(state);
    return true;
}

// The validity query of one table alone.
template <class Table>
bool PyHost_TableIsNotValid(std::string& message) noexcept {
    return Table::get_instance()->report(message);
}

// A validity query over a whole state.
bool PyHost_ReportState(const PyHostState& state, std::string& message) noexcept;

// Releases a handle no Python object will own, keeping the error already pending (if any) as the
// one reported.
void PyHost_ReleaseHandle(void* handle) noexcept;

// After a .NET call that reported failure by its result alone: leaves .NET's error pending, or
// sets a SystemError naming the entry point, so that a failure never reaches Python unexplained.
[[gnu::cold]] void PyHost_EnsureError(const char* entry_point) noexcept;
