// Items held while .NET walks what it was handed, and the rule that Python code .NET runs in the
// middle of a walk counts as inside it.
#include "interop/held_items.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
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
// Holds are recorded for the thread state the callback ran in: a callback finds the record of its
// current thread state in a table, under the interpreter lock, keyed by the thread state and the
// number the interpreter gave it, so holds made under one thread state are never given back with
// another's, and a thread state made later at the address of one that is gone never takes the
// other's record over. A walk runs under one thread state from start to end.
//
// The module takes no reference to a thread state's dictionary and never lets go of one: other
// code may keep it past the thread state's end, or take the module's entry out of it mid-walk.
// Each way a record ends has a sign of its own, which names the record:
// - the thread state ends: its hook where the interpreter has one (up to 3.12), which queues the
//   record for the pending release, or a value of the module's thread-local object (3.13), which
//   the interpreter drops as it clears the thread state, whatever keeps its dictionary;
// - the thread state's dictionary is cleared (up to 3.12, a capsule in it): what the record holds
//   goes at once, on whichever thread clears it, and at exit; not when the dictionary is still
//   the thread state's (the capsule taken out, or the dictionary cleared, by other code), since
//   the thread state may be in the middle of a walk;
// - a record made as its thread state is cleared, where there is no hook to tell when that is
//   over: the OS thread's slot ends it, as the OS thread ends or next calls back under another
//   thread state;
// - a record found where a thread state made later is (its sign was lost) is queued too.
// A dictionary made for a record after its thread state's clear, which the interpreter would never
// free, goes as the record ends.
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

struct Record;

// The object through which a thread state tells that it ended: the data of its hook, where the
// interpreter has one, else a value of the module's thread-local object. A Python object either
// way: the threading module drops a hook's data with Py_DECREF when it sets its own hook, and the
// thread-local object drops its values as the thread state is cleared.
struct Sign {
    PyObject_HEAD
    Record* record;  // null once the record is gone
};

std::atomic<Py_ssize_t> records_alive{0};

// What one thread state holds, found in the table by that thread state.
struct Record {
    Record(PyThreadState* owner, PyInterpreterState* in) noexcept
        : state(owner), id(compat::thread_state_id(owner)), interp(in) {
        ++records_alive;
    }
    ~Record() { --records_alive; }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    // Whose it is. The thread state may be gone: these are compared, never followed, but where
    // the thread state is known to be there (its sign has not come).
    PyThreadState* const state;
    const unsigned long long id;
    PyInterpreterState* const interp;
    std::vector<Hold> entries;
    Py_ssize_t containers = 0;
    bool armed = false;  // its sign is in place: its thread state is there until the sign comes
    bool gone = false;   // its thread state ended; the pending release ends the record
    bool late = false;   // made as its thread state was cleared: the OS thread's slot ends it
    // Where the interpreter has a hook: the hook's data, and the hook that was there before.
    Sign hook{};
    void (*next_hook)(void*) = nullptr;
    void* next_data = nullptr;
    // The capsule in the thread state's dictionary (null once it went), the dictionary it was
    // put in, the dictionary made for it where the thread state had none (compared only), and
    // that one taken from the thread state where the interpreter would never free it.
    PyObject* capsule = nullptr;
    const PyObject* dict = nullptr;
    const PyObject* made_dict = nullptr;
    PyObject* late_dict = nullptr;
    // Else, the value of the thread-local object (null once it went).
    Sign* anchor = nullptr;
};

using RecordTable = std::unordered_map<PyThreadState*, Record*>;

// The record of each thread state that has one; used only under the interpreter lock. Never
// destroyed: a thread state may end after the module's static storage is gone (by a host that
// finalizes the interpreter from an exit handler).
RecordTable& records() noexcept {
    alignas(RecordTable) static unsigned char storage[sizeof(RecordTable)];
    static RecordTable* table = new (storage) RecordTable();
    return *table;
}

// The thread state looked up last (its address and its number) and its record (null: it has
// none), so that the callbacks of one thread state in a row search nothing. Every change of the
// table updates it.
PyThreadState* last_state = nullptr;
unsigned long long last_id = 0;
PyInterpreterState* last_interp = nullptr;
Record* last_record = nullptr;

void forget(Record* record) noexcept {
    RecordTable& table = records();
    const auto found = table.find(record->state);
    if (found != table.end() && found->second == record) table.erase(found);
    if (last_record == record) {
        last_state = nullptr;
        last_record = nullptr;
    }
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
char ended_record;  // what a capsule points at once its record has ended

// Ends a record that nothing reaches any more but this call: gives back what it holds and
// deletes it. Under the interpreter lock.
void end_record(Record* record) noexcept {
    forget(record);
    if (record->capsule != nullptr) PyCapsule_SetPointer(record->capsule, &ended_record);
    if (record->anchor != nullptr) record->anchor->record = nullptr;
    release_all(*record);
    Py_XDECREF(record->late_dict);  // and with it the capsule in it
    delete record;
}

// ---------------------------------------------------------------------------------------------
// Records whose thread state ended where the record could not be ended at once: the pending
// release ends them. The signs that put them here may come on any thread, with or without the
// interpreter lock, and after the interpreter has gone (an OS thread's end): a lock of their own,
// never destroyed.

pthread_mutex_t gone_lock = PTHREAD_MUTEX_INITIALIZER;
std::vector<Record*>* gone_records = nullptr;
// Records wait, and a pending release has been asked for them (or will see them): set and
// cleared under the lock, with the records.
std::atomic<bool> gone_waiting{false};

int release_pending_holds(void*) noexcept;

// A fork waits for a sign that holds the lock, so that the child's copy is never left locked.
void lock_for_fork() noexcept {
    pthread_mutex_lock(&gone_lock);
}
void unlock_after_fork() noexcept {
    pthread_mutex_unlock(&gone_lock);
}

// The thread state of `record` ended. The record leaves the reach of lookups as the pending
// release ends it; until then a lookup that finds it takes it for gone.
void queue_gone(Record* record) noexcept {
    pthread_mutex_lock(&gone_lock);
    record->gone = true;
    bool ask = false;
    try {
        if (gone_records == nullptr) gone_records = new std::vector<Record*>();
        gone_records->push_back(record);
        ask = !gone_waiting.exchange(true);
    } catch (...) {
        // What it holds stays held: nothing may reach a record that ended.
    }
    pthread_mutex_unlock(&gone_lock);
    // Where the request cannot be made, what waits goes with the next pending release.
    if (ask && compat::pending_calls_run()) compat::add_main_pending_call(release_pending_holds, nullptr);
}

[[gnu::cold, gnu::noinline]] void end_gone_records() noexcept {
    std::vector<Record*>* ending = nullptr;
    pthread_mutex_lock(&gone_lock);
    gone_waiting = false;
    std::swap(ending, gone_records);
    pthread_mutex_unlock(&gone_lock);
    if (ending == nullptr) return;
    for (Record* record : *ending) end_record(record);
    delete ending;
}

// ---------------------------------------------------------------------------------------------
// The signs

// The thread state of the record of `data` ended (its hook). Any thread may call this, with or
// without the interpreter lock: it only queues the record and calls the hook that was there
// before. A dictionary the record made after the thread state's clear (a finalizer's, run by the
// clear) is one that the interpreter never frees: the record takes it along.
void hook_fired(void* data) noexcept {
    Record* record = reinterpret_cast<Sign*>(data)->record;
    void (*next)(void*) = record->next_hook;
    void* next_data = record->next_data;
    record->armed = false;
    PyObject* dict = compat::thread_state_dict(record->state);
    if (dict != nullptr && dict == record->made_dict) record->late_dict = compat::take_thread_state_dict(record->state);
    queue_gone(record);
    if (next != nullptr) next(next_data);
}

// Dropped by Py_DECREF: the threading module has taken the hook over (it sets its own where it
// finds data, after dropping that), on the thread state it runs under. What it found was ours,
// so the data of the hook that was there before is dropped in its place; the record's next lookup
// puts the hook back.
void hook_taken(Sign* sign) noexcept {
    Record* record = sign->record;
    record->armed = false;
    PyObject* before = static_cast<PyObject*>(record->next_data);
    record->next_hook = nullptr;
    record->next_data = nullptr;
    if (last_record == record) last_state = nullptr;
    Py_XDECREF(before);
}

PyInterpreterState* main_interpreter = nullptr;
PyObject* thread_local_object = nullptr;  // the module's, where the interpreter has no hook
PyObject* anchor_name = nullptr;

// The value of the thread-local object went: the thread state is being cleared, on whichever
// thread, and gives back what it holds; or other code took the value out while the thread state
// lives on (its holds may be in use), and the record's next lookup puts another in.
void anchor_gone(Record* record) noexcept {
    record->armed = false;
    record->anchor = nullptr;
    PyThreadState* current = compat::current_thread_state_or_null();
    if (current == record->state && compat::thread_state_id(current) == record->id &&
        !compat::thread_state_being_cleared(current) && !compat::is_finalizing()) {
        if (last_record == record) last_state = nullptr;
        return;
    }
    end_record(record);
}

void sign_dealloc(PyObject* self) noexcept {
    Sign* sign = reinterpret_cast<Sign*>(self);
    if constexpr (compat::kThreadStateHook) {
        hook_taken(sign);  // the record's own storage: nothing to free
    } else {
        Record* record = sign->record;
        const bool its_own = record != nullptr && record->anchor == sign;
        PyObject_Free(self);
        if (its_own) anchor_gone(record);
    }
}

PyTypeObject sign_type = [] {
    PyTypeObject type{PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "brivex.diagram._held_items_sign";
    type.tp_basicsize = sizeof(Sign);
    type.tp_dealloc = sign_dealloc;
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    return type;
}();

// The capsule in the thread state's dictionary went. The dictionary was cleared with the thread
// state (or at exit): what the record holds goes now, and what Python code the rest of the clear
// runs holds joins it until the hook comes. The dictionary is still the thread state's (other
// code took the capsule out, or cleared the dictionary): the thread state lives, and its holds
// may be in use.
void capsule_gone(PyObject* capsule) noexcept {
    void* pointer = PyCapsule_GetPointer(capsule, kRecordName);
    if (pointer == nullptr || pointer == &ended_record) return;
    Record* record = static_cast<Record*>(pointer);
    record->capsule = nullptr;
    if (record->gone) return;
    if (record->armed && !compat::is_finalizing() && compat::thread_state_dict(record->state) == record->dict) return;
    release_all(*record);
}

// Puts the record's sign in place, on the current thread state (its own). False where it could
// not be (the record ends with its capsule, or is displaced).
bool arm(Record* record) noexcept {
    if constexpr (compat::kThreadStateHook) {
        record->next_hook = compat::thread_state_hook(record->state);
        record->next_data = compat::thread_state_hook_data(record->state);
        Py_SET_TYPE(&record->hook, &sign_type);
        Py_SET_REFCNT(&record->hook, 1);
        record->hook.record = record;
        compat::set_thread_state_hook(record->state, hook_fired, &record->hook);
        record->armed = true;
        return true;
    } else {
        if (thread_local_object == nullptr) return false;
        Sign* anchor = PyObject_New(Sign, &sign_type);
        if (anchor == nullptr) {
            PyErr_Clear();
            return false;
        }
        anchor->record = record;
        record->anchor = anchor;
        record->armed = true;
        // Setting it may drop a value there before (a sign of this record taken out and put back
        // by other code): that one's record is this one, and it finds the record armed again.
        const int set = PyObject_SetAttr(thread_local_object, anchor_name, reinterpret_cast<PyObject*>(anchor));
        Py_DECREF(anchor);  // the thread-local object's from now on
        if (set != 0) {
            PyErr_Clear();
            return false;
        }
        return true;
    }
}

// The OS thread's record made as its thread state was cleared, where the interpreter has no hook
// to say when the clear is over: ended as the OS thread ends (by the pending release), or as it
// next calls back under another thread state (at once: the one cleared has gone).
struct LateSlot {
    Record* record = nullptr;
    ~LateSlot() {
        if (record != nullptr) queue_gone(record);
    }
};
thread_local LateSlot late_slot;

[[gnu::cold, gnu::noinline]] void end_late_record(PyThreadState* state) noexcept {
    Record* record = late_slot.record;
    if (record == nullptr || (record->state == state && record->id == compat::thread_state_id(state))) return;
    late_slot.record = nullptr;
    end_record(record);
}

// A record of a thread state that is gone, found where a thread state made later is now: that
// one's sign was lost (or the record is a late one, which its OS thread's slot ends).
[[gnu::cold, gnu::noinline]] void displace(RecordTable::iterator found) noexcept {
    Record* gone = found->second;
    records().erase(found);
    if (!gone->gone && !gone->late) queue_gone(gone);
}

[[gnu::cold, gnu::noinline]] void look_up(PyThreadState* state) noexcept {
    if constexpr (!compat::kThreadStateHook) end_late_record(state);
    last_state = state;
    last_id = compat::thread_state_id(state);
    last_interp = compat::thread_state_interpreter(state);
    last_record = nullptr;
    RecordTable& table = records();
    const auto found = table.find(state);
    if (found == table.end()) return;
    Record* record = found->second;
    if (record->id != last_id || record->interp != last_interp || record->gone) {
        displace(found);
        return;
    }
    last_record = record;
    if (!record->armed && !record->late) arm(record);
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

// Where the interpreter has a hook, the record is also in a capsule of the thread state's
// dictionary, so that clearing the thread state gives back what it holds at once, on whichever
// thread clears it (and at exit, when the hook comes too late for Python code). A dictionary
// made for it that the clear leaves behind is the record's to take as its hook comes. False with
// MemoryError.
bool give_capsule(Record* record, PyThreadState* state) noexcept {
    const PyObject* had = compat::thread_state_dict(state);
    PyObject* dict = PyThreadState_GetDict();
    if (dict == nullptr) return false;
    PyObject* capsule = PyCapsule_New(record, kRecordName, capsule_gone);
    if (capsule == nullptr) return false;
    record->capsule = capsule;
    record->dict = dict;
    if (had == nullptr) record->made_dict = dict;
    const int given = PyDict_SetItemString(dict, kRecordName, capsule);
    Py_DECREF(capsule);  // the dictionary's from now on; on failure this clears record->capsule
    return given == 0;
}

// The record of the current thread state, made on its first hold. Null with MemoryError when it
// could not be made.
[[gnu::cold, gnu::noinline]] Record* new_record(PyThreadState* state) noexcept {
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
    if constexpr (compat::kThreadStateHook) {
        arm(record);
        if (!give_capsule(record, state)) {
            // The record stays, with its hook: Python code that ran meanwhile may hold in it.
            if (!PyErr_Occurred()) PyErr_NoMemory();
            return nullptr;
        }
    } else if (compat::thread_state_being_cleared(state)) {
        // Its thread-local values have gone already, and would never go again.
        record->late = true;
        if (late_slot.record != nullptr) {
            Record* earlier = late_slot.record;  // of a thread state of this OS thread cleared before
            late_slot.record = nullptr;
            end_record(earlier);
        }
        late_slot.record = record;
    } else {
        arm(record);  // where it cannot be, the record is displaced or kept to the end
    }
    return record;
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
    if (gone_waiting.load(std::memory_order_relaxed)) [[unlikely]]
        end_gone_records();
    Record* record = current_record();
    if (record == nullptr) return 0;
    // 3.8's main thread runs pending calls under whichever interpreter it is in; what another
    // interpreter's thread state holds goes as that thread state ends.
    if constexpr (compat::kPendingCallsUnderAnyInterpreter)
        if (record->interp != main_interpreter) return 0;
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
    if (state == nullptr || compat::thread_state_interpreter(state) != main_interpreter) return;
    if (compat::pending_calls_finished_early()) return;  // in an exit function: the walk's end gives back its holds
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

bool PyHost_StartHeldItems() noexcept {
    main_interpreter = PyInterpreterState_Main();
    Py_AddPendingCall(learn_pending_thread, nullptr);
    if (PyType_Ready(&sign_type) != 0) return false;
    if (pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork) != 0) {
        PyErr_NoMemory();
        return false;
    }
    if constexpr (!compat::kThreadStateHook) {
        PyObject* module = PyImport_ImportModule("_thread");
        if (module == nullptr) return false;
        thread_local_object = PyObject_CallMethod(module, "_local", nullptr);
        Py_DECREF(module);
        anchor_name = PyUnicode_InternFromString("held_items");
        if (thread_local_object == nullptr || anchor_name == nullptr) return false;
    }
    return true;
}

void PyHost_ReleaseItemsHeldBelow(const void* frame) noexcept {
    if (Record* record = current_record()) release_below(*record, static_cast<const char*>(frame));
}

// How many records exist, for the tests that follow a record's life from outside the module
// (read through ctypes).
extern "C" [[gnu::visibility("default")]] Py_ssize_t brivex_diagram_records_alive() noexcept {
    return records_alive.load();
}
