// The assembly's call log and the .NET exceptions a test scripts for the next call of an entry point.
#include <atomic>
#include <cstdio>
#include <mutex>

#include "standin_assembly.h"

namespace {

struct Log {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::atomic<bool> enabled{true};
};

Log& call_log() noexcept {
    static Log* instance = new Log;
    return *instance;
}

struct ScriptedException {
    bool has_first;
    std::string first;
    bool has_second;
    std::string second;
};

struct Scripts {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, ScriptedException> next;
    std::atomic<int> pending{0};  // lets unscripted calls skip the lookup
};

Scripts& scripts() noexcept {
    static Scripts* instance = new Scripts;
    return *instance;
}

// Answers a test scripted for the next call of (type, method), given without doing the work.
struct Answers {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, long long> next;
    std::atomic<int> pending{0};
};

Answers& answers() noexcept {
    static Answers* instance = new Answers;
    return *instance;
}

std::string quoted(std::string_view text) {
    std::string out = "'";
    out += text;
    out += '\'';
    return out;
}

}  // namespace

namespace standin {

std::string text_of(int v) { return std::to_string(v); }
std::string text_of(long v) { return std::to_string(v); }
std::string text_of(long long v) { return std::to_string(v); }
std::string text_of(unsigned v) { return std::to_string(v); }
std::string text_of(unsigned long v) { return std::to_string(v); }
std::string text_of(unsigned long long v) { return std::to_string(v); }
std::string text_of(bool v) { return v ? "true" : "false"; }
std::string text_of(std::string_view v) { return quoted(v); }
std::string text_of(const char* v) { return v ? quoted(v) : "null"; }
std::string text_of(P v) { return v.p ? "<ptr>" : "null"; }

std::string text_of(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.17g", v);
    return buffer;
}

std::string text_of(H v) {
    if (!v.p) return "null";
    RecordPtr rec = share(v.p);
    if (!rec) return "<invalid handle>";
    return rec->type_name + "#" + std::to_string(rec->id);
}

std::string text_of(const VariantArg* v) {
    if (!v) return "null";
    std::string value = deref(v->value) ? text_of(H{v->value}) : text_of(P{v->value});
    return "{" + std::to_string(v->kind) + ":" + value + "}";
}

std::string text_of(const PyStringArg* v) {
    if (!v) return "null";
    if (v->length < 0) return "None";
    return quoted(utf8_of(*v));
}

std::string text_of(const PyBytesArg* v) {
    if (!v) return "null";
    if (v->length < 0) return "None";
    return "bytes[" + std::to_string(v->length) + "]";
}

bool log_enabled() noexcept {
    return call_log().enabled.load(std::memory_order_relaxed);
}

void log_append(std::string line) noexcept {
    Log& log = call_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    try {
        log.lines.push_back(std::move(line));
    } catch (...) {
    }
}

bool raise_scripted(const char* type, const char* method) noexcept {
    Scripts& s = scripts();
    if (s.pending.load(std::memory_order_relaxed) == 0) return false;
    ScriptedException exc;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        try {
            auto found = s.next.find({type, method});
            if (found == s.next.end()) return false;
            exc = std::move(found->second);
            s.next.erase(found);
            --s.pending;
        } catch (...) {
            return false;
        }
    }
    raise_net_exception(exc.has_first ? exc.first.c_str() : nullptr, exc.has_second ? exc.second.c_str() : nullptr);
    return true;
}

bool answer_scripted(const char* type, const char* method, long long& out) noexcept {
    Answers& a = answers();
    if (a.pending.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard<std::mutex> lock(a.mutex);
    try {
        auto found = a.next.find({type, method});
        if (found == a.next.end()) return false;
        out = found->second;
        a.next.erase(found);
        --a.pending;
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace standin

// The next call of (type, method) answers `value` at once, doing nothing and raising nothing: a
// .NET side that fails without saying why, or answers out of the expected range.
STANDIN_EXPORT void standin_script_answer(const char* type, const char* method, long long value) noexcept {
    if (!type || !method) return;
    Answers& a = answers();
    std::lock_guard<std::mutex> lock(a.mutex);
    try {
        auto result = a.next.insert_or_assign({type, method}, value);
        if (result.second) ++a.pending;
    } catch (...) {
    }
}

STANDIN_EXPORT void standin_script_answers_clear() noexcept {
    Answers& a = answers();
    std::lock_guard<std::mutex> lock(a.mutex);
    a.next.clear();
    a.pending = 0;
}

STANDIN_EXPORT int standin_log_size() noexcept {
    Log& log = call_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    return static_cast<int>(log.lines.size());
}

// NULL out of range. The text stays valid until the log is cleared.
STANDIN_EXPORT const char* standin_log_entry(int i) noexcept {
    Log& log = call_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    if (i < 0 || static_cast<std::size_t>(i) >= log.lines.size()) return nullptr;
    return log.lines[static_cast<std::size_t>(i)].c_str();
}

STANDIN_EXPORT void standin_log_clear() noexcept {
    Log& log = call_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.lines.clear();
}

// Benchmarks turn the log off so that the stand-in's side of a call stays negligible.
STANDIN_EXPORT void standin_log_enable(int on) noexcept {
    call_log().enabled.store(on != 0, std::memory_order_relaxed);
}

// The next call of (type, method) raises exc_type/message instead of running; NULL texts stay null.
STANDIN_EXPORT void standin_script_exception(const char* type, const char* method, const char* exc_type,
                                             const char* message) noexcept {
    if (!type || !method) return;
    Scripts& s = scripts();
    std::lock_guard<std::mutex> lock(s.mutex);
    try {
        ScriptedException exc{exc_type != nullptr, exc_type ? exc_type : "", message != nullptr,
                              message ? message : ""};
        auto result = s.next.insert_or_assign({type, method}, std::move(exc));
        if (result.second) ++s.pending;
    } catch (...) {
    }
}
