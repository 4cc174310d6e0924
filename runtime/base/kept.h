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

// A module's attribute (a class the hot paths test against or make), looked up on first need and
// kept while the module still names it: once sys.modules or the module's dictionary has changed
// since the lookup (a reload of the module, another module put in its place, `module.name = x`,
// any new entry), the attribute is looked up again, so the kept object follows what `module.name`
// names now. Telling that nothing changed costs two compares of dictionary versions. An entry of
// sys.modules that is not a module is followed through sys.modules alone. An object once kept is
// never released, so that a call in progress may go on with it, borrowed, whatever Python code it
// runs (a reference of its own would cost every call): another object is kept only when the
// module names another one, and each reload followed by a use keeps the one it replaced, with
// what it holds, for the rest of the process.
class PyShKeptAttr {
public:
    // `look_up` answers the attribute of the module named `module` as a new reference, or null with
    // the error set; it may run Python code (an import).
    constexpr PyShKeptAttr(const char* module, PyObject* (*look_up)() noexcept) noexcept
        : module_(module), look_up_(look_up) {}
    PyShKeptAttr(const PyShKeptAttr&) = delete;
    PyShKeptAttr& operator=(const PyShKeptAttr&) = delete;

    // What the module names now, borrowed; null with the error set when a lookup failed (tried
    // again on the next use).
    PyObject* get() noexcept {
        if (object_ != nullptr && unchanged()) [[likely]]
            return object_;
        return look_up_again();
    }

    // True when obj is of exactly the class the module names now, told without a lookup: its type
    // is the object kept last and neither dictionary has changed since. The dictionaries are read
    // only for an object of that type, so a value of another class pays one compare. False tells
    // nothing more (no lookup is made, nothing is set): a value of a class the module no longer
    // names, or one whose class the module names again after a change, is for get() to answer.
    bool names_type_of(PyObject* obj) const noexcept {
        return reinterpret_cast<PyObject*>(Py_TYPE(obj)) == object_ && unchanged();
    }

private:
    // Whether neither dictionary has changed since the lookup; only once object_ is set.
    bool unchanged() const noexcept {
        return compat::dict_version(modules_) == modules_version_ &&
               compat::dict_version(module_dict_) == module_version_;
    }

    PyObject* look_up_again() noexcept;

    const char* const module_;
    PyObject* (*const look_up_)() noexcept;
    PyObject* object_ = nullptr;
    PyObject* modules_ = nullptr;      // sys.modules and the module's dictionary as the lookup
    PyObject* module_dict_ = nullptr;  // left them (references), with their versions then
    std::uint64_t modules_version_ = 0;
    std::uint64_t module_version_ = 0;
};
