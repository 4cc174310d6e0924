// Parking for good a thread that the interpreter ends inside one of the module's frames, where the unwind that would end it cannot pass.
#include "interop/thread_parking.h"

#include <unistd.h>
#include <unwind.h>

#include <cstdlib>
#include <exception>

#include "runtime/compat.h"

// 3.8 to 3.13 end a thread that takes the interpreter lock back once finalization has begun (a
// daemon thread, whose Python code let the lock go) with pthread_exit, and so with a forced
// unwind of its stack. Where that thread runs Python code that one of the module's frames called
// (an item callback or a value reader .NET called, a finalizer a release runs, a stream's method,
// the tzinfo a converter asks), the unwind meets that frame first. Every function the interpreter
// or .NET calls here is noexcept, as are the helpers below them that run Python code: the C++
// runtime cannot pass such a frame and calls std::terminate where the unwind meets it, before any
// cleanup of that frame runs, and the process would abort. Nor could the unwind pass .NET's
// frames further up. So the thread is parked there for good, as the interpreter itself parks such
// a thread from 3.14 on: it never goes on and holds no lock of the interpreter's (which lets go
// of them before it ends a thread), and the process, which is ending, exits with the status the
// program gave. Nothing the thread held is given back. The module is never unloaded, so the
// handler lives as long as the process.
//
// The handler parks a thread only when all of these hold, so that it hides no other fault:
// - no C++ exception is active: one that met a noexcept frame is being handled as terminate runs;
// - the thread is in a forced unwind (the unwinder's _Unwind_ForcedUnwind is on its stack): the C
//   library is ending it, by pthread_exit or a cancellation;
// - the interpreter is finalizing, or has gone: only then does it end threads that way.
// Any other call of std::terminate (a C++ exception that escaped, a thread cancelled while the
// interpreter runs, a terminate called outright) goes on to the handler installed before, which
// aborts. The finalizing thread is never in a forced unwind, so it is never parked and the
// process always comes to its end.

namespace {

std::terminate_handler before = nullptr;
bool installed = false;  // once per process (the module's storage outlives a failed import)

_Unwind_Reason_Code find_forced_unwind(_Unwind_Context* context, void* found) noexcept {
    int before_instruction = 0;
    auto pc = _Unwind_GetIPInfo(context, &before_instruction);
    if (!before_instruction) --pc;  // a return address: the call is the instruction before it
    if (_Unwind_FindEnclosingFunction(reinterpret_cast<void*>(pc)) == reinterpret_cast<void*>(&_Unwind_ForcedUnwind)) {
        *static_cast<bool*>(found) = true;
        return _URC_END_OF_STACK;
    }
    return _URC_NO_REASON;
}

bool in_forced_unwind() noexcept {
    bool found = false;
    _Unwind_Backtrace(find_forced_unwind, &found);
    return found;
}

bool interpreter_ends_threads() noexcept {
    return !Py_IsInitialized() || compat::is_finalizing();
}

[[noreturn]] void park() noexcept {
    for (;;) pause();
}

[[noreturn]] void park_or_terminate() noexcept {
    if (!std::current_exception() && interpreter_ends_threads() && in_forced_unwind()) park();
    if (before != nullptr) before();
    std::abort();
}

}  // namespace

void PyHost_StartThreadParking() noexcept {
    if (installed) return;
    installed = true;
    before = std::set_terminate(park_or_terminate);
}
