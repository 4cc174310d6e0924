// Objects looked up on first need and kept for the life of the process.
#include "runtime/base/kept.h"

#include "runtime/base/imports.h"

[[gnu::cold, gnu::noinline]] PyObject* PyShKept::keep() noexcept {
    if (compat::other_interpreter()) {
        // What it would find is that interpreter's, and would outlive it here.
        PyErr_SetString(PyExc_RuntimeError,
                        "brivex.diagram keeps objects of the main interpreter only: it cannot look one up under "
                        "another interpreter");
        return nullptr;
    }
    PyObject* object = look_up_();
    if (object == nullptr) return nullptr;
    // The lookup may run Python code (an import) and let another thread fill the slot meanwhile.
    PyObject* kept = object_.load(std::memory_order_relaxed);
    if (kept == nullptr) {
        object_.store(object, std::memory_order_release);
        return object;
    }
    Py_DECREF(object);
    return kept;
}

namespace {

// The entry of a dictionary under a key, borrowed; null when there is none. A key of a str
// subclass may run Python code as it is compared: an error it raises is cleared, and the lookup
// that answers in its place meets the same code.
PyObject* entry_of(PyObject* dict, PyObject* key) noexcept {
    PyObject* found = PyDict_GetItemWithError(dict, key);
    if (found == nullptr && PyErr_Occurred()) PyErr_Clear();
    return found;
}

}  // namespace

struct PyShKeptAttr::Place {
    PyObject* modules = nullptr;  // borrowed: the interpreter's own
    PyObject* module = nullptr;
    PyObject* module_dict = nullptr;
    PyObject* found = nullptr;
    std::uint64_t modules_version = 0;
    std::uint64_t module_version = 0;

    Place() = default;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
        Py_XDECREF(found);
        Py_XDECREF(module_dict);
        Py_XDECREF(module);
    }
};

// The place read anew, each object held as it is read: a key compared on the way may run Python
// code that drops what was read before it. False when there is no such place, or when Python code
// the reads ran changed either dictionary meanwhile.
bool PyShKeptAttr::read_place(Place& place) noexcept {
    place.modules = PyImport_GetModuleDict();
    place.modules_version = compat::dict_version(place.modules);
    place.module = Py_XNewRef(entry_of(place.modules, module_name_));
    if (place.module == nullptr || !PyModule_CheckExact(place.module)) return false;
    place.module_dict = Py_XNewRef(PyModule_GetDict(place.module));
    if (place.module_dict == nullptr) return false;
    place.module_version = compat::dict_version(place.module_dict);
    place.found = Py_XNewRef(entry_of(place.module_dict, *name_));
    return place.found != nullptr && compat::dict_version(place.modules) == place.modules_version &&
           compat::dict_version(place.module_dict) == place.module_version;
}

// Watches `object` at `place` (its references taken over), or, with no place, nothing: every use
// then looks the object up.
void PyShKeptAttr::watch(PyObject* object, Place* place) noexcept {
    PyObject* old[3] = {modules_, watched_module_, module_dict_};
    if (place != nullptr) {
        // The object watched before stays alive: a call may be using it.
        if (kept_ != object) kept_ = Py_NewRef(object);
        watched_ = object;
        modules_ = Py_NewRef(place->modules);
        watched_module_ = place->module;
        module_dict_ = place->module_dict;
        place->module = place->module_dict = nullptr;
        modules_version_ = place->modules_version;
        module_version_ = place->module_version;
    } else {
        watched_ = modules_ = watched_module_ = module_dict_ = nullptr;
    }
    // Released last: a release may run Python code that calls in here again.
    for (PyObject* previous : old) Py_XDECREF(previous);
}

// Whether the object watched is still named although a dictionary changed: each dictionary that
// changed still holds what it held (a write to another of the module's globals, another module
// imported). Runs no lookup and imports nothing; the versions are then taken as they are now.
// sys.modules is the interpreter's one dictionary as long as the module lives (it belongs to the
// main interpreter, started once), so it is not asked for again.
[[gnu::cold, gnu::noinline]] bool PyShKeptAttr::still_named() noexcept {
    if (!PyModule_CheckExact(watched_module_)) return false;
    const std::uint64_t modules_version = compat::dict_version(modules_);
    const std::uint64_t module_version = compat::dict_version(module_dict_);
    if (modules_version != modules_version_ && entry_of(modules_, module_name_) != watched_module_) return false;
    if (module_version != module_version_ && entry_of(module_dict_, *name_) != watched_) return false;
    // Python code a key's comparison ran may have changed either dictionary since it was read.
    if (compat::dict_version(modules_) != modules_version || compat::dict_version(module_dict_) != module_version)
        return false;
    modules_version_ = modules_version;
    module_version_ = module_version;
    return true;
}

[[gnu::cold, gnu::noinline]] PyObject* PyShKeptAttr::take() noexcept {
    if (watched_ != nullptr && (unchanged() || still_named())) return Py_NewRef(watched_);
    if (module_name_ == nullptr) {
        module_name_ = PyUnicode_InternFromString(module_);
        if (module_name_ == nullptr) return nullptr;
    }
    PyObject* object = PyShImport_ImportType(module_, *name_);
    if (object == nullptr) return nullptr;
    // Read after the lookup, whose Python code may change either dictionary: the object is
    // watched only where the place holds just what the lookup answered.
    Place place;
    const bool watched = read_place(place) && place.found == object;
    watch(object, watched ? &place : nullptr);
    return object;
}

[[gnu::cold, gnu::noinline]] PyObject* PyShKeptAttr::get_in_place() noexcept {
    if (watched_ != nullptr && (unchanged() || still_named())) return watched_;
    if (module_name_ == nullptr) {
        module_name_ = PyUnicode_InternFromString(module_);
        if (module_name_ == nullptr) {
            PyErr_Clear();
            return nullptr;
        }
    }
    Place place;
    if (!read_place(place)) return nullptr;
    watch(place.found, &place);
    return place.found;  // watched, and so alive after the place lets go of it
}
