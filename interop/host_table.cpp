// Binding delegate tables by name, building validity states, and raising their errors.
#include "interop/host_table.h"

#include "runtime/base/errors.h"
#include "runtime/core/exchange_host.h"
#include "runtime/host/host_environment.h"

// Binding stops at the first entry whose code is nonzero, so slots after it are left as they were
// while earlier ones stay filled. Being noexcept, it records a failure in not_valid_ and message_,
// which report() hands out later.
void PyHostTable::bind(const char* type_name, std::initializer_list<PyHostEntry> own,
                       std::initializer_list<PyHostEntry> closing) noexcept {
    message_.clear();
    not_valid_ = false;
    assembly_ = ExchangeHost::get_instance()->get_assembly_name();
    try {
        // Started at import; asking again never restarts it, and a failed start is repeated.
        const HostEnvironment* host = HostEnvironment::instance(nullptr, false, nullptr, nullptr, nullptr, nullptr);
        for (std::initializer_list<PyHostEntry> entries : {own, closing}) {
            for (const PyHostEntry& e : entries) {
                int code = host->try_create_delegate(assembly_, type_name, e.method, e.slot);
                if (code != 0) {
                    not_valid_ = true;
                    message_ = missing_method_error_message(assembly_, type_name, e.method, code);
                    return;
                }
            }
        }
    } catch (const std::exception& e) {
        not_valid_ = true;
        // Copying the text can itself throw for lack of memory; letting that out of a noexcept
        // function would terminate the process. The message then stays empty and the fallback
        // below applies.
        try {
            message_ = e.what();
        } catch (...) {
        }
    } catch (...) {
        not_valid_ = true;
    }
    if (not_valid_ && message_.empty()) {
        try {
            message_ = HostNotReady;
        } catch (...) {
        }
    }
}

// The result tells validity, not whether the text was copied: a failed copy still returns true. A
// valid table leaves `message` untouched.
bool PyHostTable::report(std::string& message) const noexcept {
    if (!not_valid_) return false;
    try {
        message = message_;
    } catch (...) {
    }
    return true;
}

// Dependencies are asked only when the type's own query reports nothing, and the first one to fail
// ends the search. With a valid type and dependencies {valid, failed, failed}, the second supplies
// the message and both flags are set.
PyHostState PyHost_BuildState(PyHostValidityQuery own,
                              std::initializer_list<PyHostValidityQuery> dependencies) noexcept {
    PyHostState state;
    if (own(state.message)) {
        state.not_valid = true;
        return state;
    }
    for (PyHostValidityQuery query : dependencies) {
        if (query(state.message)) {
            state.not_valid = true;
            state.dep_not_valid = true;
            break;
        }
    }
    return state;
}

// Does not test not_valid: called on a valid state, it would still raise a TypeError, with an
// empty message.
void PyHost_RaiseState(const PyHostState& state) noexcept {
    PyErr_SetString(PyExc_TypeError, state.message.c_str());
    if (state.dep_not_valid) PyShlErr_ChainFormat(PyExc_TypeError, "one or more refereced type is not initialized");
}

bool PyHost_ReportState(const PyHostState& state, std::string& message) noexcept {
    if (!state.not_valid) return false;
    try {
        message = state.message;
    } catch (...) {
    }
    return true;
}

void PyHost_ReleaseHandle(void* handle) noexcept {
    if (handle == nullptr) return;
    PyObject *type, *value, *traceback;
    // Fetching also clears the error indicator, so the handle is freed with no exception pending.
    PyErr_Fetch(&type, &value, &traceback);
    ExchangeHost::get_instance()->free_instance(handle);
    if (type != nullptr) {
        // The error that made the handle ownerless stays the one reported.
        PyErr_Clear();
        // Restoring gives back the three references the fetch took, so none is released here.
        PyErr_Restore(type, value, traceback);
    }
}

// An error already set is kept.
void PyHost_EnsureError(const char* entry_point) noexcept {
    if (PyErr_Occurred() == nullptr)
        PyErr_Format(PyExc_SystemError, "the .NET entry point %s failed without an error", entry_point);
}
