// The stand-in's typed generic types: reading typed arrays through the product's item readers, and what tests read back.
#include "siapi_generic.h"

#include <mutex>

namespace standin::generic {

namespace {

constexpr int kListReaders = 0;
constexpr int kSequenceReaders = kGenericReaderTables / 2;  // after the list readers, in the same order
constexpr int kCollectionTable = 5;   // the product's untyped collection callbacks
constexpr int kListLength = 0;
constexpr int kSequenceLength = 4;

struct Noted {
    std::mutex mutex;
    std::string text = "None";
};

Noted& noted() noexcept {
    static Noted* instance = new Noted;
    return *instance;
}

}  // namespace

void raise_not_element(const char* element) noexcept {
    try {
        raise_net_exception("System.InvalidCastException", (std::string("The item is not ") + element + ".").c_str());
    } catch (...) {
    }
}

bool read_list_or_sequence(const VariantArg* arg, int reader, bool (*take)(void* value, Value& out) noexcept,
                           std::size_t value_size, std::vector<Value>& out) noexcept {
    const bool list = arg->kind == kClrArgPyObject;
    void*** tables = callbacks().static_tables;
    void*** generic = callbacks().generic_tables;
    int table = (list ? kListReaders : kSequenceReaders) + reader;
    if (!tables || !tables[kCollectionTable] || !generic || !generic[table] || !generic[table][0] ||
        value_size > 32 || (arg->kind != kClrArgPyObject && arg->kind != kClrArgPySequence)) {
        raise_net_exception("System.InvalidOperationException", "The generic callback table is not registered.");
        return false;
    }
    auto length = reinterpret_cast<int (*)(void*)>(tables[kCollectionTable][list ? kListLength : kSequenceLength]);
    int n = length(arg->value);
    if (n < 0) return false;
    try {
        for (int i = 0; i < n; ++i) {
            alignas(16) unsigned char value[32] = {};
            void* item = nullptr;
            int status = list ? reinterpret_cast<int (*)(void*, int, void*)>(generic[table][0])(arg->value, i, value)
                              : reinterpret_cast<int (*)(void*, int, void**, void*)>(generic[table][0])(
                                    arg->value, i, &item, value);
            if (status != 0) return false;
            Value v;
            bool ok = take(value, v);
            if (item != nullptr) py_decref(item);  // the sequence's item was ours until the value was taken
            if (!ok || too_many_items(out.size(), 1)) return false;
            out.push_back(std::move(v));
        }
        return true;
    } catch (...) {
        raise_out_of_memory();
        return false;
    }
}

void note_array(const std::vector<Value>& values) noexcept {
    Noted& n = noted();
    try {
        std::string text = collections::text_of_values(values);
        std::lock_guard<std::mutex> lock(n.mutex);
        n.text = std::move(text);
    } catch (...) {
    }
}

}  // namespace standin::generic

// The items the last bound method read out of a typed array argument, as Python-like text.
STANDIN_EXPORT const char* standin_generic_last_array() noexcept {
    standin::generic::Noted& n = standin::generic::noted();
    std::lock_guard<std::mutex> lock(n.mutex);
    thread_local std::string copy;
    copy = n.text;
    return copy.c_str();
}
