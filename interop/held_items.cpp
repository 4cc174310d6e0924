// Items held while .NET walks what it was handed, and the rule that Python code .NET runs in the
// middle of a walk counts as inside it.
#include "interop/held_items.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <unordered_map>
#include <vector>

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
// Holds are recorded for the thread state the callback ran in, in a record that the thread
// state's dictionary owns through a capsule: clearing the thread state gives back what it still
// holds, on whichever thread clears it (its own as it ends, the main thread at exit for a daemon
// thread, any thread for a thread state an embedding host made). No OS thread's storage points at
// a record: a callback finds the one of its current thread state in a table, under the
// interpreter lock, so nothing reaches a record once its thread state is cleared, whichever OS
// threads used it, and holds made under one thread state are never given back with another's. A
// walk runs under one thread state from start to end.
//
// Python code may still run under a thread state after the interpreter cleared its dictionary:
// the finalizer of a threading.local value or of a context variable's value, which it drops later
// as it clears the thread state. A record made then goes into a new dictionary that nothing will
// clear, so a record whose thread state had no dictionary remembers the one it made: once its
// thread state is gone from the interpreter, the module lets go of that dictionary itself, and so
// of the record and what it holds (at the next record made, the next pending release, or the
// lookup of a thread state made later at the same address, which never takes the record over).
//
// Python code that .NET runs in the middle of a walk counts as inside it (InsideWalk): besides the
// item callbacks, the readers of the values handed out (a tzinfo's utcoffset, a UUID's bytes_le,
// an __index__), the callbacks that search or edit a list (__eq__, a finalizer of an item they
// drop), that build Python values, read streams or buffers, drop a reference or clear an error:
// each may run Python code, whose frames lie below the walk around it, so that a release this
// code gives a chance to run lets go only of walks that are over. Only an item callback releases
// anything itself: the item a reader reads may be held at its own depth.
//
// A walk that no call of this module started (another module's call into .NET) leaves its last
// holds to later callbacks under the thread state; the main thread also releases them through a
// pending call once Python code runs outside every walk, and any thread state at the latest as it
// is cleared. The pending call may run inside a walk instead (Python code that one runs, here or
// on another thread), where it can let go only of what lies below it: the end of the next callback
// inside a walk then asks for it again, so that the walk's last holds are not left behind.
//
// The containers held are also the walks in progress: their count is the depth of the nesting,
// refused with RecursionError beyond the interpreter's recursion limit, and a walk is stopped the
// same way before it could exhaust this thread's stack.

Py_ssize_t pyhost_items_held = 0;

namespace pyhost_held {
int inside_walks = 0;
bool release_deferred = false;
}  // namespace pyhost_held

namespace {

using pyhost_held::inside_walks;
using pyhost_held::release_deferred;

struct Hold {
    const void* frame;
    PyObject* object;
    bool container;
};

// What one thread state holds, owned by the capsule in that thread state's dictionary.
struct Record {
    Record(PyThreadState* owner, PyObject* dict_made) noexcept
        : state(owner), id(compat::thread_state_id(owner)), made_dict(dict_made) {}
    PyThreadState* const state;
    const unsigned long long id;
    // The dictionary the record made for its thread state, which had none: it may have been
    // cleared already, and then nothing else lets go of this one.
    PyObject* const made_dict;
    std::vector<Hold> entries;
    Py_ssize_t containers = 0;
};

using RecordTable = std::unordered_map<PyThreadState*, Record*>;

// The record of each thread state that has one; used only under the interpreter lock. Never
// destroyed: a thread state may be cleared after the module's static storage is gone (by a host
// that finalizes the interpreter from an exit handler).
RecordTable& records() noexcept {
    alignas(RecordTable) static unsigned char storage[sizeof(RecordTable)];
    static RecordTable* table = new (storage) RecordTable();
    return *table;
}

// The thread state looked up last and its record (null: it has none), so that the callbacks of
// one thread state in a row search nothing. Every change of the table updates it.
PyThreadState* last_state = nullptr;
Record* last_record = nullptr;

int records_that_made_a_dict = 0;  // in the table

Record* outlived(Record* record) noexcept;

Record* record_of(PyThreadState* state) noexcept {
    if (state != last_state) {
        RecordTable& table = records();
        const auto found = table.find(state);
        last_state = state;
        last_record = found == table.end() ? nullptr : found->second;
    }
    if (last_record != nullptr && last_record->made_dict != nullptr) [[unlikely]] {
        // Its thread state may be gone, and this a new one at the same address.
        if (last_record->id != compat::thread_state_id(state)) return outlived(last_record);
    }
    return last_record;
}

Record* current_record() noexcept {
    return record_of(PyThreadState_Get());
}

void forget(Record* record) noexcept {
    records().erase(record->state);
    if (record->made_dict != nullptr) --records_that_made_a_dict;
    if (last_state == record->state) last_record = nullptr;
}

// Releases, last first, the holds made in frames below `limit`. One at a time: releasing may run
// Python code that hands out and holds further items (below this frame, so released here too).
// Frames compare as addresses of the thread that runs this: a thread state used by one OS thread
// after another may keep the other's holds until a later release, never lose them.
void release_below(Record& record, const char* limit) noexcept {
    while (!record.entries.empty() && static_cast<const char*>(record.entries.back().frame) < limit) {
        const Hold last = record.entries.back();
        record.entries.pop_back();
        --pyhost_items_held;
        if (last.container) --record.containers;
        Py_DECREF(last.object);
    }
}

void release_all(Record& record) noexcept {
    release_below(record, reinterpret_cast<const char*>(UINTPTR_MAX));
}

// The holds made at the depth of `frame` or below.
void release_at_or_below(Record& record, const void* frame) noexcept {
    release_below(record, static_cast<const char*>(frame) + 1);
}

constexpr char kRecordName[] = "brivex.diagram.held_items";

// The thread state is cleared (its dictionary lets go of the capsule), on whichever thread,
// under the interpreter lock. What Python code the release runs holds under the same thread
// state joins the record and goes too; only then does the record leave the table.
void release_record(PyObject* capsule) noexcept {
    auto* record = static_cast<Record*>(PyCapsule_GetPointer(capsule, kRecordName));
    if (record == nullptr) return;
    release_all(*record);
    forget(record);
    delete record;
}

void queue_release() noexcept;

// Lets go of the dictionary that `record` made for its thread state, which is gone: its capsule
// gives back what the record holds and ends the record. Null.
Record* outlived(Record* record) noexcept {
    PyObject* dict = record->made_dict;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (PyDict_DelItemString(dict, kRecordName) < 0) PyErr_Clear();  // the capsule lets go of the record
    PyErr_Restore(type, value, traceback);
    Py_DECREF(dict);
    return nullptr;
}

bool in_interpreter(const Record& record) noexcept {
    for (PyThreadState* state = PyInterpreterState_ThreadHead(PyInterpreterState_Main()); state != nullptr;
         state = PyThreadState_Next(state)) {
        if (state == record.state) return compat::thread_state_id(state) == record.id;
    }
    return false;
}

// Ends the records that made a dictionary for a thread state that is gone by now.
[[gnu::cold, gnu::noinline]] void end_outlived_records() noexcept {
    std::vector<std::pair<PyThreadState*, unsigned long long>> gone;
    try {
        for (const auto& entry : records())
            if (entry.second->made_dict != nullptr && !in_interpreter(*entry.second))
                gone.emplace_back(entry.first, entry.second->id);
    } catch (...) {
        return;  // the next pending release or record made tries again
    }
    // Each is looked up again: the Python code an earlier one's release runs may have ended it.
    for (const auto& [state, id] : gone) {
        const auto found = records().find(state);
        if (found != records().end() && found->second->id == id && found->second->made_dict != nullptr)
            outlived(found->second);
    }
}

// The record of the current thread state, made on its first hold. Null with MemoryError when it
// could not be made or given to the thread state's dictionary.
[[gnu::cold, gnu::noinline]] Record* new_record(PyThreadState* state) noexcept {
    if (records_that_made_a_dict > 0) end_outlived_records();
    PyObject* const had = compat::thread_state_dict(state);
    PyObject* dict = PyThreadState_GetDict();  // making it may run a collection, and so Python code
    if (dict == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    if (Record* made = record_of(state)) return made;  // by that Python code
    PyObject* const made_dict = had == nullptr ? dict : nullptr;
    auto* record = new (std::nothrow) Record(state, made_dict);
    if (record == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    try {
        records().emplace(state, record);
    } catch (...) {
        delete record;
        PyErr_NoMemory();
        return nullptr;
    }
    last_state = state;
    last_record = record;
    if (made_dict != nullptr) {
        ++records_that_made_a_dict;
        queue_release();  // which ends the record should its thread state be gone by then
    }
    PyObject* capsule = PyCapsule_New(record, kRecordName, release_record);
    if (capsule == nullptr) {
        forget(record);
        delete record;
        return nullptr;
    }
    const int given = PyDict_SetItemString(dict, kRecordName, capsule);
    Py_DECREF(capsule);  // the dictionary's from now on; on failure this releases the record
    return given == 0 ? record : nullptr;
}

// The stack of the calling OS thread, learnt on its first nested hold. Written and read by that
// thread alone.
struct Stack {
    const char* floor;  // lowest usable address; null: unknown
    bool known;
};
thread_local Stack this_stack = {nullptr, false};

[[gnu::cold, gnu::noinline]] bool raise_too_deep() noexcept {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while handing a nested sequence to .NET");
    return false;
}

// Room for one more level of nesting below `frame`: within the recursion limit, and far enough
// from the end of the thread's stack for .NET's walk and the Python code it may run.
bool room_for_nesting(const Record& record, const void* frame) noexcept {
    if (record.containers >= Py_GetRecursionLimit()) return raise_too_deep();
    Stack& stack = this_stack;
    if (!stack.known) {
        stack.known = true;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* low = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &low, &size) == 0 && low != nullptr)
                stack.floor = static_cast<const char*>(low) + std::min<size_t>(size / 4, 512 * 1024);
            pthread_attr_destroy(&attr);
        }
    }
    if (stack.floor != nullptr && static_cast<const char*>(frame) < stack.floor) return raise_too_deep();
    return true;
}

// ---------------------------------------------------------------------------------------------
// The pending release

// The interpreter runs pending calls on its main thread only, so the release lets go of what the
// thread state current there holds, and one queued serves every thread that asks for it.
thread_local bool runs_pending_release = false;  // the calling OS thread is that thread
bool pending_thread_known = false;
bool release_queued = false;

int release_pending_holds(void*) noexcept {
    runs_pending_release = true;
    pending_thread_known = true;
    release_queued = false;
    release_deferred = false;
    if (records_that_made_a_dict > 0) [[unlikely]]
        end_outlived_records();
    Record* record = current_record();
    if (record == nullptr) return 0;
    if (inside_walks > 0) {
        // Inside a walk (here, or on another thread for all this one knows) only what lies at its
        // depth or below is over.
        release_below(*record, static_cast<const char*>(__builtin_frame_address(0)));
        if (!record->entries.empty()) release_deferred = true;
    } else {
        release_all(*record);
    }
    return 0;
}

void queue_release() noexcept {
    if (release_queued) return;
    if (Py_AddPendingCall(release_pending_holds, nullptr) == 0) release_queued = true;
}

}  // namespace

namespace pyhost_held {

// Counted as inside before it releases: a release may run a finalizer, whose Python code must find
// the walk around this callback still in progress.
void begin_item_callback(const void* frame) noexcept {
    ++inside_walks;
    if (pyhost_items_held != 0) {
        if (Record* record = current_record()) release_at_or_below(*record, frame);
    }
}

void end_item_callback() noexcept {
    --inside_walks;
    if (pyhost_items_held != 0) {
        // What is held now is the pending release's business only on the thread that runs it.
        const Record* record = current_record();
        if (release_deferred ||
            (record != nullptr && !record->entries.empty() && (!pending_thread_known || runs_pending_release)))
            queue_release();
    }
}

void queue_deferred_release() noexcept {
    queue_release();
}

}  // namespace pyhost_held

bool PyHost_HoldForNet(PyObject* item, const void* frame, bool container) noexcept {
    PyThreadState* state = PyThreadState_Get();
    Record* record = record_of(state);
    if (record == nullptr) [[unlikely]] {
        record = new_record(state);
        if (record == nullptr) {
            Py_DECREF(item);
            return false;
        }
    }
    if (container && !room_for_nesting(*record, frame)) {
        Py_DECREF(item);
        return false;
    }
    try {
        record->entries.push_back({frame, item, container});
    } catch (...) {
        Py_DECREF(item);
        PyErr_NoMemory();
        return false;
    }
    ++pyhost_items_held;
    if (container) ++record->containers;
    return true;
}

void PyHost_ReleaseItemsHeldBelow(const void* frame) noexcept {
    if (Record* record = current_record()) release_below(*record, static_cast<const char*>(frame));
}
