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
// A hold belongs to the walk that made it: a call into .NET this module made, or a walk another
// module started. The walk is told by the Python frame that was current as its callbacks ran (the
// frame that called into .NET): the interpreter changes it with every switch of stacks that a
// library makes on one OS thread, and no two walks in progress share one. .NET walks nested values
// depth first: the walk of an item handed out by a callback runs in frames below that callback's,
// and is over once .NET calls back again from the same frame or from one above it (the next item
// of the same list, or of a list further out). A hold therefore also records the frame of the
// callback that made it, and frames are compared only within one walk: a library that switches C
// stacks on one OS thread (greenlets) runs many stacks over the same addresses, so a frame of one
// walk says nothing of another's.
//
// Who lets go of what, and when:
// - Only the OS thread whose stack the walk runs on lets go of its holds while it runs, in that
//   thread's record of the interpreter the callback ran under. The guards open on the thread (its
//   count of walks in progress, suspended ones included) decide how far it may go:
//   - an item callback lets go of what its own walk held at its depth or below; where it is the
//     only guard open on the thread, no other walk is in progress there, and it lets go of
//     whatever lies at its depth or below;
//   - the end of a call into .NET (its argument record, PyHostCallArg, in a frame above every
//     callback the call caused) lets go of what its walk held below that record, and of whatever
//     lies below it where no guard is open;
//   - where the OS thread runs pending calls (the main thread), the pending release lets go of
//     everything where no guard is open; inside one, of what the walk of the Python frame it runs
//     in held below it, and it is asked for again as the guards close.
// - A walk that no call of this module started (another module's call into .NET) leaves its last
//   holds to the thread's later callbacks, on the main thread to the pending release too, and at
//   the latest to the OS thread's end. A walk abandoned on a stack that never resumes (its
//   greenlet killed or collected: its callbacks fail and close their guards) goes the same way.
// - As an OS thread ends, the destructor of a thread-specific key (run by the C library after
//   the thread state has gone, with or without the interpreter lock, and again for holds that
//   later destructors made) takes the thread's records off the list of live threads' records
//   under a lock of its own, allocating nothing: an empty record is deleted there, one that still
//   holds is handed over, and the pending release is asked for while the interpreter still makes
//   pending calls (the test and the request in one step with the exit function that says it no
//   longer does). What was handed over is ended (given back and deleted) by the next hold or
//   release under its interpreter, on any thread, or by the pending release.
// - A forked child has only the thread that forked: at the fork its records stay its own, every
//   other thread's are deleted (those that hold nothing) or handed over, and the thread that
//   forked is the one that runs the child's pending calls. A child that never walks keeps them.
// - A legacy sub-interpreter calls back under thread states of its own (up to 3.11 it reaches the
//   classes; on any version another module may hand .NET its objects to walk): what they hold is
//   recorded apart from the main interpreter's, and let go of only under a thread state of the
//   interpreter it was held in, where its finalizers belong. Handed over while that interpreter
//   lives, a record waits for its next hold or release (on any thread). The interpreter tells its
//   own end (an exit function of its own): from then on its records are dropped and what they
//   held is left (a leak of those objects, never a use of freed memory), and its count with them.
// - An interpreter with a lock of its own runs beside the main one: its callbacks hold nothing
//   (refused) and touch none of this state. A later life of the interpreter in the same process
//   (finalized and initialised again) holds nothing either: the first life's records were emptied
//   as it ended, without touching their objects.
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
// depth. The count of walks in progress is the OS thread's own: a walk on another thread never
// keeps this one's holds.
//
// The containers a walk holds are also the depth of its nesting, refused with RecursionError
// beyond the interpreter's recursion limit, and a walk is stopped the same way before it could
// exhaust this thread's stack.

std::atomic<Py_ssize_t> pyhost_items_held{0};

namespace pyhost_held {
__thread ThisThread this_thread __attribute__((tls_model("initial-exec"))) = {};
}  // namespace pyhost_held

namespace {

using pyhost_held::this_thread;
using pyhost_held::ThisThread;

// Changed under the main interpreter's lock alone (see the header).
void count_held(Py_ssize_t change) noexcept {
    pyhost_items_held.store(pyhost_items_held.load(std::memory_order_relaxed) + change, std::memory_order_relaxed);
}

// The walk a callback belongs to: the Python frame current as it runs (null where C code walks
// with no Python frame at all). Compared, never followed.
const void* this_walk() noexcept {
    return PyEval_GetFrame();
}

// The same where an error may be pending, which making the frame's object could lose.
const void* this_walk_keeping_error() noexcept {
    if (PyErr_Occurred() == nullptr) [[likely]]
        return this_walk();
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    const void* walk = this_walk();
    PyErr_Restore(type, value, tb);
    return walk;
}

// An item held, the frame of the callback that made the hold, the walk it belongs to, and whether
// the item is a container (in the low bit of its address, which an object's alignment leaves free).
struct Hold {
    Hold() noexcept = default;
    Hold(const void* at, const void* of_walk, PyObject* item, bool container) noexcept
        : frame(at), walk(of_walk), bits(reinterpret_cast<std::uintptr_t>(item) | (container ? 1u : 0u)) {}
    PyObject* object() const noexcept { return reinterpret_cast<PyObject*>(bits & ~std::uintptr_t{1}); }
    bool container() const noexcept { return (bits & 1u) != 0; }
    const void* frame;
    const void* walk;
    std::uintptr_t bits;
};

std::atomic<Py_ssize_t> records_alive{0};

PyInterpreterState* main_interpreter = nullptr;

// The holds of a record, the first few in the record itself, so that a thread whose walks hold a
// few items at a time makes one allocation for them, its record's. Used by the record's thread
// (and, once handed over, by whichever thread ends it) alone.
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
    const Hold& operator[](std::size_t i) const noexcept { return data_[i]; }
    const Hold& back() const noexcept { return data_[size_ - 1]; }
    void pop_back() noexcept { --size_; }
    void erase(std::size_t i) noexcept {
        if (i + 1 != size_) [[unlikely]]
            std::memmove(data_ + i, data_ + i + 1, (size_ - i - 1) * sizeof(Hold));
        --size_;
    }
    // Forgets every hold without letting go of its item.
    void forget() noexcept { size_ = 0; }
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
    // the same address has another). Compared, never followed.
    PyInterpreterState* const interp;
    const std::int64_t interp_id;
    Holds entries;
    Py_ssize_t containers = 0;  // of every walk
    // The OS thread's next record of another interpreter, while the thread lives; once its record
    // is off the thread, the next record of a list of records waiting to be ended or dropped.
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

void let_go(Record& record, const Hold& hold) noexcept {
    count_held(-1);
    if (hold.container()) --record.containers;
    Py_DECREF(hold.object());
}

// Releases, last first, the holds made in frames below `limit`, whichever walk made them. For a
// record no walk reads any more (its thread has ended), or where no other walk is in progress on
// this thread. One at a time: releasing may run Python code that hands out and holds further
// items (below this frame, so released here too).
void release_every_below(Record& record, const char* limit) noexcept {
    while (!record.entries.empty() && static_cast<const char*>(record.entries.back().frame) < limit) {
        const Hold last = record.entries.back();
        record.entries.pop_back();
        let_go(record, last);
    }
}

void release_every(Record& record) noexcept {
    release_every_below(record, reinterpret_cast<const char*>(UINTPTR_MAX));
}

// Whose holds a release of this thread's own may let go of where another walk is in progress on
// the thread: the walk of the Python frame current now, or the walks of that frame and of its
// callers (the pending release, which runs in the middle of them). Either way walks of this
// stack alone, whose frames compare with this one's.
enum class Reach : unsigned char { this_walk, this_stack };

// The last hold (from the end) of the walks `reach` names that lies below `limit`; size() where
// there is none. For one walk, its holds are looked at last first, and none before one that lies
// at `limit` or above is let go of.
[[gnu::cold, gnu::noinline]] std::size_t last_of_this_stack(const Record& record, const char* limit, Reach reach) noexcept {
    const std::size_t none = record.entries.size();
    if (reach == Reach::this_walk) {
        const void* walk = this_walk_keeping_error();
        std::size_t i = record.entries.size();
        while (i > 0 && record.entries[i - 1].walk != walk) --i;
        if (i == 0 || static_cast<const char*>(record.entries[i - 1].frame) >= limit) return none;
        return i - 1;
    }
    constexpr std::size_t kMost = 256;  // callers further out keep their holds for later
    const void* walks[kMost];
    std::size_t count = 0;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    for (PyFrameObject* frame = PyEval_GetFrame(); frame != nullptr && count < kMost; frame = compat::frame_back(frame))
        walks[count++] = frame;
    PyErr_Clear();  // a caller's frame that could not be made stops the walk up, and no more
    PyErr_Restore(type, value, tb);
    for (std::size_t i = record.entries.size(); i > 0; --i) {
        const Hold& hold = record.entries[i - 1];
        if (static_cast<const char*>(hold.frame) < limit && std::find(walks, walks + count, hold.walk) != walks + count)
            return i - 1;
    }
    return none;
}

// Releases, last first, what this thread's own walks held: below `limit` of every walk while no
// more than `alone` guards are open on the thread (no other walk is in progress there: `alone` is
// the caller's own, if any), else below `shared_limit` of the walks `reach` names. Asked again at
// each step: the Python code a release runs may switch stacks, and walks begin and end on others
// meanwhile.
[[gnu::cold, gnu::noinline]] bool release_one_of_this_stack(Record& record, const char* limit, Reach reach) noexcept {
    const std::size_t at = last_of_this_stack(record, limit, reach);
    if (at == record.entries.size()) return false;
    const Hold hold = record.entries[at];
    record.entries.erase(at);
    let_go(record, hold);
    return true;
}

inline void release_below(Record& record, const char* limit, int alone, Reach reach, const char* shared_limit) noexcept {
    for (;;) {
        while (this_thread.inside_walks <= alone) [[likely]] {
            if (record.entries.empty() || static_cast<const char*>(record.entries.back().frame) >= limit) return;
            const Hold last = record.entries.back();
            record.entries.pop_back();
            let_go(record, last);
        }
        if (!release_one_of_this_stack(record, shared_limit, reach)) return;
    }
}

// Ends a record that nothing reaches any more but this call, under a thread state of its
// interpreter: gives back what it holds and deletes it.
void end_record(Record* record) noexcept {
    release_every(*record);
    delete record;
}

// Forgets what a record of an interpreter that has ended holds, leaving it alone.
void forget_holds(Record& record) noexcept {
    count_held(-static_cast<Py_ssize_t>(record.entries.size()));
    record.entries.forget();
    record.containers = 0;
}

void drop_record(Record* record) noexcept {
    forget_holds(*record);
    delete record;
}

// ---------------------------------------------------------------------------------------------
// Records between OS threads: the list of live threads' records (which a forked child reads and
// an interpreter's end empties) and the records handed over. Used on any thread, with or without
// the interpreter lock, and after the interpreter has gone (an OS thread's end): a lock of their
// own, never destroyed.

pthread_mutex_t records_lock = PTHREAD_MUTEX_INITIALIZER;
Record* live_records = nullptr;
Record* handed_over = nullptr;
// Records are handed over: set and cleared under the lock, with them.
std::atomic<bool> handed_over_waiting{false};
// The interpreter makes no more pending calls that may be asked for: told by the exit function
// (or, on 3.8, by the interpreter's own flag, tested in one step with the request). Under the lock.
bool requests_closed = false;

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

// The calling OS thread ends (the key's destructor below): its records leave the live list, the
// empty ones are deleted, the others are handed over. No interpreter lock, no thread state,
// perhaps no interpreter any more.
void hand_over_this_thread() noexcept {
    ThisThread& here = this_thread;
    Record* first = here.record;
    Record* others = here.others;
    here.record = nullptr;
    here.others = nullptr;
    here.end_watched = false;  // a hold a later destructor makes arms the key again
    Record* empty = nullptr;
    bool any = false;
    pthread_mutex_lock(&records_lock);
    for (Record* record = first != nullptr ? first : others; record != nullptr;) {
        Record* next = record == first ? others : record->next_of_thread;
        unlink_live(record);
        if (record->entries.empty()) {
            record->next_waiting = empty;
            empty = record;
        } else {
            hand_over_locked(record);
            any = true;
        }
        record = next;
    }
    // One request serves every record handed over until the pending release takes them; where it
    // cannot be made, they wait for the next hold or release, or for the interpreter's end.
    if (any && !handed_over_waiting.exchange(true) && !requests_closed)
        compat::add_main_pending_call_while_run(release_pending_holds, nullptr);
    pthread_mutex_unlock(&records_lock);
    while (empty != nullptr) {
        Record* next = empty->next_waiting;
        delete empty;  // holds nothing: no Python object to let go of
        empty = next;
    }
}

// Its destructor runs as the OS thread ends, after the C++ thread-local destructors, and again,
// for a few rounds, while later destructors set it anew (a hold made by one of them arms it).
pthread_key_t thread_end_key;

void thread_ends(void*) noexcept {
    hand_over_this_thread();
}

void watch_thread_end(ThisThread& here) noexcept {
    if (here.end_watched) return;
    here.end_watched = pthread_setspecific(thread_end_key, &here) == 0;
}

// The interpreter is finalizing: no pending call may be asked for any more by a thread's end,
// whose request might otherwise find the interpreter gone.
PyObject* close_requests(PyObject*, PyObject*) noexcept {
    pthread_mutex_lock(&records_lock);
    requests_closed = true;
    pthread_mutex_unlock(&records_lock);
    Py_RETURN_NONE;
}

// Records handed over while their interpreter lives and is not the one current: each waits for a
// hold or a release under its interpreter. Used under the interpreter lock, which a legacy
// sub-interpreter shares with the main one.
Record* foreign = nullptr;

void forget_interpreters() noexcept;

// The interpreter's life has ended (its very last step): every record of it is emptied without
// letting go of its objects, what was handed over is deleted, and nothing is held from now on.
// No other thread runs Python code now.
void end_of_life() noexcept {
    pthread_mutex_lock(&records_lock);
    requests_closed = true;
    for (Record* record = live_records; record != nullptr; record = record->live_next) {
        record->entries.forget();
        record->containers = 0;
    }
    Record* list = handed_over;
    handed_over = nullptr;
    handed_over_waiting = false;
    pthread_mutex_unlock(&records_lock);
    while (list != nullptr) {
        Record* next = list->next_waiting;
        list->entries.forget();
        delete list;
        list = next;
    }
    while (foreign != nullptr) {
        Record* next = foreign->next_waiting;
        foreign->entries.forget();
        delete foreign;
        foreign = next;
    }
    forget_interpreters();
    pyhost_items_held.store(0, std::memory_order_relaxed);
    main_interpreter = nullptr;  // every later callback takes the path that refuses
}

// A fork waits while another thread changes the lists, so that the child's copy is whole.
void lock_for_fork() noexcept {
    pthread_mutex_lock(&records_lock);
}
void unlock_after_fork() noexcept {
    pthread_mutex_unlock(&records_lock);
}

// The pending release is asked for by the thread that runs it (release_queued, until it runs), or
// by any thread while none is known to be it; a thread's end asks apart (handed_over_waiting).
std::atomic<bool> pending_thread_known{false};  // read first by every thread's callbacks
bool release_queued = false;

// The child has only the thread that forked: every other thread's records are deleted (those that
// hold nothing) or handed over, and this thread runs the child's pending calls (the interpreter
// makes it the main thread). The lock was taken before the fork by this thread; the child's copy
// is made anew. Nothing is asked for here (the interpreter's own locks are not the child's yet):
// the child's first callback ends what was handed over, and asks for the release of what it holds.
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
}

// ---------------------------------------------------------------------------------------------
// Other interpreters. Each one that calls back is told apart by its number, which no later
// interpreter of the same life takes, and learnt once: whether it may run under a lock of its own
// (then it holds nothing), and, where it shares the main interpreter's, its end, which it tells
// itself. Under the records' lock.

enum class Known : unsigned char { lives, ended, own_lock, untold };

struct KnownInterpreter {
    std::int64_t id;
    Known state;
};

KnownInterpreter* known = nullptr;
std::size_t known_count = 0;
std::size_t known_capacity = 0;

void forget_interpreters() noexcept {
    std::free(known);
    known = nullptr;
    known_count = known_capacity = 0;
}

KnownInterpreter* find_known_locked(std::int64_t id) noexcept {
    for (std::size_t i = 0; i < known_count; ++i)
        if (known[i].id == id) return &known[i];
    return nullptr;
}

bool add_known_locked(std::int64_t id, Known state) noexcept {
    if (known_count == known_capacity) {
        const std::size_t capacity = known_capacity == 0 ? 4 : known_capacity * 2;
        auto* grown = static_cast<KnownInterpreter*>(std::realloc(known, capacity * sizeof(KnownInterpreter)));
        if (grown == nullptr) return false;
        known = grown;
        known_capacity = capacity;
    }
    known[known_count++] = {id, state};
    return true;
}

// Whether what an interpreter of this number holds may still be let go of: it is not known to
// have ended. One whose end could not be watched (first seen as it ended, say) is looked up by its
// number in the runtime's list, which the runtime walks under its own lock. Under the interpreter
// lock.
bool interpreter_alive(std::int64_t id) noexcept {
    pthread_mutex_lock(&records_lock);
    const KnownInterpreter* entry = find_known_locked(id);
    const Known state = entry != nullptr ? entry->state : Known::untold;
    pthread_mutex_unlock(&records_lock);
    if (state != Known::untold) return state != Known::ended;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    const bool alive = compat::interpreter_listed(id);
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    return alive;
}

// The interpreter `id` ends (its own exit function, under its lock, which it shares with the main
// one): every record of it is emptied without letting go of its objects, its count with them.
void interpreter_ends(std::int64_t id) noexcept {
    pthread_mutex_lock(&records_lock);
    if (KnownInterpreter* entry = find_known_locked(id)) entry->state = Known::ended;
    for (Record* record = live_records; record != nullptr; record = record->live_next)
        if (record->interp_id == id && record->interp != main_interpreter) forget_holds(*record);
    for (Record* record = handed_over; record != nullptr; record = record->next_waiting)
        if (record->interp_id == id && record->interp != main_interpreter) forget_holds(*record);
    pthread_mutex_unlock(&records_lock);
    for (Record* record = foreign; record != nullptr; record = record->next_waiting)
        if (record->interp_id == id) forget_holds(*record);
}

void interpreter_ends_c(void* id) noexcept {
    interpreter_ends(static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(id)));
}

PyObject* interpreter_ends_py(PyObject* id, PyObject*) noexcept {
    interpreter_ends(PyLong_AsLongLong(id));
    Py_RETURN_NONE;
}

PyMethodDef interpreter_ends_def = {"_interpreter_ends", interpreter_ends_py, METH_NOARGS, nullptr};

// What an interpreter other than the main one is, learnt on its first callback here. Runs its
// Python code (the end's registration, and from 3.13 the question of its lock) once.
[[gnu::cold, gnu::noinline]] Known learn_interpreter(PyInterpreterState* interp, std::int64_t id) noexcept {
    pthread_mutex_lock(&records_lock);
    const KnownInterpreter* entry = find_known_locked(id);
    const Known found = entry != nullptr ? entry->state : Known::untold;
    pthread_mutex_unlock(&records_lock);
    if (entry != nullptr) return found;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Known state = Known::lives;
    const int own = compat::may_have_own_lock(interp);
    if (own != 0) {
        state = Known::own_lock;  // or not told: taken for one, which holds nothing
    } else {
        PyObject* id_object = PyLong_FromLongLong(id);
        PyObject* callable = id_object != nullptr ? PyCFunction_New(&interpreter_ends_def, id_object) : nullptr;
        Py_XDECREF(id_object);
        void* data = reinterpret_cast<void*>(static_cast<std::intptr_t>(id));
        if (callable == nullptr || compat::at_interpreter_end(interp, interpreter_ends_c, data, callable) != 0)
            state = Known::untold;
        Py_XDECREF(callable);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    pthread_mutex_lock(&records_lock);
    if (find_known_locked(id) == nullptr) add_known_locked(id, state);
    pthread_mutex_unlock(&records_lock);
    return state;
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
        } else if (record->interp != main_interpreter && !interpreter_alive(record->interp_id)) {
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

// The interpreter a callback runs under, where records may be kept for it: the main one, or one
// that shares its lock. Null where nothing may be held: an interpreter with a lock of its own
// (nothing here is touched for it but this thread's own data and the records' lock), or a later
// life of the interpreter.
struct Where {
    PyInterpreterState* interp;
    std::int64_t id;
};

[[gnu::cold, gnu::noinline]] bool other_interpreter(PyInterpreterState* interp, Where& where) noexcept {
    if (main_interpreter == nullptr) return false;  // a later life, or not started
    const std::int64_t id = PyInterpreterState_GetID(interp);
    if (learn_interpreter(interp, id) == Known::own_lock) return false;
    where = {interp, id};
    return true;
}

inline bool where_held(Where& where) noexcept {
    PyInterpreterState* interp = compat::current_interpreter();
    if (interp != main_interpreter) [[unlikely]]
        return other_interpreter(interp, where);
    where = {interp, 0};
    return true;
}

// Ends what was handed over, and what waits for the interpreter current now. Under it.
[[gnu::cold, gnu::noinline]] void settle_waiting(const Where& where) noexcept {
    if (handed_over_waiting.load(std::memory_order_relaxed)) end_handed_over(where.interp, where.id);
    if (foreign != nullptr) end_foreign(where.interp, where.id);
}

inline void settle_waiting_if_any(const Where& where) noexcept {
    if (handed_over_waiting.load(std::memory_order_relaxed) || foreign != nullptr) [[unlikely]]
        settle_waiting(where);
}

// Takes this OS thread's records of interpreters that have ended off its lists, and drops them.
[[gnu::cold, gnu::noinline]] void drop_ended_interpreters(ThisThread& here) noexcept {
    Record* dropped = nullptr;
    for (Record** link = &here.others; *link != nullptr;) {
        Record* record = *link;
        if (interpreter_alive(record->interp_id)) {
            link = &record->next_of_thread;
            continue;
        }
        *link = record->next_of_thread;
        record->next_waiting = dropped;
        dropped = record;
    }
    if (dropped == nullptr) return;
    pthread_mutex_lock(&records_lock);
    for (Record* record = dropped; record != nullptr; record = record->next_waiting) unlink_live(record);
    pthread_mutex_unlock(&records_lock);
    while (dropped != nullptr) {
        Record* next = dropped->next_waiting;
        drop_record(dropped);
        dropped = next;
    }
}

// This OS thread's record of another interpreter than the main one (null: none yet).
[[gnu::cold, gnu::noinline]] Record* other_record(const Where& where) noexcept {
    for (Record* record = this_thread.others; record != nullptr; record = record->next_of_thread)
        if (record->interp == where.interp && record->interp_id == where.id) return record;
    return nullptr;
}

// The calling OS thread's record of the interpreter it runs under (null: none yet).
inline Record* own_record(const Where& where) noexcept {
    if (where.interp != main_interpreter) [[unlikely]]
        return other_record(where);
    return this_thread.record;
}

[[gnu::cold, gnu::noinline]] bool refuse_hold() noexcept {
    PyErr_SetString(PyExc_RuntimeError,
                    main_interpreter == nullptr ? "brivex.diagram can be initialised only once per process"
                                                : "brivex.diagram can be used only in the main interpreter");
    return false;
}

// A record for the calling OS thread under the interpreter it runs under, made on its first hold
// there. Null with MemoryError.
[[gnu::cold, gnu::noinline]] Record* new_record(const Where& where) noexcept {
    ThisThread& here = this_thread;
    if (where.interp != main_interpreter && here.others != nullptr) drop_ended_interpreters(here);
    auto* record = new (std::nothrow) Record(&here, where.interp, where.id);
    if (record == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    pthread_mutex_lock(&records_lock);
    record->live_next = live_records;
    if (live_records != nullptr) live_records->live_prev = record;
    live_records = record;
    pthread_mutex_unlock(&records_lock);
    if (where.interp == main_interpreter) {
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

// The containers `walk` holds in `record`, counted where the record's count of every walk's
// reaches the limit (several walks on the thread, nested or on other stacks).
[[gnu::cold, gnu::noinline]] Py_ssize_t containers_of(const Record& record, const void* walk) noexcept {
    Py_ssize_t count = 0;
    for (std::size_t i = 0; i < record.entries.size(); ++i)
        if (record.entries[i].walk == walk && record.entries[i].container()) ++count;
    return count;
}

// Room for one more level of nesting below `frame`: within the recursion limit, and far enough
// from the end of the thread's stack for .NET's walk and the Python code it may run.
bool room_for_nesting(const Record& record, const void* walk, const void* frame) noexcept {
    const int limit = Py_GetRecursionLimit();
    if (record.containers >= limit && containers_of(record, walk) >= limit) return raise_too_deep();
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
// OS thread holds, and ends what was handed over. Used under the interpreter lock.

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
    // Where walks are in progress on this thread (or suspended on other stacks) only what the
    // walks of this stack held below this call is over; the rest is asked for again as their
    // guards close.
    release_below(*record, reinterpret_cast<const char*>(UINTPTR_MAX), 0, Reach::this_stack,
                  static_cast<const char*>(__builtin_frame_address(0)));
    if (!record->entries.empty() && here.inside_walks > 0) here.release_deferred = true;
    return 0;
}

void queue_release() noexcept {
    // Asked for under another interpreter's thread state (3.9 to 3.11), the request would not
    // tell the main interpreter that it waits, and its flag would keep the main thread from asking
    // again: what another interpreter's walks hold goes with their later callbacks.
    if (compat::current_interpreter() != main_interpreter) return;
    if (release_queued) return;
    // Once the interpreter makes no more pending calls (3.8 makes its last before the exit
    // functions, and prints a SystemError for a request made after), the end of each walk gives
    // back its holds.
    if (!compat::pending_calls_run()) return;
    if (compat::add_main_pending_call(release_pending_holds, nullptr) == 0) release_queued = true;
}

bool started = false;  // the process-wide start is done (the module's storage outlives a failed import)

}  // namespace

namespace {

// What an item callback does where items are held: apart, so that a callback where none are
// pays for no more than the count and one test.
[[gnu::cold, gnu::noinline]] void release_walks_over_elsewhere(const void* frame) noexcept {
    Where where;
    if (!where_held(where)) return;
    settle_waiting_if_any(where);
    Record* record = own_record(where);
    if (record == nullptr) return;
    const char* limit = static_cast<const char*>(frame) + 1;
    release_below(*record, limit, 1, Reach::this_walk, limit);
}

[[gnu::noinline]] void release_walks_over(const void* frame) noexcept {
    if (compat::current_interpreter() != main_interpreter || handed_over_waiting.load(std::memory_order_relaxed) ||
        foreign != nullptr) [[unlikely]] {
        release_walks_over_elsewhere(frame);
        return;
    }
    Record* record = this_thread.record;
    if (record == nullptr) return;
    const char* limit = static_cast<const char*>(frame) + 1;
    release_below(*record, limit, 1, Reach::this_walk, limit);
}

[[gnu::noinline]] void queue_release_if_held() noexcept {
    // What this thread holds is the pending release's business only where it runs it.
    const ThisThread& here = this_thread;
    if (!here.runs_pending_release && pending_thread_known.load(std::memory_order_relaxed)) return;
    // The main interpreter's alone: another's (one with a lock of its own among them) asks for
    // nothing, and reads nothing of the requests' state.
    if (compat::current_interpreter() != main_interpreter || release_queued) return;
    if (here.release_deferred) {
        queue_release();
        return;
    }
    const Record* record = here.record;
    if (record != nullptr && !record->entries.empty()) queue_release();
}

}  // namespace

namespace pyhost_held {

// Counted as inside before it releases: a release may run a finalizer, whose Python code must find
// the walk around this callback still in progress.
void begin_item_callback(const void* frame) noexcept {
    ++this_thread.inside_walks;
    if (pyhost_anything_held()) release_walks_over(frame);
}

void end_item_callback() noexcept {
    --this_thread.inside_walks;
    if (pyhost_anything_held()) queue_release_if_held();
}

void queue_deferred_release() noexcept {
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

}  // namespace

bool PyHost_HoldForNet(PyObject* item, const void* frame, bool container) noexcept {
    const void* walk = this_walk();  // first: making the frame's object may run Python code
    PyInterpreterState* interp = compat::current_interpreter();
    Record* record = this_thread.record;
    if (interp != main_interpreter || record == nullptr) [[unlikely]] {
        record = record_to_hold_in(interp);
        if (record == nullptr) {
            Py_DECREF(item);
            return false;
        }
    }
    if (container && !room_for_nesting(*record, walk, frame)) {
        Py_DECREF(item);
        return false;
    }
    if (!record->entries.push_back({frame, walk, item, container})) [[unlikely]] {
        Py_DECREF(item);
        PyErr_NoMemory();
        return false;
    }
    count_held(1);
    if (container) ++record->containers;
    return true;
}

bool PyHost_StartHeldItems() noexcept {
    if (started) return true;
    if (pthread_key_create(&thread_end_key, thread_ends) != 0) {
        PyErr_NoMemory();
        return false;
    }
    if (pthread_atfork(lock_for_fork, unlock_after_fork, start_child) != 0) {
        pthread_key_delete(thread_end_key);
        PyErr_NoMemory();
        return false;
    }
    started = true;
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
    Py_AtExit(end_of_life);  // where the table is full, the first life's records are never emptied
    main_interpreter = PyInterpreterState_Main();
    compat::add_main_pending_call(learn_pending_thread, nullptr);
    return true;
}

void PyHost_ReleaseItemsHeldBelow(const void* frame) noexcept {
    Where where;
    if (!where_held(where)) return;
    settle_waiting_if_any(where);
    Record* record = own_record(where);
    if (record == nullptr) return;
    release_below(*record, static_cast<const char*>(frame), 0, Reach::this_walk, static_cast<const char*>(frame));
}

// How many records exist and how many items they hold, for the tests that follow a record's life
// from outside the module (read through ctypes).
extern "C" [[gnu::visibility("default")]] Py_ssize_t brivex_diagram_records_alive() noexcept {
    return records_alive.load();
}

extern "C" [[gnu::visibility("default")]] Py_ssize_t brivex_diagram_items_held() noexcept {
    return pyhost_items_held.load(std::memory_order_relaxed);
}
