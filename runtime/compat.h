// The one place where differences of the C API between CPython 3.8 and 3.13 are bridged.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#if PY_VERSION_HEX < 0x030A0000
static inline PyObject* Py_NewRef(PyObject* o) { Py_INCREF(o); return o; }
static inline PyObject* Py_XNewRef(PyObject* o) { Py_XINCREF(o); return o; }
static inline int Py_IsNone(PyObject* o) { return o == Py_None; }
#endif

#if PY_VERSION_HEX < 0x03090000
static inline void Py_SET_SIZE(PyVarObject* o, Py_ssize_t size) { o->ob_size = size; }
#define Py_SET_SIZE(o, size) Py_SET_SIZE(reinterpret_cast<PyVarObject*>(o), size)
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

// Fetch the pending exception as (type, value, traceback), normalised.
inline void fetch_normalized(PyObject** type, PyObject** value, PyObject** tb) {
    PyErr_Fetch(type, value, tb);
    PyErr_NormalizeException(type, value, tb);
}

}  // namespace compat
