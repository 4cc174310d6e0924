// Setting and reading the marker entries kept in a binding type's own dictionary.
#include "runtime/core/markers.h"

#include <cstdarg>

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

// The deallocator the interpreter gives every class made by Python code (a class statement, or a
// call of type), and no type defined in C: ours are static, a sibling module's are made by
// PyType_FromSpec with their own deallocator. The interpreter does not export it, so it is read
// off a class made for the purpose, once. Null while it could not be learnt (no memory); nothing is pending.
destructor g_python_class_dealloc = nullptr;

[[gnu::cold, gnu::noinline]] destructor learn_python_class_dealloc() noexcept {
    PyObject *held_type, *held_value, *held_traceback;
    PyErr_Fetch(&held_type, &held_value, &held_traceback);
    PyObject* probe = PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(){}", "_brivex_probe");
    if (probe != nullptr) {
        g_python_class_dealloc = reinterpret_cast<PyTypeObject*>(probe)->tp_dealloc;
        Py_DECREF(probe);
    } else {
        PyErr_Clear();
    }
    PyErr_Restore(held_type, held_value, held_traceback);
    return g_python_class_dealloc;
}

// Whether the type is a class made by Python code. Such a class can carry the host marker and a
// slot where the handle would be, but what its instances hold there is no .NET handle: the
// marker counts only on a type defined in C. While the answer cannot be learnt every heap type
// counts as made by Python code.
bool made_by_python(PyTypeObject* type) noexcept {
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) return false;
    destructor python_class_dealloc = g_python_class_dealloc;
    if (python_class_dealloc == nullptr) python_class_dealloc = learn_python_class_dealloc();
    return python_class_dealloc == nullptr || type->tp_dealloc == python_class_dealloc;
}

// The host marker of the object's type, borrowed; null when absent or not to be trusted.
PyObject* find_host_marker(PyObject* obj) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    PyObject* value = find_marker(type, PyWrpIdMarkattr_BrivexClrHost);
    return value != nullptr && !made_by_python(type) ? value : nullptr;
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
    return set_marker(type, PyWrpIdMarkattr_BrivexClrHost, Py_None);
}

bool fn_set_stc_type_host_markattr(PyTypeObject* type) {
    return set_marker(type, PyWrpIdMarkattr_BrivexClrHost, Py_Ellipsis);
}

// The host marker readers honour the marker only on a type defined in C, never on a class made
// by Python code (which could name any object as its "handle").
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
