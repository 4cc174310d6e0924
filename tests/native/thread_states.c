/* Runs Python code under given thread states on an OS thread of its own, which ends before the
 * call returns, so that tests can clear a thread state on another thread than the one that used
 * it; as a host's pooled OS thread does, under a thread state made and deleted for each call; and
 * as a host library's thread-specific key destructor does as the OS thread ends. Also holds an OS
 * thread's end back after Python has let go of it. Built once, without the headers of any one
 * interpreter: it names the few C-API functions it calls, which the interpreter that loads it
 * provides. */
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

typedef void PyObject;
typedef void PyThreadState;

extern void PyEval_RestoreThread(PyThreadState*);
extern PyThreadState* PyEval_SaveThread(void);
extern PyObject* PyObject_CallObject(PyObject*, PyObject*);
extern void Py_DecRef(PyObject*);
extern void PyErr_Print(void);
extern int PyGILState_Ensure(void);
extern void PyGILState_Release(int);

struct turns {
    int count;
    PyThreadState** states;
    PyObject** callables;
    int failed;
};

static void* take_turns(void* arg) {
    struct turns* t = (struct turns*)arg;
    for (int i = 0; i < t->count; ++i) {
        PyEval_RestoreThread(t->states[i]);
        PyObject* result = PyObject_CallObject(t->callables[i], NULL);
        if (result != NULL) {
            Py_DecRef(result);
        } else {
            PyErr_Print();
            t->failed = 1;
        }
        PyEval_SaveThread();
    }
    return NULL;
}

/* Calls callables[i] under states[i], in turn, on a new OS thread, and returns once that thread
 * has ended: 0 when every call returned, 1 when one raised (printed), -1 when no thread started.
 * The caller must not hold the interpreter lock (a ctypes.CDLL call releases it). */
int brivex_take_turns(int count, PyThreadState** states, PyObject** callables) {
    struct turns t = {count, states, callables, 0};
    pthread_t thread;
    if (pthread_create(&thread, NULL, take_turns, &t) != 0) return -1;
    pthread_join(thread, NULL);
    return t.failed;
}

struct pooled {
    int times;
    PyObject* callable;
    int failed;
};

/* Calls `callable` under a thread state made for this call alone, and deleted after it while the
 * OS thread lives on; sets *failed when it raised (printed). */
static void call_under_gil(PyObject* callable, int* failed) {
    int state = PyGILState_Ensure();
    PyObject* result = PyObject_CallObject(callable, NULL);
    if (result != NULL) {
        Py_DecRef(result);
    } else {
        PyErr_Print();
        *failed = 1;
    }
    PyGILState_Release(state);
}

static void* take_pooled_turns(void* arg) {
    struct pooled* p = (struct pooled*)arg;
    for (int i = 0; i < p->times && !p->failed; ++i) call_under_gil(p->callable, &p->failed);
    return NULL;
}

/* Calls `callable` `times` times on one new OS thread, each time under a thread state of its own
 * that is deleted after the call, and returns once that thread has ended: 0 when every call
 * returned, 1 when one raised (printed), -1 when no thread started. The caller must not hold the
 * interpreter lock. */
int brivex_pooled_turns(int times, PyObject* callable) {
    struct pooled p = {times, callable, 0};
    pthread_t thread;
    if (pthread_create(&thread, NULL, take_pooled_turns, &p) != 0) return -1;
    pthread_join(thread, NULL);
    return p.failed;
}

struct late {
    PyObject* first;
    PyObject* late;
    int round;
    int failed;
    int call_round; /* the round of destructors that calls `late` */
};

static pthread_key_t late_key;
static pthread_once_t late_key_once = PTHREAD_ONCE_INIT;

/* The C library runs the destructors of the keys set on the ending thread in rounds, in the
 * order the keys were made, while destructors set keys anew (at most 4 rounds). This one sets its
 * key again until the round that calls the Python code (the second, unless told otherwise), so
 * that the call comes after every destructor of the first round, whichever key was made first. */
static void as_thread_ends(void* arg) {
    struct late* l = (struct late*)arg;
    if (++l->round < l->call_round) {
        pthread_setspecific(late_key, l);
        return;
    }
    call_under_gil(l->late, &l->failed);
}

static void make_late_key(void) {
    pthread_key_create(&late_key, as_thread_ends);
}

static void* call_then_end(void* arg) {
    struct late* l = (struct late*)arg;
    if (l->first != NULL) call_under_gil(l->first, &l->failed);
    pthread_setspecific(late_key, l);
    return NULL;
}

/* Calls `first` (unless NULL) on a new OS thread under a thread state made and deleted for the
 * call, then, as that thread ends, `late` under another from a key's destructor, after the other
 * destructors' first round; returns once the thread has ended: 0 when both calls returned, 1 when
 * one raised (printed), -1 when no thread started. The caller must not hold the interpreter lock. */
int brivex_call_as_thread_ends_in_round(PyObject* first, PyObject* late, int round);

int brivex_call_as_thread_ends(PyObject* first, PyObject* late) {
    return brivex_call_as_thread_ends_in_round(first, late, 2);
}

/* The same, with `late` called in the given round of destructors (2 to 4: the C library's last). */
int brivex_call_as_thread_ends_in_round(PyObject* first, PyObject* late, int round) {
    struct late l = {first, late, 0, 0, round};
    pthread_t thread;
    if (pthread_once(&late_key_once, make_late_key) != 0) return -1;
    if (pthread_create(&thread, NULL, call_then_end, &l) != 0) return -1;
    pthread_join(thread, NULL);
    return l.failed;
}

static pthread_key_t held_back_key;
static pthread_once_t held_back_once = PTHREAD_ONCE_INIT;
static int held_back_made = -1;

static void hold_back(void* arg) {
    intptr_t ms = (intptr_t)arg;
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0) {
    }
}

static void make_held_back_key(void) {
    held_back_made = pthread_key_create(&held_back_key, hold_back);
}

/* Makes, the first time, a key whose destructor holds back the end of each OS thread it is set on:
 * the C library runs the destructors in the order the keys were made, so this one runs before
 * those of keys made after it. With `ms` above 0, sets it on the calling thread, whose end then
 * waits `ms` milliseconds before those later destructors run (after Python let go of the thread:
 * its join has returned). 0 when done. */
int brivex_hold_back_thread_end(int ms) {
    if (pthread_once(&held_back_once, make_held_back_key) != 0 || held_back_made != 0) return -1;
    if (ms <= 0) return 0;
    return pthread_setspecific(held_back_key, (void*)(intptr_t)ms);
}
