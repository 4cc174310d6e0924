// Items held while .NET walks what it was handed, the rules by which a walk lets go of them, and the
// rule that Python code .NET runs in the middle of a walk counts as inside it.
#include "interop/held_items.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "interop/held_records.h"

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
// Walks. A hold belongs to the walk that made it: a call into .NET this module made, or a walk
// another module started. A walk is told by its tag, the Python frame current as its callbacks run
// (the frame that called into .NET). A library that switches C stacks on one OS thread (greenlets)
// changes the current frame with every switch, and a frame lives as long as the call it runs, so
// two walks in progress never share a tag, and the C frames of one walk say nothing of another's
// (the stacks run over the same addresses). A call of this module made where no Python frame is
// current (a greenlet whose run is a C callable: `gevent.spawn(w.append, rows)`) is made under a
// frame of the module's own (PyHost_CallNet, held_items.h), so that its walk has a tag of its own
// too. Only a walk that another module starts with no Python frame at all has none (the tag null):
// such a walk cannot tell its holds from another's, so they are let go of only where no other walk
// is in progress on the thread.
//
// Depth. .NET walks nested values depth first: the walk of an item handed out by a callback runs in
// frames below that callback's, and is over once .NET calls back again from the same frame or from
// one above it (the next item of the same list, or of a list further out). A hold therefore records
// the frame of the callback that made it, and each walk's holds are a stack, the deepest last.
//
// Who lets go of what, and when. Only the OS thread whose stack the walk runs on lets go of its
// holds while it runs, in that thread's record of the interpreter the callback ran under. The count
// of guards open on the OS thread (this_thread.inside_walks: walks in progress, those suspended on
// other stacks included) decides how far a release may go:
// - Alone: where no guard is open but the caller's own, no other walk is in progress on the thread,
//   and a release lets go of whatever lies below its limit, whichever walk made it (the walks that
//   made them are over). This is the hot path: it computes no tag.
// - Shared: otherwise it lets go only of its own walk's holds below its limit, found by the walk's
//   tag at a cost that does not depend on the other walks; a walk with no tag lets go of nothing.
// The releases are:
// - an item callback: what lies at its depth or below (the walks of its earlier items are over);
// - the end of a call into .NET (its argument record, PyHostCallArg, in a frame above every callback
//   the call caused): what lies below that record;
// - where the OS thread runs pending calls (the main thread), the pending release
//   (held_requests.cpp): everything, where no guard is open; where one is, nothing, and it is asked
//   for again once the last guard open on the thread closes. So walks suspended on other stacks cost
//   it nothing, and while only they hold it is not asked for at all.
// Each step asks again: a release may run finalizers, whose Python code may switch stacks, begin
// walks and end them.
// - A walk that no call of this module started (another module's call into .NET) leaves its last
//   holds to the thread's later callbacks, on the main thread to the pending release too, and at the
//   latest to the OS thread's end. A walk abandoned on a stack that never resumes goes the same way.
// - An OS thread's records outlive it only as long as what they hold (held_records.cpp: the thread's
//   end, a fork, another interpreter's end, the end of the interpreter's life).
//
// Nothing Python code or another extension can reach ends or empties a record (the module puts
// nothing in a thread state's dictionary, a thread-local object or a hook), and no field of the
// interpreter's thread state is read or written for it: Python code run in the middle of a walk,
// on its thread or on another, can only drop its own references.
//
// Python code that .NET runs in the middle of a walk counts as inside it (InsideWalk): besides the
// item callbacks, the readers of the values handed out (a tzinfo's utcoffset, a UUID's bytes_le,
// an __index__), the callbacks that search or edit a list (__eq__, a finalizer of an item they
// drop), that build Python values, read streams or buffers, drop a reference or clear an error.
// Only an item callback releases anything itself: the item a reader reads may be held at its own
// depth. The count of guards is the OS thread's own: a walk on another thread never keeps this
// one's holds.
//
// The containers a walk holds are also the depth of its nesting, refused with RecursionError beyond
// the interpreter's recursion limit (each walk counts its own), and a walk is stopped the same way
// before it could exhaust this thread's stack.

std::atomic<Py_ssize_t> pyhost_items_held{0};

namespace pyhost_held {
__thread ThisThread this_thread __attribute__((tls_model("initial-exec"))) = {};
std::atomic<Py_ssize_t> records_alive{0};

Holds::~Holds() {
    if (data_ != inline_) std::free(data_);
}

[[gnu::cold, gnu::noinline]] bool Holds::grow() noexcept {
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

Walks::~Walks() {
    for (std::size_t i = 0; mask_ != 0 && i <= mask_; ++i) delete slots_[i];
    std::free(slots_);
}

std::size_t Walks::slot_of(const void* tag) const noexcept {
    const auto bits = reinterpret_cast<std::uintptr_t>(tag);
    return static_cast<std::size_t>((bits >> 4) * UINT64_C(0x9E3779B97F4A7C15) >> 20) & mask_;
}

Walk* Walks::find(const void* tag) const noexcept {
    if (count_ == 0) return nullptr;
    for (std::size_t i = slot_of(tag);; i = (i + 1) & mask_) {
        Walk* walk = slots_[i];
        if (walk == nullptr) return nullptr;
        if (walk->tag == tag) return walk;
    }
}

Walk* Walks::add(const void* tag) noexcept {
    if ((count_ + 1) * 2 > mask_ + 1) {  // at most half full
        const std::size_t capacity = mask_ == 0 ? 8 : (mask_ + 1) * 2;
        auto* slots = static_cast<Walk**>(std::calloc(capacity, sizeof(Walk*)));
        if (slots == nullptr) return nullptr;
        Walk** old = slots_;
        const std::size_t old_capacity = mask_ == 0 ? 0 : mask_ + 1;
        slots_ = slots;
        mask_ = capacity - 1;
        for (std::size_t i = 0; i < old_capacity; ++i) {
            if (old[i] == nullptr) continue;
            std::size_t j = slot_of(old[i]->tag);
            while (slots_[j] != nullptr) j = (j + 1) & mask_;
            slots_[j] = old[i];
        }
        std::free(old);
    }
    auto* walk = new (std::nothrow) Walk;
    if (walk == nullptr) return nullptr;
    walk->tag = tag;
    std::size_t i = slot_of(tag);
    while (slots_[i] != nullptr) i = (i + 1) & mask_;
    slots_[i] = walk;
    ++count_;
    return walk;
}

void Walks::remove(Walk* walk) noexcept {
    std::size_t hole = slot_of(walk->tag);
    while (slots_[hole] != walk) hole = (hole + 1) & mask_;
    // Linear probing: the entries after the hole that may not stay past it move into it.
    for (std::size_t i = (hole + 1) & mask_; slots_[i] != nullptr; i = (i + 1) & mask_) {
        const std::size_t home = slot_of(slots_[i]->tag);
        const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
        if (stays) continue;
        slots_[hole] = slots_[i];
        hole = i;
    }
    slots_[hole] = nullptr;
    --count_;
    delete walk;
}

}  // namespace pyhost_held

namespace {

using namespace pyhost_held;

// Changed under the main interpreter's lock alone (see the header).
void count_held(Py_ssize_t change) noexcept {
    pyhost_items_held.store(pyhost_items_held.load(std::memory_order_relaxed) + change, std::memory_order_relaxed);
}

// The walk a callback belongs to: the Python frame current as it runs (null where C code walks
// with no Python frame at all). Compared, never followed.
const void* this_walk() noexcept {
    return PyEval_GetFrame();
}

// Lets go of a hold's item (its walk's count of containers already lowered); true where that freed
// it, running whatever Python code its finalizers run (which may switch stacks).
bool let_go(const Hold& hold) noexcept {
    count_held(-1);
    PyObject* item = hold.object();
    const bool last = Py_REFCNT(item) == 1;
    Py_DECREF(item);
    return last;
}

// The walk of `tag` in a record, null where it holds nothing there. Where the first walk has the tag
// the table has none (a walk is added to the table only for a tag the first has not).
inline Walk* find_walk(Record& record, const void* tag) noexcept {
    if (record.first.tag == tag) return record.first.holds.empty() ? nullptr : &record.first;
    if (record.missed == tag) return nullptr;
    Walk* walk = record.others.find(tag);
    if (walk == nullptr) record.missed = tag;
    return walk;
}

// The tag of the walk the calling item callback belongs to, told as it begins, kept for its end.
inline const void* tag_of_this_walk() noexcept {
    ThisThread& here = this_thread;
    here.told_tag = this_walk();
    here.told_at = here.inside_walks;
    return here.told_tag;
}

// Takes the last hold of `walk` off it; a walk of the table that holds nothing more leaves it.
inline Hold take_last(Record& record, Walk* walk) noexcept {
    const Hold last = walk->holds.back();
    walk->holds.pop_back();
    if (last.container()) --walk->containers;
    if (walk != &record.first && walk->holds.empty()) record.others.remove(walk);
    return last;
}


// Forgets the notes of a record that holds nothing the pending release could look at again.
void clear_notes(Record& record) noexcept {
    while (!record.noted.empty()) {
        if (Walk* walk = find_walk(record, record.noted.back())) walk->noted = false;
        record.noted.pop_back();
    }
}

// Alone: the holds below `limit` of the walks of the table, whichever made them. True where Python
// code ran (the caller asks again). Seldom more than one walk: another walk that holds where none is
// in progress was started by another module or abandoned.
[[gnu::cold, gnu::noinline]] bool release_others_below(Record& record, const char* limit) noexcept {
    for (;;) {
        Walk* walk = record.others.find_if(
            [limit](const Walk& w) noexcept { return static_cast<const char*>(w.holds.back().frame) < limit; });
        if (walk == nullptr) return false;
        if (let_go(take_last(record, walk))) return true;
    }
}

// Alone: lets go of what lies below `limit`, last first; true where Python code ran.
inline bool release_any_below(Record& record, const char* limit) noexcept {
    Walk& first = record.first;
    while (!first.holds.empty() && static_cast<const char*>(first.holds.back().frame) < limit) {
        const Hold last = first.holds.back();
        first.holds.pop_back();
        if (last.container()) --first.containers;
        if (let_go(last)) return true;
    }
    if (record.others.count() != 0) [[unlikely]]
        return release_others_below(record, limit);
    return false;
}

// Shared: lets go of the last hold below `limit` of the walk of the Python frame current now; false
// where there is none, or where no Python frame is current (such a walk cannot tell its holds).
[[gnu::cold, gnu::noinline]] bool release_one_of_this_walk(Record& record, const char* limit) noexcept {
    const void* tag = tag_of_this_walk();
    if (tag == nullptr) return false;
    Walk* walk = find_walk(record, tag);
    ThisThread& here = this_thread;
    here.told_holds_nothing = walk == nullptr;
    here.told_holds_made = here.holds_made;
    if (walk == nullptr || static_cast<const char*>(walk->holds.back().frame) >= limit) return false;
    let_go(take_last(record, walk));
    return true;
}

// Releases, last first, what the walks that are over held below `limit`: of every walk while no
// more than `alone` guards are open on the thread (`alone` counts the caller's own, if any), else of
// the caller's own walk. Asked again after each step that ran Python code.
inline void release_below(Record& record, const char* limit, int alone) noexcept {
    for (;;) {
        if (this_thread.inside_walks <= alone) [[likely]] {
            if (!release_any_below(record, limit)) return;
        } else if (!release_one_of_this_walk(record, limit)) {
            return;
        }
    }
}

// The walk of `tag` to hold in where the record's first walk is another's: the table's, or the
// first again where it holds nothing. Null with MemoryError.
[[gnu::cold, gnu::noinline]] Walk* walk_to_hold_in(Record& record, const void* tag) noexcept {
    if (Walk* walk = record.others.find(tag)) return walk;
    record.missed = kTagUntold;  // the table may gain the tag
    if (record.first.holds.empty()) {
        record.first.tag = tag;
        record.first.noted = false;  // a note of the tag it had finds no walk any more
        return &record.first;
    }
    Walk* walk = record.others.add(tag);
    if (walk == nullptr) PyErr_NoMemory();
    return walk;
}

[[gnu::cold, gnu::noinline]] bool raise_too_deep() noexcept {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while handing a nested sequence to .NET");
    return false;
}

// Room for one more level of nesting of `walk` below `frame`: within the recursion limit, and far
// enough from the end of the thread's stack for .NET's walk and the Python code it may run.
bool room_for_nesting(const Walk& walk, const void* frame) noexcept {
    if (walk.containers >= Py_GetRecursionLimit()) return raise_too_deep();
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

// What an item callback does where items are held: apart, so that a callback where none are pays
// for no more than the count and one test.
[[gnu::cold, gnu::noinline]] void release_walks_over_elsewhere(const void* frame) noexcept {
    Where where;
    if (!where_held(where)) return;
    settle_waiting_if_any(where);
    Record* record = own_record(where);
    if (record == nullptr) return;
    release_below(*record, static_cast<const char*>(frame) + 1, 1);
}

[[gnu::noinline]] void release_walks_over(const void* frame) noexcept {
    if (compat::current_interpreter() != main_interpreter || handed_over_waiting.load(std::memory_order_relaxed) ||
        foreign != nullptr) [[unlikely]] {
        release_walks_over_elsewhere(frame);
        return;
    }
    Record* record = this_thread.record;
    if (record == nullptr) return;
    release_below(*record, static_cast<const char*>(frame) + 1, 1);
}

// Another guard is open on the thread as an item callback ends, and the record holds: the walk of
// the callback, where it still holds, is noted for the pending release, which then looks at it alone
// (walks suspended on other stacks are never noted by another's callbacks, so they cost it nothing,
// and while only they hold it is not asked for). A walk with no tag cannot be told apart: what such
// walks hold waits until no guard is open.
[[gnu::cold, gnu::noinline]] void note_this_walk(Record& record) noexcept {
    const ThisThread& here = this_thread;
    const void* tag = here.told_at == here.inside_walks + 1 ? here.told_tag : this_walk();
    Walk* walk = find_walk(record, tag);
    if (walk == nullptr) return;
    if (tag == nullptr) {
        this_thread.release_deferred = true;
        return;
    }
    if (!walk->noted) {
        if (!record.noted.push_back(tag)) return;  // no memory: left to the walk's later callbacks
        walk->noted = true;
    }
    queue_release();
}

// Whether `tag` is the frame current now or one of its callers (the nearest 256: callers further
// out keep their holds for later).
bool on_this_stack(const void* tag) noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    bool found = false;
    int left = 256;
    for (PyFrameObject* frame = PyEval_GetFrame(); frame != nullptr && left > 0; frame = compat::frame_back(frame), --left) {
        if (frame == tag) {
            found = true;
            break;
        }
    }
    PyErr_Clear();  // a caller's frame that could not be made stops the walk up, and no more
    PyErr_Restore(type, value, tb);
    return found;
}

// The pending release where a guard is open: of the noted walks, those of this stack (the frame it
// runs in or a caller of it) are over below `limit`, the C frame it runs in. True where Python code
// ran (the caller asks again).
[[gnu::cold, gnu::noinline]] bool release_noted_below(Record& record, const char* limit) noexcept {
    while (!record.noted.empty()) {
        const void* tag = record.noted.back();
        Walk* walk = find_walk(record, tag);
        if (walk == nullptr || static_cast<const char*>(walk->holds.back().frame) >= limit || !on_this_stack(tag)) {
            if (walk != nullptr) walk->noted = false;
            record.noted.pop_back();
            continue;
        }
        if (let_go(take_last(record, walk))) return true;
    }
    return false;
}

[[gnu::noinline]] void after_item_callback() noexcept {
    ThisThread& here = this_thread;
    // What this thread holds is the pending release's business only where it runs it.
    if (!here.runs_pending_release && pending_thread_known.load(std::memory_order_relaxed)) return;
    // The main interpreter's alone: another's (one with a lock of its own among them) asks for
    // nothing, and reads nothing of the requests' state.
    if (compat::current_interpreter() != main_interpreter) return;
    // Asked for once until it runs, where no guard is open (inside one, the walk is noted even so).
    if (release_queued && here.inside_walks == 0) return;
    Record* record = here.record;
    if (record == nullptr || holds_nothing(*record)) return;
    if (here.inside_walks > 0) {
        note_this_walk(*record);
        return;
    }
    if (here.release_deferred) here.release_deferred = false;
    queue_release();
}

}  // namespace

namespace pyhost_held {

void release_every(Record& record) noexcept {
    for (;;) {
        Walk* walk = !record.first.holds.empty() ? &record.first : record.others.find_if([](const Walk&) noexcept { return true; });
        if (walk == nullptr) return;
        let_go(take_last(record, walk));
    }
}

void forget_holds(Record& record) noexcept {
    Py_ssize_t count = static_cast<Py_ssize_t>(record.first.holds.size());
    record.first.holds.forget();
    record.first.containers = 0;
    record.first.noted = false;
    record.noted.clear();
    while (Walk* walk = record.others.find_if([](const Walk&) noexcept { return true; })) {
        count += static_cast<Py_ssize_t>(walk->holds.size());
        walk->holds.forget();
        record.others.remove(walk);
    }
    count_held(-count);
}

void release_for_pending(Record& record) noexcept {
    const char* here = static_cast<const char*>(__builtin_frame_address(0));
    for (;;) {
        if (this_thread.inside_walks == 0) {
            if (!release_any_below(record, reinterpret_cast<const char*>(UINTPTR_MAX))) break;
        } else if (!release_noted_below(record, here)) {
            break;
        }
    }
    if (this_thread.inside_walks == 0) {
        clear_notes(record);
    } else if (!holds_nothing(record)) {
        // Asked for again once the last guard open on the thread closes (never while walks stay
        // suspended on other stacks, whose holds it could not let go of anyway).
        this_thread.release_deferred = true;
    }
}

// Counted as inside before it releases: a release may run a finalizer, whose Python code must find
// the walk around this callback still in progress.
void begin_item_callback(const void* frame) noexcept {
    ++this_thread.inside_walks;
    if (pyhost_anything_held()) release_walks_over(frame);
}

void end_item_callback() noexcept {
    ThisThread& here = this_thread;
    --here.inside_walks;
    if (!pyhost_anything_held()) return;
    // The main thread's release, asked for once until it runs, where no guard is open: told here.
    if (here.inside_walks == 0 && here.runs_pending_release && release_queued) return;
    // A callback of a walk that held nothing as it began, and made no hold since, leaves nothing to
    // note (a walk beside walks suspended on other stacks, over a flat list).
    if (here.told_at == here.inside_walks + 1 && here.told_holds_nothing && here.told_holds_made == here.holds_made)
        [[unlikely]] {
        here.told_at = 0;
        return;
    }
    after_item_callback();
}

void queue_deferred_release() noexcept {
    this_thread.release_deferred = false;
    queue_release();
}

}  // namespace pyhost_held

namespace {

// The calling OS thread's record of `interp` (the current interpreter) to hold in, made where it
// has none yet. Null with the error set where nothing may be held, or with MemoryError.
[[gnu::cold, gnu::noinline]] Record* record_to_hold_in(PyInterpreterState* interp) noexcept {
    Where where{interp, 0};
    if (interp != main_interpreter && !other_interpreter(interp, where)) {
        refuse_hold();
        return nullptr;
    }
    Record* record = own_record(where);
    return record != nullptr ? record : new_record(where);
}

// The one-line function under whose frame a call made with none current runs, made at the start.
PyObject* g_in_frame = nullptr;

struct FrameRun {
    void (*run)(void*);
    void* data;
};

PyObject* run_in_frame(PyObject* capsule, PyObject*) noexcept {
    auto* run = static_cast<FrameRun*>(PyCapsule_GetPointer(capsule, nullptr));
    if (run == nullptr) return nullptr;
    run->run(run->data);
    if (PyErr_Occurred() != nullptr) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef run_in_frame_def = {"_run", run_in_frame, METH_NOARGS, nullptr};

bool make_frame_function() noexcept {
    PyObject* globals = PyDict_New();
    if (globals == nullptr) return false;
    PyObject* code = nullptr;
    PyObject* done = nullptr;
    if (PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) == 0)
        code = Py_CompileString("def _in_frame(run):\n    return run()\n", "<brivex.diagram>", Py_file_input);
    if (code != nullptr) done = PyEval_EvalCode(code, globals, globals);
    if (done != nullptr) g_in_frame = PyDict_GetItemString(globals, "_in_frame");
    Py_XINCREF(g_in_frame);
    Py_XDECREF(done);
    Py_XDECREF(code);
    Py_DECREF(globals);
    return g_in_frame != nullptr;
}

bool started = false;  // the process-wide start is done (the module's storage outlives a failed import)

}  // namespace

void PyHost_RunInFrame(void (*run)(void*), void* data) noexcept {
    // Another interpreter's calls run as they are: the function is the main interpreter's.
    if (g_in_frame == nullptr || compat::current_interpreter() != main_interpreter) {
        run(data);
        return;
    }
    FrameRun frame_run{run, data};
    PyObject* capsule = PyCapsule_New(&frame_run, nullptr, nullptr);
    PyObject* callable = capsule != nullptr ? PyCFunction_New(&run_in_frame_def, capsule) : nullptr;
    Py_XDECREF(capsule);
    if (callable == nullptr) return;
    PyObject* result = PyObject_CallFunctionObjArgs(g_in_frame, callable, nullptr);
    Py_DECREF(callable);
    if (result != nullptr) {
        Py_DECREF(result);  // the run's own outcome is in its data
        return;
    }
    // The error passes on as the call's own: without the entry the function's frame added to its
    // traceback, which the caller has no reason to see.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && PyTraceBack_Check(tb)) {
        PyObject* rest = reinterpret_cast<PyObject*>(reinterpret_cast<PyTracebackObject*>(tb)->tb_next);
        Py_XINCREF(rest);
        Py_DECREF(tb);
        tb = rest;
    }
    if (value != nullptr && PyExceptionInstance_Check(value)) PyException_SetTraceback(value, tb != nullptr ? tb : Py_None);
    PyErr_Restore(type, value, tb);
}

bool PyHost_HoldForNet(PyObject* item, const void* frame, bool container) noexcept {
    const void* tag = this_walk();  // first: making the frame's object may run Python code
    PyInterpreterState* interp = compat::current_interpreter();
    Record* record = this_thread.record;
    if (interp != main_interpreter || record == nullptr) [[unlikely]] {
        record = record_to_hold_in(interp);
        if (record == nullptr) {
            Py_DECREF(item);
            return false;
        }
    }
    Walk* walk = &record->first;
    if (walk->tag != tag) [[unlikely]] {
        walk = walk_to_hold_in(*record, tag);
        if (walk == nullptr) {
            Py_DECREF(item);
            return false;
        }
    }
    if (container && !room_for_nesting(*walk, frame)) {
        Py_DECREF(item);
        return false;
    }
    if (!walk->holds.push_back({frame, item, container})) [[unlikely]] {
        Py_DECREF(item);
        PyErr_NoMemory();
        return false;
    }
    count_held(1);
    if (container) ++walk->containers;
    ++this_thread.holds_made;
    return true;
}

bool PyHost_StartHeldItems() noexcept {
    if (started) return true;
    if ((g_in_frame == nullptr && !make_frame_function()) || !start_records() || !start_requests() || !start_interpreters()) return false;
    started = true;
    return true;
}

void PyHost_ReleaseItemsHeldBelow(const void* frame) noexcept {
    Where where;
    if (!where_held(where)) return;
    settle_waiting_if_any(where);
    Record* record = own_record(where);
    if (record == nullptr) return;
    release_below(*record, static_cast<const char*>(frame), 0);
    // A call made after the OS thread's end was seen (a later destructor's) is over, and with no
    // guard open no other walk is in progress on the thread: its records go as the thread's end
    // would take them.
    if (this_thread.end_seen && this_thread.inside_walks == 0) [[unlikely]]
        hand_over_after_end();
}

// How many records exist and how many items they hold, for the tests that follow a record's life
// from outside the module (read through ctypes).
extern "C" [[gnu::visibility("default")]] Py_ssize_t brivex_diagram_records_alive() noexcept {
    return records_alive.load();
}

extern "C" [[gnu::visibility("default")]] Py_ssize_t brivex_diagram_items_held() noexcept {
    return pyhost_items_held.load(std::memory_order_relaxed);
}
