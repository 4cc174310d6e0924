// Python objects looked up on first need and kept for the life of the process.
#pragma once
#include <atomic>

#include "runtime/compat.h"

// The module lives in the main interpreter only (the start-up refuses any other), so an object it
// looks up once (a type, a C interface's capsule, a function) serves every later call. A callback
// .NET makes under another interpreter (one that may run beside the main one under a lock of its
// own) must not use what is kept, which is the main interpreter's, nor keep what it finds there:
// its caller looks up that interpreter's own object (by names of its own: the module's identifiers
// are the main interpreter's too) on the path where the kept object did not answer, and get()
// keeps nothing under such an interpreter.
class PyShKept {
public:
    // `look_up` answers a new reference, or null with the error set; it may run Python code.
    explicit constexpr PyShKept(PyObject* (*look_up)() noexcept) noexcept : look_up_(look_up) {}
    PyShKept(const PyShKept&) = delete;
    PyShKept& operator=(const PyShKept&) = delete;

    // The kept object, borrowed; null with the error set when its lookup failed (tried again on the
    // next use). Under an interpreter other than the main one, before anything was kept: null with
    // RuntimeError, nothing looked up.
    PyObject* get() noexcept {
        PyObject* object = object_.load(std::memory_order_acquire);
        return object != nullptr ? object : keep();
    }

private:
    PyObject* keep() noexcept;

    PyObject* (*const look_up_)() noexcept;
    // Written under the main interpreter only; read also under others, which run beside it.
    std::atomic<PyObject*> object_{nullptr};
};

// A module's attribute (a class the hot paths test against or make), looked up on first need and
// kept while the module still names it. What the module names is what `sys.modules[name].name`
// answers now. Where that entry is a module of exactly the module type whose dictionary holds the
// object found, the object is watched: while neither sys.modules nor the module's dictionary has
// changed since, it is still named, which costs two compares of dictionary versions; once either
// has changed, the dictionary that changed is read again (the module in sys.modules, the object
// under the name), and while both still hold what they held, the object stays kept without a
// lookup (a write to the module's other globals, an import of another module). Otherwise (a
// reload of the module, another module put in its place, `module.name = x`) it is looked up again.
// Where the entry is not a module, a module of another type (whose attribute access may be its
// own), or a module that answers the name through its `__getattr__`, nothing tells that the answer
// is still the same: every use looks it up, and the object it answers is the use's alone (such an
// entry may answer a new object at each access), let go of as the use ends. (A module's
// `__class__` assigned after the object was watched moves neither version: that is seen once
// either dictionary changes.) An object once watched is never released, so that a call in
// progress may go on with it, borrowed, whatever Python code it runs (a reference of its own would
// cost every call): another object is watched only when the module names another one, and each
// reload followed by a use keeps the one it replaced, with what it holds, for the rest of the
// process. Everything here is the main interpreter's: under another interpreter a caller answers
// from that interpreter's own modules where a type compare below has failed (a value of another
// interpreter is never of a class watched), and asks nothing else of this.
class PyShKeptAttr {
public:
    // The attribute `name` (an interned identifier, read at the first use) of the module named
    // `module`.
    constexpr PyShKeptAttr(const char* module, PyObject* const& name) noexcept : module_(module), name_(&name) {}
    PyShKeptAttr(const PyShKeptAttr&) = delete;
    PyShKeptAttr& operator=(const PyShKeptAttr&) = delete;

    // What the module names now where that is told at a glance: the object watched, borrowed, while
    // neither dictionary has changed since. Null, with no error set, otherwise: take() answers then.
    PyObject* watched_now() const noexcept { return watched_ != nullptr && unchanged() ? watched_ : nullptr; }

    // What the module names now, as a new reference; null with the error set when a lookup failed
    // (tried again on the next use). A lookup imports the module and may run Python code.
    PyObject* take() noexcept;

    // Whether obj is an object watched now or before, which lives for the rest of the process.
    bool keeps(PyObject* obj) const noexcept { return obj == kept_; }

    // What the module names now, borrowed, where that is told without an import: the object
    // watched, or the object the dictionary of exactly a module that sys.modules holds under the
    // module's name holds under the name, which is then watched as a lookup would keep it. Null,
    // with no error set, where it cannot be told so (the module not in sys.modules, an entry that
    // is not such a module, a dictionary without the name).
    PyObject* get_in_place() noexcept;

    // True when obj is of exactly the class the module names now, told at a glance: its type is the
    // object watched and neither dictionary has changed since. The dictionaries' versions are read
    // only for an object of that type, so a value of another class pays one compare. False tells
    // nothing more (nothing is read again, nothing is set): a value of a class the module no
    // longer names, of a class that is not watched, or of the class watched after a dictionary
    // changed, is for take() to answer (which tells the last without a lookup). Kept a leaf, so
    // that the converters it opens stay without a frame of their own.
    bool names_type_of(PyObject* obj) const noexcept {
        return reinterpret_cast<PyObject*>(Py_TYPE(obj)) == watched_ && unchanged();
    }

    // What names_type_of answers had no dictionary changed: true when obj is of exactly the class
    // watched and each dictionary that changed still holds what it held, read again without a
    // lookup (the versions are then taken as they are now). For the path a false names_type_of
    // takes, before it asks take().
    bool still_names_type_of(PyObject* obj) noexcept {
        return reinterpret_cast<PyObject*>(Py_TYPE(obj)) == watched_ && still_named();
    }

private:
    // Where sys.modules holds exactly a module under the module's name, whose dictionary holds
    // the name: the three (references) with the two versions they had.
    struct Place;

    // Whether neither dictionary has changed since the object was watched; only while it is.
    bool unchanged() const noexcept {
        return compat::dict_version(modules_) == modules_version_ &&
               compat::dict_version(module_dict_) == module_version_;
    }

    bool still_named() noexcept;
    bool read_place(Place& place) noexcept;
    void watch(PyObject* object, Place* place) noexcept;

    const char* const module_;
    PyObject* const* const name_;
    PyObject* module_name_ = nullptr;     // the module's name, interned at the first lookup
    PyObject* kept_ = nullptr;            // the object watched last (a reference, never released)
    PyObject* watched_ = nullptr;         // kept_ while it is watched, else null
    PyObject* modules_ = nullptr;         // while it is: sys.modules, the module and its dictionary
    PyObject* watched_module_ = nullptr;  // as they were when it was last found there (references),
    PyObject* module_dict_ = nullptr;     // with the two versions then
    std::uint64_t modules_version_ = 0;
    std::uint64_t module_version_ = 0;
};
