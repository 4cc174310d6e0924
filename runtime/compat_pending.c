/* Where 3.8's pending calls need more than its public API: whether it has made its last ones as it
 * exits (a flag of the runtime's that only its internal headers describe, which C, not C++, can
 * include), and a request that is refused once it has, in one step with that test. Other versions
 * point at a 0 here and tell it by their finalizing state. */
#define Py_BUILD_CORE 1
#include <Python.h>
#if PY_VERSION_HEX < 0x03090000
#include <internal/pycore_pystate.h>
#endif

#if PY_VERSION_HEX < 0x03090000
const int* const brivex_compat_pending_calls_finishing = &_PyRuntime.ceval.pending.finishing;

/* 3.8's request, made from any thread with or without a thread state: its own tests the flag under
 * the queue's lock too, but then reports the refusal through the current thread state, which a
 * thread that is ending has not got. The flag is tested and the call queued under one hold of that
 * lock, so finishing cannot pass between the two. 0 when queued. */
int brivex_compat_add_pending_call_unless_finishing(int (*func)(void*), void* arg) {
    struct _pending_calls* pending = &_PyRuntime.ceval.pending;
    if (pending->lock == NULL) return -1;
    PyThread_acquire_lock(pending->lock, WAIT_LOCK);
    int i = pending->last;
    int j = (i + 1) % NPENDINGCALLS;
    if (pending->finishing || j == pending->first) {
        PyThread_release_lock(pending->lock);
        return -1;
    }
    pending->calls[i].func = func;
    pending->calls[i].arg = arg;
    pending->last = j;
    PyThread_release_lock(pending->lock);
    _Py_atomic_store_relaxed(&_PyRuntime.ceval.pending.calls_to_do, 1);
    _Py_atomic_store_relaxed(&_PyRuntime.ceval.eval_breaker, 1);
    return 0;
}
#else
static const int never_finishing = 0;
const int* const brivex_compat_pending_calls_finishing = &never_finishing;
#endif

/* 3.9 to 3.11: a request for a pending call of the main interpreter, from any thread with or without
 * a thread state, refused once the runtime is finalizing, in one step with that test. Those versions
 * have no finishing flag, and their queue lives in the main interpreter, which finalization deletes.
 * The finalizing thread sets the runtime's finalizing state before it deletes the other thread
 * states, and takes the runtime's lock of interpreters for that, before it tears the interpreter
 * down: so the state is tested and the call queued under one hold of that lock, and either the
 * request comes before that step (the interpreter whole) or it sees the state. The queue's own
 * function takes no lock of the runtime's. The lock lives as long as the life of the interpreter;
 * the caller makes no request once that has ended. 0 when queued. */
#if PY_VERSION_HEX >= 0x03090000 && PY_VERSION_HEX < 0x030C0000
#ifndef Py_BUILD_CORE
#define Py_BUILD_CORE 1
#endif
/* The public headers define it too (3.11's runtime header includes the core's own definition). */
#undef _PyGC_FINALIZED
#include <internal/pycore_runtime.h>

int _PyEval_AddPendingCall(PyInterpreterState*, int (*)(void*), void*);

int brivex_compat_add_main_pending_call_unless_finalizing(int (*func)(void*), void* arg) {
    PyThread_type_lock lock = _PyRuntime.interpreters.mutex;
    if (lock == NULL) return -1;
    PyThread_acquire_lock(lock, WAIT_LOCK);
    int result = -1;
    PyInterpreterState* main = _PyRuntime.interpreters.main;
    if (_PyRuntime.initialized && _PyRuntimeState_GetFinalizing(&_PyRuntime) == NULL && main != NULL)
        result = _PyEval_AddPendingCall(main, func, arg);
    PyThread_release_lock(lock);
    return result;
}
#endif

/* The thread that finalizes the interpreter, told without the interpreter lock and without reading
 * any thread state, which a late thread may find freed: 3.12 on keep the finalizing thread's id in
 * the runtime; 3.8 to 3.11 keep only the finalizing thread state's address, compared with the
 * calling thread's own (kept for it by the interpreter whether or not it holds the lock). The
 * runtime keeps both once finalization has ended, as it does to end its late threads. */
#if PY_VERSION_HEX >= 0x03090000
#include <internal/pycore_runtime.h>
#else
#include <internal/pycore_pystate.h>
#endif

int brivex_compat_is_finalizing_thread(void) {
#if PY_VERSION_HEX >= 0x030C0000
    unsigned long id = _PyRuntimeState_GetFinalizingID(&_PyRuntime);
    return id != 0 && id == PyThread_get_thread_ident();
#else
#if PY_VERSION_HEX >= 0x03090000
    PyThreadState* finalizing = _PyRuntimeState_GetFinalizing(&_PyRuntime);
#else
    PyThreadState* finalizing = _PyRuntime.finalizing;
#endif
    return finalizing != NULL && finalizing == PyGILState_GetThisThreadState();
#endif
}
