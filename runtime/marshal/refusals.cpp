// The capture of refusal texts shared by every converter's raising site, one per thread.
#include "runtime/marshal/refusals.h"

namespace {
thread_local PyShRefusalCapture t_capture{false, nullptr};
}  // namespace

PyShRefusalCapture& PySh_RefusalCapture() noexcept {
    return t_capture;
}

int g_refusal_arms = 0;

void PySh_ArmRefusalCapture() noexcept {
    t_capture.armed = true;
    ++g_refusal_arms;
}

void PySh_DisarmRefusalCapture() noexcept {
    t_capture.armed = false;
    --g_refusal_arms;
}
