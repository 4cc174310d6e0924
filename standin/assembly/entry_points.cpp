// The assembly's lookup of entry points by .NET type and method name, with entries a test hides.
#include <mutex>
#include <set>
#include <utility>

#include "standin_assembly.h"

namespace {

using Key = std::pair<std::string, std::string>;

struct Lookup {
    std::mutex mutex;
    std::map<Key, void*> entries;
    std::set<Key> hidden;
};

// Never destroyed, like every state of the assembly: the product may still call in while
// the process exits.
Lookup& lookup() noexcept {
    static Lookup* instance = new Lookup;
    return *instance;
}

}  // namespace

namespace standin {

Registrar::Registrar(const EntryPoint* table, std::size_t count) noexcept {
    Lookup& l = lookup();
    std::lock_guard<std::mutex> lock(l.mutex);
    try {
        for (std::size_t i = 0; i < count; ++i) l.entries[{table[i].type, table[i].method}] = table[i].fn;
    } catch (...) {
    }
}

void* find_entry(const char* type, const char* method) noexcept {
    if (!type || !method) return nullptr;
    Lookup& l = lookup();
    std::lock_guard<std::mutex> lock(l.mutex);
    try {
        Key key{type, method};
        if (l.hidden.count(key)) return nullptr;
        auto found = l.entries.find(key);
        return found == l.entries.end() ? nullptr : found->second;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace standin

// Asked by the runtime stand-in once per delegate; a null answer is a missing method.
STANDIN_EXPORT void* standin_asm_lookup(const char* type, const char* method) noexcept {
    return standin::find_entry(type, method);
}

STANDIN_EXPORT void standin_hide_entry(const char* type, const char* method) noexcept {
    if (!type || !method) return;
    Lookup& l = lookup();
    std::lock_guard<std::mutex> lock(l.mutex);
    try {
        l.hidden.insert({type, method});
    } catch (...) {
    }
}

STANDIN_EXPORT void standin_unhide_all() noexcept {
    Lookup& l = lookup();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.hidden.clear();
}
