/* Whether 3.8 has made its last pending calls as it exits: a flag of the runtime's that only its
 * internal headers describe, which C (not C++) can include. Other versions answer 0 here and tell
 * it by their finalizing state. */
#include <Python.h>
#if PY_VERSION_HEX < 0x03090000
#define Py_BUILD_CORE 1
#include <internal/pycore_pystate.h>
#endif

int brivex_compat_pending_calls_finished(void) {
#if PY_VERSION_HEX < 0x03090000
    return _PyRuntime.ceval.pending.finishing;
#else
    return 0;
#endif
}
