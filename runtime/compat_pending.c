/* Where pending calls need more than the public API, from the interpreter's internal headers
 * (which C, not C++, can include). 3.8: whether it has made its last ones as it exits (a flag of
 * the runtime's), and a request that is refused once it has, in one step with that test; other
 * versions point at a 0 here and tell it by their finalizing state. 3.9 to 3.12: a request that
 * reaches a main thread that computes without blocking. */
#define Py_BUILD_CORE 1
#include <Python.h>
#if PY_VERSION_HEX < 0x03090000
#include <internal/pycore_pystate.h>
#elif PY_VERSION_HEX < 0x030D0000
#include <internal/pycore_ceval.h>
#include <internal/pycore_interp.h>
#include <internal/pycore_runtime.h>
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

#if PY_VERSION_HEX >= 0x03090000 && PY_VERSION_HEX < 0x030D0000
#if PY_VERSION_HEX < 0x030C0000
/* Whether the thread that holds the interpreter lock runs under a thread state of the main
 * interpreter made on the main thread: the one that runs its pending calls. 3.9 to 3.11 tell the
 * thread state of the lock's holder in the runtime's word for it; the interpreter's list of thread
 * states is read under the runtime's lock of interpreters (held by the caller), under which none
 * on the list is freed, so that the holder's is read only where it is still on the list. */
static int main_thread_runs_locked(PyInterpreterState* interp) {
    PyThreadState* running = (PyThreadState*)_Py_atomic_load_relaxed(&_PyRuntime.gilstate.tstate_current);
#if PY_VERSION_HEX < 0x030B0000
    PyThreadState* state = interp->tstate_head;
#else
    PyThreadState* state = interp->threads.head;
#endif
    for (; running != NULL && state != NULL; state = state->next)
        if (state == running) return state->thread_id == _PyRuntime.main_thread;
    return 0;
}
#endif

/* 3.9 to 3.12 signal a request in the interpreter's eval breaker (the one word its loop tests)
 * only where the thread that makes it may run pending calls itself, and compute the breaker again
 * for the thread that takes the interpreter lock: a request of another thread, queued, waits
 * until the main thread blocks and takes the lock back, however long it computes. Once another
 * thread's request is queued, the main interpreter's breaker is set here as the interpreter's own
 * signal sets it (a relaxed store of 1 into its atomic int), where the main thread is the one
 * that runs: it trips the breaker and runs the call. Another thread that trips a breaker it
 * cannot serve computes it again on 3.12, but up to 3.11 trips it at every test until it next
 * takes the lock: there the breaker is set only while the main thread holds the lock (a walk of
 * the interpreter's thread states, once per request of another thread; the caller holds the
 * runtime's lock of interpreters). When another thread holds it, the main thread finds the
 * request as it takes the lock back, which it asks for within the interpreter's switch interval
 * if it computes. The main thread's own request is signalled as it is queued. */
static void tell_main_thread(PyInterpreterState* interp) {
    if (PyThread_get_thread_ident() == _PyRuntime.main_thread) return;
#if PY_VERSION_HEX < 0x030C0000
    if (!main_thread_runs_locked(interp)) return;
#endif
    _Py_atomic_store_relaxed(&interp->ceval.eval_breaker, 1);
}

/* A request for a pending call of the main interpreter, from any thread with or without a thread
 * state, told to the main thread at once (tell_main_thread). 0 when queued. */
int brivex_compat_add_main_pending_call(int (*func)(void*), void* arg) {
    PyInterpreterState* interp = PyInterpreterState_Main();
    if (interp == NULL) return -1;
#if PY_VERSION_HEX < 0x030C0000
    if (_PyEval_AddPendingCall(interp, func, arg) != 0) return -1;
    PyThread_type_lock lock = _PyRuntime.interpreters.mutex;
    if (PyThread_get_thread_ident() == _PyRuntime.main_thread || lock == NULL) return 0;
    PyThread_acquire_lock(lock, WAIT_LOCK);
    tell_main_thread(interp);
    PyThread_release_lock(lock);
#else
    if (_PyEval_AddPendingCall(interp, func, arg, 1) != 0) return -1;
    tell_main_thread(interp);
#endif
    return 0;
}
#endif

/* 3.9 to 3.11: a request for a pending call of the main interpreter, from any thread with or without
 * a thread state, refused once the runtime is finalizing, in one step with that test. Those versions
 * have no finishing flag, and their queue lives in the main interpreter, which finalization deletes.
 * The finalizing thread sets the runtime's finalizing state before it deletes the other thread
 * states, and takes the runtime's lock of interpreters for that, before it tears the interpreter
 * down: so the state is tested and the call queued under one hold of that lock, and either the
 * request comes before that step (the interpreter whole) or it sees the state. The queue's own
 * function takes no lock of the runtime's. The lock lives as long as the life of the interpreter;
 * the caller makes no request once that has ended. Told to the main thread at once, under the same
 * hold (tell_main_thread). 0 when queued. */
#if PY_VERSION_HEX >= 0x03090000 && PY_VERSION_HEX < 0x030C0000
int brivex_compat_add_main_pending_call_unless_finalizing(int (*func)(void*), void* arg) {
    PyThread_type_lock lock = _PyRuntime.interpreters.mutex;
    if (lock == NULL) return -1;
    PyThread_acquire_lock(lock, WAIT_LOCK);
    int result = -1;
    PyInterpreterState* main = _PyRuntime.interpreters.main;
    if (_PyRuntime.initialized && _PyRuntimeState_GetFinalizing(&_PyRuntime) == NULL && main != NULL) {
        result = _PyEval_AddPendingCall(main, func, arg);
        if (result == 0) tell_main_thread(main);
    }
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
