// Items held while .NET walks what it was handed, and the rule that Python code .NET runs in the
// middle of a walk counts as inside it.
#include "interop/held_items.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

// ---------------------------------------------------------------------------------------------
// Items handed to .NET, kept alive while .NET may still use them
//
// A variant may point into the item it describes (the item itself, or the handle it owns), and
// .NET reads it after the callback returned. A list or tuple item is more: .NET walks it through
// further callbacks, during which Python code (a property of one of its items, say) may drop the
// last other reference to it. So every container handed out, and every item nothing else owns
// any more, is held until .NET is done with it. An item something else still owns needs no hold,
// nor does one whose value .NET received as a copy (a number).
//
// .NET walks nested values depth first: the walk of an item handed out by a callback runs in
// frames below that callback's, and is over once .NET calls back again from the same frame or
// from one above it (the next item of the same list, or of a list further out). A hold therefore
// records the frame of the callback that made it, and each item callback first releases the
// holds made at its own depth or below. The last holds of a walk go when the call into .NET that
// started it is over: its argument record (PyHostCallArg) lies in a frame above every callback
// the call caused, and releases the holds below it as it goes out of scope, on the calling
// thread. Python code that runs in a callback and calls into .NET again works in frames below
// that callback, so its own release never reaches the holds of the walk around it.
//
// Who lets go of what, and when:
// - A walk's holds belong to the OS thread whose stack the walk runs on (frames compare only
//   within one stack), in that thread's record of the interpreter the callback ran under, and
//   only that OS thread lets go of them while it runs: its item callbacks (what lies at their
//   depth or below), the end of its calls into .NET (what lies below their argument record), and
//   where it is the thread that runs pending calls (the main thread), the pending release (all of
//   it outside every walk on that thread, what lies below the release inside one).
// - A walk that no call of this module started (another module's call into .NET) leaves its
//   last holds to the thread's later callbacks; on the main thread the pending release lets go of
//   them once Python code runs outside every walk there, and on any thread they go with the OS
//   thread at the latest. A pending release that runs inside a walk can let go only of what lies
//   below it: the end of the next callback inside a walk on that thread asks for it again.
// - As an OS thread ends, a C++ thread_local's destructor (run by the C library, with or without
//   the interpreter lock, after the thread's thread state has gone) takes the thread's records
//   off the list of live threads' records, under a lock of its own, allocating nothing: an empty
//   record is deleted there, one that still holds is handed to the main interpreter's pending
//   release, which the destructor asks for. The pending release ends it (gives back what it holds
//   and deletes it), under the interpreter lock.
// - A forked child has only the thread that forked: at the fork its records stay its own, every
//   other thread's are deleted (those that hold nothing) or handed over to the child's pending
//   release, and the thread that forked is the one that runs the child's pending calls.
// - A legacy sub-interpreter calls back under thread states of its own (up to 3.11 it reaches the
//   classes; on any version another module may hand .NET its objects to walk): what they hold is
//   recorded apart from the main interpreter's, and let go of only
//   under a thread state of the interpreter it was held in, where its finalizers belong. Handed
//   over while that interpreter lives, a record waits for the interpreter's next hold or release
//   (on any thread). Nothing of an interpreter that has ended is touched: its records are dropped
//   and what they held is left (a leak of those objects, never a use of freed memory).
//
// Nothing Python code or another extension can reach ends or empties a record (the module puts
// nothing in a thread state's dictionary, a thread-local object or a hook), and no field of the
// interpreter's thread state is read or written for it: Python code run in the middle of a walk,
// on its thread or on another, can only drop its own references.
//
// Python code that .NET runs in the middle of a walk counts as inside it (InsideWalk): besides the
// item callbacks, the readers of the values handed out (a tzinfo's utcoffset, a UUID's bytes_le,
// an __index__), the callbacks that search or edit a list (__eq__, a finalizer of an item they
// drop), that build Python values, read streams or buffers, drop a reference or clear an error:
// each may run Python code, whose frames lie below the walk around it, so that a release this
// code gives a chance to run lets go only of walks that are over. Only an item callback releases
// anything itself: the item a reader reads may be held at its own depth. The count of walks in
// progress is the OS thread's own: a walk on another thread never keeps this one's holds.
//
// The containers held are also the walks in progress: their count is the depth of the nesting,
// refused with RecursionError beyond the interpreter's recursion limit, and a walk is stopped the
// same way before it could exhaust this thread's stack.

Py_ssize_t pyhost_items_held = 0;

namespace pyhost_held {
__thread ThisThread this_thread __attribute__((tls_model("initial-exec"))) = {};
}  // namespace pyhost_held

namespace {

using pyhost_held::this_thread;
using pyhost_held::ThisThread;

// An item held, the frame of the callback that made the hold, and whether the item is a container
// (in the low bit of its address, which an object's alignment leaves free: a hold is two words).
struct Hold {
    Hold() noexcept = default;
    Hold(const void* at, PyObject* item, bool container) noexcept
        : frame(at), bits(reinterpret_cast<std::uintptr_t>(item) | (container ? 1u : 0u)) {}
    PyObject* object() const noexcept { return reinterpret_cast<PyObject*>(bits & ~std::uintptr_t{1}); }
    bool container() const noexcept { return (bits & 1u) != 0; }
    const void* frame;
    std::uintptr_t bits;
};

std::atomic<Py_ssize_t> records_alive{0};

PyInterpreterState* main_interpreter = nullptr;

// The holds of a record, the first few in the record itself, so that a thread whose walks hold a
// few items at a time makes one allocation for them, its record's. Used by the record's thread
// (and, once handed over, by the pending release) alone.
class Holds {
public:
    Holds() noexcept = default;
    ~Holds() {
        if (data_ != inline_) std::free(data_);
    }
    Holds(const Holds&) = delete;
    Holds& operator=(const Holds&) = delete;
    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    const Hold& back() const noexcept { return data_[size_ - 1]; }
    void pop_back() noexcept { --size_; }
    // False where there was no room and none could be had.
    bool push_back(const Hold& hold) noexcept {
        if (size_ == capacity_ && !grow()) [[unlikely]]
            return false;
        data_[size_++] = hold;
        return true;
    }

private:
    [[gnu::cold, gnu::noinline]] bool grow() noexcept {
        if (capacity_ > UINT32_MAX / 2) return false;
        const std::uint32_t capacity = capacity_ * 2;
        auto* data = static_cast<Hold*>(std::malloc(capacity * sizeof(Hold)));
        if (data == nullptr) return false;
        std::memcpy(data, data_, size_ * sizeof(Hold));
        if (data_ != inline_) std::free(data_);
        data_ = data;
        capacity_ = capacity;
        return true;
    }

    static constexpr std::uint32_t kInline = 2;
    Hold* data_ = inline_;
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = kInline;
    Hold inline_[kInline];
};

}  // namespace

// What one OS thread holds under one interpreter.
struct pyhost_held::Record {
    Record(const ThisThread* by, PyInterpreterState* in, std::int64_t in_id) noexcept
        : owner(by), interp(in), interp_id(in_id), next_of_thread(nullptr) {
        ++records_alive;
    }
    ~Record() { --records_alive; }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    const ThisThread* const owner;  // the thread-local data of the OS thread it belongs to
    // The interpreter it holds under, and that interpreter's number (an interpreter made later at
    // the same address has another). Compared, and followed only while it is known to live.
    PyInterpreterState* const interp;
    const std::int64_t interp_id;
    Holds entries;
    Py_ssize_t containers = 0;
    // The OS thread's next record of another interpreter, while the thread lives; once its record
    // is off the thread, the next record of a list of records waiting for a release or deletion.
    union {
        Record* next_of_thread;
        Record* next_waiting;
    };
    // On the list of live threads' records, under the lock, while its OS thread lives.
    Record* live_prev = nullptr;
    Record* live_next = nullptr;
};

namespace {

using pyhost_held::Record;

// Releases, last first, the holds made in frames below `limit`. One at a time: releasing may run
// Python code that hands out and holds further items (below this frame, so released here too).
void release_below(Record& record, const char* limit) noexcept {
    while (!record.entries.empty() && static_cast<const char*>(record.entries.back().frame) < limit) {
        const Hold last = record.entries.back();
        record.entries.pop_back();
        --pyhost_items_held;
        if (last.container()) --record.containers;
        Py_DECREF(last.object());
    }
}

void release_all(Record& record) noexcept {
    release_below(record, reinterpret_cast<const char*>(UINTPTR_MAX));
}

// The holds made at the depth of `frame` or below.
void release_at_or_below(Record& record, const void* frame) noexcept {
    release_below(record, static_cast<const char*>(frame) + 1);
}

// Ends a record that nothing reaches any more but this call, under a thread state of its
// interpreter: gives back what it holds and deletes it.
void end_record(Record* record) noexcept {
    release_all(*record);
    delete record;
}

// Deletes the record of an interpreter that has ended, leaving what it held alone.
void drop_record(Record* record) noexcept {
    pyhost_items_held -= static_cast<Py_ssize_t>(record->entries.size());
    delete record;
}

// ---------------------------------------------------------------------------------------------
// Records between OS threads: the list of live threads' records (which a forked child reads) and
// the records handed over to the pending release. Used on any thread, with or without the
// interpreter lock, and after the interpreter has gone (an OS thread's end): a lock of their own,
// never destroyed.

pthread_mutex_t records_lock = PTHREAD_MUTEX_INITIALIZER;
Record* live_records = nullptr;
Record* handed_over = nullptr;
// Records are handed over, and a pending release has been asked for them (or will see them):
// set and cleared under the lock, with them.
std::atomic<bool> handed_over_waiting{false};

void unlink_live(Record* record) noexcept {
    if (record->live_prev != nullptr)
        record->live_prev->live_next = record->live_next;
    else
        live_records = record->live_next;
    if (record->live_next != nullptr) record->live_next->live_prev = record->live_prev;
    record->live_prev = record->live_next = nullptr;
}

void hand_over_locked(Record* record) noexcept {
    record->next_waiting = handed_over;
    handed_over = record;
}

int release_pending_holds(void*) noexcept;

// The calling OS thread ends (the destructor below): its records leave the live list, the empty
// ones are deleted, the others are handed to the pending release. No interpreter lock, no thread
// state, perhaps no interpreter any more.
void hand_over_this_thread() noexcept {
    ThisThread& here = this_thread;
    Record* first = here.record;
    Record* others = here.others;
    here.record = nullptr;
    here.others = nullptr;
    Record* empty = nullptr;
    bool ask = false;
    pthread_mutex_lock(&records_lock);
    for (Record* record = first != nullptr ? first : others; record != nullptr;) {
        Record* next = record == first ? others : record->next_of_thread;
        unlink_live(record);
        if (record->entries.empty()) {
            record->next_waiting = empty;
            empty = record;
        } else {
            hand_over_locked(record);
            ask = true;
        }
        record = next;
    }
    if (ask) ask = !handed_over_waiting.exchange(true);
    pthread_mutex_unlock(&records_lock);
    while (empty != nullptr) {
        Record* next = empty->next_waiting;
        delete empty;  // holds nothing: no Python object to let go of
        empty = next;
    }
    // Where the request cannot be made, what waits goes with the next pending release.
    if (ask && compat::pending_calls_run()) compat::add_main_pending_call(release_pending_holds, nullptr);
}

// Armed by the OS thread's first record: the C library runs its destructor as the thread ends.
struct ThreadEnd {
    ThreadEnd() noexcept = default;
    ~ThreadEnd() { hand_over_this_thread(); }
};
thread_local ThreadEnd thread_end;

void watch_thread_end(ThisThread& here) noexcept {
    if (here.end_watched) return;
    here.end_watched = true;
    ThreadEnd* watch = &thread_end;  // its first use on this thread registers the destructor
    asm volatile("" : : "r"(watch) : "memory");
}

// A fork waits while another thread changes the lists, so that the child's copy is whole.
void lock_for_fork() noexcept {
    pthread_mutex_lock(&records_lock);
}
void unlock_after_fork() noexcept {
    pthread_mutex_unlock(&records_lock);
}

bool pending_thread_known = false;
bool release_queued = false;
bool queued_elsewhere = false;

// The child has only the thread that forked: every other thread's records are deleted (those that
// hold nothing) or handed over, and this thread runs the child's pending calls (the interpreter
// makes it the main thread), which it must ask for itself whether or not anything was handed over. The
// lock was taken before the fork by this thread; the child's copy is made anew. Nothing is asked
// for here (the interpreter's own locks are not the child's yet): the child's first callback
// that holds asks.
void start_child() noexcept {
    pthread_mutex_init(&records_lock, nullptr);
    ThisThread& here = this_thread;
    bool any = false;
    for (Record* record = live_records; record != nullptr;) {
        Record* next = record->live_next;
        if (record->owner != &here) {
            unlink_live(record);
            if (record->entries.empty()) {
                delete record;  // holds nothing: no Python object to let go of
            } else {
                hand_over_locked(record);
                any = true;
            }
        }
        record = next;
    }
    if (any) handed_over_waiting = true;
    here.runs_pending_release = true;
    pending_thread_known = true;
    release_queued = false;
    queued_elsewhere = false;
}

// ---------------------------------------------------------------------------------------------
// Records of other interpreters. Used under the interpreter lock, which a legacy sub-interpreter
// shares with the main one.

// Handed over while their interpreter lives and is not the one current: each waits for a hold or
// a release under its interpreter.
Record* foreign = nullptr;

std::int64_t interpreter_id(PyInterpreterState* interp) noexcept {
    return PyInterpreterState_GetID(interp);
}

bool interpreter_alive(PyInterpreterState* interp, std::int64_t id) noexcept {
    for (PyInterpreterState* each = PyInterpreterState_Head(); each != nullptr; each = PyInterpreterState_Next(each))
        if (each == interp) return interpreter_id(each) == id;
    return false;
}

// Ends the records in `list` (linked by next_waiting) of the interpreter current now, drops those
// of interpreters that have ended, and keeps the rest waiting. Releasing runs Python code, which
// may hand further records over meanwhile: the list is this call's alone.
void settle(Record* list, PyInterpreterState* interp, std::int64_t id) noexcept {
    while (list != nullptr) {
        Record* record = list;
        list = record->next_waiting;
        record->next_waiting = nullptr;
        if (record->interp == interp && record->interp_id == id) {
            end_record(record);
        } else if (!interpreter_alive(record->interp, record->interp_id)) {
            drop_record(record);
        } else {
            record->next_waiting = foreign;
            foreign = record;
        }
    }
}

void end_handed_over(PyInterpreterState* interp, std::int64_t id) noexcept {
    pthread_mutex_lock(&records_lock);
    Record* list = handed_over;
    handed_over = nullptr;
    handed_over_waiting = false;
    pthread_mutex_unlock(&records_lock);
    settle(list, interp, id);
}

[[gnu::cold, gnu::noinline]] void end_foreign(PyInterpreterState* interp, std::int64_t id) noexcept {
    Record* list = foreign;
    foreign = nullptr;
    settle(list, interp, id);
}

// This OS thread's record of `interp`, another interpreter than the main one; first, what waits
// for that interpreter is ended.
[[gnu::cold, gnu::noinline]] Record* other_record(PyInterpreterState* interp) noexcept {
    const std::int64_t id = interpreter_id(interp);
    if (foreign != nullptr) end_foreign(interp, id);
    for (Record* record = this_thread.others; record != nullptr; record = record->next_of_thread)
        if (record->interp == interp && record->interp_id == id) return record;
    return nullptr;
}

// The calling OS thread's record of the interpreter it runs under (null: none yet).
inline Record* own_record() noexcept {
    PyInterpreterState* interp = compat::current_interpreter();
    if (interp != main_interpreter) [[unlikely]]
        return other_record(interp);
    return this_thread.record;
}

// Takes this OS thread's records of interpreters that have ended off its lists, and drops them.
// Under the interpreter lock.
[[gnu::cold, gnu::noinline]] void drop_ended_interpreters(ThisThread& here) noexcept {
    Record* dropped = nullptr;
    pthread_mutex_lock(&records_lock);
    for (Record** link = &here.others; *link != nullptr;) {
        Record* record = *link;
        if (interpreter_alive(record->interp, record->interp_id)) {
            link = &record->next_of_thread;
            continue;
        }
        *link = record->next_of_thread;
        unlink_live(record);
        record->next_waiting = dropped;
        dropped = record;
    }
    pthread_mutex_unlock(&records_lock);
    while (dropped != nullptr) {
        Record* next = dropped->next_waiting;
        drop_record(dropped);
        dropped = next;
    }
}

// A record for the calling OS thread under the interpreter it runs under, made on its first hold
// there. Null with MemoryError.
[[gnu::cold, gnu::noinline]] Record* new_record() noexcept {
    ThisThread& here = this_thread;
    PyInterpreterState* interp = compat::current_interpreter();
    std::int64_t id = 0;  // the main interpreter's
    if (interp != main_interpreter) {
        id = interpreter_id(interp);
        drop_ended_interpreters(here);
    }
    auto* record = new (std::nothrow) Record(&here, interp, id);
    if (record == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    pthread_mutex_lock(&records_lock);
    record->live_next = live_records;
    if (live_records != nullptr) live_records->live_prev = record;
    live_records = record;
    pthread_mutex_unlock(&records_lock);
    if (interp == main_interpreter) {
        here.record = record;
    } else {
        record->next_of_thread = here.others;
        here.others = record;
    }
    watch_thread_end(here);
    return record;
}

[[gnu::cold, gnu::noinline]] bool raise_too_deep() noexcept {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while handing a nested sequence to .NET");
    return false;
}

// Room for one more level of nesting below `frame`: within the recursion limit, and far enough
// from the end of the thread's stack for .NET's walk and the Python code it may run.
bool room_for_nesting(const Record& record, const void* frame) noexcept {
    if (record.containers >= Py_GetRecursionLimit()) return raise_too_deep();
    ThisThread& here = this_thread;
    if (!here.stack_known) {
        here.stack_known = true;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* low = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &low, &size) == 0 && low != nullptr)
                here.stack_floor = static_cast<const char*>(low) + std::min<size_t>(size / 4, 512 * 1024);
            pthread_attr_destroy(&attr);
        }
    }
    if (here.stack_floor != nullptr && static_cast<const char*>(frame) < here.stack_floor) return raise_too_deep();
    return true;
}

// ---------------------------------------------------------------------------------------------
// The pending release
//
// The interpreter runs pending calls on its main thread only, so the release lets go of what that
// OS thread holds, and of what was handed over; one queued serves every thread that asks for it.
// Used under the interpreter lock. release_queued: asked for by that thread (or by any while none
// is known to be it). queued_elsewhere: asked for by another thread, whose request the interpreter
// may show to its main thread only later (3.9 to 3.11 see a pending call from another thread when
// they next look at what the main thread has to do), so the main thread still asks itself.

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
    queued_elsewhere = false;
    here.release_deferred = false;
    // 3.8's main thread runs pending calls under whichever interpreter it is in.
    PyInterpreterState* const interp = compat::current_interpreter();
    const std::int64_t id = interp == main_interpreter ? 0 : interpreter_id(interp);
    if (handed_over_waiting.load(std::memory_order_relaxed)) [[unlikely]]
        end_handed_over(interp, id);
    if (foreign != nullptr) end_foreign(interp, id);
    if (here.others != nullptr) drop_ended_interpreters(here);
    // Under another interpreter (3.8) what this thread holds there waits for its callbacks.
    if (interp != main_interpreter) return 0;
    Record* record = this_thread.record;
    if (record == nullptr) return 0;
    if (here.inside_walks > 0) {
        // Inside a walk on this thread only what lies at its depth or below is over.
        release_below(*record, static_cast<const char*>(__builtin_frame_address(0)));
        if (!record->entries.empty()) here.release_deferred = true;
    } else {
        release_all(*record);
    }
    return 0;
}

void queue_release() noexcept {
    if (release_queued) return;
    const bool runner = this_thread.runs_pending_release || !pending_thread_known;
    if (!runner && queued_elsewhere) return;
    // Once the interpreter makes no more pending calls (3.8 makes its last before the exit
    // functions, and prints a SystemError for a request made after), the end of each walk gives
    // back its holds.
    if (!compat::pending_calls_run()) return;
    // Asked for under another interpreter's thread state (3.9 to 3.11), the request would not
    // tell the main interpreter that it waits, and its flag would keep the main thread from asking
    // again: what another interpreter's walks hold goes with their later callbacks.
    if (compat::current_interpreter() != main_interpreter) return;
    if (compat::add_main_pending_call(release_pending_holds, nullptr) != 0) return;
    if (runner)
        release_queued = true;
    else
        queued_elsewhere = true;
}

bool started = false;  // the process-wide start is done (the module's storage outlives a failed import)

}  // namespace

namespace {

// What an item callback does where items are held: apart, so that a callback where none are
// pays for no more than the count and one test.
[[gnu::noinline]] void release_walks_over(const void* frame) noexcept {
    if (Record* record = own_record()) release_at_or_below(*record, frame);
}

[[gnu::noinline]] void queue_release_if_held() noexcept {
    // What this thread holds now is the pending release's business only where it runs it; what
    // was handed over is its business wherever a walk goes on.
    const ThisThread& here = this_thread;
    if (here.release_deferred || handed_over_waiting.load(std::memory_order_relaxed)) {
        queue_release();
    } else if (!release_queued && (here.runs_pending_release || !pending_thread_known)) {
        const Record* record = own_record();
        if (record != nullptr && !record->entries.empty()) queue_release();
    }
}

}  // namespace

namespace pyhost_held {

// Counted as inside before it releases: a release may run a finalizer, whose Python code must find
// the walk around this callback still in progress.
void begin_item_callback(const void* frame) noexcept {
    ++this_thread.inside_walks;
    if (pyhost_items_held != 0) release_walks_over(frame);
}

void end_item_callback() noexcept {
    --this_thread.inside_walks;
    if (pyhost_items_held != 0) queue_release_if_held();
}

void queue_deferred_release() noexcept {
    queue_release();
}

}  // namespace pyhost_held

bool PyHost_HoldForNet(PyObject* item, const void* frame, bool container) noexcept {
    Record* record = own_record();
    if (record == nullptr) [[unlikely]] {
        record = new_record();
        if (record == nullptr) {
            Py_DECREF(item);
            return false;
        }
    }
    if (container && !room_for_nesting(*record, frame)) {
        Py_DECREF(item);
        return false;
    }
    if (!record->entries.push_back({frame, item, container})) [[unlikely]] {
        Py_DECREF(item);
        PyErr_NoMemory();
        return false;
    }
    ++pyhost_items_held;
    if (container) ++record->containers;
    return true;
}

bool PyHost_StartHeldItems() noexcept {
    if (started) return true;
    if (pthread_atfork(lock_for_fork, unlock_after_fork, start_child) != 0) {
        PyErr_NoMemory();
        return false;
    }
    started = true;
    main_interpreter = PyInterpreterState_Main();
    compat::add_main_pending_call(learn_pending_thread, nullptr);
    return true;
}

void PyHost_ReleaseItemsHeldBelow(const void* frame) noexcept {
    if (Record* record = own_record()) release_below(*record, static_cast<const char*>(frame));
}

// How many records exist, for the tests that follow a record's life from outside the module
// (read through ctypes).
extern "C" [[gnu::visibility("default")]] Py_ssize_t brivex_diagram_records_alive() noexcept {
    return records_alive.load();
}
