// The folders holding the freezing-tool hooks of this module and of its siblings.
#include "runtime/core/hook_dirs.h"

#include "runtime/base/errors.h"
#include "runtime/base/identifiers.h"

namespace {

// Builds a Python list of hook folders from the location of a loaded extension module. The first
// function finds the module's file, takes its folder with os.path.dirname and passes that folder
// and os.path.join to the second, which makes the list. For a module file /a/pkg/m.so, names x and
// y and leaf h, the result is /a/pkg/h, /a/pkg/x/h, /a/pkg/y/h. Both return a new reference, or
// null when a step fails.
[[gnu::cold, gnu::noinline]] void raise_module_not_loaded(const PyModuleDef* def) noexcept {
    PyErr_Format(PyExc_SystemError, "module '%s' is not loaded", def->m_name);
}

}  // namespace

extern "C" {

PyObject* fn_get_pyinstaller_hook_dirs(PyModuleDef* def, const char** names, Py_ssize_t count, const char* leaf) {
    PyObject* module = PyState_FindModule(def);  // borrowed
    if (module == nullptr) {
        // Finding nothing is not an error to the interpreter; it is one here.
        if (!PyErr_Occurred()) raise_module_not_loaded(def);
        return nullptr;
    }
    PyObject* filename = PyModule_GetFilenameObject(module);
    if (filename == nullptr) return nullptr;

    PyObject* os_path = PyImport_ImportModule("os.path");
    if (os_path == nullptr) {
        Py_DECREF(filename);
        PyShlErr_UnableToImportModule("os.path");
        return nullptr;
    }

    PyObject* folder = nullptr;
    PyObject* dirname = PyObject_GetAttr(os_path, PyWrpIdOsPath_DirName);
    if (dirname != nullptr) {
        folder = PyObject_CallFunctionObjArgs(dirname, filename, nullptr);
        Py_DECREF(dirname);
    }
    Py_DECREF(filename);
    // Covers a failed lookup of dirname as well as a failed call, since folder stays null in both
    // cases.
    if (folder == nullptr) {
        Py_DECREF(os_path);
        return nullptr;
    }

    PyObject* join = PyObject_GetAttr(os_path, PyWrpIdOsPath_Join);
    if (join == nullptr) {
        Py_DECREF(folder);
        Py_DECREF(os_path);
        return nullptr;
    }

    PyObject* result = nullptr;
    // Failure here needs no early return: result is still null, and the releases below run either
    // way.
    PyObject* leaf_str = PyUnicode_FromString(leaf);
    if (leaf_str != nullptr) {
        result = fn_create_pyinstaller_hook_dirs(folder, names, count, leaf_str, join);
        Py_DECREF(leaf_str);
    }
    Py_DECREF(join);
    Py_DECREF(folder);
    Py_DECREF(os_path);
    return result;
}

// The arguments stay owned by the caller. The count must be 0 or more; with 0 the list holds just
// the module's own folder.
PyObject* fn_create_pyinstaller_hook_dirs(PyObject* folder, const char** names, Py_ssize_t count, PyObject* leaf,
                                          PyObject* join) {
    // One extra slot, because index 0 is the module's own folder and names[i] goes to i + 1.
    PyObject* list = PyList_New(count + 1);
    if (list == nullptr) return nullptr;

    PyObject* item = PyObject_CallFunctionObjArgs(join, folder, leaf, nullptr);
    if (item == nullptr) {
        Py_DECREF(list);
        return nullptr;
    }
    // PyList_SET_ITEM takes over the reference, so item is not released afterwards.
    PyList_SET_ITEM(list, 0, item);

    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* name = PyUnicode_FromString(names[i]);
        if (name == nullptr) {
            // Releasing the list also releases the paths stored so far; slots not yet filled are
            // null and are skipped.
            Py_DECREF(list);
            return nullptr;
        }
        item = PyObject_CallFunctionObjArgs(join, folder, name, leaf, nullptr);
        Py_DECREF(name);
        if (item == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, i + 1, item);
    }
    return list;
}

}  // extern "C"
