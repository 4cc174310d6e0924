// Machinery shared by every entry point of the emulated interop assembly: lookup, objects, call log, scripting, callbacks.
//
// An entry point is a plain C function with the native signature the product binds. Each .NET
// type contributes one table of entry points registered at load time:
//
//     static int get_Name(void* handle, void** out) noexcept {
//         if (standin::enter(kType, "get_Name", standin::H{handle})) return 0;
//         ...
//     }
//     const standin::EntryPoint kEntries[] = {{kType, "get_Name", standin::entry(&get_Name)}, ...};
//     const standin::Registrar kRegistrar(kEntries);
//
// Everything here runs on the caller's thread with the interpreter lock held; the state is guarded
// by short internal locks that are never held while Python is called back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/abi/records.h"

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace standin {

// ---------------------------------------------------------------------------------------------
// Entry points

struct EntryPoint {
    const char* type;    // .NET type name the product binds, e.g. "Brivex.Morvik.Interop.ExchangeHost"
    const char* method;  // .NET method name, e.g. "FreeInstance"
    void* fn;            // the native function
};

template <typename R, typename... A>
void* entry(R (*fn)(A...) noexcept) noexcept {
    return reinterpret_cast<void*>(fn);
}

// Adds a table to the lookup when the assembly is loaded. Tables must outlive the process.
class Registrar {
public:
    Registrar(const EntryPoint* table, std::size_t count) noexcept;
    template <std::size_t N>
    explicit Registrar(const EntryPoint (&table)[N]) noexcept : Registrar(table, N) {}
};

// The function bound to (type, method), or null when unknown or hidden by a test.
void* find_entry(const char* type, const char* method) noexcept;

// ---------------------------------------------------------------------------------------------
// Types and objects

// Declares a .NET type's place in the hierarchy; records of that type answer type tests from it.
class TypeRegistrar {
public:
    TypeRegistrar(const char* name, const char* base, std::initializer_list<const char*> interfaces) noexcept;
};

struct Record;
using RecordPtr = std::shared_ptr<Record>;
using Value = std::variant<std::monostate, bool, std::int64_t, double, std::string, std::vector<std::uint8_t>,
                           RecordPtr>;

// One .NET object. Handles given to the product designate records; several handles may share one.
struct Record {
    std::uint64_t id = 0;                 // serial number, shown in the call log as "<type>#<id>"
    std::string type_name;                // .NET full type name
    std::vector<std::string> bases;       // nearest base first, ending with "System.Object"
    std::vector<std::string> interfaces;  // own and inherited
    std::map<std::string, Value> props;   // property bag
    std::string text;                     // ToString text; empty: the type name
    std::string identity;                 // records with the same non-empty identity are equal
    bool disposed = false;

    bool is_a(std::string_view name) const noexcept;
    const std::string& display_text() const noexcept { return text.empty() ? type_name : text; }
};

// A new record of that type, its hierarchy taken from the registered types.
RecordPtr make_record(std::string_view type_name) noexcept;
// The one System.Type record describing the named type (two asks compare equal).
RecordPtr type_object_of(std::string_view type_name) noexcept;

// A new handle on the record, counted live until release_handle; null when rec is null.
void* new_handle(RecordPtr rec) noexcept;
// The record of a live handle; null for null, released or foreign pointers.
Record* deref(void* handle) noexcept;
RecordPtr share(void* handle) noexcept;
// Ends a handle; false when it was not a live handle.
bool release_handle(void* handle) noexcept;
long live_handle_count() noexcept;

bool same_object(const Record& a, const Record& b) noexcept;
int hash_of(const Record& rec) noexcept;

// The record of a live handle, or null after raising the .NET exception a bad handle causes.
Record* object_or_raise(void* handle) noexcept;
// The record behind a VariantArg holding a .NET object's handle, or null.
Record* variant_object(const VariantArg* arg) noexcept;

// ---------------------------------------------------------------------------------------------
// Call log: one readable line per call, "Type.Method(arg, arg)".

struct H {  // an argument shown as the object it designates
    void* p;
};
struct P {  // an opaque pointer: shown as "<ptr>" or "null"
    const void* p;
};

std::string text_of(int v);
std::string text_of(long v);
std::string text_of(long long v);
std::string text_of(unsigned v);
std::string text_of(unsigned long v);
std::string text_of(unsigned long long v);
std::string text_of(double v);
std::string text_of(bool v);
std::string text_of(const char* v);
std::string text_of(std::string_view v);
std::string text_of(H v);
std::string text_of(P v);
std::string text_of(const VariantArg* v);
std::string text_of(const PyStringArg* v);
std::string text_of(const PyBytesArg* v);
// A bare pointer says nothing about what it is: wrap it in H or P.
std::string text_of(const void* v) = delete;

bool log_enabled() noexcept;
void log_append(std::string line) noexcept;

template <typename... A>
void log_call(const char* type, const char* method, const A&... args) noexcept {
    if (!log_enabled()) return;
    try {
        std::string line = type;
        line += '.';
        line += method;
        line += '(';
        bool first = true;
        ((line += first ? "" : ", ", line += text_of(args), first = false), ...);
        line += ')';
        log_append(std::move(line));
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------------------------
// Scripting

// Raises the exception scripted for the next call of (type, method); true when it did.
bool raise_scripted(const char* type, const char* method) noexcept;

// The answer a test scripted for the next call of (type, method), if any (standin_script_answer).
bool answer_scripted(const char* type, const char* method, long long& out) noexcept;

// Prologue of an entry point answering an int, as `enter`, plus an answer a test may script:
// true means the call is over, with `result` set.
template <typename... A>
bool enter_answering(int& result, int neutral, const char* type, const char* method, const A&... args) noexcept;

// Prologue of every entry point: record the call, then raise what a test scripted for it.
// True means the call failed with a .NET exception: return the neutral result at once.
template <typename... A>
bool enter(const char* type, const char* method, const A&... args) noexcept {
    log_call(type, method, args...);
    return raise_scripted(type, method);
}

template <typename... A>
bool enter_answering(int& result, int neutral, const char* type, const char* method, const A&... args) noexcept {
    result = neutral;
    if (enter(type, method, args...)) return true;
    long long answer = 0;
    if (!answer_scripted(type, method, answer)) return false;
    result = static_cast<int>(answer);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Callbacks the product registered, and the Python services built on them

struct Callbacks {
    abi::ExceptionCallback exception = nullptr;
    abi::CatchAndClearCallback catch_and_clear = nullptr;
    abi::U16BufferBuilder u16_buffer = nullptr;
    abi::StrBuilder str = nullptr;
    abi::StrBuilder unraisable_str = nullptr;
    abi::BytesBuilder bytes = nullptr;
    void** obj_api = nullptr;         // get None, incref, decref
    void*** static_tables = nullptr;  // the product's static callback tables, as handed over
    void*** generic_tables = nullptr;
};

Callbacks& callbacks() noexcept;
// The places of the generic table: the list-item reader table of each of 60 elements, then their
// sequence-item reader tables in the same order.
inline constexpr int kGenericReaderTables = 120;
// Remembers that the named Set... entry point received a non-null pointer.
void note_registered(const char* method, const void* pointer) noexcept;
bool is_registered(std::string_view method) noexcept;

// New Python str through the registered string builder; null when none or when it failed.
void* py_str(std::u16string_view text) noexcept;
void* py_str(std::string_view utf8) noexcept;
void* py_none() noexcept;
void py_incref(void* obj) noexcept;
void py_decref(void* obj) noexcept;
// New heap UTF-16 string through the registered buffer builder (the product frees it).
void* u16_buffer(std::u16string_view text) noexcept;

// Raises a .NET exception in Python: the exception callback gets two new strs, null for a null text.
void raise_net_exception(const char* first, const char* second) noexcept;

// .NET's answer to an allocation that cannot be made: OutOfMemoryException through the exception
// callback. The stand-in's managed heap is small, so that growth asked for by a caller (a repeat
// count, a stream length) fails at once, as .NET's would on a bigger one, instead of exhausting
// the machine: no collection holds more than kMaxItems items, no stream more than kMaxStreamBytes.
inline constexpr std::size_t kMaxItems = std::size_t{1} << 22;
inline constexpr std::int64_t kMaxStreamBytes = std::int64_t{1} << 28;
void raise_out_of_memory() noexcept;

// Runs `body` inside an entry point (every one is noexcept): an allocation failure in it is
// reported as .NET reports one, and `failure` returned, instead of ending the process.
template <typename R, typename F>
R or_out_of_memory(R failure, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        raise_out_of_memory();
        return failure;
    }
}

// True after raising OutOfMemoryException when a collection of `size` items would grow to
// more than the heap allows by `added` more; `times` repeats the whole (a repetition count).
inline bool too_many_items(std::size_t size, std::size_t added, std::size_t times = 1) noexcept {
    if (times != 0 && size > kMaxItems / times) {
        raise_out_of_memory();
        return true;
    }
    if (size * times > kMaxItems - std::min(added, kMaxItems)) {
        raise_out_of_memory();
        return true;
    }
    return false;
}

std::u16string utf16_of(std::string_view utf8);
std::string utf8_of(std::u16string_view utf16);
std::string utf8_of(const PyStringArg& view);

}  // namespace standin
