// bench_meter: counts the instructions of one Python call under callgrind, for the
// instruction-count mode of bench/run.
//
// The process runs under `valgrind --tool=callgrind --collect-atstart=no`: nothing is counted
// until run() switches collection on around its call, and run() then writes the count as a dump
// of its own, named by the label, which bench/run reads back. Outside callgrind the requests
// are no-ops and run() is a plain call.
//
// Callgrind keeps the collection switch per thread, and a thread starts with the switch as
// --collect-atstart sets it: run() counts only the thread that calls it, never what another
// thread runs meanwhile (a thread the call starts, its end included). What must count every
// thread is counted as a whole process, without this module.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <valgrind/callgrind.h>

namespace {

// run(label, fn, *args): fn(*args) counted alone, in a dump named by label; returns fn's result.
PyObject* run(PyObject*, PyObject* args) {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n < 2 || !PyUnicode_Check(PyTuple_GET_ITEM(args, 0))) {
        PyErr_SetString(PyExc_TypeError, "run(label: str, fn, *args)");
        return nullptr;
    }
    const char* label = PyUnicode_AsUTF8(PyTuple_GET_ITEM(args, 0));
    if (label == nullptr) return nullptr;
    PyObject* rest = PyTuple_GetSlice(args, 2, n);
    if (rest == nullptr) return nullptr;
    PyObject* fn = PyTuple_GET_ITEM(args, 1);
    // What ran before (the set-up, the previous measurement's return) is dropped; what the
    // requests themselves cost is the same in every measurement and cancels between two of them.
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
    PyObject* result = PyObject_Call(fn, rest, nullptr);
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(label);
    Py_DECREF(rest);
    return result;
}

// Whether this process runs under valgrind: the counts are meaningless otherwise.
PyObject* active(PyObject*, PyObject*) { return PyBool_FromLong(RUNNING_ON_VALGRIND ? 1 : 0); }

PyMethodDef methods[] = {
    {"run", run, METH_VARARGS, nullptr},
    {"active", active, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "bench_meter", nullptr, -1, methods};

}  // namespace

// Exported explicitly: before 3.9 PyMODINIT_FUNC does not, and the module is built with hidden visibility.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_bench_meter() { return PyModule_Create(&module_def); }
