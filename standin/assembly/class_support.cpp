// The shared behaviour of the emulated classes' entry points, and the test controls over their results and property bags.
//
// Value texts, used both to script a result and to read a stored property back:
//     null                                  null, None, 0 in a numeric slot
//     int <n>                               any integer kind, enumeration, char (decimal or 0x hex)
//     double <x>                            strtod text
//     bool <0|1>
//     str <text>                            the rest of the line, UTF-8; "str" alone is the empty string
//     bytes <hex pairs>                     also a stored Guid (16 bytes, .NET memory order)
//     guid <32 hex digits>                  .NET memory order
//     datetime <ticks> <kind> [<offset>]    scripting only; a stored DateTime reads as
//                                           "int <ticks | kind << 62>"
//     object <.NET type name>               scripting: a new object of that type;
//                                           reading: "object <type>#<id>"
//     handle <address>                      scripting only: the object a live handle designates
#include "class_support.h"

#include "collection_items.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace standin::classes {

namespace {

// ---------------------------------------------------------------------------------------------
// Scripted results

struct Scripts {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Result> next;
    std::atomic<int> pending{0};  // lets unscripted calls skip the lookup
};

Scripts& scripts() noexcept {
    static Scripts* instance = new Scripts;
    return *instance;
}

bool take_scripted(const char* type, const char* entry, Result& out) noexcept {
    Scripts& s = scripts();
    if (s.pending.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard<std::mutex> lock(s.mutex);
    try {
        auto found = s.next.find({type, entry});
        if (found == s.next.end()) return false;
        out = std::move(found->second);
        s.next.erase(found);
        --s.pending;
        return true;
    } catch (...) {
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Records of the static members, one per class, never handed out

struct Statics {
    std::mutex mutex;
    std::map<std::string, RecordPtr, std::less<>> records;
};

Statics& statics() noexcept {
    static Statics* instance = new Statics;
    return *instance;
}

Record* find_static_record(std::string_view name) noexcept {
    Statics& s = statics();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto found = s.records.find(name);
    return found == s.records.end() ? nullptr : found->second.get();
}

// ---------------------------------------------------------------------------------------------
// Values

Value neutral(Kind kind) {
    switch (kind) {
    case Kind::integer:
    case Kind::datetime:
        return std::int64_t{0};
    case Kind::real:
        return 0.0;
    case Kind::boolean:
        return false;
    case Kind::text:
        return std::string();
    case Kind::guid:
        return std::vector<std::uint8_t>(16, 0);
    default:
        return std::monostate{};
    }
}

// A new object of the declared type, or null when no type was declared.
Value made_object(const char* type) noexcept {
    if (!type) return std::monostate{};
    RecordPtr rec = make_record(type);
    if (!rec) return std::monostate{};
    return rec;
}

// The property an accessor belongs to: its name after the prefix ("get_", "setsa_", ...).
std::string property_of(const char* entry) {
    const char* sep = std::strchr(entry, '_');
    return sep ? sep + 1 : entry;
}

// The property's stored value, or its neutral value, which is not stored.
Result bag_value(Record* rec, const char* entry, Kind kind) noexcept {
    Result r;
    if (!rec) return r;
    try {
        auto found = rec->props.find(property_of(entry));
        r.value = found != rec->props.end() ? found->second : neutral(kind);
    } catch (...) {
    }
    return r;
}

Result bag_child(Record* rec, const char* entry, const char* type) noexcept {
    Result r;
    if (!rec) return r;
    try {
        Value& held = rec->props[property_of(entry)];
        if (std::holds_alternative<std::monostate>(held)) held = made_object(type);
        r.value = held;
    } catch (...) {
    }
    return r;
}

[[gnu::cold]] void raise_not_kept(const char* what, int kind) noexcept {
    char message[160];
    std::snprintf(message, sizeof message, "The stand-in keeps no %s of variant kind %d.", what, kind);
    raise_net_exception("System.NotSupportedException", message);
}

[[gnu::cold]] void raise_stale_handle() noexcept {
    raise_net_exception("System.InvalidOperationException", "Handle is not initialized.");
}

// The product's static callbacks, by (sub-table, position), as .NET reaches them.
template <typename F>
F static_callback(int table, int slot) noexcept {
    void*** tables = callbacks().static_tables;
    if (!tables || !tables[table] || !tables[table][slot]) {
        raise_net_exception("System.InvalidOperationException", "The static callback table is not registered.");
        return nullptr;
    }
    return reinterpret_cast<F>(tables[table][slot]);
}

enum { kReadTable = 0, kWriteTable = 1, kOlistTable = 6 };
enum { kReadString = 0, kReadBool = 1, kReadLong = 2, kReadDouble = 3 };
enum { kWriteObject = 0, kWriteBool = 1, kWriteInt64 = 4, kWriteDouble = 6 };
enum { kWriteIList = 8, kWriteArrayList = 9, kWriteArray = 10 };

// The identifier the product caches a .NET type's Python type under: one per type name.
long type_id_of(std::string_view name) noexcept {
    std::uint32_t h = 2166136261u;
    for (char c : name) {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    return static_cast<long>(h & 0x7FFFFFFF);
}

// A new Python object for a value; null for null, or with an error pending.
void* py_of(const Value& value) noexcept {
    if (std::holds_alternative<std::monostate>(value)) return nullptr;
    if (auto b = std::get_if<bool>(&value)) {
        auto write = static_callback<void* (*)(int)>(kWriteTable, kWriteBool);
        return write ? write(*b ? 1 : 0) : nullptr;
    }
    if (auto n = std::get_if<std::int64_t>(&value)) {
        auto write = static_callback<void* (*)(long long)>(kWriteTable, kWriteInt64);
        return write ? write(*n) : nullptr;
    }
    if (auto d = std::get_if<double>(&value)) {
        auto write = static_callback<void* (*)(double)>(kWriteTable, kWriteDouble);
        return write ? write(*d) : nullptr;
    }
    if (auto s = std::get_if<std::string>(&value)) return py_str(std::string_view(*s));
    if (auto bytes = std::get_if<std::vector<std::uint8_t>>(&value)) {
        abi::BytesBuilder build = callbacks().bytes;
        return build ? build(reinterpret_cast<const char*>(bytes->data()), static_cast<int>(bytes->size())) : nullptr;
    }
    const RecordPtr& rec = std::get<RecordPtr>(value);
    // Lists leave through the list writers, anything else as its registered Python type.
    int writer = rec->is_a("System.Collections.ArrayList") ? kWriteArrayList
                 : rec->is_a("System.Array")                ? kWriteArray
                 : rec->is_a("System.Collections.IList")    ? kWriteIList
                                                            : -1;
    if (writer >= 0) {
        auto write = static_callback<void* (*)(void*)>(kOlistTable, writer);
        return write ? write(new_handle(rec)) : nullptr;
    }
    auto write = static_callback<void* (*)(void*, long)>(kWriteTable, kWriteObject);
    return write ? write(new_handle(rec), type_id_of(rec->type_name)) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Value texts

std::vector<std::string> words_of(const char* text) {
    std::vector<std::string> words;
    std::string word;
    for (const char* p = text; *p; ++p) {
        if (*p == ' ' || *p == '\t' || *p == '\n') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += *p;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

bool parse_signed(const std::string& word, long long& out) noexcept {
    if (word.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(word.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') return false;
    out = v;
    return true;
}

int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse_hex(const std::vector<std::string>& words, std::vector<std::uint8_t>& out) {
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w.size() % 2 != 0) return false;
        for (std::size_t k = 0; k < w.size(); k += 2) {
            int hi = hex_digit(w[k]), lo = hex_digit(w[k + 1]);
            if (hi < 0 || lo < 0) return false;
            out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        }
    }
    return true;
}

constexpr std::uint64_t kTicksMask = (std::uint64_t{1} << 62) - 1;

bool parse_value(const char* text, Result& out) {
    const std::vector<std::string> w = words_of(text);
    if (w.empty()) return false;
    const std::string& tag = w[0];
    const std::size_t n = w.size();
    long long a = 0, b = 0, c = 0;
    if (tag == "null" && n == 1) {
        out.value = std::monostate{};
    } else if (tag == "int" && n == 2 && parse_signed(w[1], a)) {
        out.value = static_cast<std::int64_t>(a);
    } else if (tag == "double" && n == 2) {
        char* end = nullptr;
        double d = std::strtod(w[1].c_str(), &end);
        if (*end != '\0') return false;
        out.value = d;
    } else if (tag == "bool" && n == 2 && (w[1] == "0" || w[1] == "1")) {
        out.value = w[1] == "1";
    } else if (tag == "str") {
        // Everything after the tag and one blank, blanks included.
        const char* rest = std::strstr(text, "str") + 3;
        if (*rest == ' ') ++rest;
        out.value = std::string(rest);
    } else if (tag == "bytes" || tag == "guid") {
        std::vector<std::uint8_t> bytes;
        if (!parse_hex(w, bytes) || (tag == "guid" && bytes.size() != 16)) return false;
        out.value = std::move(bytes);
    } else if (tag == "datetime" && (n == 3 || n == 4) && parse_signed(w[1], a) && parse_signed(w[2], b) &&
               (n == 3 || parse_signed(w[3], c))) {
        if (a < 0 || static_cast<std::uint64_t>(a) > kTicksMask || b < 0 || b > 3) return false;
        out.value = static_cast<std::int64_t>(static_cast<std::uint64_t>(a) | (static_cast<std::uint64_t>(b) << 62));
        out.offset = c;
    } else if (tag == "object" && n == 2) {
        RecordPtr rec = make_record(w[1]);
        if (!rec) return false;
        out.value = rec;
    } else if (tag == "handle" && n == 2 && parse_signed(w[1], a)) {
        RecordPtr rec = share(reinterpret_cast<void*>(static_cast<std::intptr_t>(a)));
        if (!rec) return false;
        out.value = rec;
    } else {
        return false;
    }
    return true;
}

std::string hex_of(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

std::string value_text(const Value& value) {
    if (std::holds_alternative<std::monostate>(value)) return "null";
    if (auto b = std::get_if<bool>(&value)) return *b ? "bool 1" : "bool 0";
    if (auto n = std::get_if<std::int64_t>(&value)) return "int " + std::to_string(*n);
    if (auto d = std::get_if<double>(&value)) {
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "double %.17g", *d);
        return buffer;
    }
    if (auto s = std::get_if<std::string>(&value)) return "str " + *s;
    if (auto bytes = std::get_if<std::vector<std::uint8_t>>(&value)) return "bytes " + hex_of(*bytes);
    const RecordPtr& rec = std::get<RecordPtr>(value);
    return "object " + rec->type_name + "#" + std::to_string(rec->id);
}

// The property's text, or null when nothing is stored under the name.
const char* property_text(Record* rec, const char* property) noexcept {
    static std::string* text = new std::string;
    if (!rec || !property) return nullptr;
    try {
        auto found = rec->props.find(property);
        if (found == rec->props.end()) return nullptr;
        *text = value_text(found->second);
        return text->c_str();
    } catch (...) {
        return nullptr;
    }
}

template <typename N>
N number_of(const Value& v) noexcept {
    if (auto n = std::get_if<std::int64_t>(&v)) return static_cast<N>(*n);
    if (auto d = std::get_if<double>(&v)) return static_cast<N>(*d);
    if (auto b = std::get_if<bool>(&v)) return static_cast<N>(*b ? 1 : 0);
    return N{};
}

RecordPtr record_of(const Value& v) noexcept {
    auto rec = std::get_if<RecordPtr>(&v);
    return rec ? *rec : nullptr;
}

}  // namespace

std::string text_of(GuidBytes v) {
    if (!v.p) return "null";
    return "guid " + hex_of(std::vector<std::uint8_t>(v.p, v.p + 16));
}

// ---------------------------------------------------------------------------------------------
// Slots

void* construct(const ClassId& c, const char* entry) noexcept {
    Result scripted;
    if (take_scripted(c.type, entry, scripted)) return new_handle(record_of(scripted.value));
    return new_handle(make_record(c.name));
}

// The instance is checked first, as .NET does before running a member.
Result read_property(const ClassId& c, const char* entry, void* self, Kind kind) noexcept {
    Result r;
    Record* rec = object_or_raise(self);
    if (!rec || take_scripted(c.type, entry, r)) return r;
    return bag_value(rec, entry, kind);
}

Result read_child(const ClassId& c, const char* entry, void* self, const char* type) noexcept {
    Result r;
    Record* rec = object_or_raise(self);
    if (!rec || take_scripted(c.type, entry, r)) return r;
    return bag_child(rec, entry, type);
}

Result read_static(const ClassId& c, const char* entry, Kind kind) noexcept {
    Result r;
    if (take_scripted(c.type, entry, r)) return r;
    return bag_value(static_record(c), entry, kind);
}

Result read_static_child(const ClassId& c, const char* entry, const char* type) noexcept {
    Result r;
    if (take_scripted(c.type, entry, r)) return r;
    return bag_child(static_record(c), entry, type);
}

Result call(const ClassId& c, const char* entry, void* self, Kind kind, const char* type) noexcept {
    Result r;
    if (!object_or_raise(self) || take_scripted(c.type, entry, r)) return r;
    try {
        r.value = kind == Kind::instance ? made_object(type) : neutral(kind);
    } catch (...) {
    }
    return r;
}

Result call_static(const ClassId& c, const char* entry, Kind kind, const char* type) noexcept {
    Result r;
    if (take_scripted(c.type, entry, r)) return r;
    try {
        r.value = kind == Kind::instance ? made_object(type) : neutral(kind);
    } catch (...) {
    }
    return r;
}

Record* static_record(const ClassId& c) noexcept {
    Statics& s = statics();
    std::lock_guard<std::mutex> lock(s.mutex);
    try {
        RecordPtr& rec = s.records[c.name];
        if (!rec) rec = make_record(c.name);
        return rec.get();
    } catch (...) {
        return nullptr;
    }
}

void store(Record* rec, const char* entry, Value value) noexcept {
    if (!rec) return;
    try {
        rec->props[property_of(entry)] = std::move(value);
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------------------------
// Parameters as stored values

bool stored(long long v, Value& out) noexcept {
    out = static_cast<std::int64_t>(v);
    return true;
}

bool stored(double v, Value& out) noexcept {
    out = v;
    return true;
}

bool stored(bool v, Value& out) noexcept {
    out = v;
    return true;
}

bool stored(const PyStringArg* v, Value& out) noexcept {
    try {
        if (!v || v->length < 0) out = std::monostate{};
        else out = utf8_of(*v);
        return true;
    } catch (...) {
        return false;
    }
}

bool stored(const PyBytesArg* v, Value& out) noexcept {
    try {
        if (!v || v->length < 0) {
            out = std::monostate{};
        } else {
            auto data = static_cast<const std::uint8_t*>(v->data);
            out = std::vector<std::uint8_t>(data, data + v->length);
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool stored(GuidBytes v, Value& out) noexcept {
    try {
        out = v.p ? std::vector<std::uint8_t>(v.p, v.p + 16) : std::vector<std::uint8_t>(16, 0);
        return true;
    } catch (...) {
        return false;
    }
}

bool stored(void* handle, Value& out) noexcept {
    if (!handle) {
        out = std::monostate{};
        return true;
    }
    RecordPtr rec = share(handle);
    if (!rec) {
        raise_stale_handle();
        return false;
    }
    out = std::move(rec);
    return true;
}

// Interfaces, streams, lists and arrays: a .NET object arrives as a handle (of a reference or a
// value). A Python list, sequence or stream handed over as it is would be read by .NET into one
// of its own; a property of the stand-in does not keep those.
bool stored(const VariantArg* v, Value& out) noexcept {
    if (!v || !v->value) {
        out = std::monostate{};
        return true;
    }
    if (v->kind != kClrArgReference && v->kind != kClrArgValue) {
        raise_not_kept("Python-side values", v->kind);
        return false;
    }
    return stored(v->value, out);
}

// Any value: read through the product's read callbacks, as .NET converts it.
bool stored(ObjectArg a, Value& out) noexcept {
    const VariantArg* v = a.arg;
    if (!v || v->kind == kVariantNone) {
        out = std::monostate{};
        return true;
    }
    try {
        switch (v->kind) {
        case kVariantClrObject:
        case kVariantClrStruct:
            return stored(v->value, out);
        case kVariantString: {
            auto read = static_callback<int (*)(void*, PyStringArg*)>(kReadTable, kReadString);
            PyStringArg view{-1, 1, nullptr};
            if (!read || !read(v->value, &view)) return false;
            out = utf8_of(view);
            return true;
        }
        case kVariantBool: {
            auto read = static_callback<int (*)(void*)>(kReadTable, kReadBool);
            int truth = read ? read(v->value) : -1;
            if (truth < 0) return false;
            out = truth != 0;
            return true;
        }
        case kVariantInteger: {
            auto read = static_callback<int (*)(void*, long long*)>(kReadTable, kReadLong);
            long long n = 0;
            if (!read || !read(v->value, &n)) return false;
            out = static_cast<std::int64_t>(n);
            return true;
        }
        case kVariantDouble: {
            auto read = static_callback<int (*)(void*, double*)>(kReadTable, kReadDouble);
            double d = 0;
            if (!read || !read(v->value, &d)) return false;
            out = d;
            return true;
        }
        default:
            // Dates, Guids, decimals, lists and tuples: as the collections keep them.
            return standin::collections::item_of_variant(*v, out);
        }
    } catch (...) {
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Results

template <>
int deliver<int>(const Result& r) noexcept {
    return number_of<int>(r.value);
}

template <>
unsigned short deliver<unsigned short>(const Result& r) noexcept {
    return number_of<unsigned short>(r.value);
}

template <>
unsigned int deliver<unsigned int>(const Result& r) noexcept {
    return number_of<unsigned int>(r.value);
}

template <>
long long deliver<long long>(const Result& r) noexcept {
    return number_of<long long>(r.value);
}

template <>
double deliver<double>(const Result& r) noexcept {
    return number_of<double>(r.value);
}

template <>
float deliver<float>(const Result& r) noexcept {
    return number_of<float>(r.value);
}

template <>
bool deliver<bool>(const Result& r) noexcept {
    if (auto b = std::get_if<bool>(&r.value)) return *b;
    return number_of<double>(r.value) != 0;
}

template <>
void* deliver<void*>(const Result& r) noexcept {
    return new_handle(record_of(r.value));
}

template <>
PyObject* deliver<PyObject*>(const Result& r) noexcept {
    return static_cast<PyObject*>(py_of(r.value));
}

void deliver(const Result& r, long long* out) noexcept {
    if (!out) return;
    out[0] = number_of<long long>(r.value);
    out[1] = r.offset;
}

void deliver(const Result& r, unsigned char* out) noexcept {
    if (!out) return;
    auto bytes = std::get_if<std::vector<std::uint8_t>>(&r.value);
    std::memset(out, 0, 16);
    if (bytes) std::memcpy(out, bytes->data(), std::min<std::size_t>(bytes->size(), 16));
}

void deliver(const Result& r, PyObjectOutArg* out) noexcept {
    if (!out) return;
    RecordPtr rec = record_of(r.value);
    out->type_id = rec ? type_id_of(rec->type_name) : 0;
    out->handle = new_handle(std::move(rec));
}

void deliver(const Result& r, PyCollectionArg* out) noexcept {
    if (!out) return;
    out->kind = 0;
    deliver(r, &out->value);
}

// ---------------------------------------------------------------------------------------------
// Type-level entry points

int type_of(const ClassId& c, void** out) noexcept {
    *out = new_handle(type_object_of(c.name));
    return *out ? 1 : 0;
}

// A null object casts to null; an object of another type does not cast.
int cast_to(const ClassId& c, const VariantArg* obj, void** out) noexcept {
    *out = nullptr;
    if (!obj || !obj->value) return 1;
    Record* rec = variant_object(obj);
    if (!rec || !rec->is_a(c.name)) return 0;
    *out = new_handle(share(obj->value));
    return 1;
}

int cast_as(const ClassId& c, void* handle, void** out) noexcept {
    *out = nullptr;
    Record* rec = object_or_raise(handle);
    if (!rec || !rec->is_a(c.name)) return 0;
    *out = new_handle(share(handle));
    return 1;
}

int reinterpret(const ClassId& c, void* handle, void** out) noexcept {
    return cast_as(c, handle, out);
}

int is_assignable(const ClassId& c, void* handle) noexcept {
    Record* rec = deref(handle);
    return rec && rec->is_a(c.name) ? 1 : 0;
}

int sq_get_item(const ClassId&, void* self, int index, void** out) noexcept {
    *out = nullptr;
    std::vector<Value>* items = collections::values_of(self, "System.Collections.IEnumerable");
    if (items == nullptr) return -1;
    if (index < 0 || static_cast<std::size_t>(index) >= items->size()) return 2;
    *out = new_handle(record_of((*items)[static_cast<std::size_t>(index)]));
    return 0;
}

}  // namespace standin::classes

using namespace standin;
using namespace standin::classes;

// The next call of (wrapper type, entry point) answers `value` (see the value texts above)
// instead of its stored or neutral result. 1 when scripted, 0 for a text that does not parse.
STANDIN_EXPORT int standin_script_result(const char* type, const char* method, const char* value) noexcept {
    if (!type || !method || !value) return 0;
    try {
        Result r;
        if (!parse_value(value, r)) return 0;
        Scripts& s = scripts();
        std::lock_guard<std::mutex> lock(s.mutex);
        auto result = s.next.insert_or_assign({type, method}, std::move(r));
        if (result.second) ++s.pending;
        return 1;
    } catch (...) {
        return 0;
    }
}

// Drops every scripted result not used yet.
STANDIN_EXPORT void standin_script_results_clear() noexcept {
    Scripts& s = scripts();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.next.clear();
    s.pending = 0;
}

// The text of what the object's property holds (valid until the next call); NULL when the handle
// is not live or nothing is stored under the .NET property name.
STANDIN_EXPORT const char* standin_property_text(void* handle, const char* property) noexcept {
    return property_text(deref(handle), property);
}

// The same for a static property of the class with that .NET full name.
STANDIN_EXPORT const char* standin_static_property_text(const char* type_name, const char* property) noexcept {
    return type_name ? property_text(find_static_record(type_name), property) : nullptr;
}

// Stores a value (a value text) in the object's property bag, as a setter would; 1 when stored.
STANDIN_EXPORT int standin_set_property(void* handle, const char* property, const char* value) noexcept {
    Record* rec = deref(handle);
    if (!rec || !property || !value) return 0;
    try {
        Result r;
        if (!parse_value(value, r)) return 0;
        store(rec, property, std::move(r.value));
        return 1;
    } catch (...) {
        return 0;
    }
}

// The .NET full type name of the object a live handle designates (valid until the next call); NULL otherwise.
STANDIN_EXPORT const char* standin_record_type(void* handle) noexcept {
    static std::string* text = new std::string;
    Record* rec = deref(handle);
    if (!rec) return nullptr;
    try {
        *text = rec->type_name;
        return text->c_str();
    } catch (...) {
        return nullptr;
    }
}
