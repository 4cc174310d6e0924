// The pending release: what the main thread holds and what ended threads handed over, given back by a
// pending call of the main interpreter, and the requests for it.
#include "interop/held_records.h"

// Rules:
// - The interpreter runs pending calls on its main thread only, so the release lets go of what that
//   OS thread holds, and ends what was handed over. It runs under the interpreter lock, wherever the
//   main thread's eval loop takes it: where a guard is open on the thread (a walk in progress, or one
//   suspended on another stack), a release could tell no walk over, so it lets go of nothing and is
//   asked for again once the last guard on the thread closes (this_thread.release_deferred).
// - It is asked for by the thread that runs it, once until it runs (release_queued), or by any
//   thread while none is known to run it (pending_thread_known, learnt from its first run); another
//   thread's request never stands in for that thread's own. A thread's end asks apart, once for every
//   record handed over until the release takes them (handed_over_waiting, held_records.cpp).
// - A thread's end asks nothing of an interpreter that is finalizing or gone: its test and its
//   request are one step under records_lock with the closing of requests (requests_closed).

namespace pyhost_held {

std::atomic<bool> pending_thread_known{false};  // read first by every thread's callbacks
bool release_queued = false;                    // under the main interpreter's lock

}  // namespace pyhost_held

namespace {

using namespace pyhost_held;

// The interpreter makes no more pending calls that may be asked for: told by the exit function
// (or, on 3.8, by the interpreter's own flag, tested in one step with the request). Under the lock.
bool requests_closed = false;

// The thread that runs pending calls, learnt as the module starts, so that another thread's
// request never stands in for that thread's own.
int learn_pending_thread(void*) noexcept {
    this_thread.runs_pending_release = true;
    pending_thread_known = true;
    return 0;
}

int release_pending_holds(void*) noexcept {
    ThisThread& here = this_thread;
    here.runs_pending_release = true;
    pending_thread_known = true;
    release_queued = false;
    here.release_deferred = false;
    // 3.8's main thread runs pending calls under whichever interpreter it is in.
    Where where;
    if (!where_held(where)) return 0;
    settle_waiting(where);
    if (here.others != nullptr) drop_ended_interpreters(here);
    // Under another interpreter (3.8) what this thread holds there waits for its callbacks.
    if (where.interp != main_interpreter) return 0;
    Record* record = here.record;
    if (record == nullptr) return 0;
    release_for_pending(*record);
    return 0;
}

// The interpreter is finalizing: no pending call may be asked for any more by a thread's end,
// whose request might otherwise find the interpreter gone.
PyObject* close_requests(PyObject*, PyObject*) noexcept {
    pthread_mutex_lock(&records_lock);
    close_requests_locked();
    pthread_mutex_unlock(&records_lock);
    Py_RETURN_NONE;
}

}  // namespace

namespace pyhost_held {

void queue_release() noexcept {
    // Asked for under another interpreter's thread state (3.9 to 3.11), the request would not
    // tell the main interpreter that it waits, and its flag would keep the main thread from asking
    // again: what another interpreter's walks hold goes with their later callbacks.
    if (compat::current_interpreter() != main_interpreter) return;
    if (release_queued) return;
    // Once the interpreter makes no more pending calls (3.8 makes its last before the exit
    // functions, and prints a SystemError for a request made after), what is held waits for the
    // thread's later callbacks and the end of the calls in progress.
    if (!compat::pending_calls_run()) return;
    if (compat::add_main_pending_call(release_pending_holds, nullptr) == 0) release_queued = true;
}

void ask_release_locked() noexcept {
    if (!requests_closed) compat::add_main_pending_call_while_run(release_pending_holds, nullptr);
}

void requests_in_child() noexcept {
    this_thread.runs_pending_release = true;
    pending_thread_known = true;
    release_queued = false;
}

void close_requests_locked() noexcept {
    requests_closed = true;
}

bool start_requests() noexcept {
    // Exit functions run last in, first out: this one, registered before the module's users can
    // register theirs, runs after theirs, while their threads may still end and ask. Where it
    // cannot be registered, a thread's end tests the interpreter's finalizing state alone.
    static PyMethodDef close_def = {"_close_requests", close_requests, METH_NOARGS, nullptr};
    PyObject* function = PyCFunction_New(&close_def, nullptr);
    PyObject* atexit = function != nullptr ? PyImport_ImportModule("atexit") : nullptr;
    PyObject* done = atexit != nullptr ? PyObject_CallMethod(atexit, "register", "O", function) : nullptr;
    Py_XDECREF(done);
    Py_XDECREF(atexit);
    Py_XDECREF(function);
    PyErr_Clear();
    compat::add_main_pending_call(learn_pending_thread, nullptr);
    return true;
}

}  // namespace pyhost_held
