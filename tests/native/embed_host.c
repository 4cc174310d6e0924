/* An embedding host for the tests: it loads the libpython it is given, runs Python code in lives of
 * the interpreter or beside interpreters with a GIL of their own on threads of its own, and holds
 * back for a while every request for a pending call made by a thread without a thread state, so
 * that the interpreter can finalize between that thread's check and its request. Built once,
 * without the headers of any one interpreter: it names the C-API functions it calls and finds them
 * by name in the library it loaded.
 *
 * Usage:
 *   embed_host <libpython> lives <code>...
 *       Each code runs in a life of the interpreter of its own (Py_Initialize, the code, Py_FinalizeEx).
 *   embed_host <libpython> own-gil <code before> <code during> [<isolated code> <isolated list>]
 *       The code before runs in the main interpreter; then two interpreters with a GIL of their own
 *       walk on threads of the host (.NET, through the stand-in's assembly, reads a nested Python
 *       list 300 times in each), one ended on the thread it walked on, the other on another thread
 *       after the OS thread it walked on has ended, while the code during runs on the main thread
 *       (until embed_host.isolated_done(), say). Then the interpreter is finalized. Given the
 *       isolated code and list, each of those interpreters runs the code first, and walks the list
 *       that the expression makes there in place of the nested one; after each walk that crossed,
 *       .NET hands back what it read in a list it builds (the stand-in's standin_list_items), which
 *       the code's function describe, where it defines one, is called with, beside the list of
 *       date_results() (below).
 *
 * Python code reaches the host through its built-in module embed_host, which needs no ctypes
 * (3.12's cannot be imported in a second life of the interpreter):
 *   watch(o)            takes a reference to o for good and reports its count after each life;
 *   requests_held()     how many requests for a pending call were held back so far;
 *   call_on_thread(f)   calls f() on a new OS thread of the host, under a thread state of its own,
 *                       and returns once f has returned, while that thread is still ending (the
 *                       interpreter lock is let go of meanwhile): 0, or 1 when f raised (printed);
 *   walk(o)             .NET reads the list o (the stand-in's standin_collection_from_py): True when
 *                       it crossed, the Python error when one was raised, False for neither;
 *   items_held()        the module's count of items held (brivex_diagram_items_held), None before the
 *                       module was loaded;
 *   isolated_done()     whether the interpreters with a GIL of their own have ended;
 *   isolated_walks()    how many walks they have ended so far;
 *   date_results()      a list of dates and times .NET makes (DateTime, DateTimeOffset, TimeSpan and
 *                       zone results), as after each walk in an interpreter whose code defines
 *                       describe.
 *
 * Output lines for the tests start with "@@": after each life, the reference counts of the objects
 * watched so far; for each interpreter with a GIL of its own, its walks that crossed, that raised a
 * Python error there (with the first error's text) and that failed without one, then the repr of
 * the first list .NET handed back and how many of the later ones had another.
 *
 * Exit status: 0 when everything ran; 1 when Python code raised (its traceback printed); 2 when a
 * finalization failed; 3 for a wrong use or a library or function that could not be loaded; 4 when
 * an interpreter with a GIL of its own could not be made; 5 when a held-back request had not ended
 * 10 s after the last finalization. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef void PyObject;
typedef void PyThreadState;

/* PyStatus and PyInterpreterConfig, as 3.12's and 3.13's public headers lay them out. */
typedef struct {
    int type; /* 0: ok, 1: error, 2: exit */
    const char* func;
    const char* err_msg;
    int exitcode;
} Status;

typedef struct {
    int use_main_obmalloc;
    int allow_fork;
    int allow_exec;
    int allow_threads;
    int allow_daemon_threads;
    int check_multi_interp_extensions;
    int gil; /* 2: a GIL of its own */
} InterpreterConfig;

/* PyMethodDef and PyModuleDef, as the stable ABI lays them out on every supported version. */
typedef struct {
    const char* name;
    PyObject* (*function)(PyObject*, PyObject*);
    int flags;
    const char* doc;
} MethodDef;

typedef struct {
    ptrdiff_t refcnt;
    void* type;
    PyObject* (*init)(void);
    ptrdiff_t index;
    PyObject* copy;
    const char* name;
    const char* doc;
    ptrdiff_t size;
    MethodDef* methods;
    void* slots;
    void* traverse;
    void* clear;
    void* free;
} ModuleDef;

enum { kEvalInput = 258, kMethNoArgs = 0x4, kMethO = 0x8, kApiVersion = 1013 };

static void* libpython;

static struct {
    void (*Initialize)(void);
    int (*FinalizeEx)(void);
    int (*RunSimpleStringFlags)(const char*, void*);
    PyObject* (*RunStringFlags)(const char*, int, PyObject*, PyObject*, void*);
    PyThreadState* (*SaveThread)(void);
    void (*RestoreThread)(PyThreadState*);
    PyThreadState* (*GILStateThisThread)(void);
    int (*GILStateEnsure)(void);
    void (*GILStateRelease)(int);
    void (*IncRef)(PyObject*);
    void (*DecRef)(PyObject*);
    PyObject* (*CallObject)(PyObject*, PyObject*);
    PyObject* (*ErrOccurred)(void);
    void (*ErrFetch)(PyObject**, PyObject**, PyObject**);
    void (*ErrPrint)(void);
    PyObject* (*ObjectStr)(PyObject*);
    PyObject* (*ObjectRepr)(PyObject*);
    const char* (*UnicodeAsUTF8)(PyObject*);
    PyObject* (*LongFromLong)(long);
    PyObject* (*BoolFromLong)(long);
    PyObject* (*BuildValue)(const char*, ...);
    PyObject* (*ImportAddModule)(const char*);
    PyObject* (*ModuleGetDict)(PyObject*);
    PyObject* (*DictGetItemString)(PyObject*, const char*);
    PyObject* (*ModuleCreate2)(ModuleDef*, int);
    int (*ImportAppendInittab)(const char*, PyObject* (*)(void));
    void (*EndInterpreter)(PyThreadState*);
    Status (*NewInterpreterFromConfig)(PyThreadState**, const InterpreterConfig*); /* 3.12 on */
} py;

static int find(void* library, void* slot, const char* name) {
    void* found = dlsym(library, name);
    memcpy(slot, &found, sizeof found);
    if (found == NULL) fprintf(stderr, "embed_host: %s not found\n", name);
    return found != NULL;
}

static int load_python(const char* path) {
    /* Global, so that the extension modules the interpreter loads resolve against it. */
    libpython = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    if (libpython == NULL) {
        fprintf(stderr, "embed_host: %s\n", dlerror());
        return 0;
    }
    void* from_config = dlsym(libpython, "Py_NewInterpreterFromConfig"); /* 3.12 on */
    memcpy(&py.NewInterpreterFromConfig, &from_config, sizeof from_config);
    return find(libpython, &py.Initialize, "Py_Initialize") & find(libpython, &py.FinalizeEx, "Py_FinalizeEx") &
           find(libpython, &py.RunSimpleStringFlags, "PyRun_SimpleStringFlags") &
           find(libpython, &py.RunStringFlags, "PyRun_StringFlags") &
           find(libpython, &py.SaveThread, "PyEval_SaveThread") &
           find(libpython, &py.RestoreThread, "PyEval_RestoreThread") &
           find(libpython, &py.GILStateThisThread, "PyGILState_GetThisThreadState") &
           find(libpython, &py.GILStateEnsure, "PyGILState_Ensure") &
           find(libpython, &py.GILStateRelease, "PyGILState_Release") & find(libpython, &py.IncRef, "Py_IncRef") &
           find(libpython, &py.DecRef, "Py_DecRef") & find(libpython, &py.CallObject, "PyObject_CallObject") &
           find(libpython, &py.ErrOccurred, "PyErr_Occurred") & find(libpython, &py.ErrFetch, "PyErr_Fetch") &
           find(libpython, &py.ErrPrint, "PyErr_Print") & find(libpython, &py.ObjectStr, "PyObject_Str") &
           find(libpython, &py.ObjectRepr, "PyObject_Repr") &
           find(libpython, &py.UnicodeAsUTF8, "PyUnicode_AsUTF8") &
           find(libpython, &py.LongFromLong, "PyLong_FromLong") & find(libpython, &py.BoolFromLong, "PyBool_FromLong") &
           find(libpython, &py.BuildValue, "Py_BuildValue") &
           find(libpython, &py.ImportAddModule, "PyImport_AddModule") &
           find(libpython, &py.ModuleGetDict, "PyModule_GetDict") &
           find(libpython, &py.DictGetItemString, "PyDict_GetItemString") &
           find(libpython, &py.ModuleCreate2, "PyModule_Create2") &
           find(libpython, &py.ImportAppendInittab, "PyImport_AppendInittab") &
           find(libpython, &py.EndInterpreter, "Py_EndInterpreter");
}

/* The address of `name` in whichever loaded object defines it (the interpreter loads extension
 * modules, and the stand-in its assembly, each apart), null when none does. */
struct search {
    const char* name;
    void* found;
};

static int search_object(struct dl_phdr_info* info, size_t size, void* arg) {
    (void)size;
    struct search* s = (struct search*)arg;
    if (info->dlpi_name == NULL || info->dlpi_name[0] == '\0') return 0;
    void* handle = dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == NULL) return 0;
    s->found = dlsym(handle, s->name);
    dlclose(handle);
    return s->found != NULL;
}

static void* loaded_symbol(const char* name) {
    struct search s = {name, NULL};
    dl_iterate_phdr(search_object, &s);
    return s.found;
}

static void sleep_ms(int ms) {
    struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

/* ---------------------------------------------------------------------------------------------
 * Requests for a pending call held back. The executable's definitions come first in symbol
 * lookup, so the calls of the modules the interpreter loads (and its own, where it calls through
 * its exported names) reach these; each passes the call on to the library's own function, after
 * 300 ms where the calling thread has no thread state (an OS thread that ends, say). Arguments
 * pass through as they came: _PyEval_AddPendingCall takes three on 3.9 to 3.11 and four on 3.8,
 * 3.12 and 3.13. */

static atomic_int requests_held;      /* held back so far */
static atomic_int requests_in_flight; /* held back and not yet returned */
static _Thread_local int holding_back;

static int held_back_here(void) {
    return !holding_back && py.GILStateThisThread() == NULL;
}

static void begin_hold(void) {
    holding_back = 1;
    atomic_fetch_add(&requests_in_flight, 1);
    atomic_fetch_add(&requests_held, 1);
    sleep_ms(300);
}

static void end_hold(void) {
    atomic_fetch_sub(&requests_in_flight, 1);
    holding_back = 0;
}

int Py_AddPendingCall(int (*func)(void*), void* arg) {
    int (*real)(int (*)(void*), void*) = (int (*)(int (*)(void*), void*))dlsym(libpython, "Py_AddPendingCall");
    if (!held_back_here()) return real(func, arg);
    begin_hold();
    int result = real(func, arg);
    end_hold();
    return result;
}

int _PyEval_AddPendingCall(void* a, void* b, void* c, void* d) {
    typedef int (*Add)(void*, void*, void*, void*);
    Add real = (Add)dlsym(libpython, "_PyEval_AddPendingCall");
    if (!held_back_here()) return real(a, b, c, d);
    begin_hold();
    int result = real(a, b, c, d);
    end_hold();
    return result;
}

static int wait_for_held_requests(void) {
    for (int i = 0; i < 10000 && atomic_load(&requests_in_flight) > 0; ++i) sleep_ms(1);
    return atomic_load(&requests_in_flight) == 0;
}

/* ---------------------------------------------------------------------------------------------
 * Threads of the host that call into Python once, under a thread state of their own, and end. */

enum { kMostThreads = 64 };
static struct host_thread {
    pthread_t thread;
    PyObject* callable;
    int failed;
    sem_t called;
} threads[kMostThreads];
static int thread_count;

static void* call_once(void* arg) {
    struct host_thread* t = (struct host_thread*)arg;
    int state = py.GILStateEnsure();
    PyObject* result = py.CallObject(t->callable, NULL);
    if (result != NULL) {
        py.DecRef(result);
    } else {
        py.ErrPrint();
        t->failed = 1;
    }
    py.GILStateRelease(state);
    sem_post(&t->called);
    return NULL; /* the OS thread ends after the caller went on */
}

static void join_host_threads(void) {
    for (int i = 0; i < thread_count; ++i) pthread_join(threads[i].thread, NULL);
}

/* ---------------------------------------------------------------------------------------------
 * Objects watched across lives. */

enum { kMostWatched = 64 };
static PyObject* watched[kMostWatched];
static int watched_count;

static void report_watched(int life) {
    printf("@@life %d:", life);
    for (int i = 0; i < watched_count; ++i) printf(" %ld", (long)*(const ptrdiff_t*)watched[i]); /* ob_refcnt */
    printf("\n");
    fflush(stdout);
}

/* ---------------------------------------------------------------------------------------------
 * The built-in module embed_host. */

static void* (*collection_from_py)(const char*, PyObject*);
static void (*release_handle)(void*);
static PyObject* (*list_items)(void*);
typedef struct {
    int kind;
    void* value;
} VariantArg;
static long long (*collection_callback)(int, int, const char*, void*, long long, void*, VariantArg*, void**);
static const char* (*collection_callback_error)(void);

static int find_standin(void) {
    if (collection_from_py == NULL) {
        collection_from_py = (void* (*)(const char*, PyObject*))loaded_symbol("standin_collection_from_py");
        release_handle = (void (*)(void*))loaded_symbol("standin_release");
        list_items = (PyObject * (*)(void*)) loaded_symbol("standin_list_items");
        collection_callback = (long long (*)(int, int, const char*, void*, long long, void*, VariantArg*, void**))
            loaded_symbol("standin_collection_callback");
        collection_callback_error = (const char* (*)(void))loaded_symbol("standin_collection_callback_error");
    }
    return collection_from_py != NULL && release_handle != NULL && list_items != NULL && collection_callback != NULL &&
           collection_callback_error != NULL;
}

/* One value .NET makes through the write table's slot, called as the shape says with `a` and `i`:
 * a new reference, or the error's text as a str. */
static PyObject* made_by(int slot, const char* shape, void* a, long long i) {
    VariantArg variant = {-1, NULL};
    void* made = NULL;
    collection_callback(1, slot, shape, a, i, NULL, &variant, &made);
    return made != NULL ? made : py.BuildValue("s", collection_callback_error());
}

/* Dates and times .NET makes (2024-05-06 07:08:09.123456): a DateTime of each kind (unspecified,
 * UTC, local), a DateTimeOffset at -03:00, a TimeSpan and a zone without a name at +05:30. */
static PyObject* date_results(void) {
#define TICKS 638505760891234560LL
#define HOUR 36000000000LL
    static const long long naive[2] = {TICKS, 0}, utc[2] = {(long long)((unsigned long long)TICKS | 1ULL << 62), 0},
                           local[2] = {(long long)((unsigned long long)TICKS | 2ULL << 62), 2 * HOUR},
                           offset[2] = {TICKS, -3 * HOUR};
    return py.BuildValue("[NNNNNN]", made_by(8, "pi>o", (void*)naive, 0), made_by(8, "pi>o", (void*)utc, 0),
                         made_by(8, "pi>o", (void*)local, 0), made_by(9, "pi>o", (void*)offset, 0),
                         made_by(10, "n>o", NULL, -(25 * HOUR + 7)), made_by(11, "zone>o", NULL, 11 * HOUR / 2));
#undef TICKS
#undef HOUR
}

static atomic_int isolated_done;
static atomic_int isolated_walks;

static PyObject* module_watch(PyObject* self, PyObject* object) {
    (void)self;
    if (watched_count < kMostWatched) {
        py.IncRef(object);
        watched[watched_count++] = object;
    }
    return py.BuildValue("");
}

static PyObject* module_requests_held(PyObject* self, PyObject* unused) {
    (void)self, (void)unused;
    return py.LongFromLong(atomic_load(&requests_held));
}

static PyObject* module_call_on_thread(PyObject* self, PyObject* callable) {
    (void)self;
    if (thread_count == kMostThreads) return py.LongFromLong(-1);
    struct host_thread* t = &threads[thread_count];
    t->callable = callable;
    t->failed = 0;
    sem_init(&t->called, 0, 0);
    PyThreadState* state = py.SaveThread();
    int started = pthread_create(&t->thread, NULL, call_once, t) == 0;
    if (started) {
        ++thread_count;
        while (sem_wait(&t->called) != 0) {
        }
    }
    py.RestoreThread(state);
    return py.LongFromLong(started ? t->failed : -1);
}

static PyObject* module_walk(PyObject* self, PyObject* list) {
    (void)self;
    if (!find_standin()) return py.BoolFromLong(0);
    void* made = collection_from_py("list", list);
    if (made != NULL) release_handle(made);
    if (py.ErrOccurred() != NULL) return NULL;
    return py.BoolFromLong(made != NULL);
}

static PyObject* module_items_held(PyObject* self, PyObject* unused) {
    (void)self, (void)unused;
    ptrdiff_t (*held)(void) = (ptrdiff_t(*)(void))loaded_symbol("brivex_diagram_items_held");
    return held != NULL ? py.LongFromLong((long)held()) : py.BuildValue("");
}

static PyObject* module_isolated_done(PyObject* self, PyObject* unused) {
    (void)self, (void)unused;
    return py.BoolFromLong(atomic_load(&isolated_done));
}

static PyObject* module_date_results(PyObject* self, PyObject* unused) {
    (void)self, (void)unused;
    return find_standin() ? date_results() : py.BuildValue("");
}

static PyObject* module_isolated_walks(PyObject* self, PyObject* unused) {
    (void)self, (void)unused;
    return py.LongFromLong(atomic_load(&isolated_walks));
}

static MethodDef methods[] = {
    {"watch", module_watch, kMethO, NULL},
    {"requests_held", module_requests_held, kMethNoArgs, NULL},
    {"call_on_thread", module_call_on_thread, kMethO, NULL},
    {"walk", module_walk, kMethO, NULL},
    {"items_held", module_items_held, kMethNoArgs, NULL},
    {"isolated_done", module_isolated_done, kMethNoArgs, NULL},
    {"isolated_walks", module_isolated_walks, kMethNoArgs, NULL},
    {"date_results", module_date_results, kMethNoArgs, NULL},
    {NULL, NULL, 0, NULL},
};

/* Its size is 0, not -1: nothing of it is copied, so no object of one life is kept for the next. */
static ModuleDef module = {.refcnt = 1, .name = "embed_host", .size = 0, .methods = methods};

static PyObject* init_module(void) {
    return py.ModuleCreate2(&module, kApiVersion);
}

/* The interpreter forgets the modules added to its table as it finalizes. */
static void initialize(void) {
    py.ImportAppendInittab("embed_host", init_module);
    py.Initialize();
}

/* ---------------------------------------------------------------------------------------------
 * Lives of the interpreter. */

static int run_lives(int count, char** codes) {
    int status = 0;
    for (int i = 0; i < count; ++i) {
        initialize();
        if (py.RunSimpleStringFlags(codes[i], NULL) != 0) status = 1;
        if (py.FinalizeEx() < 0 && status == 0) status = 2;
        report_watched(i + 1);
    }
    return status;
}

/* ---------------------------------------------------------------------------------------------
 * Interpreters with a GIL of their own, walking on threads of the host. */

struct isolated {
    const char* name;
    int walks;
    PyThreadState* state;
    int made;
    int crossed, raised, silent;
    char error[256];
    char answer[2048]; /* the repr of the first list .NET handed back (or of its description) */
    int other_answers;
};

static const char* isolated_code;       /* run first in each, or null */
static const char* isolated_expression; /* the list each walks, or null: the nested one */

/* The text of the pending error, fetched and cleared, into `out`. */
static void take_error(char* out, size_t size) {
    PyObject *type, *error, *traceback;
    py.ErrFetch(&type, &error, &traceback);
    PyObject* text = error != NULL ? py.ObjectStr(error) : NULL;
    const char* utf8 = text != NULL ? py.UnicodeAsUTF8(text) : NULL;
    snprintf(out, size, "%s", utf8 != NULL ? utf8 : "?");
    if (text != NULL) py.DecRef(text);
    if (type != NULL) py.DecRef(type);
    if (error != NULL) py.DecRef(error);
    if (traceback != NULL) py.DecRef(traceback);
}

/* What .NET read in the walk that made `made`, handed back in a list it builds (or what the isolated
 * code's describe(list) makes of it, where it defines one), compared with the first such answer. */
static void note_answer(struct isolated* w, void* made, PyObject* globals) {
    PyObject* items = list_items(made);
    PyObject* describe = items != NULL ? py.DictGetItemString(globals, "describe") : NULL;
    if (describe != NULL) {
        PyObject* args = py.BuildValue("(ON)", items, date_results());
        py.DecRef(items);
        items = args != NULL ? py.CallObject(describe, args) : NULL;
        if (args != NULL) py.DecRef(args);
    }
    PyObject* text = items != NULL ? py.ObjectRepr(items) : NULL;
    const char* utf8 = text != NULL ? py.UnicodeAsUTF8(text) : NULL;
    char answer[sizeof w->answer];
    if (utf8 != NULL) {
        snprintf(answer, sizeof answer, "%s", utf8);
    } else {
        snprintf(answer, sizeof answer, "no list: ");
        take_error(answer + strlen(answer), sizeof answer - strlen(answer));
    }
    if (text != NULL) py.DecRef(text);
    if (items != NULL) py.DecRef(items);
    if (w->crossed == 1) {
        memcpy(w->answer, answer, sizeof answer);
    } else if (strcmp(w->answer, answer) != 0) {
        ++w->other_answers;
    }
}

static void* make_and_walk(void* arg) {
    struct isolated* w = (struct isolated*)arg;
    const InterpreterConfig config = {.allow_threads = 1, .check_multi_interp_extensions = 1, .gil = 2};
    Status status = py.NewInterpreterFromConfig(&w->state, &config);
    if (status.type != 0 || w->state == NULL) {
        const char* why = status.err_msg != NULL ? status.err_msg : "?";
        fprintf(stderr, "embed_host: no interpreter with a GIL of its own: %s\n", why);
        return NULL;
    }
    w->made = 1;
    PyObject* globals = py.ModuleGetDict(py.ImportAddModule("__main__"));
    if (isolated_code != NULL && py.RunSimpleStringFlags(isolated_code, NULL) != 0) return NULL;
    for (int i = 0; i < w->walks; ++i) {
        char nested[64];
        snprintf(nested, sizeof nested, "[[%d], [[%d, 'x']], 'y']", i, i);
        const char* expression = isolated_expression != NULL ? isolated_expression : nested;
        PyObject* value = py.RunStringFlags(expression, kEvalInput, globals, globals, NULL);
        if (value == NULL) {
            py.ErrPrint();
            break;
        }
        void* made = collection_from_py("list", value);
        py.DecRef(value);
        if (made != NULL) {
            ++w->crossed;
            if (isolated_expression != NULL) note_answer(w, made, globals);
            release_handle(made);
        }
        if (py.ErrOccurred() != NULL) {
            char error[sizeof w->error];
            take_error(error, sizeof error);
            if (w->raised++ == 0) memcpy(w->error, error, sizeof error);
        } else if (made == NULL) {
            ++w->silent;
        }
        atomic_fetch_add(&isolated_walks, 1);
    }
    return NULL;
}

/* Made, walks, and is ended on one thread. */
static void* walk_and_end(void* arg) {
    struct isolated* w = (struct isolated*)arg;
    make_and_walk(w);
    if (w->made) py.EndInterpreter(w->state);
    return NULL;
}

/* Made and walks; leaves its thread state without the lock as its OS thread ends. */
static void* walk_and_leave(void* arg) {
    struct isolated* w = (struct isolated*)arg;
    make_and_walk(w);
    if (w->made) py.SaveThread();
    return NULL;
}

/* Ends the interpreter another OS thread walked on. */
static void* end_elsewhere(void* arg) {
    struct isolated* w = (struct isolated*)arg;
    py.RestoreThread(w->state);
    py.EndInterpreter(w->state);
    return NULL;
}

static struct isolated ends_here = {.name = "ended on its thread", .walks = 300};
static struct isolated ends_elsewhere = {.name = "ended on another thread", .walks = 300};

static void* conduct(void* unused) {
    (void)unused;
    pthread_t here, there, ender;
    pthread_create(&here, NULL, walk_and_end, &ends_here);
    pthread_create(&there, NULL, walk_and_leave, &ends_elsewhere);
    pthread_join(there, NULL);
    if (ends_elsewhere.made) {
        pthread_create(&ender, NULL, end_elsewhere, &ends_elsewhere);
        pthread_join(ender, NULL);
    }
    pthread_join(here, NULL);
    atomic_store(&isolated_done, 1);
    return NULL;
}

static void report_isolated(const struct isolated* w) {
    printf("@@isolated\t%s\t%d\t%d\t%d\t%s\t%s\t%d\n", w->name, w->crossed, w->raised, w->silent, w->error,
           w->answer, w->other_answers);
    fflush(stdout);
}

static int run_own_gil(const char* before, const char* during) {
    if (py.NewInterpreterFromConfig == NULL) {
        fprintf(stderr, "embed_host: this interpreter makes no interpreter with a GIL of its own\n");
        return 3;
    }
    initialize();
    int status = py.RunSimpleStringFlags(before, NULL) != 0 ? 1 : 0;
    if (status == 0 && !find_standin()) {
        fprintf(stderr, "embed_host: the stand-in's assembly is not loaded\n");
        status = 3;
    }
    if (status == 0) {
        pthread_t conductor;
        pthread_create(&conductor, NULL, conduct, NULL);
        if (py.RunSimpleStringFlags(during, NULL) != 0) status = 1;
        PyThreadState* main_state = py.SaveThread();
        pthread_join(conductor, NULL);
        py.RestoreThread(main_state);
        report_isolated(&ends_here);
        report_isolated(&ends_elsewhere);
        if ((!ends_here.made || !ends_elsewhere.made) && status == 0) status = 4;
    }
    if (py.FinalizeEx() < 0 && status == 0) status = 2;
    return status;
}

int main(int argc, char** argv) {
    if (argc < 3 || !load_python(argv[1])) {
        if (argc < 3) fprintf(stderr, "usage: embed_host <libpython> lives <code>... | own-gil <code> <code> [<code> <list>]\n");
        return 3;
    }
    int status;
    if (strcmp(argv[2], "lives") == 0) {
        status = run_lives(argc - 3, argv + 3);
    } else if (strcmp(argv[2], "own-gil") == 0 && (argc == 5 || argc == 7)) {
        if (argc == 7) {
            isolated_code = argv[5];
            isolated_expression = argv[6];
        }
        status = run_own_gil(argv[3], argv[4]);
    } else {
        fprintf(stderr, "embed_host: unknown scenario %s\n", argv[2]);
        return 3;
    }
    join_host_threads();
    if (!wait_for_held_requests() && status == 0) status = 5;
    return status;
}
