// The interpreters whose callbacks reach the held items: the main one of this life, the others
// learnt on their first callback, and the end of the life.
#include "interop/held_records.h"

#include <cstdlib>

#include "runtime/base/life.h"

// Rules:
// - Each interpreter other than the main one that calls back is told apart by its number, which no
//   later interpreter of the same life takes, and learnt once (the table below, under records_lock):
//   whether it may run under a lock of its own, and, where it shares the main interpreter's, its end,
//   which it tells itself.
// - One with a lock of its own runs beside the main one: its callbacks hold nothing (refused) and
//   touch none of the held items' state.
// - A legacy sub-interpreter calls back under thread states of its own (up to 3.11 it reaches the
//   classes; on any version another module may hand .NET its objects to walk): what it holds is
//   recorded apart from the main interpreter's, and let go of only under a thread state of the
//   interpreter it was held in, where its finalizers belong. From its end on its records are dropped
//   and what they held is left (a leak of those objects, never a use of freed memory), and its count
//   with them. One whose end could not be watched (first seen as it ended, say) is looked up by its
//   number in the runtime's list, which the runtime walks under its own lock. Before 3.12 the end is
//   told through the interpreter's atexit module, which Python code can run early or clear: a call
//   that is not the interpreter's end (a Python frame current, or another thread state of the
//   interpreter alive) changes nothing but that the interpreter is learnt again on its next
//   callback, and one that lives by the table is looked up all the same, so that an end never told
//   is still found.
// - The interpreter's life ends at its very last step (runtime/base/life.h, which the import
//   refuses to start without): every record is emptied without touching an object, what waits is
//   deleted, and main_interpreter becomes null, so that a later life of the interpreter in the same
//   process (finalized and initialised again) holds nothing.

namespace pyhost_held {
PyInterpreterState* main_interpreter = nullptr;
}  // namespace pyhost_held

namespace {

using namespace pyhost_held;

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

// The interpreter `id` ends (its own exit function, under its lock, which it shares with the main
// one), or was found gone: every record of it is emptied without letting go of its objects, its
// count with them. An interpreter found gone that was never learnt is noted as ended, since no
// later interpreter of the life takes its number.
void interpreter_ends(std::int64_t id) noexcept {
    pthread_mutex_lock(&records_lock);
    if (KnownInterpreter* entry = find_known_locked(id))
        entry->state = Known::ended;
    else
        add_known_locked(id, Known::ended);
    pthread_mutex_unlock(&records_lock);
    forget_records_of(id, false);
}

}  // namespace

// Whether what an interpreter of this number holds may still be let go of: it is not known to
// have ended, and, where its end may go untold (first seen as it ended, say, or, before 3.12, its
// atexit module cleared), it is on the runtime's list, which the runtime walks under its own lock.
// Under the interpreter lock.
bool pyhost_held::interpreter_alive(std::int64_t id) noexcept {
    pthread_mutex_lock(&records_lock);
    const KnownInterpreter* entry = find_known_locked(id);
    const Known state = entry != nullptr ? entry->state : Known::untold;
    pthread_mutex_unlock(&records_lock);
    if (state == Known::ended) return false;
    if (state == Known::own_lock || (state == Known::lives && !compat::interpreter_end_may_go_untold)) return true;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    const bool alive = compat::interpreter_listed(id);
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    if (!alive) interpreter_ends(id);
    return alive;
}

namespace {

void interpreter_ends_c(void* id) noexcept {
    interpreter_ends(static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(id)));
}

// Whether the exit functions of the interpreter `id` run because it ends: Py_EndInterpreter runs
// them on the interpreter's last thread state, with no Python frame current. Python code that runs
// them early (atexit._run_exitfuncs()) has a frame, or runs on another thread state of the
// interpreter than the one it runs in (a thread started with that function as its target).
bool ends_now(std::int64_t id) noexcept {
    PyThreadState* tstate = PyThreadState_Get();
    PyInterpreterState* interp = compat::current_interpreter();
    return PyInterpreterState_GetID(interp) == id && !compat::python_frame_current() &&
           PyInterpreterState_ThreadHead(interp) == tstate && PyThreadState_Next(tstate) == nullptr;
}

// Forgets what was learnt of the interpreter `id`, so that its next callback registers its end
// again (the call that ran its exit functions early emptied their list).
void learn_again(std::int64_t id) noexcept {
    pthread_mutex_lock(&records_lock);
    if (KnownInterpreter* entry = find_known_locked(id)) *entry = known[--known_count];
    pthread_mutex_unlock(&records_lock);
}

PyObject* interpreter_ends_py(PyObject* id_object, PyObject*) noexcept {
    const std::int64_t id = PyLong_AsLongLong(id_object);
    if (ends_now(id))
        interpreter_ends(id);
    else
        learn_again(id);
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


// The interpreter's life has ended (its very last step): every record of it is emptied without
// letting go of its objects, what was handed over is deleted, and nothing is held from now on.
// No other thread runs Python code now.
void end_of_life() noexcept {
    close_requests();
    forget_records_of(0, true);
    forget_interpreters();
    pyhost_items_held.store(0, std::memory_order_relaxed);
    main_interpreter = nullptr;  // every later callback takes the path that refuses
}

}  // namespace

namespace pyhost_held {

[[gnu::cold, gnu::noinline]] bool other_interpreter(PyInterpreterState* interp, Where& where) noexcept {
    if (main_interpreter == nullptr) return false;  // a later life, or not started
    const std::int64_t id = PyInterpreterState_GetID(interp);
    if (learn_interpreter(interp, id) == Known::own_lock) return false;
    where = {interp, id};
    return true;
}

[[gnu::cold, gnu::noinline]] bool refuse_hold() noexcept {
    PyErr_SetString(PyExc_RuntimeError,
                    main_interpreter == nullptr
                        ? "brivex.diagram cannot hold an item for .NET after the interpreter that imported it was "
                          "finalized"
                        : "brivex.diagram cannot hold an item for .NET under an interpreter that may have its own "
                          "GIL");
    return false;
}

bool start_interpreters() noexcept {
    // The start-up watches the end of the life before it starts anything (module/startup.cpp).
    PyShLife_AtEnd(end_of_life);
    main_interpreter = PyInterpreterState_Main();
    return true;
}

}  // namespace pyhost_held
