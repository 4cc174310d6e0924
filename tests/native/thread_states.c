/* Runs Python code under given thread states on an OS thread of its own, which ends before the
 * call returns, so that tests can clear a thread state on another thread than the one that used
 * it; and as a host's pooled OS thread does, under a thread state made and deleted for each call. Built once, without the headers of any one interpreter: it names the few C-API functions it
 * calls, which the interpreter that loads it provides. */
#include <pthread.h>
#include <stddef.h>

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

static void* take_pooled_turns(void* arg) {
    struct pooled* p = (struct pooled*)arg;
    for (int i = 0; i < p->times && !p->failed; ++i) {
        int state = PyGILState_Ensure();  /* a thread state made for this call alone */
        PyObject* result = PyObject_CallObject(p->callable, NULL);
        if (result != NULL) {
            Py_DecRef(result);
        } else {
            PyErr_Print();
            p->failed = 1;
        }
        PyGILState_Release(state);  /* and deleted, while the OS thread lives on */
    }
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
