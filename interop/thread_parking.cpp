// Parking for good a thread that the interpreter ends inside one of the module's frames, where the unwind that would end it cannot pass.
#include <unistd.h>
#include <unwind.h>

#include "runtime/compat.h"

// 3.8 to 3.13 end a thread that takes the interpreter lock back once finalization has begun (a
// daemon thread, whose Python code let the lock go) with pthread_exit, and so with a forced
// unwind of its stack. Where that thread runs Python code that one of the module's frames called
// (an item callback or a value reader .NET called, a finalizer a release runs, a stream's method,
// the tzinfo a converter asks), the unwind meets that frame first. Every function the interpreter
// or .NET calls here is noexcept, as are the helpers below them that run Python code: the C++
// runtime cannot pass such a frame and would end the process in std::terminate, nor could the
// unwind pass .NET's frames further up, and the cleanups of any other frame of the module would
// run Python code without the interpreter lock. So the thread is parked in the first frame of the
// module the unwind meets, as the interpreter itself parks such a thread from 3.14 on: it never
// goes on and holds no lock of the interpreter's (which lets go of them before it ends a thread),
// and the process, which is ending, exits with the status the program gave. Nothing the thread
// held is given back.
//
// The unwinder asks a frame's personality routine what to do in it, and every frame the module's
// objects describe names the C++ one through a reference of the module's own, which the link
// points at the routine below (-Wl,--wrap=__gxx_personality_v0, cmake/product.cmake). It sees
// every frame of the module and of no other library, needs nothing installed at run time that
// another library could replace (as a terminate handler can be), and costs nothing until an
// unwind runs. It parks a thread only when all of these hold, so that it hides no other fault:
// - the unwind is a forced one: the C library is ending the thread (pthread_exit or a
//   cancellation). An exception that meets a noexcept frame goes on to std::terminate and to
//   whatever handler the process has;
// - the interpreter is finalizing, or has gone: only then does it end threads that way. A thread
//   ended while it runs still ends the process in std::terminate;
// - the thread is not the one that finalizes, which the interpreter never ends: Python code that
//   ends that thread itself ends the process in std::terminate too, as parking the thread
//   would leave the process waiting for good.
// Anything else goes to the C++ runtime's own routine, unchanged.

extern "C" {

_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception* exception, _Unwind_Context* context);

// Hidden: the module's frames bind to it within the module, and no other library can take its place.
__attribute__((visibility("hidden"))) _Unwind_Reason_Code __wrap___gxx_personality_v0(
    int version, _Unwind_Action actions, _Unwind_Exception_Class exception_class, _Unwind_Exception* exception,
    _Unwind_Context* context) noexcept;

}  // extern "C"

namespace {

bool interpreter_ends_this_thread() noexcept {
    return (!Py_IsInitialized() || compat::is_finalizing()) && !compat::is_finalizing_thread();
}

[[noreturn]] void park() noexcept {
    for (;;) pause();
}

}  // namespace

_Unwind_Reason_Code __wrap___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception* exception, _Unwind_Context* context) noexcept {
    if ((actions & _UA_FORCE_UNWIND) && interpreter_ends_this_thread()) park();
    return __real___gxx_personality_v0(version, actions, exception_class, exception, context);
}
