/* Whether 3.8 has made its last pending calls as it exits: a flag of the runtime's that only its
 * internal headers describe, which C (not C++) can include. Other versions point at a 0 here and
 * tell it by their finalizing state. */
#include <Python.h>
#if PY_VERSION_HEX < 0x03090000
#define Py_BUILD_CORE 1
#include <internal/pycore_pystate.h>
#endif

#if PY_VERSION_HEX < 0x03090000
const int* const brivex_compat_pending_calls_finishing = &_PyRuntime.ceval.pending.finishing;
#else
static const int never_finishing = 0;
const int* const brivex_compat_pending_calls_finishing = &never_finishing;
#endif
