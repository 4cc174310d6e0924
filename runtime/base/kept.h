// Python objects looked up on first need and kept for the life of the process.
#pragma once
#include "runtime/compat.h"

// The module lives in the main interpreter only (the start-up refuses any other), so an object it
// looks up once (a type, a C interface's capsule, a function) serves every later call.
class PyShKept {
public:
    // `look_up` answers a new reference, or null with the error set; it may run Python code.
    explicit constexpr PyShKept(PyObject* (*look_up)() noexcept) noexcept : look_up_(look_up) {}
    PyShKept(const PyShKept&) = delete;
    PyShKept& operator=(const PyShKept&) = delete;

    // The kept object, borrowed; null with the error set when its lookup failed (tried again on the
    // next use).
    PyObject* get() noexcept { return object_ != nullptr ? object_ : keep(); }

private:
    PyObject* keep() noexcept;

    PyObject* (*const look_up_)() noexcept;
    PyObject* object_ = nullptr;
};
