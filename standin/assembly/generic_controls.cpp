// Test controls over the generic side: typed arrays over real items, and the generic callback table the product registered.
#include "collection_items.h"
#include "standin_assembly.h"

using namespace standin;

// A new .NET array of `type_name` (e.g. "System.String[]") holding a copy of the items of the
// collection behind `source`; null for a type name that is no array or a source that is none.
STANDIN_EXPORT void* standin_new_typed_array(const char* type_name, void* source) noexcept {
    if (!type_name) return nullptr;
    try {
        RecordPtr rec = make_record(type_name);
        if (!rec || !rec->is_a("System.Array")) return nullptr;
        std::vector<Value>* from = collections::values_of(source, "System.Collections.ICollection");
        if (!from) return nullptr;
        std::vector<Value> copy = *from;
        void* handle = new_handle(rec);
        std::vector<Value>* items = handle ? collections::values_of(handle, "System.Collections.ICollection") : nullptr;
        if (!items) {
            release_handle(handle);
            return nullptr;
        }
        *items = std::move(copy);
        return handle;
    } catch (...) {
        return nullptr;
    }
}

// The function at `index` of the generic callback table: the one pointer of the reader
// table registered there, null where the table holds no reader table.
STANDIN_EXPORT void* standin_generic_callback(int index) noexcept {
    void*** tables = callbacks().generic_tables;
    if (!tables || index < 0 || index >= kGenericReaderTables || !tables[index]) return nullptr;
    return tables[index][0];
}
