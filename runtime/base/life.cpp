// The end of the interpreter's life that the module started in (see life.h).
#include "runtime/base/life.h"

#include <atomic>

// Rules:
// - The end is learnt from nothing that Python code can reach: an atexit entry can be cleared,
//   unregistered or never made (a replaced atexit module), and the interpreter's table of exit
//   functions holds 32, which a host or other extensions may fill first. Where that table has no
//   room, the import fails before anything is started, and a later import tries again.
// - A new main interpreter may sit where the old one was, so the end is told by the finalization
//   itself, not by comparing interpreters.

namespace {

std::atomic<bool> ended{false};
void (*held_items_end)() noexcept = nullptr;
bool watched = false;  // under the interpreter lock, at import

void life_ends() noexcept {
    ended.store(true, std::memory_order_relaxed);
    if (held_items_end != nullptr) held_items_end();
}

}  // namespace

bool PyShLife_Watch() noexcept {
    if (watched) return true;
    if (Py_AtExit(life_ends) != 0) {
        PyErr_SetString(PyExc_ImportError,
                        "brivex.diagram cannot watch the end of the interpreter: its table of exit functions "
                        "(Py_AtExit) is full");
        return false;
    }
    watched = true;
    return true;
}

bool PyShLife_Ended() noexcept {
    return ended.load(std::memory_order_relaxed);
}

void PyShLife_AtEnd(void (*at_end)() noexcept) noexcept {
    held_items_end = at_end;
}
