// Python objects looked up on first need and kept beyond the call, each for its own interpreter.
#pragma once
#include "runtime/compat.h"

// The module is single-phase: every interpreter of the process (an embedding host's
// sub-interpreters) shares its C globals, and an object one interpreter imported (a type, a C
// interface's capsule, a function) is that interpreter's: another must not use it, and it dies
// with its interpreter. So a global keeps only the main interpreter's object; any other
// interpreter looks the object up anew for each use and lets it go when the use ends.

// Set by the module's start-up; until then every interpreter counts as another one. Hidden, so
// that the module reads it directly, not through its table of exported symbols.
extern PyInterpreterState* g_main_interpreter __attribute__((visibility("hidden")));

inline bool PySh_InMainInterpreter() noexcept {
    return compat::current_interpreter() == g_main_interpreter;
}

// One kept object: how to look it up, and the main interpreter's, once it was.
struct PyShKept {
    PyObject* (*look_up)() noexcept;  // a new reference, or null with the error set
    PyObject* main;                   // the main interpreter's; held for the life of the process
};

// Looks up the main interpreter's object and keeps it. Borrowed, or null with the error set.
PyObject* PySh_KeepForMain(PyShKept& kept) noexcept;

// The calling interpreter's object for one use: borrowed from the main interpreter's slot, or
// looked up for this use alone and released when the reference goes. Test it before use: null
// means the lookup failed and its error is set.
class PyShKeptRef {
public:
    explicit PyShKeptRef(PyShKept& kept) noexcept {
        if (PySh_InMainInterpreter()) {
            obj_ = kept.main != nullptr ? kept.main : PySh_KeepForMain(kept);
            owned_ = false;
        } else {
            obj_ = kept.look_up();
            owned_ = true;
        }
    }
    ~PyShKeptRef() {
        if (owned_) Py_XDECREF(obj_);
    }
    PyShKeptRef(const PyShKeptRef&) = delete;
    PyShKeptRef& operator=(const PyShKeptRef&) = delete;

    PyObject* get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
    PyObject* obj_;
    bool owned_;
};

// Notes the process's main interpreter; the start-up calls it in whichever interpreter imports.
void PySh_NoteMainInterpreter() noexcept;
