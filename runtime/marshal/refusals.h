// Refusal texts of the parameter converters: made once per argument type and kept, and taken as
// plain text, without an exception, while the overloads of a call are asked for their messages.
#pragma once
#include "runtime/compat.h"

// While the overloads of a call that none accepts are tried for their messages, a refusal's text
// is all that is wanted: the dispatch arms the capture around one overload, and the first refusal
// raised through PyShRefusalTexts then leaves its text here instead of raising. Nothing else is
// captured: other errors are raised as ever, and the dispatch reads those instead.
struct PyShRefusalCapture {
    bool armed = false;
    PyObject* text = nullptr;  // owned
};
extern PyShRefusalCapture g_refusal_capture;

// A converter refuses with a text naming the argument's type ("can't build String from 'float'").
// For the interpreter's static types, whose names never change and which live as long as the
// process, a raising site keeps the last few texts it made; others are worded every time.
class PyShRefusalTexts {
public:
    // Raises `exception` with `format` % (what, the type name of `obj`), or % (the type name)
    // when `what` is null; `what` is a string constant of the raising site. Returns 0, for the
    // converter to return.
    int raise(PyObject* exception, const char* format, const char* what, PyObject* obj) noexcept {
        PyTypeObject* type = Py_TYPE(obj);
        PyObject* text = nullptr;
        if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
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
            if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
                Entry& slot = entries_[next_++ % kSize];
                Py_XDECREF(slot.text);
                slot = {type, what, Py_NewRef(text)};
            }
        }
        if (g_refusal_capture.armed && exception == PyExc_TypeError) {
            // As raising would, the refusal replaces whatever error was pending.
            PyErr_Clear();
            g_refusal_capture.armed = false;
            Py_XSETREF(g_refusal_capture.text, text);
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
