// Shared pieces of the generated class bindings: handle storage, overload dispatch, static fields, fallbacks.
#include "families/class_family.h"

#include <optional>

#include "runtime/base/errors.h"
#include "runtime/core/descriptors.h"
#include "runtime/core/type_registry.h"
#include "runtime/marshal/refusals.h"

void PySh_StoreHandle(PyObject* self, void* handle) noexcept {
    void*& slot = reinterpret_cast<PyClrObject*>(self)->handle;
    void* previous = slot;
    slot = handle;
    // A second __init__ on a live object: the object owns one handle, so the old one goes.
    if (previous != nullptr && previous != handle) PyHost_ReleaseHandle(previous);
}

int PySh_RefuseDelete(const char* name) noexcept {
    PyErr_Format(PyExc_TypeError, "cannot delete the '%s' attribute", name);
    return -1;
}

int PySh_RaiseCantBuildClass(const char* name, PyObject* obj) noexcept {
    static PyShRefusalTexts texts;
    return texts.raise(PyExc_TypeError, "can't build %s value from '%s'", name, obj);
}

// Any distinct address serves as a marker; it is never handed to Python.
static PyObject not_parsed_marker{};
PyObject* const PySh_NotParsed = &not_parsed_marker;
static PyObject not_matched_marker{};
PyObject* const PySh_NotMatched = &not_matched_marker;

namespace {

// The parse errors of the overloads tried so far, released on every exit.
class ParseErrors {
public:
    explicit ParseErrors(int count) noexcept : count_(count) {}
    ~ParseErrors() {
        for (int i = 0; i < taken_; ++i) Py_XDECREF(values_[i]);
    }
    bool keep() noexcept {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        // Only the text is kept. A TypeError or OverflowError raised with a str (what the
        // converters and the parser raise) reads as that str, so it is not made an exception
        // object first; any other error is, and is read through its own str().
        if (!(value != nullptr && PyUnicode_CheckExact(value) &&
              (type == PyExc_TypeError || type == PyExc_OverflowError)))
            PyErr_NormalizeException(&type, &value, &traceback);
        Py_XDECREF(type);
        Py_XDECREF(traceback);
        if (taken_ >= kMax) {
            Py_XDECREF(value);
            return false;
        }
        values_[taken_++] = value;
        return true;
    }
    // A refusal's text, as captured (owned).
    void keep_text(PyObject* text) noexcept {
        if (taken_ < kMax) {
            values_[taken_++] = text;
        } else {
            Py_DECREF(text);
        }
    }
    // TypeError(list of the messages); false when the list could not be made.
    void raise() noexcept {
        PyObject* list = PyList_New(count_);
        if (list == nullptr) return;
        for (int i = 0; i < count_; ++i) {
            PyObject* text = i < taken_ && values_[i] != nullptr ? PyObject_Str(values_[i]) : PyUnicode_FromString("");
            if (text == nullptr) {
                Py_DECREF(list);
                return;
            }
            PyList_SET_ITEM(list, i, text);
        }
        PyErr_SetObject(PyExc_TypeError, list);
        Py_DECREF(list);
    }

private:
    static constexpr int kMax = 64;
    int count_;
    int taken_ = 0;
    PyObject* values_[kMax] = {};
};

}  // namespace

// Every overload in order, each keeping its parse error; the first that parses is the call.
static int report_init_overloads(PyObject* self, PyObject* args, PyObject* kwds, const PyShInitFn* overloads,
                                 int count) noexcept {
    ParseErrors errors(count);
    for (int i = 0; i < count; ++i) {
        int result = overloads[i](self, args, kwds);
        if (result != 1) return result;
        if (!errors.keep()) return -1;
    }
    errors.raise();
    return -1;
}

// `init(keywords)` over a copy of the caller's keywords that no Python code can reach
// (PySh_InitOwningKeywords); -1 with the error pending when the copy cannot be made.
template <class Init>
static int with_own_keywords(PyObject* kwds, Init init) noexcept {
    if (!PyDict_Check(kwds) || PyDict_GET_SIZE(kwds) == 0) return init(kwds);
    PyObject* own = PyDict_Copy(kwds);
    if (own == nullptr) return -1;
    PyObject_GC_UnTrack(own);
    int result = init(own);
    Py_DECREF(own);
    return result;
}

int PySh_InitOwningKeywords(PyObject* self, PyObject* args, PyObject* kwds, PyShInitFn parse) noexcept {
    return with_own_keywords(kwds, [&](PyObject* own) noexcept { return parse(self, args, own); });
}

// The quiet attempts given a caller's keywords: their values, borrowed from the constructor's own
// copy, after the positional arguments, and their names as a tuple, as a vectorcall gives them.
[[gnu::noinline]] static int init_quietly_by_keywords(PyObject* self, PyObject* args, PyObject* kwds,
                                                      PyShFastInitFn quiet) noexcept {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (!PyDict_Check(kwds)) return 1;  // left to the parses
    Py_ssize_t nkw = PyDict_GET_SIZE(kwds);
    if (nkw == 0) return quiet(self, &PyTuple_GET_ITEM(args, 0), nargs, nullptr);
    PyObject* names = PyTuple_New(nkw);
    if (names == nullptr) return -1;
    PyObject* few[16];
    PyObject** values = nargs + nkw <= 16 ? few : PyMem_New(PyObject*, nargs + nkw);
    if (values == nullptr) {
        Py_DECREF(names);
        PyErr_NoMemory();
        return -1;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = PyTuple_GET_ITEM(args, i);
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwds, &pos, &key, &value)) {
        PyTuple_SET_ITEM(names, i, Py_NewRef(key));
        values[nargs + i++] = value;
    }
    int result = quiet(self, values, nargs, names);
    if (values != few) PyMem_Free(values);
    Py_DECREF(names);
    return result;
}

static inline __attribute__((always_inline)) int init_overloads(PyObject* self, PyObject* args, PyObject* kwds,
                                                                PyShFastInitFn quiet, const PyShInitFn* overloads,
                                                                int count) noexcept {
    int result = kwds == nullptr ? quiet(self, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), nullptr)
                                 : init_quietly_by_keywords(self, args, kwds, quiet);
    if (result != 1) return result;
    return report_init_overloads(self, args, kwds, overloads, count);
}

// Every overload is offered the keywords as they were given, whatever Python code an earlier one
// ran did to the caller's dictionary.
[[gnu::noinline]] static int init_overloads_owning(PyObject* self, PyObject* args, PyObject* kwds,
                                                   PyShFastInitFn quiet, const PyShInitFn* overloads,
                                                   int count) noexcept {
    return with_own_keywords(
        kwds, [&](PyObject* own) noexcept { return init_overloads(self, args, own, quiet, overloads, count); });
}

int PySh_InitOverloads(PyObject* self, PyObject* args, PyObject* kwds, PyShFastInitFn quiet,
                       const PyShInitFn* overloads, int count) noexcept {
    if (kwds != nullptr) [[unlikely]]
        return init_overloads_owning(self, args, kwds, quiet, overloads, count);
    return init_overloads(self, args, nullptr, quiet, overloads, count);
}

// ---------------------------------------------------------------------------------------------
// Vectorcall entry

namespace {

inline bool same_text(PyObject* a, PyObject* b) noexcept {
    Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    if (length != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(length) * PyUnicode_KIND(a)) == 0;
}

// The call's arguments as the tuple and dictionary the parsing forms take. The dictionary is
// null without keywords, as the interpreter passes it.
class PackedArgs {
public:
    PackedArgs(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
        tuple_ = PyTuple_New(nargs);
        if (tuple_ == nullptr) return;
        for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple_, i, Py_NewRef(args[i]));
        Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
        if (nkw == 0) return;
        dict_ = PyDict_New();
        if (dict_ == nullptr) {
            Py_CLEAR(tuple_);
            return;
        }
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            if (PyDict_SetItem(dict_, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) {
                Py_CLEAR(tuple_);
                Py_CLEAR(dict_);
                return;
            }
        }
        // Out of the collector's sight, as the copy tp_init makes of a caller's keywords
        // (PySh_InitOwningKeywords): no Python code a converter runs can find it and empty it
        // before the next overload is parsed.
        PyObject_GC_UnTrack(dict_);
    }
    ~PackedArgs() {
        Py_XDECREF(tuple_);
        Py_XDECREF(dict_);
    }
    PackedArgs(const PackedArgs&) = delete;
    PackedArgs& operator=(const PackedArgs&) = delete;
    bool ok() const noexcept { return tuple_ != nullptr; }
    PyObject* args() const noexcept { return tuple_; }
    PyObject* kwds() const noexcept { return dict_; }

private:
    PyObject* tuple_ = nullptr;
    PyObject* dict_ = nullptr;
};


// Gives one overload's reporting form the calling thread's capture of refusal texts, empty (its
// converters arm it, each for itself, PySh_ReportConverting); the state of an outer capture (a
// converter may run Python code that makes calls of its own) comes back on exit.
class CaptureScope {
public:
    CaptureScope() noexcept : capture_(PySh_RefusalCapture()), saved_(capture_) { capture_ = {false, nullptr}; }
    ~CaptureScope() {
        Py_XDECREF(capture_.text);
        capture_ = saved_;
    }
    CaptureScope(const CaptureScope&) = delete;
    CaptureScope& operator=(const CaptureScope&) = delete;
    // The captured text (owned), or null.
    PyObject* take() noexcept {
        PyObject* text = capture_.text;
        capture_.text = nullptr;
        return text;
    }

private:
    PyShRefusalCapture& capture_;
    PyShRefusalCapture saved_;
};

// Runs `report` with refusals captured. A captured refusal with nothing else pending is the
// overload's message as it stands, kept in `errors` without an exception: true. Otherwise false,
// the outcome as the form left it.
template <class Result, class Report>
bool report_captured(Report report, Result& result, ParseErrors& errors, Result not_parsed) noexcept {
    PyObject* text;
    {
        CaptureScope capture;
        result = report();
        text = capture.take();
    }
    if (text != nullptr && result == not_parsed && PyErr_Occurred() == nullptr) {
        errors.keep_text(text);
        return true;
    }
    Py_XDECREF(text);
    return false;
}

}  // namespace

bool PySh_MatchKeywords(PyObject* const* names, PyObject* const* kwvalues, PyObject* kwnames,
                        PyObject** values) noexcept {
    Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    PyObject* const* given = &PyTuple_GET_ITEM(kwnames, 0);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* name = names[i];
        Py_ssize_t found = -1;
        for (Py_ssize_t j = 0; j < count; ++j) {
            if (given[j] == name) {
                found = j;
                break;
            }
        }
        if (found < 0) {
            // A name made at run time (a ** mapping) is an equal str, not the same object. A
            // str subclass may compare in its own way: the parse decides for it. Two interned
            // strings that are not the same object differ (the keywords are interned).
            for (Py_ssize_t j = 0; j < count; ++j) {
                if (!PyUnicode_CheckExact(given[j])) return false;
                if (PyUnicode_CHECK_INTERNED(given[j])) continue;
                if (compat::unicode_ready(given[j]) < 0) {
                    PyErr_Clear();
                    return false;
                }
                if (same_text(given[j], name)) {
                    found = j;
                    break;
                }
            }
            if (found < 0) return false;
        }
        values[i] = kwvalues[found];
    }
    return true;
}

bool PySh_MatchKeywordTexts(const char* const* texts, PyObject* const* kwvalues, PyObject* kwnames,
                            PyObject** values) noexcept {
    Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < count; ++i) {
        Py_ssize_t found = -1;
        for (Py_ssize_t j = 0; j < count && found < 0; ++j) {
            PyObject* given = PyTuple_GET_ITEM(kwnames, j);
            if (!PyUnicode_CheckExact(given)) return false;
            if (PyUnicode_CompareWithASCIIString(given, texts[i]) == 0) found = j;
        }
        if (found < 0) return false;
        values[i] = kwvalues[found];
    }
    return true;
}

PyObject* PySh_CallParsing(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           PyCFunctionWithKeywords parsing) noexcept {
    PackedArgs packed(args, nargs, kwnames);
    if (!packed.ok()) return nullptr;
    return parsing(self, packed.args(), packed.kwds());
}

int PySh_InitParsing(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     initproc parsing) noexcept {
    PackedArgs packed(args, nargs, kwnames);
    if (!packed.ok()) return -1;
    return parsing(self, packed.args(), packed.kwds());
}

PyObject* PySh_ConstructByType(PyObject* type, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PackedArgs packed(args, nargs, kwnames);
    if (!packed.ok()) return nullptr;
    return PyType_Type.tp_call(type, packed.args(), packed.kwds());
}

PyObject* PySh_ReportOverloads(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                               const PyShOverloads& overloads) noexcept {
    // A converter's refusal is its message as it stands; only an overload whose parameters the
    // arguments do not match is parsed for it.
    ParseErrors errors(overloads.count);
    std::optional<PackedArgs> packed;
    for (int i = 0; i < overloads.count; ++i) {
        PyObject* result;
        auto report = [&]() noexcept { return overloads.report[i](self, args, nargs, kwnames); };
        if (report_captured(report, result, errors, PySh_NotParsed)) continue;
        if (result == PySh_NotMatched || (result == PySh_NotParsed && PyErr_Occurred() == nullptr)) {
            if (!packed) packed.emplace(args, nargs, kwnames);
            if (!packed->ok()) return nullptr;
            result = overloads.parsing[i](self, packed->args(), packed->kwds());
        }
        if (result != PySh_NotParsed) return result;
        if (!errors.keep()) return nullptr;
    }
    errors.raise();
    return nullptr;
}

int PySh_ReportInitOverloads(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                             const PyShInitOverloads& overloads) noexcept {
    ParseErrors errors(overloads.count);
    std::optional<PackedArgs> packed;
    for (int i = 0; i < overloads.count; ++i) {
        int result;
        auto report = [&]() noexcept { return overloads.report[i](self, args, nargs, kwnames); };
        if (report_captured(report, result, errors, 1)) continue;
        if (result == 2 || (result == 1 && PyErr_Occurred() == nullptr)) {
            if (!packed) packed.emplace(args, nargs, kwnames);
            if (!packed->ok()) return -1;
            result = overloads.parsing[i](self, packed->args(), packed->kwds());
        }
        if (result != 1) return result;
        if (!errors.keep()) return -1;
    }
    errors.raise();
    return -1;
}

int PySh_InitStaticFields(PyTypeObject* type, PyGetSetDef* rows) noexcept {
    for (PyGetSetDef* row = rows; row->name != nullptr; ++row) {
        PyObject* descriptor = PyShDescr_NewStaticField(type, row);
        if (descriptor == nullptr || PyDict_SetItemString(type->tp_dict, row->name, descriptor) < 0) {
            Py_XDECREF(descriptor);
            PyShlErr_TypeInitializationInternalError(-1020, type->tp_name, row->name);
            return -1;
        }
        Py_DECREF(descriptor);
    }
    PyType_Modified(type);
    return 0;
}

PyObject* PySh_IndexerItem(PyObject* self, Py_ssize_t i, PyShItemGetter get,
                           PyObject* (*wrap)(void* handle) noexcept) noexcept {
    if (i < INT32_MIN || i > INT32_MAX) {
        PyErr_Format(PyExc_OverflowError, "the index (%zi) is out of the INT32 range", i);
        return nullptr;
    }
    void* item = nullptr;
    int status = get(PySh_HandleOf(self), static_cast<int>(i), &item);
    if (PyErr_Occurred() != nullptr) {
        PySh_DropOnError(item);
        return nullptr;
    }
    if (status == 0) return wrap(item);
    PySh_DropOnError(item);
    if (status == 2) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        return nullptr;
    }
    PyHost_EnsureError("btp_SqGetItem");
    return nullptr;
}
