// The capture of refusal texts shared by every converter's raising site, one per thread.
#include "runtime/marshal/refusals.h"

namespace {
thread_local PyShRefusalCapture t_capture{false, nullptr};
}  // namespace

PyShRefusalCapture& PySh_RefusalCapture() noexcept {
    return t_capture;
}

int g_refusal_arms = 0;

PyShRefusalCapture* PySh_ArmRefusalCapture() noexcept {
    PyShRefusalCapture* capture = &t_capture;
    capture->armed = true;
    ++g_refusal_arms;
    return capture;
}

void PySh_DisarmRefusalCapture(PyShRefusalCapture* capture) noexcept {
    capture->armed = false;
    --g_refusal_arms;
}
