// A reference held while Python code runs that could drop the last one the caller lent.
#pragma once
#include "runtime/compat.h"

// Converters are lent their argument: by a keyword dictionary, a list, an argument array. Python
// code a converter runs (a tzinfo's utcoffset, a property, __index__, an __instancecheck__) may
// drop that owner's reference, so whatever is read of the object after such code is read through
// a reference of the converter's own.
class PyShKeepAlive {
public:
    explicit PyShKeepAlive(PyObject* obj) noexcept : obj_(Py_NewRef(obj)) {}
    ~PyShKeepAlive() { Py_DECREF(obj_); }
    PyShKeepAlive(const PyShKeepAlive&) = delete;
    PyShKeepAlive& operator=(const PyShKeepAlive&) = delete;

private:
    PyObject* obj_;
};
