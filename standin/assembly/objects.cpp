// The assembly's object model: registered types, reference-counted records and the handles designating them.
#include <atomic>
#include <mutex>
#include <unordered_set>

#include "standin_assembly.h"

namespace {

// Types are declared by name at static initialisation, and make_record flattens the declared base
// chain and interfaces into each new record. Records are shared-owned, and callers hold them
// through handles listed in a live set, which deref, share and release_handle consult before they
// touch a handle. One mutex guards the type registry, the cached type objects, the live set and
// the id counter. The exported functions at the end create, release, count and describe such
// objects.
struct TypeInfo {
    std::string base;
    std::vector<std::string> interfaces;
};

// A handle is its own allocation, so that every handle handed out can be ended exactly once
// and a stale one is recognised instead of being read.
struct Handle {
    standin::RecordPtr rec;
};

struct Objects {
    std::mutex mutex;
    std::map<std::string, TypeInfo, std::less<>> types;
    std::map<std::string, standin::RecordPtr, std::less<>> type_objects;
    std::unordered_set<Handle*> live;
    std::uint64_t next_id = 1;
};

// Allocated on first use, so registrars in other source files can run in any order, and never
// destroyed, so handles can still be released during process exit.
Objects& objects() noexcept {
    static Objects* instance = new Objects;
    return *instance;
}

constexpr const char kObject[] = "System.Object";

// 32-bit FNV-1a: XOR first, then multiply, with unsigned wrap-around intended. Empty input returns
// the starting value.
std::uint32_t fnv1a(const void* data, std::size_t size) noexcept {
    auto bytes = static_cast<const unsigned char*>(data);
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < size; ++i) {
        h ^= bytes[i];
        h *= 16777619u;
    }
    return h;
}

}  // namespace

namespace standin {

TypeRegistrar::TypeRegistrar(const char* name, const char* base, std::initializer_list<const char*> interfaces) noexcept {
    Objects& o = objects();
    std::lock_guard<std::mutex> lock(o.mutex);
    try {
        TypeInfo info;
        info.base = base ? base : kObject;
        for (const char* i : interfaces) info.interfaces.emplace_back(i);
        o.types[name] = std::move(info);
    } catch (...) {
    }
}

// Compares against the record's own flattened lists and takes no lock. make_record calls it while
// holding the mutex, so locking here would deadlock.
bool Record::is_a(std::string_view name) const noexcept {
    if (type_name == name) return true;
    for (const auto& b : bases)
        if (b == name) return true;
    for (const auto& i : interfaces)
        if (i == name) return true;
    return false;
}

// For "System.Object[]", declared with base "System.Array", bases becomes System.Array,
// System.Object and the interfaces of System.Array are copied in. An unregistered name gets
// System.Object as its only base.
RecordPtr make_record(std::string_view type_name) noexcept {
    try {
        auto rec = std::make_shared<Record>();
        rec->type_name = type_name;
        Objects& o = objects();
        std::lock_guard<std::mutex> lock(o.mutex);
        rec->id = o.next_id++;
        std::string current(type_name);
        // The depth bound keeps a mistaken cyclic declaration from hanging the process.
        for (int depth = 0; depth < 64 && current != kObject; ++depth) {
            auto found = o.types.find(current);
            std::string base = found == o.types.end() ? std::string(kObject) : found->second.base;
            if (found != o.types.end())
                for (const auto& i : found->second.interfaces)
                    if (!rec->is_a(i)) rec->interfaces.push_back(i);
            rec->bases.push_back(base);
            current = base;
        }
        return rec;
    } catch (...) {
        return nullptr;
    }
}

RecordPtr type_object_of(std::string_view type_name) noexcept {
    Objects& o = objects();
    {
        std::lock_guard<std::mutex> lock(o.mutex);
        auto found = o.type_objects.find(type_name);
        if (found != o.type_objects.end()) return found->second;
    }
    // The lock is released before this call because make_record takes the same non-recursive
    // mutex.
    RecordPtr rec = make_record("System.Type");
    if (!rec) return nullptr;
    try {
        rec->text = type_name;
        rec->props["FullName"] = std::string(type_name);
        std::lock_guard<std::mutex> lock(o.mutex);
        // Two threads may both build a record for one name; emplace keeps the first, and both
        // callers get that one.
        return o.type_objects.emplace(std::string(type_name), rec).first->second;
    } catch (...) {
        return nullptr;
    }
}

void* new_handle(RecordPtr rec) noexcept {
    if (!rec) return nullptr;
    try {
        auto handle = new Handle{std::move(rec)};
        Objects& o = objects();
        std::lock_guard<std::mutex> lock(o.mutex);
        o.live.insert(handle);
        return handle;
    } catch (...) {
        return nullptr;
    }
}

// The address is looked up in the live set before it is read. The returned pointer is borrowed and
// owns nothing; use share where the record must outlive its handle.
Record* deref(void* handle) noexcept {
    if (!handle) return nullptr;
    Objects& o = objects();
    std::lock_guard<std::mutex> lock(o.mutex);
    auto h = static_cast<Handle*>(handle);
    return o.live.count(h) ? h->rec.get() : nullptr;
}

RecordPtr share(void* handle) noexcept {
    if (!handle) return nullptr;
    Objects& o = objects();
    std::lock_guard<std::mutex> lock(o.mutex);
    auto h = static_cast<Handle*>(handle);
    return o.live.count(h) ? h->rec : nullptr;
}

bool release_handle(void* handle) noexcept {
    if (!handle) return false;
    auto h = static_cast<Handle*>(handle);
    RecordPtr last;  // the record may go with its last handle: destroy it outside the lock
    {
        Objects& o = objects();
        std::lock_guard<std::mutex> lock(o.mutex);
        // Erasing decides who ends the handle: a second release finds nothing and returns false
        // without reading the freed memory.
        if (!o.live.erase(h)) return false;
        last = std::move(h->rec);
    }
    delete h;
    return true;
}

long live_handle_count() noexcept {
    Objects& o = objects();
    std::lock_guard<std::mutex> lock(o.mutex);
    return static_cast<long>(o.live.size());
}

bool same_object(const Record& a, const Record& b) noexcept {
    return &a == &b || (!a.identity.empty() && a.identity == b.identity);
}

// Follows the same choice as same_object, identity first and otherwise the record's unique id, so
// equal objects hash equally.
int hash_of(const Record& rec) noexcept {
    if (!rec.identity.empty()) return static_cast<int>(fnv1a(rec.identity.data(), rec.identity.size()));
    return static_cast<int>(fnv1a(&rec.id, sizeof rec.id));
}

Record* object_or_raise(void* handle) noexcept {
    if (!handle) {
        raise_net_exception("System.NullReferenceException", "Object reference not set to an instance of an object.");
        return nullptr;
    }
    Record* rec = deref(handle);
    if (!rec) raise_net_exception("System.InvalidOperationException", "Handle is not initialized.");
    return rec;
}

// Unlike object_or_raise this stays silent, and it treats the value as a handle only for the two
// object kinds.
Record* variant_object(const VariantArg* arg) noexcept {
    if (!arg || (arg->kind != kClrArgReference && arg->kind != kClrArgValue)) return nullptr;
    return deref(arg->value);
}

}  // namespace standin

STANDIN_EXPORT long standin_live_handles() noexcept {
    return standin::live_handle_count();
}

STANDIN_EXPORT void* standin_new_object(const char* type_name) noexcept {
    if (!type_name) return nullptr;
    // A failed make_record passes through new_handle as null. The caller owns the handle and ends
    // it with standin_release.
    return standin::new_handle(standin::make_record(type_name));
}

STANDIN_EXPORT void standin_release(void* handle) noexcept {
    standin::release_handle(handle);
}

// The text ToString would give for a live handle (valid until the next call); NULL otherwise.
STANDIN_EXPORT const char* standin_object_text(void* handle) noexcept {
    static std::string text;
    standin::Record* rec = standin::deref(handle);
    if (!rec) return nullptr;
    try {
        text = rec->display_text();
        return text.c_str();
    } catch (...) {
        return nullptr;
    }
}
