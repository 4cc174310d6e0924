// The end of the interpreter's life that the module started in, watched once per process for the
// start-up and the held items alike.
#pragma once
#include "runtime/compat.h"

// Watches the end of the life: an exit function of the interpreter's own table (Py_AtExit), which
// it runs as the very last step of its finalization, after its own objects have gone. Registered
// once per process, whatever import is retried; false with ImportError where the table is full, so
// that the start-up stops before anything else of it is made.
bool PyShLife_Watch() noexcept;

// Whether the life the module started in has ended: the interpreter was finalized, and this is a
// later life in the same process (or the process is ending).
bool PyShLife_Ended() noexcept;

// What the held items do as the life ends (they empty their records without touching an object):
// set once, by their start, and run after the life is noted as ended.
void PyShLife_AtEnd(void (*at_end)() noexcept) noexcept;
