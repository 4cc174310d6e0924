// The one place where differences of the C API between CPython 3.8 and 3.13 are bridged.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <cstdint>

#if PY_VERSION_HEX < 0x030A0000
static inline PyObject* Py_NewRef(PyObject* o) { Py_INCREF(o); return o; }
static inline PyObject* Py_XNewRef(PyObject* o) { Py_XINCREF(o); return o; }
static inline int Py_IsNone(PyObject* o) { return o == Py_None; }
#endif

#if PY_VERSION_HEX < 0x03090000
static inline void Py_SET_SIZE(PyVarObject* o, Py_ssize_t size) { o->ob_size = size; }
#define Py_SET_SIZE(o, size) Py_SET_SIZE(reinterpret_cast<PyVarObject*>(o), size)
static inline void Py_SET_TYPE(PyObject* o, PyTypeObject* type) { o->ob_type = type; }
static inline void Py_SET_REFCNT(PyObject* o, Py_ssize_t count) { o->ob_refcnt = count; }
#define Py_SET_TYPE(o, type) Py_SET_TYPE(reinterpret_cast<PyObject*>(o), type)
#define Py_SET_REFCNT(o, count) Py_SET_REFCNT(reinterpret_cast<PyObject*>(o), count)
#endif

namespace compat {

// Strings must be made ready before their storage is read on interpreters that still
// carry legacy (non-canonical) strings; from 3.12 on every str is ready.
inline int unicode_ready(PyObject* s) {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_READY(s);
#else
    (void)s;
    return 0;
#endif
}

// The interpreter the calling thread runs in (the thread holds the GIL).
inline PyInterpreterState* current_interpreter() {
#if PY_VERSION_HEX < 0x03090000
    return _PyInterpreterState_Get();
#else
    return PyInterpreterState_Get();
#endif
}

// The number the interpreter gives each thread state it makes, never the same twice: a thread
// state made later at the same address has another.
inline unsigned long long thread_state_id(PyThreadState* state) {
    return state->id;
}

// The calling thread's current thread state, or null where there is none (without the fatal
// error that PyThreadState_Get gives then).
inline PyThreadState* current_thread_state_or_null() {
#if PY_VERSION_HEX < 0x030D0000
    return _PyThreadState_UncheckedGet();
#else
    return PyThreadState_GetUnchecked();
#endif
}

// The interpreter a thread state belongs to, read where PyThreadState_GetInterpreter would call.
inline PyInterpreterState* thread_state_interpreter(PyThreadState* state) {
    return state->interp;
}

// Whether the interpreter is being finalized, when pending calls no longer run.
inline bool is_finalizing() {
#if PY_VERSION_HEX < 0x030D0000
    return _Py_IsFinalizing() != 0;
#else
    return Py_IsFinalizing() != 0;
#endif
}

// The thread state's dictionary, without making one when it has none (PyThreadState_GetDict
// would).
inline PyObject* thread_state_dict(PyThreadState* state) {
    return state->dict;
}

// Takes the thread state's reference to its dictionary (the caller now owns it).
inline PyObject* take_thread_state_dict(PyThreadState* state) {
    PyObject* dict = state->dict;
    state->dict = nullptr;
    return dict;
}

// Whether the interpreter has made its last pending calls as it exits: 3.8 makes them before the
// exit functions run, and a request made after prints a SystemError there (compat_pending.c
// points at its flag); later versions make them as finalizing begins, and take a request made in
// an exit function without a word.
extern "C" const int* const brivex_compat_pending_calls_finishing;
inline bool pending_calls_finished_early() {
    return *brivex_compat_pending_calls_finishing != 0;
}

// Whether the main thread runs pending calls under whichever interpreter it is in (3.8, whose
// pending calls are the runtime's), not only under the interpreter that asked for them.
inline constexpr bool kPendingCallsUnderAnyInterpreter = PY_VERSION_HEX < 0x03090000;

// Whether the interpreter still runs pending calls. Callable without the interpreter lock, and
// after the interpreter has gone.
inline bool pending_calls_run() {
    return Py_IsInitialized() && !is_finalizing() && !pending_calls_finished_early();
}

#if PY_VERSION_HEX >= 0x03090000 && PY_VERSION_HEX < 0x030C0000
extern "C" int _PyEval_AddPendingCall(PyInterpreterState*, int (*)(void*), void*);
#endif

// Asks the main interpreter's main thread to call `f`, from any thread, with or without the
// interpreter lock or a thread state: 3.9 to 3.11 give Py_AddPendingCall's request to the
// interpreter of the current thread state (a fatal error where there is none); 3.8 and 3.12 on
// give every request to the main interpreter. 0 when asked.
inline int add_main_pending_call(int (*f)(void*), void* arg) {
#if PY_VERSION_HEX >= 0x03090000 && PY_VERSION_HEX < 0x030C0000
    return _PyEval_AddPendingCall(PyInterpreterState_Main(), f, arg);
#else
    return Py_AddPendingCall(f, arg);
#endif
}

// The hook the interpreter calls as a thread state ends, whatever keeps its dictionary: up to
// 3.11 as the thread state is deleted, on 3.12 at the end of its clear, after every finalizer the
// clear runs. 3.13 has none. The threading module keeps the lock that tells a thread has ended in
// it, and drops the data it finds there with Py_DECREF when it sets its own.
#if PY_VERSION_HEX < 0x030D0000
inline constexpr bool kThreadStateHook = true;
inline void (*thread_state_hook(PyThreadState* state))(void*) {
    return state->on_delete;
}
inline void* thread_state_hook_data(PyThreadState* state) {
    return state->on_delete_data;
}
inline void set_thread_state_hook(PyThreadState* state, void (*hook)(void*), void* data) {
    state->on_delete = hook;
    state->on_delete_data = data;
}
inline bool thread_state_being_cleared(PyThreadState*) {
    return false;  // not needed where the hook runs after the clear
}
#else
inline constexpr bool kThreadStateHook = false;
inline void (*thread_state_hook(PyThreadState*))(void*) {
    return nullptr;
}
inline void* thread_state_hook_data(PyThreadState*) {
    return nullptr;
}
inline void set_thread_state_hook(PyThreadState*, void (*)(void*), void*) {}
// From 3.12 on the interpreter marks a thread state as its clear begins.
inline bool thread_state_being_cleared(PyThreadState* state) {
    return state->_status.finalizing != 0;
}
#endif

// Fetch the pending exception as (type, value, traceback), normalised.
inline void fetch_normalized(PyObject** type, PyObject** value, PyObject** tb) {
    PyErr_Fetch(type, value, tb);
    PyErr_NormalizeException(type, value, tb);
}

// Gives a type its version tag (the number the interpreter changes whenever the type or a base
// is modified) where the interpreter offers that, from 3.12 on; before, looking a name up in the
// type assigns it through the method cache. Either way the tag may stay unassigned: ask
// valid_version_tag after.
inline void assign_version_tag(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
    PyUnstable_Type_AssignVersionTag(type);
#else
    (void)type;
#endif
}

// The type's version tag, 0 when it has none valid. Before 3.11 a modification clears the
// valid flag and leaves the old number; from 3.11 on it sets the number to 0 as well (the
// specializing interpreter compares the numbers alone), and from 3.13 on the flag is unused.
inline unsigned int valid_version_tag(PyTypeObject* type) {
#if PY_VERSION_HEX < 0x030B0000
    if ((type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) == 0) return 0;
#endif
    return type->tp_version_tag;
}

// Whether the type's valid version tag is `tag`, a tag (never 0) valid_version_tag answered
// before: whether the type was not modified since.
inline bool version_tag_is(PyTypeObject* type, unsigned int tag) {
#if PY_VERSION_HEX < 0x030B0000
    if ((type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) == 0) return false;
#endif
    return type->tp_version_tag == tag;
}

// The same for three types at once, their valid flags tested together.
inline bool version_tags_are(PyTypeObject* a, unsigned int tag_a, PyTypeObject* b, unsigned int tag_b,
                             PyTypeObject* c, unsigned int tag_c) {
#if PY_VERSION_HEX < 0x030B0000
    if ((a->tp_flags & b->tp_flags & c->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) == 0) return false;
#endif
    return a->tp_version_tag == tag_a && b->tp_version_tag == tag_b && c->tp_version_tag == tag_c;
}

// Lets go of a reference to one of the small ints the interpreter keeps for good (-5 to 256),
// which is never the last one: from 3.12 on they are immortal and need nothing, before a count
// to take one from.
inline void release_small_int(PyObject* v) {
#if PY_VERSION_HEX >= 0x030C0000
    (void)v;
#else
    --v->ob_refcnt;
#endif
}

// A number that changes whenever the dictionary does, so "changed since?" costs one compare.
// From 3.12 on the field is deprecated for readers (it still changes with every change, for the
// dictionary watchers' sake); no other answer to that question is as cheap.
inline std::uint64_t dict_version(PyObject* dict) {
#if PY_VERSION_HEX >= 0x030C0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#if PY_VERSION_HEX >= 0x030C0000
#pragma GCC diagnostic pop
#endif
}

// The n least significant bytes of an int, most significant first and unsigned; -1 with
// OverflowError when it is negative or does not fit.
inline int long_as_big_endian(PyObject* v, unsigned char* out, size_t n) {
#if PY_VERSION_HEX >= 0x030D0000
    return _PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(v), out, n, 0, 0, 1);
#else
    return _PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(v), out, n, 0, 0);
#endif
}

}  // namespace compat
