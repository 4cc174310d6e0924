// What the files of the held items share among themselves: the records of what each OS thread holds,
// and the steps one file asks of another (the account of the rules is in held_items.cpp).
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstddef>
#include <cstdint>

#include "interop/held_items.h"

namespace pyhost_held {

// ---------------------------------------------------------------------------------------------
// What one OS thread holds under one interpreter, walk by walk

// An item held, with the frame of the callback that made the hold and whether the item is a
// container (in the low bit of its address, which an object's alignment leaves free).
struct Hold {
    Hold() noexcept = default;
    Hold(const void* at, PyObject* item, bool container) noexcept
        : frame(at), bits(reinterpret_cast<std::uintptr_t>(item) | (container ? 1u : 0u)) {}
    PyObject* object() const noexcept { return reinterpret_cast<PyObject*>(bits & ~std::uintptr_t{1}); }
    bool container() const noexcept { return (bits & 1u) != 0; }
    const void* frame;
    std::uintptr_t bits;
};

// A stack of holds, the first few in place, so that a walk that holds a few items at a time makes no
// allocation for them.
class Holds {
public:
    Holds() noexcept = default;
    ~Holds();
    Holds(const Holds&) = delete;
    Holds& operator=(const Holds&) = delete;
    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    const Hold& back() const noexcept { return data_[size_ - 1]; }
    void pop_back() noexcept { --size_; }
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
    bool grow() noexcept;

    static constexpr std::uint32_t kInline = 2;
    Hold* data_ = inline_;
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = kInline;
    Hold inline_[kInline];
};

// What one walk holds. A walk is told by its tag: the Python frame current as its callbacks run
// (the frame that called into .NET), null for a walk that C code started with no Python frame.
struct Walk {
    const void* tag = nullptr;
    Holds holds;                // in the order they were made: the deepest last
    Py_ssize_t containers = 0;  // the depth of its nesting
    bool noted = false;         // on its record's list for the pending release
};

// Tags, in the order they were noted.
class Tags {
public:
    Tags() noexcept = default;
    ~Tags() { std::free(data_); }
    Tags(const Tags&) = delete;
    Tags& operator=(const Tags&) = delete;
    bool empty() const noexcept { return size_ == 0; }
    const void* back() const noexcept { return data_[size_ - 1]; }
    void pop_back() noexcept { --size_; }
    void clear() noexcept { size_ = 0; }
    // False where there was no room and none could be had.
    bool push_back(const void* tag) noexcept {
        if (size_ == capacity_) {
            const std::size_t capacity = capacity_ == 0 ? 4 : capacity_ * 2;
            auto* data = static_cast<const void**>(std::realloc(data_, capacity * sizeof(const void*)));
            if (data == nullptr) return false;
            data_ = data;
            capacity_ = capacity;
        }
        data_[size_++] = tag;
        return true;
    }

private:
    const void** data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The walks of a record beyond its first, each holding something, found by tag (open addressing):
// how many there are costs a walk nothing.
class Walks {
public:
    Walks() noexcept = default;
    ~Walks();
    Walks(const Walks&) = delete;
    Walks& operator=(const Walks&) = delete;
    std::size_t count() const noexcept { return count_; }
    Walk* find(const void* tag) const noexcept;
    // A new walk for `tag` (which none has yet); null where there was no memory.
    Walk* add(const void* tag) noexcept;
    // Takes `walk` off the table and deletes it.
    void remove(Walk* walk) noexcept;
    // The first walk (in no particular order) that `pred` answers true for, null where none does.
    template <class P>
    Walk* find_if(P pred) const noexcept {
        for (std::size_t i = 0; count_ != 0 && i <= mask_; ++i)
            if (slots_[i] != nullptr && pred(*slots_[i])) return slots_[i];
        return nullptr;
    }

private:
    std::size_t slot_of(const void* tag) const noexcept;

    Walk** slots_ = nullptr;
    std::size_t mask_ = 0;  // capacity - 1, a power of two (0: no table)
    std::size_t count_ = 0;
};

extern std::atomic<Py_ssize_t> records_alive __attribute__((visibility("hidden")));

// What one OS thread holds under one interpreter.
struct Record {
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
    Walk first;   // the walk held in last, where no other walk holds: no table, no allocation
    Walks others;  // every other walk that holds
    // A tag the table was last asked for and found not to hold: asked again at a glance until a walk
    // is added to it (kTagUntold: none).
    const void* missed = kTagUntold;
    // Walks whose callbacks ended while another guard was open on the thread, still holding: what
    // the pending release looks at where it cannot let go of everything.
    Tags noted;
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

// ---------------------------------------------------------------------------------------------
// The interpreters (held_interpreters.cpp)

// The main interpreter of this life, null before the start and once the life has ended (every
// later callback then takes the path that refuses). Changed under its own lock.
extern PyInterpreterState* main_interpreter __attribute__((visibility("hidden")));

// The interpreter a callback runs under, where records may be kept for it: the main one, or one
// that shares its lock, with its number (an interpreter made later at the same address has another).
struct Where {
    PyInterpreterState* interp;
    std::int64_t id;
};

// Where for an interpreter other than the main one; false where nothing may be held (one with a
// lock of its own, or a later life).
bool other_interpreter(PyInterpreterState* interp, Where& where) noexcept;

inline bool where_held(Where& where) noexcept {
    PyInterpreterState* interp = compat::current_interpreter();
    if (interp != main_interpreter) [[unlikely]]
        return other_interpreter(interp, where);
    where = {interp, 0};
    return true;
}

// Whether what an interpreter of this number holds may still be let go of. Under the interpreter lock.
bool interpreter_alive(std::int64_t id) noexcept;

// Raises the RuntimeError of a hold refused (another interpreter's lock, a later life); false.
bool refuse_hold() noexcept;

// Learns the main interpreter, and empties every record as its life ends (runtime/base/life.h,
// watched by the start-up before anything starts). False with the error set.
bool start_interpreters() noexcept;

// ---------------------------------------------------------------------------------------------
// The records (held_records.cpp)

// The calling OS thread's record of the interpreter `where` names (null: none yet), and a new one.
Record* other_record(const Where& where) noexcept;
inline Record* own_record(const Where& where) noexcept {
    if (where.interp != main_interpreter) [[unlikely]]
        return other_record(where);
    return this_thread.record;
}
Record* new_record(const Where& where) noexcept;

// Records handed over by OS threads that ended, and those that wait for their interpreter.
extern std::atomic<bool> handed_over_waiting __attribute__((visibility("hidden")));
extern Record* foreign __attribute__((visibility("hidden")));
void settle_waiting(const Where& where) noexcept;
inline void settle_waiting_if_any(const Where& where) noexcept {
    if (handed_over_waiting.load(std::memory_order_relaxed) || foreign != nullptr) [[unlikely]]
        settle_waiting(where);
}
// Takes this OS thread's records of interpreters that have ended off its lists, and drops them.
void drop_ended_interpreters(ThisThread& here) noexcept;
// Empties every record of interpreter `id` (never 0, the main interpreter's number here; every
// record at all where `all`, and then deletes what waits) without touching their objects.
void forget_records_of(std::int64_t id, bool all) noexcept;
// After the OS thread's end was seen (a later key destructor's call of this module is over, with no
// guard open): its records are handed over again, since the C library may run no further round.
void hand_over_after_end() noexcept;
// The lists of records, for a fork and a thread's end; the requests take it too (held_requests.cpp).
extern pthread_mutex_t records_lock __attribute__((visibility("hidden")));
bool start_records() noexcept;

// ---------------------------------------------------------------------------------------------
// The holds (held_items.cpp)

// Lets go of everything a record holds (its thread is gone, or no guard is open on it), running
// finalizers; under its interpreter.
void release_every(Record& record) noexcept;
// Forgets what a record holds without touching its objects.
void forget_holds(Record& record) noexcept;
inline bool holds_nothing(const Record& record) noexcept {
    return record.first.holds.empty() && record.others.count() == 0;
}
// The pending release's part: everything the record holds where no guard is open on the thread,
// else what the walks noted for it of this stack hold below it (asked again after each step that
// ran Python code).
void release_for_pending(Record& record) noexcept;

// ---------------------------------------------------------------------------------------------
// The requests (held_requests.cpp)

// Asks for the pending release on the thread that runs it, where the main interpreter still runs
// pending calls.
void queue_release() noexcept;
// A thread's end asks for the pending release of what it handed over, with or without a thread
// state; not under records_lock.
void ask_release() noexcept;
// The fork's child: this thread runs its pending calls, and nothing is asked for yet.
void requests_in_child() noexcept;
// The interpreter no longer takes a thread's end's requests (it is torn down, or its life ends):
// returns once none is under way.
void close_requests() noexcept;
bool start_requests() noexcept;
extern std::atomic<bool> pending_thread_known __attribute__((visibility("hidden")));
extern bool release_queued __attribute__((visibility("hidden")));

}  // namespace pyhost_held
