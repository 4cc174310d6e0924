// Refusal texts of the parameter converters: made once per argument type and kept, and taken as
// plain text, without an exception, while the overloads of a call are asked for their messages.
#pragma once
#include "runtime/compat.h"

// While the overloads of a call that none accepts are asked for their messages, a refusal's text
// is all that is wanted. The dispatch arms the calling thread's capture around one converter at a
// time, and only for an object that the converter refuses at once (the tests below): the refusal
// raised through PyShRefusalTexts then leaves its text here instead of raising. The arm belongs to
// the thread that set it and is taken as the refusal starts, before anything is allocated (an
// allocation may run the garbage collector, and a __del__ with it): a refusal made by any other
// code, on this thread or another, raises as ever.
struct PyShRefusalCapture {
    bool armed;
    PyObject* text;  // owned
};

// The calling thread's capture.
PyShRefusalCapture& PySh_RefusalCapture() noexcept;

// How many threads have their capture armed now (changed only with the GIL held): a refusal
// looks at its own thread's capture only while some thread has one armed, so a refusal made
// outside the reporting of an overload group costs nothing more for the capture.
extern int g_refusal_arms;

// Arms the calling thread's capture around one converter, and disarms what that gave.
PyShRefusalCapture* PySh_ArmRefusalCapture() noexcept;
void PySh_DisarmRefusalCapture(PyShRefusalCapture* capture) noexcept;

// The objects that a converter refuses before it does anything else: it runs no Python code and
// allocates nothing before it raises its refusal. Each test follows the first test of its
// converters (numbers.cpp, strings.cpp; the class converters' is in class_family.h), and may be
// narrower, never wider.
// Integers: anything that is no int, and bool.
inline bool PySh_RefusedAtOnceAsInteger(PyObject* obj) noexcept {
    return !PyLong_Check(obj) || PyBool_Check(obj);
}
// Floating-point numbers: anything that is no float.
inline bool PySh_RefusedAtOnceAsFloat(PyObject* obj) noexcept {
    return !PyFloat_Check(obj);
}
inline bool PySh_RefusedAtOnceAsBool(PyObject* obj) noexcept {
    return !PyBool_Check(obj);
}
// Strings: anything that is neither None nor a str.
inline bool PySh_RefusedAtOnceAsString(PyObject* obj) noexcept {
    return obj != Py_None && !PyUnicode_Check(obj);
}

// A converter refuses with a text naming the argument's type ("can't build String from 'float'").
// For the interpreter's static types, whose names never change and which live as long as the
// process, a raising site keeps the last few texts it made; others are worded every time.
class PyShRefusalTexts {
public:
    // Raises `exception` with `format` % (what, the type name of `obj`), or % (the type name)
    // when `what` is null; `what` is a string constant of the raising site. Returns 0, for the
    // converter to return.
    int raise(PyObject* exception, const char* format, const char* what, PyObject* obj) noexcept {
        // The arm is taken first: from here on anything may run, and what it refuses raises.
        PyShRefusalCapture* capture = nullptr;
        if (g_refusal_arms != 0) {
            PyShRefusalCapture& own = PySh_RefusalCapture();
            if (own.armed && exception == PyExc_TypeError) capture = &own;
            own.armed = false;
        }
        PyTypeObject* type = Py_TYPE(obj);
        PyObject* text = nullptr;
        // The texts kept are the main interpreter's: under another (which may run beside it under
        // a lock of its own) a text is worded every time, and nothing is kept.
        const bool kept = !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) && !compat::other_interpreter();
        if (kept) {
            for (const Entry& e : entries_) {
                if (e.type == type && e.what == what) {
                    text = Py_NewRef(e.text);
                    break;
                }
            }
        }
        if (text == nullptr) {
            text = what != nullptr ? PyUnicode_FromFormat(format, what, type->tp_name)
                                   : PyUnicode_FromFormat(format, type->tp_name);
            if (text == nullptr) return 0;
            if (kept) {
                Entry& slot = entries_[next_++ % kSize];
                Py_XDECREF(slot.text);
                slot = {type, what, Py_NewRef(text)};
            }
        }
        if (capture != nullptr) {
            // As raising would, the refusal replaces whatever error was pending.
            PyErr_Clear();
            Py_XSETREF(capture->text, text);
            return 0;
        }
        PyErr_SetObject(exception, text);
        Py_DECREF(text);
        return 0;
    }

private:
    static constexpr unsigned kSize = 8;
    struct Entry {
        PyTypeObject* type;
        const char* what;
        PyObject* text;
    };
    Entry entries_[kSize] = {};
    unsigned next_ = 0;
};
