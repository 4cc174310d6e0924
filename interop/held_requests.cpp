// The pending release: what the main thread holds and what ended threads handed over, given back by a
// pending call of the main interpreter, and the requests for it.
#include <thread>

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
//   request are one step with respect to finalization, on nothing Python code can reach or remove
//   (no atexit entry). Before 3.12 the request refuses itself in one step with the interpreter's
//   own state (runtime/compat_pending.c); from 3.12 on an exit hook of the interpreter's own, run
//   after the exit functions and the modules' finalization and before the interpreter goes, closes
//   the requests; and the end of the life closes them on every version, before the runtime's
//   locks go. Closing waits for the requests under way, which take no lock of the records' (3.9
//   and 3.10 clear thread states, running finalizers, under the runtime's lock such a request takes).

namespace pyhost_held {

std::atomic<bool> pending_thread_known{false};  // read first by every thread's callbacks
bool release_queued = false;                    // under the main interpreter's lock

}  // namespace pyhost_held

namespace {

using namespace pyhost_held;

// The interpreter makes no more pending calls that a thread's end may ask for, and how many such
// requests are under way: a request counts itself first and then tests, closing notes the end first
// and then waits for the count to fall to 0 (both in one total order), so either the request sees
// the end or the end waits for the request.
std::atomic<bool> requests_closed{false};
std::atomic<int> requests_under_way{0};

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

// The interpreter is being torn down (3.12 on): no pending call may be asked for any more by a
// thread's end, whose request might otherwise find the interpreter gone.
void close_requests_at_teardown(void*) noexcept {
    close_requests();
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

void ask_release() noexcept {
    requests_under_way.fetch_add(1);
    if (!requests_closed.load()) compat::add_main_pending_call_while_run(release_pending_holds, nullptr);
    requests_under_way.fetch_sub(1);
}

void requests_in_child() noexcept {
    this_thread.runs_pending_release = true;
    pending_thread_known = true;
    release_queued = false;
    requests_under_way = 0;  // the threads that asked are not the child's
}

void close_requests() noexcept {
    requests_closed.store(true);
    while (requests_under_way.load() != 0) std::this_thread::yield();
}

bool start_requests() noexcept {
    // Registered in the main interpreter, as the module starts there; once per process.
    static bool closing_watched = false;
    if constexpr (compat::pending_requests_closed_by_caller) {
        if (!closing_watched &&
            compat::at_interpreter_end(PyInterpreterState_Main(), close_requests_at_teardown, nullptr, nullptr) != 0)
            return false;
    }
    closing_watched = true;
    compat::add_main_pending_call(learn_pending_thread, nullptr);
    return true;
}

}  // namespace pyhost_held
