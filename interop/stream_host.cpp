// The delegate table of the .NET stream entry points, and the stream type's validity check.
#include "interop/stream_host.h"

#include "interop/stream_wrapper.h"

PyHost_ph_Stream::PyHost_ph_Stream() noexcept {
    bind_with_type_level("Brivex.Morvik.Interop.SiApiStream", {
        host_entry("CanRead", can_read_),
        host_entry("CanSeek", can_seek_),
        host_entry("CanWrite", can_write_),
        host_entry("Length", length_),
        host_entry("Position", position_),
        host_entry("Close", close_),
        host_entry("Flush", flush_),
        host_entry("Read", read_),
        host_entry("Seek", seek_),
        host_entry("SetLength", set_length_),
        host_entry("Write", write_),
    });
}

PyHost_ph_Stream* PyHost_ph_Stream::get_instance() noexcept {
    static PyHost_ph_Stream instance;
    return &instance;
}

namespace {

// The stream table alone decides: the type declares the IDisposable interface, but disposes
// through the object host and needs no other table.
const PyHostState& wrpPye_uafn_stream_create_aggregate_host_state() noexcept {
    static const PyHostState state = PyHost_BuildState(&wrpPye_bltp_stream_is_not_valid, {});
    return state;
}

}  // namespace

bool wrpPye_bltp_stream_is_not_valid(std::string& message) noexcept {
    return PyHost_ph_Stream::get_instance()->report(message);
}

bool wrpPye_uafn_stream_invalidate() noexcept {
    return PyHost_Invalidate(wrpPye_uafn_stream_create_aggregate_host_state());
}
