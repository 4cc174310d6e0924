// Setting and reading the marker entries kept in a binding type's own dictionary.
#include "runtime/core/markers.h"

#include <cstdarg>
#include <cstdint>

#include "runtime/base/errors.h"
#include "runtime/base/identifiers.h"

namespace {

// Stores `value` under `key` in the type's own dictionary; false with the error pending.
bool set_marker(PyTypeObject* type, PyObject* key, PyObject* value) noexcept {
    PyObject* dict = type->tp_dict;
    if (dict == nullptr || key == nullptr) {
        PyErr_BadInternalCall();
        return false;
    }
    if (PyDict_SetItem(dict, key, value) < 0) return false;
    // The attribute cache may hold an earlier lookup of this name.
    PyType_Modified(type);
    return true;
}

// The marker from the type's own dictionary (not its bases'), borrowed; null when absent.
// Readers never raise, so a failed lookup is cleared and counts as absent.
PyObject* find_marker(PyTypeObject* type, PyObject* key) noexcept {
    PyObject* dict = type->tp_dict;
    if (dict == nullptr || key == nullptr) return nullptr;
    PyObject* value = PyDict_GetItemWithError(dict, key);
    if (value == nullptr && PyErr_Occurred()) PyErr_Clear();
    return value;
}

// The types whose host marker this module wrote itself, with the marker it wrote (None for a
// reference type, Ellipsis for a value type). Python code can put the marker on other types: as
// an attribute of a mutable type, or straight into any type's dictionary, which the garbage
// collector's referents reach. Only a marker written here, as the type was made, is known to
// mark a type whose instances own a .NET handle, and what was written then is the answer: the
// dictionary entry is only for Python code to see. An open-addressed table, written and
// read with the interpreter lock held; each type in it is kept alive, so that its address never
// comes back as another type's.
struct MarkedType {
    PyTypeObject* type;
    PyObject* marker;
};

struct MarkedTypes {
    MarkedType* slots = nullptr;
    size_t mask = 0;  // capacity - 1; the capacity is a power of two, at least twice the count
    size_t count = 0;
};

MarkedTypes g_marked;

// The last type found unmarked: the same foreign type offered again and again (a float where a
// class is expected, in each overload of a group) is answered without a probe. Cleared whenever
// a type is newly marked (after the lookup that found it unmarked); a marked type is never
// freed, so no freed address can stand here for it.
const PyTypeObject* g_last_unmarked = nullptr;

inline size_t slot_of(const PyTypeObject* type, size_t mask) noexcept {
    auto bits = reinterpret_cast<uintptr_t>(type);
    return static_cast<size_t>((bits >> 4) ^ (bits >> 12)) & mask;
}

// The marker written for the type, null when none was.
PyObject* marker_written(const PyTypeObject* type) noexcept {
    if (type == g_last_unmarked || g_marked.slots == nullptr) return nullptr;
    for (size_t i = slot_of(type, g_marked.mask);; i = (i + 1) & g_marked.mask) {
        const MarkedType& entry = g_marked.slots[i];
        if (entry.type == type) return entry.marker;
        if (entry.type == nullptr) {
            g_last_unmarked = type;
            return nullptr;
        }
    }
}

void put_marked(MarkedType* slots, size_t mask, MarkedType entry) noexcept {
    size_t i = slot_of(entry.type, mask);
    while (slots[i].type != nullptr && slots[i].type != entry.type) i = (i + 1) & mask;
    slots[i] = entry;
}

// Records the marker written for the type; false with MemoryError pending.
bool remember_marked(PyTypeObject* type, PyObject* marker) noexcept {
    if (marker_written(type) != nullptr) {  // marked again: the new kind holds
        put_marked(g_marked.slots, g_marked.mask, {type, marker});
        return true;
    }
    g_last_unmarked = nullptr;  // the lookup above may have remembered this very type
    if (2 * (g_marked.count + 1) > g_marked.mask + 1 || g_marked.slots == nullptr) {
        size_t capacity = g_marked.slots == nullptr ? 1024 : 2 * (g_marked.mask + 1);
        auto* grown = static_cast<MarkedType*>(PyMem_RawCalloc(capacity, sizeof(MarkedType)));
        if (grown == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        for (size_t i = 0; g_marked.slots != nullptr && i <= g_marked.mask; ++i)
            if (g_marked.slots[i].type != nullptr) put_marked(grown, capacity - 1, g_marked.slots[i]);
        PyMem_RawFree(g_marked.slots);
        g_marked.slots = grown;
        g_marked.mask = capacity - 1;
    }
    Py_INCREF(type);
    put_marked(g_marked.slots, g_marked.mask, {type, marker});
    ++g_marked.count;
    return true;
}

// Writes the host marker and records it as this module's.
bool set_host_marker(PyTypeObject* type, PyObject* marker) noexcept {
    return set_marker(type, PyWrpIdMarkattr_BrivexClrHost, marker) && remember_marked(type, marker);
}

// The host marker this module wrote on the object's type, borrowed; null when it wrote none.
PyObject* find_host_marker(PyObject* obj) noexcept {
    return marker_written(Py_TYPE(obj));
}

// Whether the marker is a set (or set subclass; frozensets and lists do not count) holding
// the interface type. A failed membership test counts as absent.
bool marker_set_contains(PyTypeObject* type, PyObject* key, PyTypeObject* interface_type) noexcept {
    PyObject* value = find_marker(type, key);
    if (value == nullptr || !PySet_Check(value)) return false;
    Py_INCREF(value);  // the membership test may run code that rewrites the dictionary
    int found = PySet_Contains(value, reinterpret_cast<PyObject*>(interface_type));
    Py_DECREF(value);
    if (found < 0) {
        PyErr_Clear();
        return false;
    }
    return found == 1;
}

// Stores a freshly built set under the marker; the dictionary keeps its own reference.
bool store_set(PyTypeObject* type, PyObject* key, PyObject* set) noexcept {
    bool ok = set_marker(type, key, set);
    Py_DECREF(set);
    return ok;
}

bool set_ifcs_marker_v(PyTypeObject* type, PyObject* key, int n, va_list args) noexcept {
    PyObject* set = PySet_New(nullptr);
    if (set == nullptr) return false;
    for (int i = 0; i < n; ++i) {
        PyTypeObject* item = va_arg(args, PyTypeObject*);
        if (PySet_Add(set, reinterpret_cast<PyObject*>(item)) < 0) {
            Py_DECREF(set);
            return false;
        }
    }
    return store_set(type, key, set);
}

}  // namespace

extern "C" {

bool fn_set_obj_type_host_markattr(PyTypeObject* type) {
    return set_host_marker(type, Py_None);
}

bool fn_set_stc_type_host_markattr(PyTypeObject* type) {
    return set_host_marker(type, Py_Ellipsis);
}

// The host marker readers honour the marker only on a type this module marked (above), never
// where Python code put it: what such an object holds where a wrapper keeps its handle is no
// .NET handle.
bool fn_is_refobj_has_host_markattr(PyObject* obj) {
    return find_host_marker(obj) == Py_None;
}

bool fn_is_instance_has_host_markattr(PyObject* obj, int* kind) {
    PyObject* value = find_host_marker(obj);
    if (value == Py_None) {
        *kind = 0;
        return true;
    }
    if (value == Py_Ellipsis) {
        *kind = 1;
        return true;
    }
    return false;
}

bool fn_set_castable_type_markattr(PyTypeObject* type, PyObject* value) {
    return set_marker(type, PyWrpIdMarkattr_BrivexClrCastableObj, value);
}

bool fn_set_additional_ifcs_markattr(PyTypeObject* type, int n, ...) {
    va_list args;
    va_start(args, n);
    bool ok = set_ifcs_marker_v(type, PyWrpIdMarkattr_AdditionalInterfaces, n, args);
    va_end(args);
    return ok;
}

bool fn_set_implicit_ifcs_markattr(PyTypeObject* type, int n, ...) {
    va_list args;
    va_start(args, n);
    bool ok = set_ifcs_marker_v(type, PyWrpIdMarkattr_ImplicitInterfaces, n, args);
    va_end(args);
    return ok;
}

bool fn_set_any_ifcs_markattr(PyTypeObject* type, PyObject* key, int n, PyTypeObject** types) {
    PyObject* set = PySet_New(nullptr);
    if (set == nullptr) return false;
    for (int i = 0; i < n; ++i) {
        if (PySet_Add(set, reinterpret_cast<PyObject*>(types[i])) < 0) {
            Py_DECREF(set);
            return false;
        }
    }
    return store_set(type, key, set);
}

bool fn_contains_additional_ifc_markattr(PyObject* obj, PyTypeObject* interface_type) {
    return marker_set_contains(Py_TYPE(obj), PyWrpIdMarkattr_AdditionalInterfaces, interface_type);
}

bool fn_contains_implicit_ifc_markattr(PyTypeObject* type, PyTypeObject* interface_type) {
    return marker_set_contains(type, PyWrpIdMarkattr_ImplicitInterfaces, interface_type);
}

bool fn_contains_any_ifc_markattr(PyTypeObject* type, PyObject* key, PyTypeObject* interface_type) {
    return marker_set_contains(type, key, interface_type);
}

bool fn_set_external_ancestor_markattr(PyTypeObject* type, PyTypeObject* ancestor) {
    return set_marker(type, PyWrpIdMarkattr_ExternalAncestor, reinterpret_cast<PyObject*>(ancestor));
}

bool fn_has_external_ancestor_markattr(PyObject* obj, PyTypeObject* ancestor) {
    PyObject* value = find_marker(Py_TYPE(obj), PyWrpIdMarkattr_ExternalAncestor);
    return value != nullptr && value == reinterpret_cast<PyObject*>(ancestor);
}

}  // extern "C"

bool PySh_MarkBindingType(PyTypeObject* type, int interface_count, PyTypeObject* const* interfaces) {
    if (interface_count > 0) {
        PyTypeObject** members = const_cast<PyTypeObject**>(interfaces);
        if (!fn_set_any_ifcs_markattr(type, PyWrpIdMarkattr_AdditionalInterfaces, interface_count, members)) {
            PyShlErr_TypeInitializationInternalError(-1017, type->tp_name);
            return false;
        }
        if (!fn_set_any_ifcs_markattr(type, PyWrpIdMarkattr_ImplicitInterfaces, interface_count, members)) {
            PyShlErr_TypeInitializationInternalError(-1018, type->tp_name);
            return false;
        }
    }
    if (!fn_set_obj_type_host_markattr(type)) {
        PyShlErr_TypeInitializationInternalError(-1016, type->tp_name);
        return false;
    }
    if (!fn_set_castable_type_markattr(type, Py_None)) {
        PyShlErr_TypeInitializationInternalError(-1021, type->tp_name);
        return false;
    }
    return true;
}
