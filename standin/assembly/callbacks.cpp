// The callbacks the product registered with the assembly, and the Python services the assembly builds on them.
#include <cstdio>
#include <mutex>
#include <set>

#include "standin_assembly.h"

namespace {

// Converts text between UTF-8, UTF-16 and the 1-, 2- and 4-byte str views, and wraps the
// registered callbacks in helpers that build strings, adjust reference counts and raise errors.
// Each helper reads its pointer from the shared callbacks() table when called, so the table must
// be filled first; a null entry yields null, no action or, for raising, a line on stderr. A
// mutex-guarded set records registered method names separately. standin_call_py runs a Python
// function and keeps its failure text in a shared string for standin_last_caught_error to read
// afterwards.
struct Registered {
    std::mutex mutex;
    std::set<std::string, std::less<>> methods;
};

Registered& registered() noexcept {
    // Allocated once and never freed, so it stays usable while static destructors run at process
    // exit.
    static Registered* instance = new Registered;
    return *instance;
}

std::string& last_caught_error() noexcept {
    static std::string* instance = new std::string;
    return *instance;
}

// The caller supplies a valid range; nothing is checked here. U+20AC takes the three-byte branch:
// 0xE2, 0x82, 0xAC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

namespace standin {

Callbacks& callbacks() noexcept {
    static Callbacks* instance = new Callbacks;
    return *instance;
}

// A null pointer leaves the name unrecorded, so is_registered answers false for it; repeated names
// collapse into one entry.
void note_registered(const char* method, const void* pointer) noexcept {
    if (!pointer) return;
    Registered& r = registered();
    std::lock_guard<std::mutex> lock(r.mutex);
    try {
        r.methods.insert(method);
    } catch (...) {
    }
}

bool is_registered(std::string_view method) noexcept {
    Registered& r = registered();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.methods.find(method) != r.methods.end();
}

std::u16string utf16_of(std::string_view utf8) {
    std::u16string out;
    // Enough for any input: no UTF-8 byte yields more than one UTF-16 unit.
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        auto b = static_cast<unsigned char>(utf8[i]);
        // Continuation bytes expected after this lead byte: 0xC3 gives 1, 0xE2 gives 2, 0xF0 gives
        // 3, and a stray 0x80 gives -1.
        int extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
        char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
        // The sign is tested before the cast, and the last continuation byte must lie inside the
        // text, so the loop below never reads past the end.
        bool ok = extra >= 0 && i + static_cast<std::size_t>(extra) < utf8.size();
        for (int k = 1; ok && k <= extra; ++k) {
            auto cont = static_cast<unsigned char>(utf8[i + static_cast<std::size_t>(k)]);
            if ((cont & 0xC0) != 0x80) ok = false;
            c = (c << 6) | (cont & 0x3F);
        }
        // Malformed input costs one byte and one U+FFFD, then decoding resumes at the very next
        // byte. The range test catches four-byte forms that encode more than UTF-16 can hold.
        if (!ok || c > 0x10FFFF) {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        i += static_cast<std::size_t>(extra) + 1;
        // U+1F600 leaves 0xF600 after the subtraction, giving the pair 0xD83D, 0xDE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

std::string utf8_of(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t c = utf16[i];
        // The bound is tested before the next unit is read, so a high surrogate at the end counts
        // as lone.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        }
        append_utf8(out, c);  // a lone surrogate is kept as its own three bytes
    }
    return out;
}

// None (length -1) and an empty str both give an empty result; a caller that must tell them apart
// checks the length first.
std::string utf8_of(const PyStringArg& view) {
    std::string out;
    if (view.length <= 0 || !view.data) return out;
    auto n = static_cast<std::size_t>(view.length);
    switch (view.width) {
    case 1: {
        // One-byte storage holds code points, not UTF-8, so 0xE9 has to be encoded as 0xC3, 0xA9.
        auto p = static_cast<const unsigned char*>(view.data);
        for (std::size_t i = 0; i < n; ++i) append_utf8(out, p[i]);
        break;
    }
    case 2:
        out = utf8_of(std::u16string_view(static_cast<const char16_t*>(view.data), n));
        break;
    case 4: {
        auto p = static_cast<const char32_t*>(view.data);
        for (std::size_t i = 0; i < n; ++i) append_utf8(out, p[i]);
        break;
    }
    // An unknown width gives a readable marker without touching the data.
    default:
        out = "<width " + std::to_string(view.width) + ">";
    }
    return out;
}

void* py_str(std::u16string_view text) noexcept {
    abi::StrBuilder build = callbacks().str;
    if (!build) return nullptr;
    // The length counts UTF-16 units, not bytes, despite the char pointer.
    return build(reinterpret_cast<const char*>(text.data()), static_cast<int>(text.size()));
}

void* py_str(std::string_view utf8) noexcept {
    try {
        return py_str(std::u16string_view(utf16_of(utf8)));
    } catch (...) {
        return nullptr;
    }
}

// The obj_api slots are fixed by position: 0 gets None, 1 adds a reference, 2 drops one.
void* py_none() noexcept {
    void** api = callbacks().obj_api;
    if (!api || !api[0]) return nullptr;
    return reinterpret_cast<abi::GetNone>(api[0])();
}

void py_incref(void* obj) noexcept {
    void** api = callbacks().obj_api;
    if (api && api[1]) reinterpret_cast<abi::RefOp>(api[1])(obj);
}

void py_decref(void* obj) noexcept {
    void** api = callbacks().obj_api;
    if (api && api[2]) reinterpret_cast<abi::RefOp>(api[2])(obj);
}

void* u16_buffer(std::u16string_view text) noexcept {
    abi::U16BufferBuilder build = callbacks().u16_buffer;
    if (!build) return nullptr;
    return build(text.data(), static_cast<int>(text.size()));
}

void raise_net_exception(const char* first, const char* second) noexcept {
    abi::ExceptionCallback raise = callbacks().exception;
    if (!raise) {
        std::fprintf(stderr, "standin-assembly: no exception callback for %s: %s\n", first ? first : "(null)",
                     second ? second : "(null)");
        return;
    }
    // A null text is passed on as null, and so is one that py_str could not build.
    void* first_text = first ? py_str(std::string_view(first)) : nullptr;
    void* second_text = second ? py_str(std::string_view(second)) : nullptr;
    raise(first_text, second_text);  // takes both references
}

void raise_out_of_memory() noexcept {
    raise_net_exception("System.OutOfMemoryException", "Insufficient memory to continue the execution of the program.");
}

}  // namespace standin

// Raises at once, as a .NET method throwing would; the error is left pending for the caller.
STANDIN_EXPORT void standin_raise(const char* first, const char* second) noexcept {
    standin::raise_net_exception(first, second);
}

// Calls fn(a, b) the way .NET calls into Python: a result is released, a failure is caught and cleared.
STANDIN_EXPORT int standin_call_py(void* fn, void* a, void* b) noexcept {
    using Call = void* (*)(void*, void*);
    // Cleared before the call, so a success leaves no text from an earlier failure.
    last_caught_error().clear();
    void* result = reinterpret_cast<Call>(fn)(a, b);
    if (result) {
        standin::py_decref(result);
        return 0;
    }
    abi::CatchAndClearCallback catch_and_clear = standin::callbacks().catch_and_clear;
    // Without the callback nothing here clears the Python error, and -1 tells the caller so.
    if (!catch_and_clear) return -1;
    void* text = nullptr;
    // Starts as a None view, which reads as empty text if the callback leaves it unfilled.
    PyStringArg view{-1, 1, nullptr};
    int rc = catch_and_clear(&text, &view);
    if (rc == 0) {
        try {
            last_caught_error() = standin::utf8_of(view);
        } catch (...) {
        }
    }
    // The view may point into this object's storage, so the release has to follow the copy above.
    if (text) standin::py_decref(text);
    // A caught failure returns 0 just as a success does; the stored text is what distinguishes
    // them.
    return rc;
}

// The text of the last error standin_call_py caught; empty when it caught none.
STANDIN_EXPORT const char* standin_last_caught_error() noexcept {
    // The pointer refers to the shared string, so copy the text before the next standin_call_py
    // clears it.
    return last_caught_error().c_str();
}

STANDIN_EXPORT int standin_callback_registered(const char* method_name) noexcept {
    return method_name && standin::is_registered(method_name) ? 1 : 0;
}
