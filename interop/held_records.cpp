// The records of what OS threads hold, between threads: made on a thread's first hold, handed over as
// the thread ends or a fork leaves it out, and ended by the next hold or release under their
// interpreter.
#include <pthread.h>

#include <new>

#include "interop/held_records.h"

// Rules:
// - A record belongs to one OS thread and one interpreter, and only that thread uses it while it
//   lives (held_items.cpp). The list of live threads' records (live_records), which a forked child
//   reads and an interpreter's end empties, and the list of records handed over (handed_over) are
//   used on any thread, with or without the interpreter lock, and after the interpreter has gone (an
//   OS thread's end): under records_lock, a lock of their own, never destroyed.
// - As an OS thread ends, the destructor of a thread-specific key (run by the C library after the
//   thread state has gone, with or without the interpreter lock, and again for holds that later
//   destructors made) takes the thread's records off the live list, allocating nothing: an empty
//   record is deleted there, one that still holds is handed over, and the pending release is asked
//   for (held_requests.cpp), in one step with respect to the interpreter's finalization. The C
//   library runs a few rounds of destructors, and what a later destructor's walk holds arms the key
//   again for the next; a call of this module made after the end was seen also hands the thread's
//   records over again as it ends with no guard open (another module's walk, whose end the module
//   does not see, waits for the next round: where it walks in the last one, what it left outlives
//   the thread).
// - What was handed over is ended (given back and deleted) by the next hold or release under its
//   interpreter, on any thread, or by the pending release. A record of another interpreter than the
//   one current waits (foreign, under the interpreter lock that a legacy sub-interpreter shares with
//   the main one) for a hold or release under its own, or is dropped once that one has ended.
// - A forked child has only the thread that forked: at the fork its records stay its own, every other
//   thread's are deleted (those that hold nothing) or handed over, and the thread that forked is the
//   one that runs the child's pending calls. A child that never walks keeps them.

namespace pyhost_held {

pthread_mutex_t records_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> handed_over_waiting{false};  // set and cleared under the lock, with handed_over
Record* foreign = nullptr;

}  // namespace pyhost_held

namespace {

using namespace pyhost_held;

Record* live_records = nullptr;
Record* handed_over = nullptr;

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

// Ends a record that nothing reaches any more but this call, under a thread state of its
// interpreter: gives back what it holds and deletes it.
void end_record(Record* record) noexcept {
    release_every(*record);
    delete record;
}

// Drops a record of an interpreter that has ended, leaving what it holds alone.
void drop_record(Record* record) noexcept {
    forget_holds(*record);
    delete record;
}

// The calling OS thread's records leave the live list, the empty ones are deleted, the others are
// handed over. No interpreter lock, no thread state, perhaps no interpreter any more.
void hand_over_this_thread() noexcept {
    ThisThread& here = this_thread;
    Record* first = here.record;
    Record* others = here.others;
    here.record = nullptr;
    here.others = nullptr;
    here.end_watched = false;  // a hold a later destructor makes arms the key again
    here.end_seen = true;
    Record* empty = nullptr;
    bool any = false;
    pthread_mutex_lock(&records_lock);
    for (Record* record = first != nullptr ? first : others; record != nullptr;) {
        Record* next = record == first ? others : record->next_of_thread;
        unlink_live(record);
        if (holds_nothing(*record)) {
            record->next_waiting = empty;
            empty = record;
        } else {
            hand_over_locked(record);
            any = true;
        }
        record = next;
    }
    // One request serves every record handed over until the pending release takes them; where it
    // cannot be made, they wait for the next hold or release, or for the interpreter's end. Made
    // once the lock is let go of: the request may wait for a lock of the runtime's.
    const bool ask = any && !handed_over_waiting.exchange(true);
    pthread_mutex_unlock(&records_lock);
    if (ask) ask_release();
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

// A fork waits while another thread changes the lists, so that the child's copy is whole.
void lock_for_fork() noexcept {
    pthread_mutex_lock(&records_lock);
}
void unlock_after_fork() noexcept {
    pthread_mutex_unlock(&records_lock);
}

// The child: the lock was taken before the fork by this thread; the child's copy is made anew.
// Nothing is asked for here (the interpreter's own locks are not the child's yet): the child's
// first callback ends what was handed over, and asks for the release of what it holds.
void start_child() noexcept {
    pthread_mutex_init(&records_lock, nullptr);
    ThisThread& here = this_thread;
    bool any = false;
    for (Record* record = live_records; record != nullptr;) {
        Record* next = record->live_next;
        if (record->owner != &here) {
            unlink_live(record);
            if (holds_nothing(*record)) {
                delete record;  // holds nothing: no Python object to let go of
            } else {
                hand_over_locked(record);
                any = true;
            }
        }
        record = next;
    }
    if (any) handed_over_waiting = true;
    requests_in_child();
}

// Ends the records in `list` (linked by next_waiting) of the interpreter current now, drops those
// of interpreters that have ended, and keeps the rest waiting. Releasing runs Python code, which
// may hand further records over meanwhile: the list is this call's alone.
void settle(Record* list, const Where& where) noexcept {
    while (list != nullptr) {
        Record* record = list;
        list = record->next_waiting;
        record->next_waiting = nullptr;
        if (record->interp == where.interp && record->interp_id == where.id) {
            end_record(record);
        } else if (record->interp != main_interpreter && !interpreter_alive(record->interp_id)) {
            drop_record(record);
        } else {
            record->next_waiting = foreign;
            foreign = record;
        }
    }
}

void end_handed_over(const Where& where) noexcept {
    pthread_mutex_lock(&records_lock);
    Record* list = handed_over;
    handed_over = nullptr;
    handed_over_waiting = false;
    pthread_mutex_unlock(&records_lock);
    settle(list, where);
}

[[gnu::cold, gnu::noinline]] void end_foreign(const Where& where) noexcept {
    Record* list = foreign;
    foreign = nullptr;
    settle(list, where);
}

}  // namespace

namespace pyhost_held {

// Ends what was handed over, and what waits for the interpreter current now. Under it.
[[gnu::cold, gnu::noinline]] void settle_waiting(const Where& where) noexcept {
    if (handed_over_waiting.load(std::memory_order_relaxed)) end_handed_over(where);
    if (foreign != nullptr) end_foreign(where);
}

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

[[gnu::cold, gnu::noinline]] Record* other_record(const Where& where) noexcept {
    for (Record* record = this_thread.others; record != nullptr; record = record->next_of_thread)
        if (record->interp == where.interp && record->interp_id == where.id) return record;
    return nullptr;
}

// Made on the thread's first hold under the interpreter. Null with MemoryError.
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

[[gnu::cold, gnu::noinline]] void hand_over_after_end() noexcept {
    hand_over_this_thread();
}

void forget_records_of(std::int64_t id, bool all) noexcept {
    pthread_mutex_lock(&records_lock);
    for (Record* record = live_records; record != nullptr; record = record->live_next)
        if (all || record->interp_id == id) forget_holds(*record);
    Record* list = nullptr;
    if (all) {
        list = handed_over;
        handed_over = nullptr;
        handed_over_waiting = false;
    } else {
        for (Record* record = handed_over; record != nullptr; record = record->next_waiting)
            if (record->interp_id == id) forget_holds(*record);
    }
    pthread_mutex_unlock(&records_lock);
    while (list != nullptr) {
        Record* next = list->next_waiting;
        drop_record(list);
        list = next;
    }
    if (all) {
        while (foreign != nullptr) {
            Record* next = foreign->next_waiting;
            drop_record(foreign);
            foreign = next;
        }
    } else {
        for (Record* record = foreign; record != nullptr; record = record->next_waiting)
            if (record->interp_id == id) forget_holds(*record);
    }
}

bool start_records() noexcept {
    static bool keyed = false;
    if (!keyed) {
        if (pthread_key_create(&thread_end_key, thread_ends) != 0) {
            PyErr_NoMemory();
            return false;
        }
        keyed = true;
    }
    static bool forks_watched = false;
    if (!forks_watched) {
        if (pthread_atfork(lock_for_fork, unlock_after_fork, start_child) != 0) {
            PyErr_NoMemory();
            return false;
        }
        forks_watched = true;
    }
    return true;
}

}  // namespace pyhost_held
