// The one place where differences of the C API between CPython 3.8 and 3.13 are bridged.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>
#if PY_VERSION_HEX < 0x030B0000
#include <frameobject.h>
#endif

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

// Whether a Python frame is current on the calling thread (a stack that a library started with a C
// callable has none), told without making the frame's object: from 3.11 on, asking for the frame
// would make one for a frame that has none yet, while its globals are read from it as it is.
inline bool python_frame_current() {
#if PY_VERSION_HEX < 0x030B0000
    return PyEval_GetFrame() != nullptr;
#else
    return PyEval_GetGlobals() != nullptr;
#endif
}

// Whether the interpreter is being finalized, when pending calls no longer run.
inline bool is_finalizing() {
#if PY_VERSION_HEX < 0x030D0000
    return _Py_IsFinalizing() != 0;
#else
    return Py_IsFinalizing() != 0;
#endif
}

// Whether the interpreter has made its last pending calls as it exits: 3.8 makes them before the
// exit functions run, and a request made after prints a SystemError there (compat_pending.c
// points at its flag); later versions make them as finalizing begins, and take a request made in
// an exit function without a word.
extern "C" const int* const brivex_compat_pending_calls_finishing;
inline bool pending_calls_finished_early() {
    return *brivex_compat_pending_calls_finishing != 0;
}

// Whether the interpreter still runs pending calls. Callable without the interpreter lock, and
// after the interpreter has gone.
inline bool pending_calls_run() {
    return Py_IsInitialized() && !is_finalizing() && !pending_calls_finished_early();
}

#if PY_VERSION_HEX >= 0x03090000 && PY_VERSION_HEX < 0x030D0000
extern "C" int brivex_compat_add_main_pending_call(int (*)(void*), void*);
#endif

// Asks the main interpreter's main thread to call `f`, from any thread, with or without the
// interpreter lock or a thread state, and tells it at once, even while it computes without
// blocking. 3.9 to 3.11 give Py_AddPendingCall's request to the interpreter of the current thread
// state (a fatal error where there is none), and 3.9 to 3.12 tell the main thread of another
// thread's request only once it blocks (compat_pending.c tells it at once); 3.8 and 3.13 do both
// themselves. 0 when asked.
inline int add_main_pending_call(int (*f)(void*), void* arg) {
#if PY_VERSION_HEX >= 0x03090000 && PY_VERSION_HEX < 0x030D0000
    return brivex_compat_add_main_pending_call(f, arg);
#else
    return Py_AddPendingCall(f, arg);
#endif
}

#if PY_VERSION_HEX < 0x03090000
extern "C" int brivex_compat_add_pending_call_unless_finishing(int (*)(void*), void*);
#elif PY_VERSION_HEX < 0x030C0000
extern "C" int brivex_compat_add_main_pending_call_unless_finalizing(int (*)(void*), void*);
#endif

// The same request, refused (non-zero) where the interpreter no longer makes pending calls. Before
// 3.12 the test and the request are one step with respect to the interpreter's own finalization
// (compat_pending.c): 3.8 tests its finishing flag under its queue's lock, 3.9 to 3.11 the runtime's
// finalizing state under the runtime's lock of interpreters, which the finalizing thread takes
// before it tears the interpreter down. From 3.12 on the caller closes its requests from an exit
// hook of the interpreter's own (pending_requests_closed_by_caller). Callable without the
// interpreter lock or a thread state, while the life of the interpreter lasts.
inline int add_main_pending_call_while_run(int (*f)(void*), void* arg) {
#if PY_VERSION_HEX < 0x03090000
    if (!Py_IsInitialized() || is_finalizing()) return -1;
    return brivex_compat_add_pending_call_unless_finishing(f, arg);
#elif PY_VERSION_HEX < 0x030C0000
    return brivex_compat_add_main_pending_call_unless_finalizing(f, arg);
#else
    if (!Py_IsInitialized() || is_finalizing()) return -1;
    return add_main_pending_call(f, arg);
#endif
}

#if PY_VERSION_HEX >= 0x030D0000
// 3.13 tells an interpreter's settings (its lock among them) only through this, which its
// interpreters module uses.
extern "C" int _PyInterpreterConfig_InitFromState(PyInterpreterConfig*, PyInterpreterState*);
#endif

// The frame that called `frame` (null: none), borrowed: a frame that runs keeps its callers.
inline PyFrameObject* frame_back(PyFrameObject* frame) {
#if PY_VERSION_HEX < 0x03090000
    return frame->f_back;
#else
    PyFrameObject* back = PyFrame_GetBack(frame);
    Py_XDECREF(back);
    return back;
#endif
}

extern "C" PyInterpreterState* _PyInterpreterState_LookUpID(std::int64_t);

// Whether an interpreter of number `id` is on the runtime's list, which the runtime walks under
// its own lock; it compares numbers alone, never reading an interpreter that has gone. Under the
// interpreter lock; may leave an error set.
inline bool interpreter_listed(std::int64_t id) {
    return _PyInterpreterState_LookUpID(id) != nullptr;
}

// Whether `interp` may run beside the main interpreter under an interpreter lock of its own (3.12
// on). 3.12 tells only whether it refuses modules that keep state for the whole process, as this
// one does, which every interpreter with a lock of its own must (a legacy one does not). 1 yes, 0
// no, -1 with an error set. Under `interp`'s lock.
inline int may_have_own_lock(PyInterpreterState* interp) {
#if PY_VERSION_HEX >= 0x030D0000
    PyInterpreterConfig config;
    if (_PyInterpreterConfig_InitFromState(&config, interp) < 0) return -1;
    return config.gil == PyInterpreterConfig_OWN_GIL ? 1 : 0;
#elif PY_VERSION_HEX >= 0x030C0000
    return _PyInterpreterState_HasFeature(interp, Py_RTFLAGS_MULTI_INTERP_EXTENSIONS) ? 1 : 0;
#else
    (void)interp;
    return 0;
#endif
}

// Asks `interp` (the current one) to call f(arg) as it ends, before its objects go: 3.12 on take a
// C function; before, its atexit module takes `callable` (a builtin of ours), called with no
// arguments. 0 when asked.
inline int at_interpreter_end(PyInterpreterState* interp, void (*f)(void*), void* arg, PyObject* callable) {
#if PY_VERSION_HEX >= 0x030D0000
    (void)callable;
    return PyUnstable_AtExit(interp, f, arg);
#elif PY_VERSION_HEX >= 0x030C0000
    (void)callable;
    return _Py_AtExit(interp, f, arg);
#else
    (void)interp;
    (void)f;
    (void)arg;
    PyObject* atexit = PyImport_ImportModule("atexit");
    if (atexit == nullptr) return -1;
    PyObject* done = PyObject_CallMethod(atexit, "register", "O", callable);
    Py_DECREF(atexit);
    if (done == nullptr) return -1;
    Py_DECREF(done);
    return 0;
#endif
}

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

// Whether a caller of add_main_pending_call_while_run must close its requests itself before the
// interpreter is torn down, from an exit hook of the interpreter's own (at_interpreter_end, a C
// function from 3.12 on, run after the exit functions and the modules' finalization while the
// interpreter is still listed): before 3.12 the request refuses itself in one step (see there).
constexpr bool pending_requests_closed_by_caller = PY_VERSION_HEX >= 0x030C0000;

// Whether an interpreter's end, asked for through at_interpreter_end, may go untold or be told
// early: before 3.12 it is an entry of the interpreter's atexit module, which Python code can clear
// (atexit._clear(), atexit.unregister, a replaced module) or run early (atexit._run_exitfuncs()).
constexpr bool interpreter_end_may_go_untold = PY_VERSION_HEX < 0x030C0000;

// Whether the calling thread runs under an interpreter other than the main one (it holds that
// interpreter's lock). What the module keeps for the process is the main interpreter's, and such an
// interpreter may run beside it under a lock of its own: a callback that finds itself there keeps
// nothing and answers from that interpreter's own objects. Two calls: for a path that has left its
// fast path already.
inline bool other_interpreter() {
    return current_interpreter() != PyInterpreterState_Main();
}

}  // namespace compat

namespace compat {

// Whether the calling thread is the one finalizing the interpreter (which the interpreter never
// ends). Callable without the interpreter lock, and after the interpreter has gone.
extern "C" int brivex_compat_is_finalizing_thread(void);
inline bool is_finalizing_thread() {
    return brivex_compat_is_finalizing_thread() != 0;
}

}  // namespace compat
