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
// interpreter lock, keyed by the thread state and the number the interpreter gave it, so holds
// made under one thread state are never given back with another's, and a thread state made later
// at the address of one that is gone never takes the other's record over. A walk runs under one
// thread state from start to end.
//
// The dictionary is the thread state's, never the module's: the module takes no reference to it
// and never lets go of one. Other code may keep it past the thread state's end (a list that
// gc.get_objects() made, C code that asked for it), and so keep the record too; and Python code
// may still run under a thread state after the interpreter cleared its dictionary (the finalizer
// of a threading.local value or of a context variable's value, which it drops later as it
// clears the thread state), when a record made then goes into a new dictionary that nothing will
// ever clear. So a record whose thread state is gone is also ended by the module: it gives back
// what it holds and leaves the table, its capsule (and the dictionary) staying what they are. The
// records of the main interpreter's thread states are checked against that interpreter's list of
// thread states in one pass, run by the pending release when something says a thread state may
// have gone: a record's capsule let go of (a thread state is cleared), or a record made for a
// thread state that had no dictionary (which may be one being cleared). A record found in the
// table under a thread state made later at the same address is ended by the next pass too. A
// record of another interpreter's thread state (a legacy sub-interpreter that reached the
// classes without importing the module) ends with its capsule only: no interpreter's live thread
// state is ever taken for gone.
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
    Record(PyThreadState* owner, PyInterpreterState* in) noexcept
        : state(owner), id(compat::thread_state_id(owner)), interp(in) {}
    // Whose it is. The thread state may be gone: these are compared, never followed.
    PyThreadState* const state;
    const unsigned long long id;
    PyInterpreterState* const interp;
    std::vector<Hold> entries;
    Py_ssize_t containers = 0;
    bool ended = false;      // given back as its thread state went; out of the table, the capsule's still
    bool releasing = false;  // its capsule is letting go of it: no pass ends it meanwhile
    bool ending = false;     // being ended by a pass, which deletes it should its capsule go meanwhile
    bool orphaned = false;   // its capsule went while it was being ended
    unsigned seen = 0;       // the last pass that found its thread state
};

using RecordTable = std::unordered_map<PyThreadState*, Record*>;

// The record of each thread state that has one, and of a thread state gone since whose record a
// pass has not ended yet; used only under the interpreter lock. Never destroyed: a thread state
// may be cleared after the module's static storage is gone (by a host that finalizes the
// interpreter from an exit handler).
RecordTable& records() noexcept {
    alignas(RecordTable) static unsigned char storage[sizeof(RecordTable)];
    static RecordTable* table = new (storage) RecordTable();
    return *table;
}

// Records taken out of the table because a thread state made later sits at their thread state's
// address; the next pass ends them.
std::vector<Record*>& displaced() noexcept {
    using List = std::vector<Record*>;
    alignas(List) static unsigned char storage[sizeof(List)];
    static List* list = new (storage) List();
    return *list;
}

// The thread state looked up last (its address and its number) and its record (null: it has
// none), so that the callbacks of one thread state in a row search nothing. Every change of the
// table updates it.
PyThreadState* last_state = nullptr;
unsigned long long last_id = 0;
PyInterpreterState* last_interp = nullptr;
Record* last_record = nullptr;

bool pass_wanted = false;  // something says a thread state may have gone
bool passing = false;
unsigned passes = 0;

void queue_release() noexcept;

void want_pass() noexcept {
    pass_wanted = true;
    queue_release();
}

void forget(Record* record) noexcept {
    RecordTable& table = records();
    const auto found = table.find(record->state);
    if (found != table.end() && found->second == record) table.erase(found);
    if (last_record == record) {
        last_state = nullptr;
        last_record = nullptr;
    }
}

// A record of a thread state that is gone, found where a thread state made later is now.
[[gnu::cold, gnu::noinline]] void displace(RecordTable::iterator found) noexcept {
    Record* gone = found->second;
    records().erase(found);
    try {
        displaced().push_back(gone);
    } catch (...) {
        // It can no longer be found; what it holds waits for its capsule.
        return;
    }
    want_pass();
}

[[gnu::cold, gnu::noinline]] void look_up(PyThreadState* state) noexcept {
    last_state = state;
    last_id = compat::thread_state_id(state);
    last_interp = compat::thread_state_interpreter(state);
    last_record = nullptr;
    RecordTable& table = records();
    const auto found = table.find(state);
    if (found == table.end()) return;
    if (found->second->id == last_id && found->second->interp == last_interp)
        last_record = found->second;
    else
        displace(found);
}

Record* record_of(PyThreadState* state) noexcept {
    if (state != last_state || compat::thread_state_id(state) != last_id ||
        compat::thread_state_interpreter(state) != last_interp) [[unlikely]]
        look_up(state);
    return last_record;
}

Record* current_record() noexcept {
    return record_of(PyThreadState_Get());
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

// The capsule goes (the thread state is cleared, or whatever kept its dictionary let go of it),
// on whichever thread, under the interpreter lock. What Python code the release runs holds under
// the same thread state joins the record and goes too; only then does the record leave the table.
void release_record(PyObject* capsule) noexcept {
    auto* record = static_cast<Record*>(PyCapsule_GetPointer(capsule, kRecordName));
    if (record == nullptr) return;
    if (record->ending) {
        record->orphaned = true;
        return;
    }
    if (!record->ended) {
        record->releasing = true;
        release_all(*record);
        forget(record);
        std::vector<Record*>& list = displaced();
        list.erase(std::remove(list.begin(), list.end(), record), list.end());
        // A thread state went: whatever kept another's dictionary past its end no longer keeps
        // what that one held. No pass is asked for once the interpreter is finalizing, when no
        // pending call runs.
        if (!compat::is_finalizing()) want_pass();
    }
    delete record;
}

// Ends the records of the main interpreter's thread states that are gone, and those displaced:
// one pass over its thread states and over the records.
[[gnu::cold, gnu::noinline]] void end_gone_records() noexcept {
    if (passing) return;  // Python code that the pass's releases ran: the pass goes on after it
    pass_wanted = false;
    PyInterpreterState* const main = PyInterpreterState_Main();
    RecordTable& table = records();
    std::vector<Record*> ending;
    try {
        const unsigned pass = ++passes;
        for (PyThreadState* state = PyInterpreterState_ThreadHead(main); state != nullptr;
             state = PyThreadState_Next(state)) {
            const auto found = table.find(state);
            if (found != table.end() && found->second->id == compat::thread_state_id(state))
                found->second->seen = pass;
        }
        for (const auto& entry : table) {
            const Record& record = *entry.second;
            if (record.interp == main && record.seen != pass && !record.releasing) ending.push_back(entry.second);
        }
        for (Record* record : displaced())
            if (!record->releasing) ending.push_back(record);
    } catch (...) {
        pass_wanted = true;  // the next pending release tries again
        return;
    }
    std::vector<Record*>& list = displaced();
    list.erase(std::remove_if(list.begin(), list.end(), [](const Record* record) { return !record->releasing; }),
               list.end());
    passing = true;
    for (Record* record : ending) {
        forget(record);
        record->ended = true;
        record->ending = true;
    }
    // Nothing reaches these records any more, so what the releases run holds elsewhere.
    for (Record* record : ending) release_all(*record);
    passing = false;
    for (Record* record : ending) {
        record->ending = false;
        if (record->orphaned) delete record;
    }
}

// The record of the current thread state, made on its first hold. Null with MemoryError when it
// could not be made or given to the thread state's dictionary.
[[gnu::cold, gnu::noinline]] Record* new_record(PyThreadState* state) noexcept {
    PyObject* const had = compat::thread_state_dict(state);
    PyObject* dict = PyThreadState_GetDict();  // making it may run a collection, and so Python code
    if (dict == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    if (Record* made = record_of(state)) return made;  // by that Python code
    auto* record = new (std::nothrow) Record(state, compat::thread_state_interpreter(state));
    if (record == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    try {
        records().emplace(state, record);  // record_of took out a record of an earlier thread state here
    } catch (...) {
        delete record;
        PyErr_NoMemory();
        return nullptr;
    }
    last_state = state;
    last_id = record->id;
    last_interp = record->interp;
    last_record = record;
    // The dictionary just made may be one that nothing will clear: the thread state's own was
    // cleared already. A pass once the thread state is gone gives back what the record holds then.
    if (had == nullptr) want_pass();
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
bool release_queued = false;  // asked for by that thread (or by any while none is known to be it)
// Asked for by another thread: the interpreter may show that one to its main thread only later
// (3.9 to 3.11 see a pending call from another thread when they next look at what the main thread
// has to do), so the main thread still asks for what it holds itself.
bool queued_elsewhere = false;

// The thread that runs pending calls, learnt as the module starts, so that another thread's
// request never stands in for that thread's own.
int learn_pending_thread(void*) noexcept {
    runs_pending_release = true;
    pending_thread_known = true;
    return 0;
}

int release_pending_holds(void*) noexcept {
    runs_pending_release = true;
    pending_thread_known = true;
    release_queued = false;
    queued_elsewhere = false;
    release_deferred = false;
    if (pass_wanted) [[unlikely]]
        end_gone_records();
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
    const bool runner = runs_pending_release || !pending_thread_known;
    if (!runner && queued_elsewhere) return;
    // A pending call asked for under another interpreter's thread state is that interpreter's,
    // and may never run; the flag it left set would keep the main interpreter's from being asked
    // for again. What other interpreters' thread states hold goes as they are cleared. Where no
    // thread state is current (a capsule let go of outside any), nothing is asked for.
    PyThreadState* const state = compat::current_thread_state_or_null();
    if (state == nullptr || compat::thread_state_interpreter(state) != PyInterpreterState_Main()) return;
    if (Py_AddPendingCall(release_pending_holds, nullptr) != 0) return;
    if (runner)
        release_queued = true;
    else
        queued_elsewhere = true;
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

void PyHost_LearnPendingThread() noexcept {
    Py_AddPendingCall(learn_pending_thread, nullptr);
}

void PyHost_ReleaseItemsHeldBelow(const void* frame) noexcept {
    if (Record* record = current_record()) release_below(*record, static_cast<const char*>(frame));
}
