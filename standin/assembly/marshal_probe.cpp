// Test controls that play .NET's side of value marshaling through the static callback table the product registered.
//
// .NET reaches each read, write and buffer callback by its position in the table, never by name,
// so these controls do the same: a test hands a Python value over and reads back, as text, the
// record .NET received; or names a native value and gets the Python object the product built.
//
// Read replies (what .NET received):
//     string w=<width> len=<code points> data=<code units in hex, width*2 digits, space-separated>
//     bool <0|1>
//     long int32 <v> | long int64 <v> | long uint64 <v>        (by the callback's answer 1, 2, 3)
//     double <%.17g> bits=<16 hex digits>
//     decimal lo=<u32> mid=<u32> hi=<u32> flags=0x<8 hex digits>
//     datetime ticks=<t> kind=<k> [offset=<ticks>]              (offset only when answered 2)
//     date ticks=<t> kind=<k>
//     time ticks=<t> kind=<k> [offset=<ticks>]
//     timespan <ticks>
//     guid <32 hex digits, .NET memory order>
//     error <answer>                                            (the Python error is left pending)
//
// Write texts (the native value .NET passes; integers in decimal or 0x hex):
//     bool <int> | long <int32> | ulong <uint32> | longlong <int64> | ulonglong <uint64>
//     double <strtod text: 1.5, -0, nan, inf, -inf, 0x1p-1074>
//     decimal <lo> <mid> <hi> <flags>
//     datetime <ticks> <kind> [<offset>] | datetimeoffset <ticks> <kind> [<offset>]
//     timespan <ticks> | timezone <offset> [<UTF-16 code units in hex>...]
//     guid <32 hex digits> | char <code unit in hex>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "standin_assembly.h"

namespace {

using namespace standin;

// Sub-tables of the static callback table, by position.
enum SubTable { kReadTable = 0, kWriteTable = 1, kBufferTable = 2 };

// The read sub-table.
enum ReadSlot {
    kReadString, kReadBool, kReadLong, kReadDouble, kReadDecimal, kReadDecimalTuple,
    kReadDateTime, kReadDate, kReadTime, kReadTimeSpan, kReadGuid,
};

// The write sub-table (position 0 builds type objects and is not a value).
enum WriteSlot {
    kWriteTypeObject, kWriteBool, kWriteInt32, kWriteUInt32, kWriteInt64, kWriteUInt64, kWriteDouble,
    kWriteDecimal, kWriteDateTime, kWriteDateTimeOffset, kWriteTimeSpan, kWriteTimeZone, kWriteGuid, kWriteChar,
};

// The buffer sub-table.
enum BufferSlot { kBufferSize, kBufferCreate, kBufferRead, kBufferRelease };

struct Named {
    const char* name;
    int slot;
};

constexpr Named kReadKinds[] = {
    {"string", kReadString},     {"bool", kReadBool},         {"long", kReadLong},
    {"double", kReadDouble},     {"decimal", kReadDecimal},   {"decimal_tuple", kReadDecimalTuple},
    {"datetime", kReadDateTime}, {"date", kReadDate},         {"time", kReadTime},
    {"timespan", kReadTimeSpan}, {"guid", kReadGuid},
};

constexpr Named kWriteKinds[] = {
    {"bool", kWriteBool},         {"long", kWriteInt32},
    {"ulong", kWriteUInt32},      {"longlong", kWriteInt64},
    {"ulonglong", kWriteUInt64},  {"double", kWriteDouble},
    {"decimal", kWriteDecimal},   {"datetime", kWriteDateTime},
    {"datetimeoffset", kWriteDateTimeOffset}, {"timespan", kWriteTimeSpan},
    {"timezone", kWriteTimeZone}, {"guid", kWriteGuid},
    {"char", kWriteChar},
};

constexpr std::uint64_t kTicksMask = (std::uint64_t{1} << 62) - 1;
constexpr int kGuidSize = 16;

template <std::size_t N>
int slot_of(const Named (&kinds)[N], const std::string& name) noexcept {
    for (const Named& k : kinds)
        if (name == k.name) return k.slot;
    return -1;
}

std::string& reply() noexcept {
    static std::string* instance = new std::string;
    return *instance;
}

// Usage faults of a test surface in Python as .NET exceptions, with the error pending.
[[gnu::cold]] void fail(const char* exception, const char* format, const char* detail) noexcept {
    char message[256];
    std::snprintf(message, sizeof message, format, detail ? detail : "(null)");
    raise_net_exception(exception, message);
}

// The function at (sub-table, position), or null after raising when the product left it empty.
void* table_entry(int table, int position) noexcept {
    void*** tables = callbacks().static_tables;
    void* fn = tables && tables[table] ? tables[table][position] : nullptr;
    if (!fn) {
        char where[64];
        std::snprintf(where, sizeof where, "%d[%d]", table + 1, position + 1);
        fail("System.NullReferenceException", "static callback %s is not registered", where);
    }
    return fn;
}

template <typename F>
F as(void* fn) noexcept {
    return reinterpret_cast<F>(fn);
}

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

bool parse_signed(const std::string& word, long long lo, long long hi, long long& out) noexcept {
    if (word.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(word.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool parse_unsigned(const std::string& word, unsigned long long hi, unsigned long long& out) noexcept {
    if (word.empty() || word[0] == '-') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(word.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > hi) return false;
    out = v;
    return true;
}

bool parse_double(const std::string& word, double& out) noexcept {
    if (word.empty()) return false;
    char* end = nullptr;
    double v = std::strtod(word.c_str(), &end);
    if (*end != '\0') return false;
    out = v;
    return true;
}

int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes written as pairs of hex digits; blanks between pairs are ignored.
bool parse_hex_bytes(const char* text, std::vector<unsigned char>& out) {
    int high = -1;
    for (const char* p = text; *p; ++p) {
        if (*p == ' ' || *p == '\t' || *p == '\n') {
            if (high >= 0) return false;
            continue;
        }
        int d = hex_digit(*p);
        if (d < 0) return false;
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<unsigned char>(high * 16 + d));
            high = -1;
        }
    }
    return high < 0;
}

// UTF-16 code units, one hex word each.
bool parse_units(const std::vector<std::string>& words, std::size_t first, std::u16string& out) {
    for (std::size_t i = first; i < words.size(); ++i) {
        unsigned long long unit;
        std::string word = "0x" + words[i];
        if (words[i].size() > 4 || !parse_unsigned(word, 0xFFFF, unit)) return false;
        out += static_cast<char16_t>(unit);
    }
    return true;
}

std::string hex_of(const unsigned char* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xF];
    }
    return out;
}

std::string printed(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char* fmt, ...) {
    char buffer[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return buffer;
}

std::string error_text(int answer) {
    return printed("error %d", answer);
}

// ---------------------------------------------------------------------------------------------
// Reading: what .NET receives from each read callback.

std::string describe_string(const PyStringArg& view) {
    std::string out = printed("string w=%d len=%d data=", view.width, view.length);
    if (view.width != 1 && view.width != 2 && view.width != 4) return out + "?";
    for (int32_t i = 0; i < view.length; ++i) {
        std::uint32_t unit = 0;
        const auto* base = static_cast<const unsigned char*>(view.data) + static_cast<std::size_t>(i) * view.width;
        std::memcpy(&unit, base, static_cast<std::size_t>(view.width));  // little-endian
        if (i) out += ' ';
        out += printed("%0*x", view.width * 2, unit);
    }
    return out;
}

std::string describe_ticks(const char* label, int answer, const long long* record) {
    auto word = static_cast<std::uint64_t>(record[0]);
    std::string out = printed("%s ticks=%" PRIu64 " kind=%u", label, word & kTicksMask, static_cast<unsigned>(word >> 62));
    if (answer == 2) out += printed(" offset=%lld", record[1]);
    else if (answer != 1) out += printed(" answer=%d", answer);
    return out;
}

std::string read_value(int slot, void* fn, void* obj) {
    switch (slot) {
    case kReadString: {
        PyStringArg view{-1, 0, nullptr};
        int answer = as<int (*)(void*, PyStringArg*)>(fn)(obj, &view);
        return answer == 1 ? describe_string(view) : error_text(answer);
    }
    case kReadBool: {
        int answer = as<int (*)(void*)>(fn)(obj);
        return answer == 0 || answer == 1 ? printed("bool %d", answer) : error_text(answer);
    }
    case kReadLong: {
        long long value = 0;
        int answer = as<int (*)(void*, long long*)>(fn)(obj, &value);
        switch (answer) {
        case 1: return printed("long int32 %lld", value);
        case 2: return printed("long int64 %lld", value);
        case 3: return printed("long uint64 %llu", static_cast<unsigned long long>(value));
        default: return error_text(answer);
        }
    }
    case kReadDouble: {
        double value = 0;
        int answer = as<int (*)(void*, double*)>(fn)(obj, &value);
        if (answer != 1) return error_text(answer);
        std::uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        return printed("double %.17g bits=%016" PRIx64, value, bits);
    }
    case kReadDecimal:
    case kReadDecimalTuple: {
        unsigned int record[4] = {0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF};
        int answer = as<int (*)(void*, unsigned int*)>(fn)(obj, record);
        if (answer != 1) return error_text(answer);
        return printed("decimal lo=%u mid=%u hi=%u flags=0x%08x", record[0], record[1], record[2], record[3]);
    }
    case kReadDateTime:
    case kReadTime: {
        long long record[2] = {-1, -1};
        int answer = as<int (*)(void*, long long*)>(fn)(obj, record);
        if (answer == 0) return error_text(answer);
        return describe_ticks(slot == kReadTime ? "time" : "datetime", answer, record);
    }
    case kReadDate: {
        long long word = -1;
        int answer = as<int (*)(void*, long long*)>(fn)(obj, &word);
        return answer == 0 ? error_text(answer) : describe_ticks("date", answer, &word);
    }
    case kReadTimeSpan: {
        long long ticks = 0;
        int answer = as<int (*)(void*, long long*)>(fn)(obj, &ticks);
        return answer == 1 ? printed("timespan %lld", ticks) : error_text(answer);
    }
    case kReadGuid: {
        unsigned char guid[kGuidSize];
        std::memset(guid, 0xEE, sizeof guid);
        int answer = as<int (*)(void*, unsigned char*)>(fn)(obj, guid);
        return answer == 1 ? "guid " + hex_of(guid, sizeof guid) : error_text(answer);
    }
    }
    return "?";
}

// ---------------------------------------------------------------------------------------------
// Writing: the Python object each write callback builds for a native value.

[[gnu::cold]] void* bad_value(const char* text) noexcept {
    fail("System.FormatException", "cannot read the native value '%s'", text);
    return nullptr;
}

void* write_value(int slot, void* fn, const std::vector<std::string>& w, const char* text) {
    const std::size_t n = w.size();
    long long s = 0;
    unsigned long long u = 0;
    switch (slot) {
    case kWriteBool:
        if (n != 2 || !parse_signed(w[1], INT32_MIN, INT32_MAX, s)) return bad_value(text);
        return as<void* (*)(int)>(fn)(static_cast<int>(s));
    case kWriteInt32:
        if (n != 2 || !parse_signed(w[1], INT32_MIN, INT32_MAX, s)) return bad_value(text);
        return as<void* (*)(int)>(fn)(static_cast<int>(s));
    case kWriteUInt32:
        if (n != 2 || !parse_unsigned(w[1], UINT32_MAX, u)) return bad_value(text);
        return as<void* (*)(unsigned int)>(fn)(static_cast<unsigned int>(u));
    case kWriteInt64:
        if (n != 2 || !parse_signed(w[1], INT64_MIN, INT64_MAX, s)) return bad_value(text);
        return as<void* (*)(long long)>(fn)(s);
    case kWriteUInt64:
        if (n != 2 || !parse_unsigned(w[1], UINT64_MAX, u)) return bad_value(text);
        return as<void* (*)(unsigned long long)>(fn)(u);
    case kWriteDouble: {
        double d;
        if (n != 2 || !parse_double(w[1], d)) return bad_value(text);
        return as<void* (*)(double)>(fn)(d);
    }
    case kWriteDecimal: {
        unsigned int record[4];
        if (n != 5) return bad_value(text);
        for (int i = 0; i < 4; ++i) {
            if (!parse_unsigned(w[static_cast<std::size_t>(i) + 1], UINT32_MAX, u)) return bad_value(text);
            record[i] = static_cast<unsigned int>(u);
        }
        return as<void* (*)(unsigned int*)>(fn)(record);
    }
    case kWriteDateTime:
    case kWriteDateTimeOffset: {
        unsigned long long ticks, kind;
        long long offset = 0;
        if ((n != 3 && n != 4) || !parse_unsigned(w[1], kTicksMask, ticks) || !parse_unsigned(w[2], 3, kind) ||
            (n == 4 && !parse_signed(w[3], INT64_MIN, INT64_MAX, offset)))
            return bad_value(text);
        const long long record[2] = {static_cast<long long>(ticks | (kind << 62)), offset};
        return as<void* (*)(const long long*)>(fn)(record);
    }
    case kWriteTimeSpan:
        if (n != 2 || !parse_signed(w[1], INT64_MIN, INT64_MAX, s)) return bad_value(text);
        return as<void* (*)(long long)>(fn)(s);
    case kWriteTimeZone: {
        std::u16string name;
        if (n < 2 || !parse_signed(w[1], INT64_MIN, INT64_MAX, s) || !parse_units(w, 2, name)) return bad_value(text);
        const bool named = n > 2;
        return as<void* (*)(const char*, int, long long)>(fn)(
            named ? reinterpret_cast<const char*>(name.data()) : nullptr, named ? static_cast<int>(name.size()) : -1,
            s);
    }
    case kWriteGuid: {
        std::vector<unsigned char> guid;
        if (n != 2 || !parse_hex_bytes(w[1].c_str(), guid) || guid.size() != kGuidSize) return bad_value(text);
        return as<void* (*)(const void*)>(fn)(guid.data());
    }
    case kWriteChar: {
        std::u16string unit;
        if (n != 2 || !parse_units(w, 1, unit)) return bad_value(text);
        return as<void* (*)(int)>(fn)(unit[0]);
    }
    }
    return bad_value(text);
}

// ---------------------------------------------------------------------------------------------
// Buffer views .NET opened itself and keeps until a test lets them go.

struct HeldViews {
    std::vector<std::unique_ptr<unsigned char[]>> views;
};

HeldViews& held_views() noexcept {
    static HeldViews* instance = new HeldViews;
    return *instance;
}

}  // namespace

// What .NET receives when it reads `obj` (borrowed) as the named kind, through the read sub-table
// by position. On a failed read the reply is "error <answer>" and the Python error stays pending.
// "string" and "guid" read without a type test, as .NET only uses them on a str and a uuid.UUID.
STANDIN_EXPORT const char* standin_marshal_read(void* obj, const char* kind) noexcept {
    try {
        const int slot = kind ? slot_of(kReadKinds, kind) : -1;
        if (slot < 0) {
            fail("System.ArgumentException", "unknown value kind '%s'", kind);
            return nullptr;
        }
        void* fn = table_entry(kReadTable, slot);
        if (!fn) return nullptr;
        reply() = read_value(slot, fn, obj);
        return reply().c_str();
    } catch (...) {
        fail("System.OutOfMemoryException", "%s", "reply text");
        return nullptr;
    }
}

// The new Python object the write sub-table builds for a native value written as "<kind> <value...>";
// null with the Python error pending when the callback failed.
STANDIN_EXPORT void* standin_marshal_write(const char* text) noexcept {
    try {
        const std::vector<std::string> w = words_of(text ? text : "");
        const int slot = w.empty() ? -1 : slot_of(kWriteKinds, w[0]);
        if (slot < 0) return bad_value(text);
        void* fn = table_entry(kWriteTable, slot);
        if (!fn) return nullptr;
        return write_value(slot, fn, w, text);
    } catch (...) {
        fail("System.OutOfMemoryException", "%s", "native value");
        return nullptr;
    }
}

// A str built by the registered string builder from UTF-16 code units given as hex words.
STANDIN_EXPORT void* standin_marshal_str(const char* units) noexcept {
    try {
        std::u16string text;
        if (!parse_units(words_of(units ? units : ""), 0, text)) return bad_value(units);
        abi::StrBuilder build = callbacks().str;
        if (!build) {
            fail("System.NullReferenceException", "%s", "no string builder is registered");
            return nullptr;
        }
        return build(reinterpret_cast<const char*>(text.data()), static_cast<int>(text.size()));
    } catch (...) {
        fail("System.OutOfMemoryException", "%s", "string");
        return nullptr;
    }
}

// A bytearray built by the registered bytes builder from bytes given as hex pairs.
STANDIN_EXPORT void* standin_marshal_bytes(const char* hex) noexcept {
    try {
        std::vector<unsigned char> data;
        if (!parse_hex_bytes(hex ? hex : "", data)) return bad_value(hex);
        abi::BytesBuilder build = callbacks().bytes;
        if (!build) {
            fail("System.NullReferenceException", "%s", "no bytes builder is registered");
            return nullptr;
        }
        return build(reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()));
    } catch (...) {
        fail("System.OutOfMemoryException", "%s", "bytes");
        return nullptr;
    }
}

// Opens a buffer view of `obj` as .NET does: asks the view size, allocates that much, has it
// cleared, reads the view, and releases it again, unless `keep` is 1 and the read succeeded
// (then standin_marshal_release_buffers releases it). Reply:
//     "bytes size=<n> cleared=<0|1> held=<0|1> len=<length> data=<hex>", or
//     "error <answer> size=<n> cleared=<0|1> held=<0|1>" with the Python error pending.
STANDIN_EXPORT const char* standin_marshal_read_buffer(void* obj, int keep) noexcept {
    try {
        void* size_fn = table_entry(kBufferTable, kBufferSize);
        void* create_fn = size_fn ? table_entry(kBufferTable, kBufferCreate) : nullptr;
        void* read_fn = create_fn ? table_entry(kBufferTable, kBufferRead) : nullptr;
        void* release_fn = read_fn ? table_entry(kBufferTable, kBufferRelease) : nullptr;
        if (!release_fn) return nullptr;

        const int size = as<int (*)()>(size_fn)();
        if (size <= 0 || size > 4096) {
            fail("System.InvalidOperationException", "%s", "implausible buffer view size");
            return nullptr;
        }
        auto view = std::make_unique<unsigned char[]>(static_cast<std::size_t>(size));
        std::memset(view.get(), 0xA5, static_cast<std::size_t>(size));
        as<void (*)(void*)>(create_fn)(view.get());
        bool cleared = true;
        for (int i = 0; i < size; ++i) cleared = cleared && view[i] == 0;

        PyBytesArg info{0, -1, nullptr};
        const int answer = as<int (*)(void*, void*, PyBytesArg*)>(read_fn)(obj, view.get(), &info);
        std::string text = answer == 1 ? std::string("bytes") : error_text(answer);
        text += printed(" size=%d cleared=%d held=%d", size, cleared ? 1 : 0, info.held);
        if (answer == 1) {
            text += printed(" len=%d data=", info.length);
            text += hex_of(static_cast<const unsigned char*>(info.data), static_cast<std::size_t>(info.length));
        }
        if (info.held == 1) {
            if (keep == 1 && answer == 1) {
                held_views().views.push_back(std::move(view));
            } else {
                as<void (*)(void*)>(release_fn)(view.get());
            }
        }
        reply() = std::move(text);
        return reply().c_str();
    } catch (...) {
        fail("System.OutOfMemoryException", "%s", "buffer view");
        return nullptr;
    }
}

// Releases the views kept by standin_marshal_read_buffer, through the buffer sub-table; the count.
STANDIN_EXPORT int standin_marshal_release_buffers() noexcept {
    auto& views = held_views().views;
    void* release_fn = views.empty() ? nullptr : table_entry(kBufferTable, kBufferRelease);
    if (!release_fn) return 0;
    int count = 0;
    for (auto& view : views) {
        as<void (*)(void*)>(release_fn)(view.get());
        ++count;
    }
    views.clear();
    return count;
}
