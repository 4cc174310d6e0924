// The delegate table of the .NET stream entry points, and the stream type's validity check.
#pragma once
#include <cstdint>

#include "interop/host_table.h"

// Bound once, on first use, to the static entry points of "Brivex.Morvik.Interop.SiApiStream", in
// slot order. `h` is the stream's handle. Every accessor returns what .NET returned; a .NET
// exception arrives as a pending Python error, which each caller tests for.
class PyHost_ph_Stream : public PyHostClassTable {
public:
    static PyHost_ph_Stream* get_instance() noexcept;

    int can_read(void* h) const noexcept { return can_read_(h); }
    int can_seek(void* h) const noexcept { return can_seek_(h); }
    int can_write(void* h) const noexcept { return can_write_(h); }
    int64_t length(void* h) const noexcept { return length_(h); }
    int64_t position(void* h) const noexcept { return position_(h); }
    int close(void* h) const noexcept { return close_(h); }
    int flush(void* h) const noexcept { return flush_(h); }
    // Bytes read into `data`, at most `count`; 0 at the end of the stream.
    int read(void* h, void* data, int count) const noexcept { return read_(h, data, count); }
    // origin: 0 start, 1 current position, 2 end. Returns the new position.
    int64_t seek(void* h, int64_t offset, int origin) const noexcept { return seek_(h, offset, origin); }
    // at_current 1: cut at the current position (size ignored); 0: set the length to size.
    int64_t set_length(void* h, int at_current, int64_t size) const noexcept { return set_length_(h, at_current, size); }
    int write(void* h, void* data, int count) const noexcept { return write_(h, data, count); }

private:
    PyHost_ph_Stream() noexcept;

    int (*can_read_)(void*) = nullptr;
    int (*can_seek_)(void*) = nullptr;
    int (*can_write_)(void*) = nullptr;
    int64_t (*length_)(void*) = nullptr;  // bound, never called from Python
    int64_t (*position_)(void*) = nullptr;
    int (*close_)(void*) = nullptr;
    int (*flush_)(void*) = nullptr;
    int (*read_)(void*, void*, int) = nullptr;
    int64_t (*seek_)(void*, int64_t, int) = nullptr;
    int64_t (*set_length_)(void*, int, int64_t) = nullptr;
    int (*write_)(void*, void*, int) = nullptr;
};

// The validity check of the stream type: false when usable; true with the TypeError set otherwise.
bool wrpPye_uafn_stream_invalidate() noexcept;
