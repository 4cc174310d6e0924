// The stand-in's stream type over real bytes, and .NET's use of Python streams through the raw I/O callbacks.
//
// A .NET stream is a record of type System.IO.MemoryStream whose bytes, position and capability
// flags live in its property bag. The entry points behave as .NET's MemoryStream does (a
// non-seekable or read-only stream refuses what it cannot do with NotSupportedException, a
// closed one everything with ObjectDisposedException). The controls at the end let tests make
// such streams, read them back, and make ".NET" read, write and seek a Python stream object
// through the raw I/O callbacks the product registered.
#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>

#include "standin_assembly.h"

namespace {

using namespace standin;

constexpr const char kType[] = "Brivex.Morvik.Interop.SiApiStream";
constexpr const char kStream[] = "System.IO.Stream";
constexpr const char kMemoryStream[] = "System.IO.MemoryStream";

const TypeRegistrar kStreamRegistrar(kStream, "System.Object", {"System.IDisposable"});
const TypeRegistrar kMemoryStreamRegistrar(kMemoryStream, kStream, {});

// Capability flags a test gives a stream; kClosed is set by Close.
enum Flags : std::int64_t {
    kNotSeekable = 1,
    kNotWritable = 2,
    kNotReadable = 4,
    kClosed = 8,
};

constexpr const char kBytesKey[] = "Stream.Bytes";
constexpr const char kPositionKey[] = "Stream.Position";
constexpr const char kFlagsKey[] = "Stream.Flags";
constexpr const char kChunkKey[] = "Stream.ReadChunk";

template <typename T>
T& slot(Record& rec, const char* key) {
    Value& v = rec.props[key];
    if (!std::holds_alternative<T>(v)) v = T{};
    return std::get<T>(v);
}

// The state of one stream record, by reference into its property bag.
struct Stream {
    Record* rec;
    std::vector<std::uint8_t>& bytes;
    std::int64_t& position;
    std::int64_t& flags;
    std::int64_t& chunk;  // most bytes one Read delivers; 0: no limit

    explicit Stream(Record& r)
        : rec(&r),
          bytes(slot<std::vector<std::uint8_t>>(r, kBytesKey)),
          position(slot<std::int64_t>(r, kPositionKey)),
          flags(slot<std::int64_t>(r, kFlagsKey)),
          chunk(slot<std::int64_t>(r, kChunkKey)) {}

    bool closed() const noexcept { return (flags & kClosed) || rec->disposed; }
    bool can(std::int64_t refused) const noexcept { return !closed() && !(flags & refused); }
    std::int64_t size() const noexcept { return static_cast<std::int64_t>(bytes.size()); }
};

// The stream behind a handle; nothing (after raising what .NET raises) for a bad handle.
std::optional<Stream> stream_of(void* handle) noexcept {
    Record* rec = object_or_raise(handle);
    if (!rec) return std::nullopt;
    if (!rec->is_a(kStream)) {
        raise_net_exception("System.InvalidCastException", "The object is not a System.IO.Stream.");
        return std::nullopt;
    }
    try {
        return Stream(*rec);
    } catch (...) {
        raise_out_of_memory();
        return std::nullopt;
    }
}

// An open stream that can do what `refused` names, or nothing after raising .NET's exception.
std::optional<Stream> usable(void* handle, std::int64_t refused, const char* refusal) noexcept {
    std::optional<Stream> s = stream_of(handle);
    if (!s) return s;
    if (s->closed()) {
        raise_net_exception("System.ObjectDisposedException", "Cannot access a closed Stream.");
        return std::nullopt;
    }
    if (s->flags & refused) {
        raise_net_exception("System.NotSupportedException", refusal);
        return std::nullopt;
    }
    return s;
}

constexpr const char kNoSeek[] = "Stream does not support seeking.";
constexpr const char kNoRead[] = "Stream does not support reading.";
constexpr const char kNoWrite[] = "Stream does not support writing.";

int read_into(Stream& s, void* destination, int count) noexcept {
    std::int64_t available = std::max<std::int64_t>(s.size() - s.position, 0);
    std::int64_t n = std::min<std::int64_t>(count, available);
    if (s.chunk > 0) n = std::min(n, s.chunk);
    if (n > 0) std::memcpy(destination, s.bytes.data() + s.position, static_cast<std::size_t>(n));
    s.position += n;
    return static_cast<int>(n);
}

bool write_from(Stream& s, const void* source, int count) noexcept {
    if (s.position > kMaxStreamBytes - count) {
        raise_out_of_memory();
        return false;
    }
    try {
        auto end = static_cast<std::size_t>(s.position) + static_cast<std::size_t>(count);
        if (s.bytes.size() < end) s.bytes.resize(end);  // a gap after the end reads as zeros
        if (count > 0) std::memcpy(s.bytes.data() + s.position, source, static_cast<std::size_t>(count));
        s.position = static_cast<std::int64_t>(end);
        return true;
    } catch (...) {
        raise_out_of_memory();
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Entry points

int CanRead(void* h) noexcept {
    if (enter(kType, "CanRead", H{h})) return 0;
    std::optional<Stream> s = stream_of(h);
    return s && s->can(kNotReadable) ? 1 : 0;
}

int CanSeek(void* h) noexcept {
    if (enter(kType, "CanSeek", H{h})) return 0;
    std::optional<Stream> s = stream_of(h);
    return s && s->can(kNotSeekable) ? 1 : 0;
}

int CanWrite(void* h) noexcept {
    if (enter(kType, "CanWrite", H{h})) return 0;
    std::optional<Stream> s = stream_of(h);
    return s && s->can(kNotWritable) ? 1 : 0;
}

std::int64_t Length(void* h) noexcept {
    if (enter(kType, "Length", H{h})) return 0;
    std::optional<Stream> s = usable(h, kNotSeekable, kNoSeek);
    return s ? s->size() : 0;
}

std::int64_t Position(void* h) noexcept {
    if (enter(kType, "Position", H{h})) return 0;
    std::optional<Stream> s = usable(h, kNotSeekable, kNoSeek);
    return s ? s->position : 0;
}

int Close(void* h) noexcept {
    if (enter(kType, "Close", H{h})) return 0;
    if (std::optional<Stream> s = stream_of(h)) s->flags |= kClosed;
    return 0;
}

int Flush(void* h) noexcept {
    if (enter(kType, "Flush", H{h})) return 0;
    usable(h, 0, nullptr);
    return 0;
}

int Read(void* h, void* destination, int count) noexcept {
    if (enter(kType, "Read", H{h}, P{destination}, count)) return 0;
    std::optional<Stream> s = usable(h, kNotReadable, kNoRead);
    if (!s) return 0;
    if (count < 0) {
        raise_net_exception("System.ArgumentOutOfRangeException", "Non-negative number required. (Parameter 'count')");
        return 0;
    }
    return read_into(*s, destination, count);
}

std::int64_t Seek(void* h, std::int64_t offset, int origin) noexcept {
    if (enter(kType, "Seek", H{h}, static_cast<long long>(offset), origin)) return 0;
    std::optional<Stream> s = usable(h, kNotSeekable, kNoSeek);
    if (!s) return 0;
    std::int64_t base = origin == 0 ? 0 : origin == 1 ? s->position : origin == 2 ? s->size() : -1;
    if (base < 0) {
        raise_net_exception("System.ArgumentException", "Invalid seek origin.");
        return 0;
    }
    std::int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target)) {
        raise_net_exception("System.ArgumentOutOfRangeException",
                            "Stream length must be non-negative and less than 2^31 - 1 - origin. (Parameter 'offset')");
        return 0;
    }
    if (target < 0) {
        raise_net_exception("System.IO.IOException",
                            "An attempt was made to move the position before the beginning of the stream.");
        return 0;
    }
    s->position = target;
    return s->position;
}

// at_current 1 cuts at the position; a position beyond the new end moves back to it.
std::int64_t SetLength(void* h, int at_current, std::int64_t size) noexcept {
    if (enter(kType, "SetLength", H{h}, at_current, static_cast<long long>(size))) return 0;
    std::optional<Stream> s = usable(h, kNotSeekable, kNoSeek);
    if (!s) return 0;
    if (s->flags & kNotWritable) {
        raise_net_exception("System.NotSupportedException", kNoWrite);
        return 0;
    }
    std::int64_t length = at_current ? s->position : size;
    if (length < 0) {
        raise_net_exception("System.ArgumentOutOfRangeException", "Non-negative number required. (Parameter 'value')");
        return 0;
    }
    if (length > kMaxStreamBytes) {
        raise_out_of_memory();
        return 0;
    }
    try {
        s->bytes.resize(static_cast<std::size_t>(length));
    } catch (...) {
        raise_out_of_memory();
        return 0;
    }
    s->position = std::min(s->position, length);
    return length;
}

int Write(void* h, void* source, int count) noexcept {
    if (enter(kType, "Write", H{h}, P{source}, count)) return 0;
    std::optional<Stream> s = usable(h, kNotWritable, kNoWrite);
    if (!s) return 0;
    if (count < 0) {
        raise_net_exception("System.ArgumentOutOfRangeException", "Non-negative number required. (Parameter 'count')");
        return 0;
    }
    write_from(*s, source, count);
    return 0;
}

int btp_IsAssignable(void* handle) noexcept {
    if (enter(kType, "btp_IsAssignable", H{handle})) return 0;
    Record* rec = object_or_raise(handle);
    return rec && rec->is_a(kStream) ? 1 : 0;
}

int btp_TypeOf(void** out) noexcept {
    if (enter(kType, "btp_TypeOf", P{out})) return 0;
    *out = new_handle(type_object_of(kStream));
    return *out ? 1 : 0;
}

// A stream casts to a new handle on itself; null casts to null; anything else is refused (0).
int btp_CastTo(VariantArg const* obj, void** out) noexcept {
    if (enter(kType, "btp_CastTo", obj, P{out})) return 0;
    if (!obj->value) return 1;
    Record* rec = variant_object(obj);
    if (!rec || !rec->is_a(kStream)) return 0;
    *out = new_handle(share(obj->value));
    return 1;
}

// As btp_CastTo, but what is no stream gives null, as .NET's "as" does.
int btp_CastAs(VariantArg const* obj, void** out) noexcept {
    if (enter(kType, "btp_CastAs", obj, P{out})) return 0;
    Record* rec = variant_object(obj);
    if (rec && rec->is_a(kStream)) *out = new_handle(share(obj->value));
    return 1;
}

int btp_ReInterpretObj(void* handle, void** out) noexcept {
    if (enter(kType, "btp_ReInterpretObj", H{handle}, P{out})) return 0;
    Record* rec = object_or_raise(handle);
    if (!rec) return 0;
    if (rec->is_a(kStream)) *out = new_handle(share(handle));
    return 1;
}

const EntryPoint kEntries[] = {
    {kType, "CanRead", entry(&CanRead)},
    {kType, "CanSeek", entry(&CanSeek)},
    {kType, "CanWrite", entry(&CanWrite)},
    {kType, "Length", entry(&Length)},
    {kType, "Position", entry(&Position)},
    {kType, "Close", entry(&Close)},
    {kType, "Flush", entry(&Flush)},
    {kType, "Read", entry(&Read)},
    {kType, "Seek", entry(&Seek)},
    {kType, "SetLength", entry(&SetLength)},
    {kType, "Write", entry(&Write)},
    {kType, "btp_IsAssignable", entry(&btp_IsAssignable)},
    {kType, "btp_TypeOf", entry(&btp_TypeOf)},
    {kType, "btp_CastTo", entry(&btp_CastTo)},
    {kType, "btp_ReInterpretObj", entry(&btp_ReInterpretObj)},
    {kType, "btp_CastAs", entry(&btp_CastAs)},
};
const Registrar kRegistrar(kEntries);

// ---------------------------------------------------------------------------------------------
// .NET over a Python stream: the raw I/O callbacks, sub-table 9 of the static tables

enum RawIo : int {
    kWrite = 1,
    kWriteByte,
    kRead,
    kReadByte,
    kSeek,
    kTruncate,
    kFlush,
    kCloseIo,
    kReadable,
    kWritable,
    kSeekable,
    kTell,
    kLength,
};

constexpr int kRawIoTable = 8;

std::string& last_rawio_error() noexcept {
    static std::string* instance = new std::string;
    return *instance;
}

void* rawio_entry(int index) noexcept {
    void*** tables = callbacks().static_tables;
    if (!tables || !tables[kRawIoTable] || index < 1 || index > kLength) return nullptr;
    return tables[kRawIoTable][index - 1];
}

// What .NET does after a callback: collect the pending Python error, if any, as text. The text
// is kept for the test (empty when nothing was pending).
void collect_error() noexcept {
    std::string& text = last_rawio_error();
    text.clear();
    abi::CatchAndClearCallback catch_and_clear = callbacks().catch_and_clear;
    if (!catch_and_clear) return;
    void* owner = nullptr;
    PyStringArg view{-1, 1, nullptr};
    if (catch_and_clear(&owner, &view) == 0) {
        try {
            text = utf8_of(view);
        } catch (...) {
        }
    }
    if (owner) py_decref(owner);
}

void note_error(const char* text) noexcept {
    try {
        last_rawio_error() = text;
    } catch (...) {
    }
}

// Calls callback `index` with the arguments its signature takes from (buffer, a, b).
long long call_rawio(void* fn, int index, void* obj, void* buffer, long long a, long long b) noexcept {
    using I32 = std::int32_t;
    using I64 = std::int64_t;
    switch (index) {
    case kWrite:
    case kRead:
        return reinterpret_cast<I32 (*)(void*, void*, I32)>(fn)(obj, buffer, static_cast<I32>(a));
    case kWriteByte:
        return reinterpret_cast<I32 (*)(void*, I32)>(fn)(obj, static_cast<I32>(a));
    case kSeek:
        return reinterpret_cast<I64 (*)(void*, I64, I32)>(fn)(obj, a, static_cast<I32>(b));
    case kTruncate:
        return reinterpret_cast<I32 (*)(void*, I64)>(fn)(obj, a);
    case kCloseIo:
        reinterpret_cast<void (*)(void*)>(fn)(obj);
        return 0;
    case kTell:
    case kLength:
        return reinterpret_cast<I64 (*)(void*)>(fn)(obj);
    default:  // readbyte, flush, readable, writable, seekable
        return reinterpret_cast<I32 (*)(void*)>(fn)(obj);
    }
}

// The stream of a live handle for a control, without raising anything.
std::optional<Stream> control_stream(void* handle) noexcept {
    Record* rec = deref(handle);
    if (!rec || !rec->is_a(kStream)) return std::nullopt;
    try {
        return Stream(*rec);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Controls: .NET streams

// A new MemoryStream handle holding a copy of the bytes. flags: 1 not seekable, 2 not writable,
// 4 not readable. Released like every handle (standin_release).
STANDIN_EXPORT void* standin_stream_new(const void* data, long size, int flags) noexcept {
    RecordPtr rec = make_record(kMemoryStream);
    if (!rec || size < 0) return nullptr;
    try {
        Stream s(*rec);
        auto bytes = static_cast<const std::uint8_t*>(data);
        if (size > 0) s.bytes.assign(bytes, bytes + size);
        s.flags = flags & (kNotSeekable | kNotWritable | kNotReadable);
    } catch (...) {
        return nullptr;
    }
    return new_handle(rec);
}

// From now on one Read delivers at most `most` bytes (0: no limit), as a network stream might.
STANDIN_EXPORT void standin_stream_set_read_chunk(void* h, int most) noexcept {
    if (std::optional<Stream> s = control_stream(h)) s->chunk = std::max(most, 0);
}

// The stream's size; its bytes copied to out (at most cap of them). -1 for what is no stream.
STANDIN_EXPORT long standin_stream_bytes(void* h, void* out, long cap) noexcept {
    std::optional<Stream> s = control_stream(h);
    if (!s) return -1;
    if (out && cap > 0) std::memcpy(out, s->bytes.data(), static_cast<std::size_t>(std::min<long>(cap, s->size())));
    return static_cast<long>(s->size());
}

STANDIN_EXPORT long long standin_stream_position(void* h) noexcept {
    std::optional<Stream> s = control_stream(h);
    return s ? s->position : -1;
}

// 1 when Close was called, 2 when disposed (both bits may be set); -1 for what is no stream.
STANDIN_EXPORT int standin_stream_state(void* h) noexcept {
    std::optional<Stream> s = control_stream(h);
    if (!s) return -1;
    return ((s->flags & kClosed) ? 1 : 0) | (s->rec->disposed ? 2 : 0);
}

// ---------------------------------------------------------------------------------------------
// Controls: .NET over a Python stream

// Calls raw I/O callback `index` (1 write .. 13 length, the table's order) on the Python stream
// as .NET does, then collects a pending error through catch-and-clear (see
// standin_rawio_last_error). Arguments by callback: write/read (buffer, count=a), write_byte
// (value=a), seek (offset=a, whence=b), truncate (size=a). Returns the callback's result.
STANDIN_EXPORT long long standin_rawio_call(int index, void* obj, void* buffer, long long a, long long b) noexcept {
    void* fn = rawio_entry(index);
    if (!fn) {
        note_error("no raw I/O callback registered at this index");
        return LLONG_MIN;
    }
    long long r = call_rawio(fn, index, obj, buffer, a, b);
    collect_error();
    return r;
}

// The text of the error collected by the last control of this section; empty when none was pending.
STANDIN_EXPORT const char* standin_rawio_last_error() noexcept {
    return last_rawio_error().c_str();
}

// Calls the close callback while a .NET exception is pending, and leaves it pending.
STANDIN_EXPORT void standin_rawio_close_while_raising(void* obj) noexcept {
    void* fn = rawio_entry(kCloseIo);
    if (!fn) return;
    raise_net_exception("System.InvalidOperationException", "raised before the stream was closed");
    reinterpret_cast<void (*)(void*)>(fn)(obj);
}

// .NET copies a Python stream, from its position to its end, into the .NET stream `destination`
// (at that stream's position), reading `chunk` bytes at a time. The bytes copied, or -1 when a
// callback or a write into the .NET stream failed (the error collected).
STANDIN_EXPORT long long standin_stream_copy_from_py(void* obj, void* destination, int chunk) noexcept {
    void* fn = rawio_entry(kRead);
    Record* rec = deref(destination);
    if (!fn || !rec || !rec->is_a(kStream) || chunk <= 0) {
        note_error("bad arguments");
        return -1;
    }
    auto read = reinterpret_cast<std::int32_t (*)(void*, void*, std::int32_t)>(fn);
    long long total = 0;
    try {
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(chunk));
        Stream s(*rec);
        for (;;) {
            std::int32_t n = read(obj, buffer.data(), chunk);
            if (n < 0) {
                collect_error();
                return -1;
            }
            if (n == 0) break;
            // A write that fails has raised; Python is not called again with that error pending.
            if (!write_from(s, buffer.data(), n)) {
                collect_error();
                return -1;
            }
            total += n;
        }
    } catch (...) {
        note_error("out of memory");
        return -1;
    }
    last_rawio_error().clear();
    return total;
}

// .NET copies the .NET stream `source`, from its position to its end, into a Python stream,
// `chunk` bytes at a time, then flushes it. The bytes copied, or -1 when a callback failed.
STANDIN_EXPORT long long standin_stream_copy_to_py(void* source, void* obj, int chunk) noexcept {
    void* write_fn = rawio_entry(kWrite);
    void* flush_fn = rawio_entry(kFlush);
    Record* rec = deref(source);
    if (!write_fn || !flush_fn || !rec || !rec->is_a(kStream) || chunk <= 0) {
        note_error("bad arguments");
        return -1;
    }
    auto write = reinterpret_cast<std::int32_t (*)(void*, void*, std::int32_t)>(write_fn);
    auto flush = reinterpret_cast<std::int32_t (*)(void*)>(flush_fn);
    long long total = 0;
    try {
        Stream s(*rec);
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(chunk));
        for (;;) {
            int n = read_into(s, buffer.data(), chunk);
            if (n == 0) break;
            int done = 0;
            while (done < n) {
                std::int32_t w = write(obj, buffer.data() + done, n - done);
                if (w < 0) {
                    collect_error();
                    return -1;
                }
                if (w == 0) {
                    note_error("the stream accepted no bytes");
                    return -1;
                }
                done += w;
            }
            total += n;
        }
    } catch (...) {
        note_error("out of memory");
        return -1;
    }
    if (flush(obj) < 0) {
        collect_error();
        return -1;
    }
    last_rawio_error().clear();
    return total;
}
