// The stand-in's SiApi types for disposables, enumerators, enumerables, collections, lists, array lists, arrays and collection bases, over real items.
//
// A collection is a record whose items (null, bool, integer, double, string, bytes or another
// .NET object; a DateTime is kept as its ticks word, a Guid as its bytes) live in a side table
// keyed by the record. The entry points behave as the .NET collections do behind the interop
// assembly: statuses 0 done, 1 empty (Pop), 2 index out of range; everything else is a .NET
// exception raised through the product's exception callback.
// Items leave as Python objects built through the product's write callbacks; values arriving as
// VariantArgs are read through its read callbacks, and Python lists, sequences and iterators
// handed over are walked through the collection callbacks (sub-tables 5 to 8), each reached by
// its position in the table, as the .NET side does.
#include <algorithm>
#include <charconv>
#include <climits>
#include <iterator>
#include <mutex>
#include <utility>

#include "standin_assembly.h"

namespace {

using namespace standin;

// ---------------------------------------------------------------------------------------------
// Types

constexpr char kDisposableApi[] = "Brivex.Morvik.Interop.SiApiDisposable";
constexpr char kEnumeratorApi[] = "Brivex.Morvik.Interop.SiApiEnumerator";
constexpr char kEnumerableApi[] = "Brivex.Morvik.Interop.SiApiEnumerable";
constexpr char kCollectionApi[] = "Brivex.Morvik.Interop.SiApiCntCollection";
constexpr char kListApi[] = "Brivex.Morvik.Interop.SiApiCntList";
constexpr char kColBaseApi[] = "Brivex.Morvik.Interop.SiApiCollectionBase";
constexpr char kRoColBaseApi[] = "Brivex.Morvik.Interop.SiApiReadOnlyCollectionBase";
constexpr char kArrayApi[] = "Brivex.Morvik.Interop.SiApiArray";
constexpr char kArrayListApi[] = "Brivex.Morvik.Interop.SiApiArrayList";

constexpr char kIDisposable[] = "System.IDisposable";
constexpr char kIEnumerator[] = "System.Collections.IEnumerator";
constexpr char kIEnumerable[] = "System.Collections.IEnumerable";
constexpr char kICollection[] = "System.Collections.ICollection";
constexpr char kIList[] = "System.Collections.IList";
constexpr char kICloneable[] = "System.ICloneable";
constexpr char kSystemArray[] = "System.Array";
constexpr char kObjectArray[] = "System.Object[]";
constexpr char kArrayList[] = "System.Collections.ArrayList";
constexpr char kObjectList[] = "System.Collections.Generic.List`1[System.Object]";
constexpr char kCollectionBase[] = "System.Collections.CollectionBase";
constexpr char kReadOnlyCollectionBase[] = "System.Collections.ReadOnlyCollectionBase";
constexpr char kQueue[] = "System.Collections.Queue";
constexpr char kShapeList[] = "Brivex.Standin.ShapeList";
constexpr char kReadOnlyShapeList[] = "Brivex.Standin.ReadOnlyShapeList";
constexpr char kSequence[] = "Brivex.Standin.Sequence";
constexpr char kListEnumerator[] = "Brivex.Standin.ListEnumerator";
constexpr char kResource[] = "Brivex.Standin.Resource";

const TypeRegistrar kTypes[] = {
    {kSystemArray, nullptr, {kIList, kICollection, kIEnumerable, kICloneable}},
    {kObjectArray, kSystemArray, {}},
    {kArrayList, nullptr, {kIList, kICollection, kIEnumerable, kICloneable}},
    {kObjectList, nullptr, {kIList, kICollection, kIEnumerable}},
    {kCollectionBase, nullptr, {kIList, kICollection, kIEnumerable}},
    {kShapeList, kCollectionBase, {}},
    {kReadOnlyCollectionBase, nullptr, {kICollection, kIEnumerable}},
    {kReadOnlyShapeList, kReadOnlyCollectionBase, {}},
    {kQueue, nullptr, {kICollection, kIEnumerable, kICloneable}},
    {kSequence, nullptr, {kIEnumerable}},
    {kListEnumerator, nullptr, {kIEnumerator, kIDisposable}},
    {kResource, nullptr, {kIDisposable}},
};

// ---------------------------------------------------------------------------------------------
// Items of collections and positions of enumerators, beside their records

struct Items {
    std::vector<Value> values;
    std::size_t next = 0;         // an enumerator's position
    int enumeration_skew = 0;     // an enumeration yields this many items more (fewer when negative)
    bool declines_bulk = false;   // answers 0 to whole-sequence offers, leaving the work to the caller
    std::size_t capacity = 0;
};

// Below this many entries the table is never swept.
constexpr std::size_t kFirstSweep = 256;

struct SideTable {
    std::mutex mutex;
    std::map<const Record*, std::pair<std::weak_ptr<Record>, std::shared_ptr<Items>>> entries;
    std::size_t sweep_at = kFirstSweep;  // the size at which the next sweep runs
};

SideTable& side_table() noexcept {
    static SideTable* instance = new SideTable;
    return *instance;
}

// The items of a record, made empty on first use. A dead record's entry is replaced when its
// address comes back for another record.
std::shared_ptr<Items> items_of(const RecordPtr& rec) noexcept {
    SideTable& t = side_table();
    std::lock_guard<std::mutex> lock(t.mutex);
    try {
        // The entries of records that are gone are dropped with their items once the table has
        // doubled since the last sweep: a sweep visits every entry, so sweeping at a fixed count
        // of calls would make each item of a long walk cost the size of the table; this way the
        // table's growth pays for its sweeps, amortised constant per entry.
        if (t.entries.size() >= t.sweep_at) {
            for (auto it = t.entries.begin(); it != t.entries.end();)
                it = it->second.first.expired() ? t.entries.erase(it) : std::next(it);
            t.sweep_at = std::max(kFirstSweep, 2 * t.entries.size());
        }
        auto& entry = t.entries[rec.get()];
        if (!entry.second || entry.first.lock() != rec) entry = {rec, std::make_shared<Items>()};
        return entry.second;
    } catch (...) {
        raise_out_of_memory();
        return nullptr;
    }
}

RecordPtr new_collection(const char* type_name, std::vector<Value> values) noexcept {
    RecordPtr rec = make_record(type_name);
    std::shared_ptr<Items> items = rec ? items_of(rec) : nullptr;
    if (!items) return nullptr;
    items->values = std::move(values);
    return rec;
}

long type_id_of(std::string_view name) noexcept {
    std::uint32_t h = 2166136261u;
    for (char c : name) {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    return static_cast<long>(h & 0x7FFFFFFF);
}

// ---------------------------------------------------------------------------------------------
// .NET exceptions

void raise_text(const char* type, const std::string& message) noexcept {
    raise_net_exception(type, message.c_str());
}

void raise_out_of_range() noexcept {
    raise_net_exception("System.ArgumentOutOfRangeException",
                        "Index was out of range. Must be non-negative and less than the size of the collection.");
}

void raise_invalid_cast(const Record& rec, const char* target) noexcept {
    try {
        raise_text("System.InvalidCastException",
              "Unable to cast object of type '" + rec.type_name + "' to type '" + target + "'.");
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------------------------
// The product's static callbacks, by position

enum Table { kRead = 0, kWrite = 1, kIter = 4, kUcol = 5, kOlist = 6, kOseq = 7 };

template <typename F>
F static_callback(int table, int slot) noexcept {
    void*** tables = callbacks().static_tables;
    if (!tables || !tables[table] || !tables[table][slot]) {
        raise_net_exception("System.InvalidOperationException", "The static callback table is not registered.");
        return nullptr;
    }
    return reinterpret_cast<F>(tables[table][slot]);
}

using ReadStringFn = int (*)(void*, PyStringArg*);
using ReadBoolFn = int (*)(void*);
using ReadLongFn = int (*)(void*, long long*);
using ReadDoubleFn = int (*)(void*, double*);
using ReadDateTimeFn = int (*)(void*, long long*);
using ReadGuidFn = int (*)(void*, unsigned char*);
using ReadDecimalFn = int (*)(void*, unsigned int*);
using WriteBoolFn = void* (*)(int);
using WriteLongLongFn = void* (*)(long long);
using WriteDoubleFn = void* (*)(double);
using WriteObjectFn = void* (*)(void*, long);
using WriteWrapperFn = void* (*)(void*);
using IterNextFn = int (*)(void*, void**, VariantArg*);
using LengthFn = int (*)(void*);
using GetEnumeratorFn = void* (*)(void*);
using CreateListFn = void** (*)(int, void**);
using GetItemFn = int (*)(void*, int, VariantArg*);
using SetFastItemFn = void (*)(void**, int, void*);

bool read_py_list(void* list, std::vector<Value>& out) noexcept;
bool read_py_sequence(void* seq, std::vector<Value>& out) noexcept;

// A value handed over as a VariantArg; false with an error pending.
bool value_of(const VariantArg& v, Value& out) noexcept {
    switch (v.kind) {
    case kVariantNone:
        out = std::monostate{};
        return true;
    case kVariantClrObject:
    case kVariantClrStruct:
        if (v.value == nullptr) {
            out = std::monostate{};
            return true;
        }
        if (RecordPtr rec = share(v.value)) {
            out = rec;
            return true;
        }
        raise_net_exception("System.InvalidOperationException", "Handle is not initialized.");
        return false;
    case kVariantString: {
        auto read = static_callback<ReadStringFn>(kRead, 0);
        PyStringArg view{-1, 1, nullptr};
        if (!read || !read(v.value, &view)) return false;
        return or_out_of_memory(false, [&] {
            out = utf8_of(view);
            return true;
        });
    }
    case kVariantBool: {
        auto read = static_callback<ReadBoolFn>(kRead, 1);
        int truth = read ? read(v.value) : -1;
        if (truth < 0) return false;
        out = truth != 0;
        return true;
    }
    case kVariantInteger: {
        auto read = static_callback<ReadLongFn>(kRead, 2);
        long long n = 0;
        if (!read || !read(v.value, &n)) return false;
        out = static_cast<std::int64_t>(n);
        return true;
    }
    case kVariantDouble: {
        auto read = static_callback<ReadDoubleFn>(kRead, 3);
        double d = 0;
        if (!read || !read(v.value, &d)) return false;
        out = d;
        return true;
    }
    case kVariantDateTime: {
        // A DateTime is kept as its ticks word (the kind in the two high bits), without an offset.
        auto read = static_callback<ReadDateTimeFn>(kRead, 6);
        long long record[2] = {0, 0};
        if (!read || !read(v.value, record)) return false;
        out = static_cast<std::int64_t>(record[0]);
        return true;
    }
    case kVariantDecimal:
    case kVariantDecimalTuple: {
        // A Decimal is kept as the 16 bytes of its record (lo, mid, hi, flags).
        auto read = static_callback<ReadDecimalFn>(kRead, v.kind == kVariantDecimal ? 4 : 5);
        unsigned int record[4] = {0, 0, 0, 0};
        if (!read || !read(v.value, record)) return false;
        return or_out_of_memory(false, [&] {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(record);
            out = std::vector<std::uint8_t>(bytes, bytes + sizeof record);
            return true;
        });
    }
    case kVariantUuid: {
        // A Guid is kept as its 16 bytes, in .NET memory order.
        auto read = static_callback<ReadGuidFn>(kRead, 10);
        unsigned char guid[16];
        if (!read || !read(v.value, guid)) return false;
        return or_out_of_memory(false, [&] {
            out = std::vector<std::uint8_t>(guid, guid + sizeof guid);
            return true;
        });
    }
    case kVariantList:
    case kVariantTuple: {
        // A Python list becomes an ArrayList, a tuple an object array, read item by item.
        std::vector<Value> items;
        bool ok = v.kind == kVariantList ? read_py_list(v.value, items) : read_py_sequence(v.value, items);
        if (!ok) return false;
        RecordPtr rec = new_collection(v.kind == kVariantList ? kArrayList : kObjectArray, std::move(items));
        if (!rec) return false;
        out = rec;
        return true;
    }
    default:
        try {
            raise_text("System.NotSupportedException",
                  "The stand-in keeps no values of variant kind " + std::to_string(v.kind) + ".");
        } catch (...) {
        }
        return false;
    }
}

// A new Python object for a value; null with an error pending.
void* py_of(const Value& value) noexcept {
    if (std::holds_alternative<std::monostate>(value)) return py_none();
    if (auto b = std::get_if<bool>(&value)) {
        auto write = static_callback<WriteBoolFn>(kWrite, 1);
        return write ? write(*b ? 1 : 0) : nullptr;
    }
    if (auto n = std::get_if<std::int64_t>(&value)) {
        auto write = static_callback<WriteLongLongFn>(kWrite, 4);
        return write ? write(*n) : nullptr;
    }
    if (auto d = std::get_if<double>(&value)) {
        auto write = static_callback<WriteDoubleFn>(kWrite, 6);
        return write ? write(*d) : nullptr;
    }
    if (auto s = std::get_if<std::string>(&value)) return py_str(std::string_view(*s));
    if (auto bytes = std::get_if<std::vector<std::uint8_t>>(&value)) {
        abi::BytesBuilder build = callbacks().bytes;
        return build ? build(reinterpret_cast<const char*>(bytes->data()), static_cast<int>(bytes->size())) : nullptr;
    }
    const RecordPtr& rec = std::get<RecordPtr>(value);
    // Lists go out through the list writers; anything else as its registered Python type.
    int writer = rec->is_a(kArrayList) ? 9 : rec->is_a(kSystemArray) ? 10 : rec->is_a(kIList) ? 8 : -1;
    if (writer >= 0) {
        auto write = static_callback<WriteWrapperFn>(kOlist, writer);
        return write ? write(new_handle(rec)) : nullptr;
    }
    auto write = static_callback<WriteObjectFn>(kWrite, 0);
    return write ? write(new_handle(rec), type_id_of(rec->type_name)) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Walking Python objects handed over unchanged

// A collection callback that the walks of standin_collection_from_py_between call after handing
// out each item and before reading its value, as .NET code that searches or edits a list in the
// middle of a walk does. Its answer and any error it leaves are ignored.
struct BetweenItems {
    int table = -1;
    int slot = 0;
    const char* shape = nullptr;
    void* a = nullptr;
    long long i = 0;
    void* b = nullptr;
};

BetweenItems& between_items() noexcept {
    static thread_local BetweenItems instance;
    return instance;
}

long long call_collection_callback(int table, int slot, const char* shape, void* a, long long i, void* b,
                                   VariantArg* out_variant, void** out_obj) noexcept;
void catch_and_clear() noexcept;

// Python functions that started while a callback of standin_collection_from_py_between ran (what
// the profile function standin_count_python_calls saw).
struct PythonCallsBetween {
    bool calling = false;
    long long count = 0;
};

PythonCallsBetween& python_calls_between() noexcept {
    static thread_local PythonCallsBetween instance;
    return instance;
}

void call_between_items() noexcept {
    const BetweenItems& between = between_items();
    if (between.table < 0) return;
    VariantArg variant{-1, nullptr};
    void* obj = nullptr;
    PythonCallsBetween& calls = python_calls_between();
    const bool outer = calls.calling;
    calls.calling = true;
    call_collection_callback(between.table, between.slot, between.shape, between.a, between.i, between.b, &variant,
                             &obj);
    calls.calling = outer;
    catch_and_clear();
    if (obj) py_decref(obj);
}

bool read_indexed(void* obj, int length_slot, int table, std::vector<Value>& out) noexcept {
    auto length = static_callback<LengthFn>(kUcol, length_slot);
    auto get = static_callback<GetItemFn>(table, 0);
    if (!length || !get) return false;
    int n = length(obj);
    if (n < 0 || too_many_items(static_cast<std::size_t>(n), 0)) return false;
    return or_out_of_memory(false, [&] {
        for (int i = 0; i < n; ++i) {
            VariantArg v{0, nullptr};
            if (get(obj, i, &v) != 0) return false;
            call_between_items();
            Value value;
            if (!value_of(v, value)) return false;
            out.push_back(std::move(value));
        }
        return true;
    });
}

bool read_py_list(void* list, std::vector<Value>& out) noexcept {
    return read_indexed(list, 0, kOlist, out);
}

bool read_py_sequence(void* seq, std::vector<Value>& out) noexcept {
    return read_indexed(seq, 4, kOseq, out);
}

bool read_py_iterator(void* it, std::vector<Value>& out) noexcept {
    auto next = static_callback<IterNextFn>(kIter, 0);
    if (!next) return false;
    try {
        for (;;) {
            void* item = nullptr;
            VariantArg v{0, nullptr};
            int rc = next(it, &item, &v);
            if (rc == 1) return true;
            if (rc != 0) return false;
            Value value;
            bool ok = value_of(v, value);
            py_decref(item);  // the item was ours
            if (!ok || too_many_items(out.size(), 1)) return false;
            out.push_back(std::move(value));
        }
    } catch (...) {
        raise_out_of_memory();
        return false;
    }
}

bool read_py_iterable(void* obj, std::vector<Value>& out) noexcept {
    auto get_enumerator = static_callback<GetEnumeratorFn>(kUcol, 6);
    if (!get_enumerator) return false;
    void* it = get_enumerator(obj);
    if (!it) return false;
    bool ok = read_py_iterator(it, out);
    py_decref(it);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Values

bool same_value(const Value& a, const Value& b) noexcept {
    auto an = std::get_if<std::int64_t>(&a);
    auto ad = std::get_if<double>(&a);
    auto bn = std::get_if<std::int64_t>(&b);
    auto bd = std::get_if<double>(&b);
    if ((an || ad) && (bn || bd)) {
        double x = an ? static_cast<double>(*an) : *ad;
        double y = bn ? static_cast<double>(*bn) : *bd;
        return an && bn ? *an == *bn : x == y;
    }
    if (a.index() != b.index()) return false;
    if (auto ra = std::get_if<RecordPtr>(&a)) return same_object(**ra, *std::get<RecordPtr>(b));
    return a == b;
}

// Numbers compare with numbers and strings with strings; nothing else is ordered.
bool less_value(const Value& a, const Value& b, bool& comparable) noexcept {
    auto an = std::get_if<std::int64_t>(&a);
    auto ad = std::get_if<double>(&a);
    auto bn = std::get_if<std::int64_t>(&b);
    auto bd = std::get_if<double>(&b);
    if ((an || ad) && (bn || bd)) {
        if (an && bn) return *an < *bn;
        return (an ? static_cast<double>(*an) : *ad) < (bn ? static_cast<double>(*bn) : *bd);
    }
    auto as = std::get_if<std::string>(&a);
    auto bs = std::get_if<std::string>(&b);
    if (as && bs) return *as < *bs;
    comparable = false;
    return false;
}

void append_text(std::string& out, const Value& value, int depth);

std::string collection_text(const RecordPtr& rec, int depth) {
    std::string out = "[";
    std::shared_ptr<Items> items = items_of(rec);
    if (items && depth < 8) {
        for (std::size_t i = 0; i < items->values.size(); ++i) {
            if (i) out += ", ";
            append_text(out, items->values[i], depth + 1);
        }
    }
    return out + "]";
}

// Python-like text of a value, for tests to compare.
void append_text(std::string& out, const Value& value, int depth) {
    if (std::holds_alternative<std::monostate>(value)) {
        out += "None";
    } else if (auto b = std::get_if<bool>(&value)) {
        out += *b ? "True" : "False";
    } else if (auto n = std::get_if<std::int64_t>(&value)) {
        out += std::to_string(*n);
    } else if (auto d = std::get_if<double>(&value)) {
        char buffer[32];
        auto end = std::to_chars(buffer, buffer + sizeof buffer, *d).ptr;
        out.append(buffer, end);
    } else if (auto s = std::get_if<std::string>(&value)) {
        out += "'" + *s + "'";
    } else if (auto bytes = std::get_if<std::vector<std::uint8_t>>(&value)) {
        out += "bytes[" + std::to_string(bytes->size()) + "]";
    } else {
        const RecordPtr& rec = std::get<RecordPtr>(value);
        out += rec->type_name;
        if (rec->is_a(kICollection)) out += collection_text(rec, depth);
    }
}

// ---------------------------------------------------------------------------------------------
// Entry points shared by several SiApi types. `Api` is the .NET type whose entry point it is (it
// names the call in the log), `Need` what the object must implement.

struct Target {
    RecordPtr rec;
    std::shared_ptr<Items> items;
    std::vector<Value>& values() const noexcept { return items->values; }
    int size() const noexcept { return static_cast<int>(items->values.size()); }
};

// The collection behind a handle, or false after raising what .NET raises for a wrong object.
bool target_of(void* handle, const char* need, Target& out) noexcept {
    if (!object_or_raise(handle)) return false;
    out.rec = share(handle);
    if (!out.rec) return false;
    if (!out.rec->is_a(need)) {
        raise_invalid_cast(*out.rec, need);
        return false;
    }
    out.items = items_of(out.rec);
    return out.items != nullptr;
}

bool fixed_size(const Target& t) noexcept {
    if (!t.rec->is_a(kSystemArray)) return false;
    raise_net_exception("System.NotSupportedException", "Collection was of a fixed size.");
    return true;
}

template <const char* Api, const char* Need>
int SqLength(void* h) noexcept {
    if (enter(Api, "SqLength", H{h})) return -1;
    Target t;
    return target_of(h, Need, t) ? t.size() : -1;
}

template <const char* Api, const char* Need>
int SqContains(void* h, VariantArg* v) noexcept {
    if (int r; enter_answering(r, 0, Api, "SqContains", H{h}, static_cast<const VariantArg*>(v))) return r;
    Target t;
    Value value;
    if (!target_of(h, Need, t) || !value_of(*v, value)) return 0;
    for (const Value& item : t.values())
        if (same_value(item, value)) return 1;
    return 0;
}

template <const char* Api, const char* Need, typename Arg>
int CountOf(void* h, Arg* v) noexcept {
    if (enter(Api, "CountOf", H{h}, static_cast<const VariantArg*>(v))) return 0;
    Target t;
    Value value;
    if (!target_of(h, Need, t) || !value_of(*v, value)) return 0;
    int n = 0;
    for (const Value& item : t.values()) n += same_value(item, value) ? 1 : 0;
    return n;
}

template <const char* Api, const char* Need>
int SqGetItem(void* h, int i, void** out) noexcept {
    if (enter(Api, "SqGetItem", H{h}, i)) return -1;
    Target t;
    if (!target_of(h, Need, t)) return -1;
    if (i < 0 || i >= t.size()) return 2;
    *out = py_of(t.values()[static_cast<std::size_t>(i)]);
    return *out ? 0 : -1;
}

template <const char* Api, const char* Need>
void* SqGetItemNoCheck(void* h, int i) noexcept {
    if (enter(Api, "SqGetItemNoCheck", H{h}, i)) return nullptr;
    Target t;
    if (!target_of(h, Need, t)) return nullptr;
    if (i < 0 || i >= t.size()) {
        raise_out_of_range();
        return nullptr;
    }
    return py_of(t.values()[static_cast<std::size_t>(i)]);
}

// The setters and Insert convert the value before they test the index, as .NET evaluates the
// argument before the indexer runs: reading a Python list handed over runs Python code, which
// may change this very collection, so the index is tested against what is left.
template <const char* Api, const char* Need, typename Arg>
int SqSetItem(void* h, int i, Arg* v) noexcept {
    if (enter(Api, "SqSetItem", H{h}, i, static_cast<const VariantArg*>(v))) return -1;
    Target t;
    Value value;
    if (!target_of(h, Need, t) || !value_of(*v, value)) return -1;
    if (i < 0 || i >= t.size()) return 2;
    t.values()[static_cast<std::size_t>(i)] = std::move(value);
    return 0;
}

// "SqSetItemNoCheck" on lists, "SqSetItemNoChek" on arrays and array lists.
template <const char* Api, const char* Need, const char* Method, typename Arg>
int SqSetItemNoCheck(void* h, int i, Arg* v) noexcept {
    if (int r; enter_answering(r, 0, Api, Method, H{h}, i, static_cast<const VariantArg*>(v))) return r;
    Target t;
    Value value;
    if (!target_of(h, Need, t) || !value_of(*v, value)) return 0;
    if (i < 0 || i >= t.size()) {
        raise_out_of_range();
        return 0;
    }
    t.values()[static_cast<std::size_t>(i)] = std::move(value);
    return 0;
}

template <const char* Api, const char* Need, typename Arg>
int Add(void* h, Arg* v) noexcept {
    if (enter(Api, "Add", H{h}, static_cast<const VariantArg*>(v))) return -1;
    Target t;
    Value value;
    if (!target_of(h, Need, t) || fixed_size(t) || !value_of(*v, value) || too_many_items(t.values().size(), 1))
        return -1;
    try {
        t.values().push_back(std::move(value));
    } catch (...) {
        raise_out_of_memory();
        return -1;
    }
    return t.size() - 1;
}

template <const char* Api, const char* Need, typename Arg>
int Insert(void* h, int i, Arg* v) noexcept {
    if (int r; enter_answering(r, -1, Api, "Insert", H{h}, i, static_cast<const VariantArg*>(v))) return r;
    Target t;
    Value value;
    if (!target_of(h, Need, t) || fixed_size(t) || !value_of(*v, value)) return -1;
    if (i < 0 || i > t.size()) {
        raise_net_exception("System.ArgumentOutOfRangeException", "Index must be within the bounds of the List.");
        return -1;
    }
    if (too_many_items(t.values().size(), 1)) return -1;
    try {
        t.values().insert(t.values().begin() + i, std::move(value));
    } catch (...) {
        raise_out_of_memory();
        return -1;
    }
    return 0;
}

template <const char* Api, const char* Need, typename Arg>
int Remove(void* h, Arg* v) noexcept {
    if (enter(Api, "Remove", H{h}, static_cast<const VariantArg*>(v))) return 0;
    Target t;
    Value value;
    if (!target_of(h, Need, t) || fixed_size(t) || !value_of(*v, value)) return 0;
    auto& values = t.values();
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (same_value(*it, value)) {
            values.erase(it);
            return 1;
        }
    }
    return 0;
}

template <const char* Api, const char* Need>
int RemoveAt(void* h, int i) noexcept {
    if (enter(Api, "RemoveAt", H{h}, i)) return -1;
    Target t;
    if (!target_of(h, Need, t) || fixed_size(t)) return -1;
    if (i < 0 || i >= t.size()) return 2;
    t.values().erase(t.values().begin() + i);
    return 0;
}

// Python's pop: the last item without an index, a negative index counted from the end.
template <const char* Api, const char* Need>
int Pop(void* h, int has_index, int i, void** out) noexcept {
    if (enter(Api, "Pop", H{h}, has_index, i)) return -1;
    Target t;
    if (!target_of(h, Need, t) || fixed_size(t)) return -1;
    int n = t.size();
    if (n == 0) return 1;
    long index = has_index ? i : n - 1;
    if (index < 0) index += n;
    if (index < 0 || index >= n) return 2;
    *out = py_of(t.values()[static_cast<std::size_t>(index)]);
    if (!*out) return -1;
    t.values().erase(t.values().begin() + index);
    return 0;
}

template <const char* Api, const char* Need>
int Clear(void* h) noexcept {
    if (int r; enter_answering(r, -1, Api, "Clear", H{h})) return r;
    Target t;
    if (!target_of(h, Need, t) || fixed_size(t)) return -1;
    t.values().clear();
    return 0;
}

// Appends the items of another .NET collection itself; 0 leaves the work to the caller.
template <const char* Api, const char* Need>
int SqInplaceConcat(void* h, VariantArg* other) noexcept {
    if (enter(Api, "SqInplaceConcat", H{h}, static_cast<const VariantArg*>(other))) return -1;
    Target t;
    if (!target_of(h, Need, t)) return -1;
    Record* source = variant_object(other);
    if (t.items->declines_bulk || !source || !source->is_a(kICollection)) return 0;
    std::shared_ptr<Items> items = items_of(share(other->value));
    if (!items || too_many_items(t.values().size(), items->values.size())) return -1;
    try {
        std::vector<Value> copy = items->values;
        t.values().insert(t.values().end(), copy.begin(), copy.end());
    } catch (...) {
        raise_out_of_memory();
        return -1;
    }
    return 1;
}

template <const char* Api, const char* Need>
int SqInplaceRepeat(void* h, int count) noexcept {
    if (int r; enter_answering(r, -1, Api, "SqInplaceRepeat", H{h}, count)) return r;
    Target t;
    if (!target_of(h, Need, t)) return -1;
    std::size_t times = count > 0 ? static_cast<std::size_t>(count) : 0;
    if (too_many_items(t.values().size(), 0, times)) return -1;
    try {
        std::vector<Value> repeated;
        repeated.reserve(t.values().size() * times);
        for (std::size_t k = 0; k < times; ++k) repeated.insert(repeated.end(), t.values().begin(), t.values().end());
        t.values() = std::move(repeated);
    } catch (...) {
        raise_out_of_memory();
        return -1;
    }
    return 0;
}

// Assigns a slice from another .NET list of the same length itself; 0 leaves the work to the caller.
template <const char* Api, const char* Need>
int MpSetItems(void* h, VariantArg* source, int start, int count, int step) noexcept {
    if (enter(Api, "MpSetItems", H{h}, static_cast<const VariantArg*>(source), start, count, step)) return -1;
    Target t;
    if (!target_of(h, Need, t)) return -1;
    Record* from = variant_object(source);
    if (t.items->declines_bulk || !from || !from->is_a(kIList)) return 0;
    std::shared_ptr<Items> items = items_of(share(source->value));
    if (!items || static_cast<int>(items->values.size()) != count) return 0;
    return or_out_of_memory(-1, [&] {
        std::vector<Value> copy = items->values;
        for (int k = 0; k < count; ++k) {
            long index = start + static_cast<long>(k) * step;
            if (index < 0 || index >= t.size()) {
                raise_out_of_range();
                return -1;
            }
            t.values()[static_cast<std::size_t>(index)] = copy[static_cast<std::size_t>(k)];
        }
        return 1;
    });
}

// Removes `count` items at start, start + step, ... An ArrayList takes a step of -1 for the
// contiguous range that begins at start.
template <const char* Api, const char* Need, bool RangeFromStart>
int MpRemoveItems(void* h, int start, int count, int step) noexcept {
    if (int r; enter_answering(r, -1, Api, "MpRemoveItems", H{h}, start, count, step)) return r;
    Target t;
    if (!target_of(h, Need, t) || fixed_size(t)) return -1;
    auto& values = t.values();
    if (RangeFromStart && step == -1) {
        if (start < 0 || count < 0 || start > t.size() - count) {
            raise_net_exception("System.ArgumentException",
                                "Offset and length were out of bounds for the array or count is greater than the "
                                "number of elements from index to the end of the source collection.");
            return -1;
        }
        values.erase(values.begin() + start, values.begin() + start + count);
        return 0;
    }
    std::vector<long> indexes;
    try {
        for (int k = 0; k < count; ++k) {
            long index = start + static_cast<long>(k) * step;
            if (index < 0 || index >= t.size()) {
                raise_out_of_range();
                return -1;
            }
            indexes.push_back(index);
        }
        std::sort(indexes.begin(), indexes.end(), std::greater<long>());
        indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    } catch (...) {
        raise_out_of_memory();
        return -1;
    }
    for (long index : indexes) values.erase(values.begin() + index);
    return 0;
}

template <const char* Api, const char* Need>
int Reverse(void* h) noexcept {
    if (int r; enter_answering(r, -1, Api, "Reverse", H{h})) return r;
    Target t;
    if (!target_of(h, Need, t)) return -1;
    std::reverse(t.values().begin(), t.values().end());
    return 0;
}

template <const char* Api, const char* Need>
int Sort(void* h, int reverse) noexcept {
    if (int r; enter_answering(r, -1, Api, "Sort", H{h}, reverse)) return r;
    Target t;
    if (!target_of(h, Need, t)) return -1;
    return or_out_of_memory(-1, [&] {
        bool comparable = true;
        std::vector<Value> sorted = t.values();
        std::stable_sort(sorted.begin(), sorted.end(), [&](const Value& a, const Value& b) {
            return reverse ? less_value(b, a, comparable) : less_value(a, b, comparable);
        });
        if (!comparable) {
            raise_net_exception("System.InvalidOperationException", "Failed to compare two elements in the array.");
            return -1;
        }
        t.values() = std::move(sorted);
        return 0;
    });
}

// Python's index(x, start, stop): bounds counted from the end when negative, then clipped.
template <const char* Api, const char* Need, typename Arg>
int IndexBy(void* h, int has_start, int start, int has_stop, int stop, Arg* v) noexcept {
    if (enter(Api, "IndexBy", H{h}, has_start, start, has_stop, stop, static_cast<const VariantArg*>(v))) return -1;
    Target t;
    Value value;
    if (!target_of(h, Need, t) || !value_of(*v, value)) return -1;
    long n = t.size();
    long from = has_start ? start : 0;
    long to = has_stop ? stop : n;
    if (from < 0) from = std::max(0L, from + n);
    if (to < 0) to = std::max(0L, to + n);
    to = std::min(to, n);
    for (long i = from; i < to; ++i)
        if (same_value(t.values()[static_cast<std::size_t>(i)], value)) return static_cast<int>(i);
    return -1;
}

template <const char* Api, const char* Need>
int EnsureCapacity(void* h, int count) noexcept {
    if (int r; enter_answering(r, -1, Api, "EnsureCapacity", H{h}, count)) return r;
    Target t;
    if (!target_of(h, Need, t)) return -1;
    t.items->capacity = std::max(t.items->capacity, t.values().size() + static_cast<std::size_t>(std::max(count, 0)));
    return 0;
}

// A new .NET collection of type Make holding the items of a Python object walked as Kind.
template <const char* Api, const char* Method, const char* Make, bool (*Read)(void*, std::vector<Value>&) noexcept>
void* CreateInstance(void* obj) noexcept {
    if (enter(Api, Method, P{obj})) return nullptr;
    std::vector<Value> values;
    if (!Read(obj, values)) return nullptr;
    return new_handle(new_collection(Make, std::move(values)));
}

constexpr char kFromList[] = "CreateInstanceFromPyList";
constexpr char kFromSequence[] = "CreateInstanceFromPySequence";
constexpr char kFromIterable[] = "CreateInstanceFromPyIterable";

// ---------------------------------------------------------------------------------------------
// Type-level entry points

template <const char* Api, const char* Type>
int IsAssignableVariant(VariantArg* v) noexcept {
    if (enter(Api, "btp_IsAssignable", static_cast<const VariantArg*>(v))) return 0;
    Record* rec = variant_object(v);
    return rec && rec->is_a(Type) ? 1 : 0;
}

template <const char* Api, const char* Type>
int IsAssignableHandle(void* h) noexcept {
    if (enter(Api, "btp_IsAssignable", H{h})) return 0;
    Record* rec = deref(h);
    return rec && rec->is_a(Type) ? 1 : 0;
}

template <const char* Api, const char* Type>
int TypeOf(void** out) noexcept {
    if (enter(Api, "btp_TypeOf")) return 0;
    *out = new_handle(type_object_of(Type));
    return 1;
}

// A cast that raises InvalidCastException for an object of another type.
template <const char* Api, const char* Type>
int CastTo(VariantArg const* v, void** out) noexcept {
    if (enter(Api, "btp_CastTo", v)) return -1;
    *out = nullptr;
    if (v->value == nullptr) return 1;
    Record* rec = variant_object(v);
    if (!rec) return 0;
    if (!rec->is_a(Type)) {
        raise_invalid_cast(*rec, Type);
        return -1;
    }
    *out = new_handle(share(v->value));
    return 1;
}

// An "as" cast: null for an object of another type.
template <const char* Api, const char* Type>
int CastAs(VariantArg const* v, void** out) noexcept {
    if (enter(Api, "btp_CastAs", v)) return -1;
    *out = nullptr;
    Record* rec = variant_object(v);
    if (rec && rec->is_a(Type)) *out = new_handle(share(v->value));
    return 1;
}

template <const char* Api, const char* Type>
int ReInterpretObj(void* h, void** out) noexcept {
    if (enter(Api, "btp_ReInterpretObj", H{h})) return 0;
    *out = nullptr;
    Record* rec = object_or_raise(h);
    if (!rec) return 0;
    if (rec->is_a(Type)) *out = new_handle(share(h));
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Enumerators and enumerables

// Each enumerator walks a snapshot of the collection taken when it was made.
int GetEnumerator(void* h, PyObjectOutArg* out) noexcept {
    if (enter(kEnumerableApi, "GetEnumerator", H{h})) return -1;
    Target t;
    if (!target_of(h, kIEnumerable, t)) return -1;
    try {
        std::vector<Value> snapshot = t.values();
        int skew = t.items->enumeration_skew;
        if (skew < 0) snapshot.resize(snapshot.size() > static_cast<std::size_t>(-skew) ? snapshot.size() + skew : 0);
        for (int k = 0; k < skew; ++k) snapshot.emplace_back(std::monostate{});
        RecordPtr enumerator = new_collection(kListEnumerator, std::move(snapshot));
        out->handle = new_handle(enumerator);
        out->type_id = type_id_of(kListEnumerator);
        return out->handle ? 0 : -1;
    } catch (...) {
        raise_out_of_memory();
        return -1;
    }
}

int MoveNext(void* h, void** out) noexcept {
    if (enter(kEnumeratorApi, "MoveNext", H{h})) return 2;
    Target t;
    if (!target_of(h, kIEnumerator, t)) return 2;
    if (t.items->next >= t.values().size()) return 1;
    *out = py_of(t.values()[t.items->next++]);
    return *out ? 0 : 2;
}

// ---------------------------------------------------------------------------------------------
// Registration

#define TYPE_LEVEL_INTERFACE(Api, Type)                                 \
    {Api, "btp_IsAssignable", entry(&IsAssignableVariant<Api, Type>)}, \
        {Api, "btp_TypeOf", entry(&TypeOf<Api, Type>)},                \
        {Api, "btp_CastTo", entry(&CastTo<Api, Type>)},                \
        {Api, "btp_CastAs", entry(&CastAs<Api, Type>)}

#define TYPE_LEVEL_CLASS(Api, Type)                                           \
    {Api, "btp_IsAssignable", entry(&IsAssignableHandle<Api, Type>)},         \
        {Api, "btp_TypeOf", entry(&TypeOf<Api, Type>)},                       \
        {Api, "btp_CastTo", entry(&CastTo<Api, Type>)},                       \
        {Api, "btp_ReInterpretObj", entry(&ReInterpretObj<Api, Type>)},       \
        {Api, "btp_CastAs", entry(&CastAs<Api, Type>)}

constexpr char kNoCheck[] = "SqSetItemNoCheck";
constexpr char kNoChek[] = "SqSetItemNoChek";

const EntryPoint kEntries[] = {
    TYPE_LEVEL_INTERFACE(kDisposableApi, kIDisposable),

    {kEnumeratorApi, "MoveNext", entry(&MoveNext)},
    TYPE_LEVEL_INTERFACE(kEnumeratorApi, kIEnumerator),

    {kEnumerableApi, "GetEnumerator", entry(&GetEnumerator)},
    {kEnumerableApi, kFromIterable, entry(&CreateInstance<kEnumerableApi, kFromIterable, kArrayList, read_py_iterable>)},
    TYPE_LEVEL_INTERFACE(kEnumerableApi, kIEnumerable),

    {kCollectionApi, "SqLength", entry(&SqLength<kCollectionApi, kICollection>)},
    {kCollectionApi, "SqContains", entry(&SqContains<kCollectionApi, kICollection>)},
    {kCollectionApi, "CountOf", entry(&CountOf<kCollectionApi, kICollection, VariantArg>)},
    {kCollectionApi, kFromList, entry(&CreateInstance<kCollectionApi, kFromList, kArrayList, read_py_list>)},
    {kCollectionApi, kFromIterable, entry(&CreateInstance<kCollectionApi, kFromIterable, kArrayList, read_py_iterable>)},
    TYPE_LEVEL_INTERFACE(kCollectionApi, kICollection),

    {kListApi, "SqGetItem", entry(&SqGetItem<kListApi, kIList>)},
    {kListApi, "SqGetItemNoCheck", entry(&SqGetItemNoCheck<kListApi, kIList>)},
    {kListApi, "SqSetItem", entry(&SqSetItem<kListApi, kIList, VariantArg>)},
    {kListApi, kNoCheck, entry(&SqSetItemNoCheck<kListApi, kIList, kNoCheck, VariantArg>)},
    {kListApi, "Add", entry(&Add<kListApi, kIList, VariantArg>)},
    {kListApi, "Insert", entry(&Insert<kListApi, kIList, VariantArg>)},
    {kListApi, "Remove", entry(&Remove<kListApi, kIList, VariantArg>)},
    {kListApi, "RemoveAt", entry(&RemoveAt<kListApi, kIList>)},
    {kListApi, "Pop", entry(&Pop<kListApi, kIList>)},
    {kListApi, "Clear", entry(&Clear<kListApi, kIList>)},
    {kListApi, "SqInplaceConcat", entry(&SqInplaceConcat<kListApi, kIList>)},
    {kListApi, "SqInplaceRepeat", entry(&SqInplaceRepeat<kListApi, kIList>)},
    {kListApi, "MpSetItems", entry(&MpSetItems<kListApi, kIList>)},
    {kListApi, "MpRemoveItems", entry(&MpRemoveItems<kListApi, kIList, false>)},
    {kListApi, "Reverse", entry(&Reverse<kListApi, kIList>)},
    {kListApi, "Sort", entry(&Sort<kListApi, kIList>)},
    {kListApi, "IndexBy", entry(&IndexBy<kListApi, kIList, VariantArg>)},
    {kListApi, "SqContains", entry(&SqContains<kListApi, kIList>)},
    {kListApi, "CountOf", entry(&CountOf<kListApi, kIList, VariantArg>)},
    {kListApi, kFromList, entry(&CreateInstance<kListApi, kFromList, kObjectList, read_py_list>)},
    {kListApi, kFromSequence, entry(&CreateInstance<kListApi, kFromSequence, kObjectList, read_py_sequence>)},
    TYPE_LEVEL_INTERFACE(kListApi, kIList),

    {kColBaseApi, kFromList, entry(&CreateInstance<kColBaseApi, kFromList, kShapeList, read_py_list>)},
    {kColBaseApi, kFromSequence, entry(&CreateInstance<kColBaseApi, kFromSequence, kShapeList, read_py_sequence>)},
    TYPE_LEVEL_CLASS(kColBaseApi, kCollectionBase),

    {kRoColBaseApi, kFromList, entry(&CreateInstance<kRoColBaseApi, kFromList, kReadOnlyShapeList, read_py_list>)},
    {kRoColBaseApi, kFromSequence,
     entry(&CreateInstance<kRoColBaseApi, kFromSequence, kReadOnlyShapeList, read_py_sequence>)},
    TYPE_LEVEL_CLASS(kRoColBaseApi, kReadOnlyCollectionBase),

    {kArrayApi, "SqLength", entry(&SqLength<kArrayApi, kSystemArray>)},
    {kArrayApi, "SqContains", entry(&SqContains<kArrayApi, kSystemArray>)},
    {kArrayApi, "SqGetItem", entry(&SqGetItem<kArrayApi, kSystemArray>)},
    {kArrayApi, "SqGetItemNoCheck", entry(&SqGetItemNoCheck<kArrayApi, kSystemArray>)},
    {kArrayApi, "SqSetItem", entry(&SqSetItem<kArrayApi, kSystemArray, const VariantArg>)},
    {kArrayApi, kNoChek, entry(&SqSetItemNoCheck<kArrayApi, kSystemArray, kNoChek, const VariantArg>)},
    {kArrayApi, "MpSetItems", entry(&MpSetItems<kArrayApi, kSystemArray>)},
    {kArrayApi, "Reverse", entry(&Reverse<kArrayApi, kSystemArray>)},
    {kArrayApi, "Sort", entry(&Sort<kArrayApi, kSystemArray>)},
    {kArrayApi, "IndexBy", entry(&IndexBy<kArrayApi, kSystemArray, const VariantArg>)},
    {kArrayApi, "CountOf", entry(&CountOf<kArrayApi, kSystemArray, const VariantArg>)},
    {kArrayApi, kFromList, entry(&CreateInstance<kArrayApi, kFromList, kObjectArray, read_py_list>)},
    {kArrayApi, kFromSequence, entry(&CreateInstance<kArrayApi, kFromSequence, kObjectArray, read_py_sequence>)},
    TYPE_LEVEL_CLASS(kArrayApi, kSystemArray),

    {kArrayListApi, "SqLength", entry(&SqLength<kArrayListApi, kArrayList>)},
    {kArrayListApi, "Add", entry(&Add<kArrayListApi, kArrayList, const VariantArg>)},
    {kArrayListApi, "Remove", entry(&Remove<kArrayListApi, kArrayList, const VariantArg>)},
    {kArrayListApi, "Clear", entry(&Clear<kArrayListApi, kArrayList>)},
    {kArrayListApi, "SqContains", entry(&SqContains<kArrayListApi, kArrayList>)},
    {kArrayListApi, "SqGetItem", entry(&SqGetItem<kArrayListApi, kArrayList>)},
    {kArrayListApi, "SqGetItemNoCheck", entry(&SqGetItemNoCheck<kArrayListApi, kArrayList>)},
    {kArrayListApi, "SqSetItem", entry(&SqSetItem<kArrayListApi, kArrayList, const VariantArg>)},
    {kArrayListApi, kNoChek, entry(&SqSetItemNoCheck<kArrayListApi, kArrayList, kNoChek, const VariantArg>)},
    {kArrayListApi, "Insert", entry(&Insert<kArrayListApi, kArrayList, const VariantArg>)},
    {kArrayListApi, "RemoveAt", entry(&RemoveAt<kArrayListApi, kArrayList>)},
    {kArrayListApi, "Pop", entry(&Pop<kArrayListApi, kArrayList>)},
    {kArrayListApi, "SqInplaceConcat", entry(&SqInplaceConcat<kArrayListApi, kArrayList>)},
    {kArrayListApi, "SqInplaceRepeat", entry(&SqInplaceRepeat<kArrayListApi, kArrayList>)},
    {kArrayListApi, "MpSetItems", entry(&MpSetItems<kArrayListApi, kArrayList>)},
    {kArrayListApi, "MpRemoveItems", entry(&MpRemoveItems<kArrayListApi, kArrayList, true>)},
    {kArrayListApi, "Reverse", entry(&Reverse<kArrayListApi, kArrayList>)},
    {kArrayListApi, "Sort", entry(&Sort<kArrayListApi, kArrayList>)},
    {kArrayListApi, "IndexBy", entry(&IndexBy<kArrayListApi, kArrayList, const VariantArg>)},
    {kArrayListApi, "CountOf", entry(&CountOf<kArrayListApi, kArrayList, const VariantArg>)},
    {kArrayListApi, "EnsureCapacity", entry(&EnsureCapacity<kArrayListApi, kArrayList>)},
    {kArrayListApi, kFromList, entry(&CreateInstance<kArrayListApi, kFromList, kArrayList, read_py_list>)},
    {kArrayListApi, kFromSequence, entry(&CreateInstance<kArrayListApi, kFromSequence, kArrayList, read_py_sequence>)},
    TYPE_LEVEL_CLASS(kArrayListApi, kArrayList),
};
const Registrar kRegistrar(kEntries);

// ---------------------------------------------------------------------------------------------
// Controls

struct Kind {
    const char* name;
    const char* type;
};

constexpr Kind kKinds[] = {
    {"list", kObjectList},          {"arraylist", kArrayList},       {"array", kObjectArray},
    {"colbase", kShapeList},        {"rocolbase", kReadOnlyShapeList}, {"collection", kQueue},
    {"enumerable", kSequence},      {"resource", kResource},
};

const char* type_of_kind(const char* kind) noexcept {
    for (const Kind& k : kKinds)
        if (kind && std::string_view(kind) == k.name) return k.type;
    return nullptr;
}

std::string& last_callback_error() noexcept {
    static std::string* instance = new std::string;
    return *instance;
}

// Collects the Python error a callback left pending, as .NET does through catch-and-clear.
void catch_and_clear() noexcept {
    abi::CatchAndClearCallback clear = callbacks().catch_and_clear;
    if (!clear) return;
    void* text = nullptr;
    PyStringArg view{-1, 1, nullptr};
    if (clear(&text, &view) == 0) {
        try {
            last_callback_error() = utf8_of(view);
        } catch (...) {
        }
    }
    if (text) py_decref(text);
}

}  // namespace

// A new .NET collection of that kind ("list", "arraylist", "array", "colbase", "rocolbase",
// "collection", "enumerable"; "resource" makes a disposable object) holding `count` integers,
// the given `values` or, when values is NULL, 0 to count - 1.
STANDIN_EXPORT void* standin_new_list(const char* kind, const long long* values, int count) noexcept {
    const char* type = type_of_kind(kind);
    if (!type || count < 0) return nullptr;
    try {
        std::vector<Value> items;
        for (int i = 0; i < count; ++i) items.emplace_back(static_cast<std::int64_t>(values ? values[i] : i));
        return new_handle(new_collection(type, std::move(items)));
    } catch (...) {
        return nullptr;
    }
}

// The items as Python-like text, e.g. "[0, 'a', None, System.Collections.ArrayList[1, 2]]";
// valid until the next call. NULL for a handle that is not live.
STANDIN_EXPORT const char* standin_list_text(void* h) noexcept {
    static std::string* text = new std::string;
    RecordPtr rec = share(h);
    if (!rec) return nullptr;
    try {
        *text = collection_text(rec, 0);
        return text->c_str();
    } catch (...) {
        return nullptr;
    }
}

// The items as a new Python list, built the way .NET hands a list to Python: a fast list of the
// right size whose item array is filled in place.
STANDIN_EXPORT void* standin_list_items(void* h) noexcept {
    Target t;
    if (!target_of(h, kICollection, t)) return nullptr;
    auto create = static_callback<CreateListFn>(kUcol, 8);
    auto set = static_callback<SetFastItemFn>(kOlist, 7);
    if (!create || !set) return nullptr;
    std::vector<Value> values = t.values();
    std::vector<void*> objects;
    for (const Value& v : values) {
        void* obj = py_of(v);
        if (!obj) {
            for (void* o : objects) py_decref(o);
            return nullptr;
        }
        objects.push_back(obj);
    }
    void* list = nullptr;
    void** items = create(static_cast<int>(objects.size()), &list);
    if (!list) {
        for (void* o : objects) py_decref(o);
        return nullptr;
    }
    for (std::size_t i = 0; i < objects.size(); ++i) set(items, static_cast<int>(i), objects[i]);
    return list;
}

// Enumerations of the collection yield `delta` items more than it holds (fewer when negative).
STANDIN_EXPORT void standin_list_set_enumeration_skew(void* h, int delta) noexcept {
    if (RecordPtr rec = share(h))
        if (auto items = items_of(rec)) items->enumeration_skew = delta;
}

// Whole-sequence offers ("MpSetItems", "SqInplaceConcat") to the collection are answered 0.
STANDIN_EXPORT void standin_list_decline_bulk(void* h, int on) noexcept {
    if (RecordPtr rec = share(h))
        if (auto items = items_of(rec)) items->declines_bulk = on != 0;
}

STANDIN_EXPORT long long standin_list_capacity(void* h) noexcept {
    RecordPtr rec = share(h);
    auto items = rec ? items_of(rec) : nullptr;
    return items ? static_cast<long long>(items->capacity) : -1;
}

// 1 after .NET Dispose ran on the object, 0 before, -1 for a handle that is not live.
STANDIN_EXPORT int standin_object_disposed(void* h) noexcept {
    Record* rec = deref(h);
    return rec ? (rec->disposed ? 1 : 0) : -1;
}

// A new ArrayList holding the items .NET reads from a Python object handed over unchanged, walked
// as how says: "list" (list callbacks), "sequence" (sequence callbacks), "iterator" or "iterable"
// (iterator callback). NULL with the Python error left pending when reading failed.
STANDIN_EXPORT void* standin_collection_from_py(const char* how, void* obj) noexcept {
    std::string_view walk = how ? how : "";
    std::vector<Value> values;
    bool ok = walk == "list"       ? read_py_list(obj, values)
              : walk == "sequence" ? read_py_sequence(obj, values)
              : walk == "iterator" ? read_py_iterator(obj, values)
              : walk == "iterable" ? read_py_iterable(obj, values)
                                   : false;
    return ok ? new_handle(new_collection(kArrayList, std::move(values))) : nullptr;
}

namespace {

// The tables the product handed over, numbered as the product's callback_tables.h does, with the
// places .NET knows in each: the nine static sub-tables (0 to 8), the object-API table (9), the
// callbacks registered one by one (10: exception, catch-and-clear, UTF-16 buffer, str, unraisable
// str, bytes) and the generic table (11; a slot is the position of a reader table, whose one
// reader it names). The walk-guard test holds them against the sizes the product exports.
constexpr int kTableSizes[] = {11, 14, 4, 1, 1, 11, 11, 3, 13, 3, 6, kGenericReaderTables};
constexpr int kObjectApiTable = 9, kOneByOneTable = 10, kGenericTable = 11;
constexpr int kTableCount = static_cast<int>(std::size(kTableSizes));

int table_size(int table) noexcept {
    return table >= 0 && table < kTableCount ? kTableSizes[table] : 0;
}

// The function at (table, slot), null where the product left it empty.
void* callback_at(int table, int slot) noexcept {
    if (slot < 0 || slot >= table_size(table)) return nullptr;
    const Callbacks& cb = callbacks();
    if (table < 9) return cb.static_tables && cb.static_tables[table] ? cb.static_tables[table][slot] : nullptr;
    if (table == kObjectApiTable) return cb.obj_api ? cb.obj_api[slot] : nullptr;
    if (table == kGenericTable) return cb.generic_tables && cb.generic_tables[slot] ? cb.generic_tables[slot][0] : nullptr;
    void* const one_by_one[] = {reinterpret_cast<void*>(cb.exception), reinterpret_cast<void*>(cb.catch_and_clear),
                                reinterpret_cast<void*>(cb.u16_buffer), reinterpret_cast<void*>(cb.str),
                                reinterpret_cast<void*>(cb.unraisable_str), reinterpret_cast<void*>(cb.bytes)};
    return one_by_one[slot];
}

// A fresh item .NET takes from the Python iterator `it` through the iterator callback (a new
// reference), null with the error pending.
void* next_item(void* it) noexcept {
    auto next = static_callback<IterNextFn>(kIter, 0);
    void* item = nullptr;
    VariantArg v{0, nullptr};
    if (!next || next(it, &item, &v) != 0) return nullptr;
    return item;
}

// Calls the callback at (table, slot) the way .NET does, with the argument shape given, and
// returns its answer; the caller collects a Python error it leaves pending through catch-and-clear
// (see standin_collection_callback_error). Shapes (o: object, i: int, n: Py_ssize_t, v: VariantArg
// out, p: pointer out, b: a zeroed scratch record; values passed in are given as new references):
//   "o>i" int(o)        "o>n" n(o)           "oi>i" int(o, i)      "oo>i" int(o, b)
//   "oio>i" int(o, i, b) "oiv>i" int(o, i, v) "ov>i" int(o, &item, v), item in *out_obj
//   "o>o" obj(o) in *out_obj                  "h>o" obj(handle a) in *out_obj
//   "i>p" / "n>p" items(i, &list), list in *out_obj, answer the item array
//   "pio" set(items a, i, b)                  "u" int(o, &bytes, &units, &data): bytes in *out_obj,
//                                              units in out_variant->kind, data in out_variant->value
//   "ob>i" int(o, record)  "oib>i" int(o, i, record)  "oipb>i" int(o, i, &item, record), item dropped
//   "b>o" obj(record)   "n>o" obj(i)         "zone>o" obj(no name, -1, i)
//   "hl>o" obj(a new handle on a's object, i) "hlp>i" int(that handle, i, &obj)
//   "obi>i" int32(o, record, i)  "on>i" int32(o, i)  "oni>n" n(o, i, 0)  "o>v" void(o)
//   "pi>o" obj(address a, i)
//   "obb>i" int(o, view, info), the view then released through buffer slot 3 when held
//   "hn>o" obj(a new handle on a's object)
//   "oit>i" int(o, item)  "oiit>i" int(o, i, item) for an item taken from the iterator b
//   "it>v" void(item, null) for an item taken from the iterator a
//   "it>view" void(view) for a view of an item taken from the iterator a, the item dropped first
//   "i>o" obj(int i)    "d>o" obj(double i)  ">i" int()   ">o" obj()   "b>v" void(record)
//   "pi>u16" the UTF-16 buffer made of (address a, i), then deleted
// Objects the callback hands out are dropped.
[[gnu::noinline]] long long call_collection_callback(int table, int slot, const char* shape, void* a, long long i,
                                                     void* b, VariantArg* out_variant, void** out_obj) noexcept {
    last_callback_error().clear();
    void* fn = callback_at(table, slot);
    if (!fn || !shape) return LLONG_MIN;
    std::string_view s = shape;
    long long result = LLONG_MIN;
    auto in = [](void* value) {
        py_incref(value);
        return value;
    };
    alignas(16) unsigned char record[128] = {};
    if (s == "o>i") {
        result = reinterpret_cast<int (*)(void*)>(fn)(a);
    } else if (s == "o>n") {
        result = reinterpret_cast<long (*)(void*)>(fn)(a);
    } else if (s == "oi>i") {
        result = reinterpret_cast<int (*)(void*, int)>(fn)(a, static_cast<int>(i));
    } else if (s == "oo>i") {
        result = reinterpret_cast<int (*)(void*, void*)>(fn)(a, in(b));
    } else if (s == "oio>i") {
        result = reinterpret_cast<int (*)(void*, int, void*)>(fn)(a, static_cast<int>(i), in(b));
    } else if (s == "oiv>i") {
        result = reinterpret_cast<int (*)(void*, int, VariantArg*)>(fn)(a, static_cast<int>(i), out_variant);
    } else if (s == "ov>i") {
        result = reinterpret_cast<int (*)(void*, void**, VariantArg*)>(fn)(a, out_obj, out_variant);
    } else if (s == "o>o" || s == "h>o") {
        *out_obj = reinterpret_cast<void* (*)(void*)>(fn)(a);
        result = *out_obj ? 1 : 0;
    } else if (s == "i>p") {
        result = reinterpret_cast<long long>(reinterpret_cast<void** (*)(int, void**)>(fn)(static_cast<int>(i), out_obj));
    } else if (s == "n>p") {
        result = reinterpret_cast<long long>(reinterpret_cast<void** (*)(long, void**)>(fn)(static_cast<long>(i), out_obj));
    } else if (s == "pio") {
        reinterpret_cast<void (*)(void*, int, void*)>(fn)(a, static_cast<int>(i), in(b));
        result = 0;
    } else if (s == "u") {
        int units = -1;
        const void* data = nullptr;
        result = reinterpret_cast<int (*)(void*, void**, int*, const void**)>(fn)(a, out_obj, &units, &data);
        out_variant->kind = units;
        out_variant->value = const_cast<void*>(data);
    } else if (s == "ob>i") {
        result = reinterpret_cast<int (*)(void*, void*)>(fn)(a, record);
    } else if (s == "oib>i") {
        result = reinterpret_cast<int (*)(void*, int, void*)>(fn)(a, static_cast<int>(i), record);
    } else if (s == "oipb>i") {
        void* item = nullptr;
        result = reinterpret_cast<int (*)(void*, int, void**, void*)>(fn)(a, static_cast<int>(i), &item, record);
        if (item) py_decref(item);
    } else if (s == "b>o") {
        *out_obj = reinterpret_cast<void* (*)(void*)>(fn)(record);
        result = *out_obj ? 1 : 0;
    } else if (s == "i>o") {
        *out_obj = reinterpret_cast<void* (*)(int)>(fn)(static_cast<int>(i));
        result = *out_obj ? 1 : 0;
    } else if (s == "d>o") {
        *out_obj = reinterpret_cast<void* (*)(double)>(fn)(static_cast<double>(i));
        result = *out_obj ? 1 : 0;
    } else if (s == ">i") {
        result = reinterpret_cast<int (*)()>(fn)();
    } else if (s == ">o") {
        *out_obj = reinterpret_cast<void* (*)()>(fn)();
        result = *out_obj ? 1 : 0;
    } else if (s == "b>v") {
        reinterpret_cast<void (*)(void*)>(fn)(record);
        result = 0;
    } else if (s == "pi>u16") {
        auto* made = reinterpret_cast<std::u16string* (*)(const void*, int)>(fn)(a, static_cast<int>(i));
        result = made ? static_cast<long long>(made->size()) : -1;
        delete made;
    } else if (s == "n>o") {
        *out_obj = reinterpret_cast<void* (*)(long long)>(fn)(i);
        result = *out_obj ? 1 : 0;
    } else if (s == "zone>o") {
        *out_obj = reinterpret_cast<void* (*)(const char*, int, long long)>(fn)(nullptr, -1, i);
        result = *out_obj ? 1 : 0;
    } else if (s == "hl>o" || s == "hlp>i") {
        RecordPtr rec = share(a);
        void* handle = rec ? new_handle(rec) : nullptr;
        if (handle && s == "hl>o") {
            *out_obj = reinterpret_cast<void* (*)(void*, long)>(fn)(handle, static_cast<long>(i));
            result = *out_obj ? 1 : 0;
        } else if (handle) {
            result = reinterpret_cast<int (*)(void*, long, void**)>(fn)(handle, static_cast<long>(i), out_obj);
        }
    } else if (s == "obi>i") {
        result = reinterpret_cast<int32_t (*)(void*, void*, int32_t)>(fn)(a, record, static_cast<int32_t>(i));
    } else if (s == "on>i") {
        result = reinterpret_cast<int32_t (*)(void*, int64_t)>(fn)(a, i);
    } else if (s == "oni>n") {
        result = reinterpret_cast<int64_t (*)(void*, int64_t, int32_t)>(fn)(a, i, 0);
    } else if (s == "o>v") {
        reinterpret_cast<void (*)(void*)>(fn)(a);
        result = 0;
    } else if (s == "pi>o") {
        *out_obj = reinterpret_cast<void* (*)(const void*, int)>(fn)(a, static_cast<int>(i));
        result = *out_obj ? 1 : 0;
    } else if (s == "obb>i") {
        PyBytesArg info{0, 0, nullptr};
        result = reinterpret_cast<int (*)(void*, void*, PyBytesArg*)>(fn)(a, record, &info);
        void* release = callback_at(2, 3);
        if (info.held && release) reinterpret_cast<void (*)(void*)>(release)(record);
    } else if (s == "hn>o") {
        RecordPtr rec = share(a);
        if (void* handle = rec ? new_handle(rec) : nullptr) {
            *out_obj = reinterpret_cast<void* (*)(void*)>(fn)(handle);
            result = *out_obj ? 1 : 0;
        }
    } else if (s == "oit>i") {
        if (void* item = next_item(b)) result = reinterpret_cast<int (*)(void*, void*)>(fn)(a, item);
    } else if (s == "oiit>i") {
        if (void* item = next_item(b))
            result = reinterpret_cast<int (*)(void*, int, void*)>(fn)(a, static_cast<int>(i), item);
    } else if (s == "it>v") {
        if (void* item = next_item(a)) {
            reinterpret_cast<void (*)(void*, void*)>(fn)(item, nullptr);
            result = 0;
        }
    } else if (s == "it>view") {
        void* read = callback_at(2, 2);
        if (void* item = read ? next_item(a) : nullptr) {
            PyBytesArg info{0, 0, nullptr};
            result = reinterpret_cast<int (*)(void*, void*, PyBytesArg*)>(read)(item, record, &info);
            py_decref(item);  // the view holds the last reference
            reinterpret_cast<void (*)(void*)>(fn)(record);
        }
    }
    return result;
}

}  // namespace

// The function at (table, slot) of what the product handed over (see callback_at), null where it
// left a place empty; -1 past the end of the table.
STANDIN_EXPORT long long standin_callback_at(int table, int slot) noexcept {
    if (table < 0 || table >= kTableCount || slot < 0 || slot >= table_size(table)) return -1;
    return reinterpret_cast<long long>(callback_at(table, slot));
}

// The places .NET knows in the table `table` (see callback_at), 0 past the last table.
STANDIN_EXPORT int standin_callback_table_size(int table) noexcept {
    return table_size(table);
}

// A profile function for PyEval_SetProfile (a test installs it through ctypes): it counts the
// Python functions that start while a callback of standin_collection_from_py_between runs. It is
// no Python code and allocates nothing, so it moves no collection a test arms.
STANDIN_EXPORT int standin_count_python_calls(void*, void*, int what, void*) noexcept {
    constexpr int kPyTraceCall = 0;
    PythonCallsBetween& calls = python_calls_between();
    if (what == kPyTraceCall && calls.calling) ++calls.count;
    return 0;
}

// What standin_count_python_calls counted since the last time this was asked.
STANDIN_EXPORT long long standin_python_calls_between() noexcept {
    return std::exchange(python_calls_between().count, 0);
}

STANDIN_EXPORT long long standin_collection_callback(int table, int slot, const char* shape, void* a, long long i,
                                                     void* b, VariantArg* out_variant, void** out_obj) noexcept {
    const long long result = call_collection_callback(table, slot, shape, a, i, b, out_variant, out_obj);
    catch_and_clear();
    return result;
}

// standin_collection_from_py, calling the collection callback at (table, slot) as
// standin_collection_callback does between handing out each item and reading its value.
STANDIN_EXPORT void* standin_collection_from_py_between(const char* how, void* obj, int table, int slot,
                                                        const char* shape, void* a, long long i, void* b) noexcept {
    BetweenItems& between = between_items();
    const BetweenItems outer = between;
    between = {table, slot, shape, a, i, b};
    void* made = standin_collection_from_py(how, obj);
    between = outer;
    return made;
}

STANDIN_EXPORT const char* standin_collection_callback_error() noexcept {
    return last_callback_error().c_str();
}

// ---------------------------------------------------------------------------------------------
// What the typed generic types share with the untyped ones (collection_items.h)

namespace standin::collections {

std::vector<Value>* values_of(void* handle, const char* need) noexcept {
    Target t;
    if (!target_of(handle, need, t)) return nullptr;
    // The side table keeps the items as long as the record lives, which the caller's handle ensures.
    return &t.items->values;
}

bool item_of_variant(const VariantArg& v, Value& out) noexcept {
    return value_of(v, out);
}

std::vector<Value>* values_of_other(const VariantArg* arg) noexcept {
    Record* rec = variant_object(arg);
    if (rec == nullptr || !rec->is_a(kICollection)) return nullptr;
    std::shared_ptr<Items> items = items_of(share(arg->value));
    return items ? &items->values : nullptr;
}

bool declines_bulk(void* handle) noexcept {
    RecordPtr rec = share(handle);
    std::shared_ptr<Items> items = rec ? items_of(rec) : nullptr;
    return items && items->declines_bulk;
}

bool same_item(const Value& a, const Value& b) noexcept {
    return same_value(a, b);
}

bool item_less(const Value& a, const Value& b, bool& comparable) noexcept {
    return less_value(a, b, comparable);
}

void raise_index_out_of_range() noexcept {
    raise_out_of_range();
}

int open_enumerator(void* handle, PyObjectOutArg* out) noexcept {
    Target t;
    if (!target_of(handle, kIEnumerable, t)) return -1;
    try {
        std::vector<Value> snapshot = t.values();
        int skew = t.items->enumeration_skew;
        if (skew < 0) snapshot.resize(snapshot.size() > static_cast<std::size_t>(-skew) ? snapshot.size() + skew : 0);
        for (int k = 0; k < skew; ++k) snapshot.emplace_back(std::monostate{});
        out->handle = new_handle(new_collection(kListEnumerator, std::move(snapshot)));
        out->type_id = type_id_of(kListEnumerator);
        return out->handle ? 0 : -1;
    } catch (...) {
        raise_out_of_memory();
        return -1;
    }
}

int enumerator_next(void* handle, Value& out) noexcept {
    Target t;
    if (!target_of(handle, kIEnumerator, t)) return 2;
    if (t.items->next >= t.values().size()) return 1;
    out = t.values()[t.items->next++];
    return 0;
}

std::string text_of_values(const std::vector<Value>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        append_text(out, values[i], 0);
    }
    return out + "]";
}

}  // namespace standin::collections

// Appends the object behind `item` (a live handle, or null for a null item) to the items of the
// collection behind `h`, whatever .NET collection type it is. 1 when appended.
STANDIN_EXPORT int standin_collection_append(void* h, void* item) noexcept {
    using namespace standin;
    RecordPtr rec = share(h);
    if (!rec) return 0;
    std::shared_ptr<Items> items = items_of(rec);
    if (!items) return 0;
    try {
        if (item == nullptr) {
            items->values.emplace_back();
        } else {
            RecordPtr value = share(item);
            if (!value) return 0;
            items->values.emplace_back(std::move(value));
        }
        return 1;
    } catch (...) {
        return 0;
    }
}
