// The capture of refusal texts shared by every converter's raising site, one per thread.
#include "runtime/marshal/refusals.h"

namespace {
thread_local PyShRefusalCapture t_capture{false, nullptr};
}  // namespace

PyShRefusalCapture& PySh_RefusalCapture() noexcept {
    return t_capture;
}
