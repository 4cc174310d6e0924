// Entry points of the exchange type: callback registration, handle release, run-time type names, services.
#include "standin_assembly.h"

namespace {

using namespace standin;

constexpr const char kType[] = "Brivex.Morvik.Interop.ExchangeHost";

// A heap UTF-16 copy of the object's run-time type name, made by the product's buffer builder.
void* GetTypeName(void* handle) noexcept {
    if (enter(kType, "GetTypeName", H{handle})) return nullptr;
    Record* rec = object_or_raise(handle);
    if (!rec) return nullptr;
    try {
        return u16_buffer(utf16_of(rec->type_name));
    } catch (...) {
        return nullptr;
    }
}

template <typename F>
void store(const char* method, void* pointer, F& slot) noexcept {
    slot = reinterpret_cast<F>(pointer);
    note_registered(method, pointer);
}

void SetExceptionCallback(void* cb) noexcept {
    if (enter(kType, "SetExceptionCallback", P{cb})) return;
    store("SetExceptionCallback", cb, callbacks().exception);
}

void SetCatchAndClearErrorCallback(void* cb) noexcept {
    if (enter(kType, "SetCatchAndClearErrorCallback", P{cb})) return;
    store("SetCatchAndClearErrorCallback", cb, callbacks().catch_and_clear);
}

void SetU16StrBuilderCallback(void* cb) noexcept {
    if (enter(kType, "SetU16StrBuilderCallback", P{cb})) return;
    store("SetU16StrBuilderCallback", cb, callbacks().u16_buffer);
}

void SetPyStrBuilderCallback(void* cb) noexcept {
    if (enter(kType, "SetPyStrBuilderCallback", P{cb})) return;
    store("SetPyStrBuilderCallback", cb, callbacks().str);
}

void SetPyUnraisableStrBuilderCallback(void* cb) noexcept {
    if (enter(kType, "SetPyUnraisableStrBuilderCallback", P{cb})) return;
    store("SetPyUnraisableStrBuilderCallback", cb, callbacks().unraisable_str);
}

void SetPyBytesBuilderCallback(void* cb) noexcept {
    if (enter(kType, "SetPyBytesBuilderCallback", P{cb})) return;
    store("SetPyBytesBuilderCallback", cb, callbacks().bytes);
}

void SetPyObjApiCallbacks(void** table) noexcept {
    if (enter(kType, "SetPyObjApiCallbacks", P{table})) return;
    store("SetPyObjApiCallbacks", table, callbacks().obj_api);
}

void SetPyStaticCallbacks(void*** tables) noexcept {
    if (enter(kType, "SetPyStaticCallbacks", P{tables})) return;
    store("SetPyStaticCallbacks", tables, callbacks().static_tables);
}

void SetPyGenericCallbacks(void*** tables) noexcept {
    if (enter(kType, "SetPyGenericCallbacks", P{tables})) return;
    store("SetPyGenericCallbacks", tables, callbacks().generic_tables);
}

// Pending arguments pin nothing here; the call is only recorded, with every argument shown.
void FreePendingArgs(VariantArg* args, int count) noexcept {
    if (log_enabled()) {
        try {
            std::string list = "[";
            for (int i = 0; args && i < count; ++i) list += (i ? ", " : "") + text_of(&args[i]);
            list += "]";
            log_append(std::string(kType) + ".FreePendingArgs(" + (args ? list : "null") + ", " +
                       text_of(count) + ")");
        } catch (...) {
        }
    }
    raise_scripted(kType, "FreePendingArgs");
}

// Ends one handle. A null handle is nothing to free; a stale one is the fault .NET reports.
void FreeInstance(void* handle) noexcept {
    if (enter(kType, "FreeInstance", H{handle})) return;
    if (handle && !release_handle(handle))
        raise_net_exception("System.InvalidOperationException", "Handle is not initialized.");
}

// The services need no start here: the call is recorded, and may be scripted to fail.
void InitServices() noexcept {
    enter(kType, "InitServices");
}

// A boxed value is another handle on the same record.
void* BoxStcTarget(void* handle) noexcept {
    if (enter(kType, "BoxStcTarget", H{handle})) return nullptr;
    if (!object_or_raise(handle)) return nullptr;
    return new_handle(share(handle));
}

const EntryPoint kEntries[] = {
    {kType, "GetTypeName", entry(&GetTypeName)},
    {kType, "SetExceptionCallback", entry(&SetExceptionCallback)},
    {kType, "SetCatchAndClearErrorCallback", entry(&SetCatchAndClearErrorCallback)},
    {kType, "SetU16StrBuilderCallback", entry(&SetU16StrBuilderCallback)},
    {kType, "SetPyStrBuilderCallback", entry(&SetPyStrBuilderCallback)},
    {kType, "SetPyUnraisableStrBuilderCallback", entry(&SetPyUnraisableStrBuilderCallback)},
    {kType, "SetPyBytesBuilderCallback", entry(&SetPyBytesBuilderCallback)},
    {kType, "SetPyObjApiCallbacks", entry(&SetPyObjApiCallbacks)},
    {kType, "SetPyStaticCallbacks", entry(&SetPyStaticCallbacks)},
    {kType, "SetPyGenericCallbacks", entry(&SetPyGenericCallbacks)},
    {kType, "FreePendingArgs", entry(&FreePendingArgs)},
    {kType, "FreeInstance", entry(&FreeInstance)},
    {kType, "InitServices", entry(&InitServices)},
    {kType, "BoxStcTarget", entry(&BoxStcTarget)},
};
const Registrar kRegistrar(kEntries);

}  // namespace
