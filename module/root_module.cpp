// Builder of the root module brivex.diagram and of its private _morvik sub-module.
#include "module/root_module.h"

#include "interop/interop_module.h"
#include "interop/wrapper_types.h"
#include "module/generated_api.h"
#include "module/submodule_builder.h"
#include "runtime/base/errors.h"
#include "runtime/base/identifiers.h"
#include "runtime/base/imports.h"
#include "runtime/core/descriptors.h"
#include "runtime/core/hook_dirs.h"
#include "runtime/core/markers.h"
#include "runtime/core/type_registry.h"

// Declared ahead because the method table names the function, while its body needs the module
// definition that points at that table.
static PyObject* wrpPy_bltp_FFFFFFFF_get_pyinstaller_hook_dirs(PyObject* module, PyObject* unused);

static const char doc_get_pyinstaller_hook_dirs[] =
    "Function required by PyInstaller. Returns paths to module\n"
    "PyInstaller hooks. Not intended to be called explicitly.\n\n";

static PyMethodDef wrpPy_mlmd_6D2970C9_diagram[] = {
    {"get_pyinstaller_hook_dirs", wrpPy_bltp_FFFFFFFF_get_pyinstaller_hook_dirs, METH_NOARGS,
     doc_get_pyinstaller_hook_dirs},
    {nullptr, nullptr, 0, nullptr},
};

// No per-module state, but a size of 0, not -1: the interpreter then calls PyInit_diagram on every
// import, in every interpreter, in place of handing a later one a copy of the first one's
// dictionary; so the start-up sees each import and can refuse all but the main interpreter's.
static PyModuleDef wrpPy_mlds_6D2970C9_diagram = {
    PyModuleDef_HEAD_INIT,
    "brivex.diagram",
    nullptr,
    0,
    wrpPy_mlmd_6D2970C9_diagram,
};

// Built directly by wrpPye_mlit_FFFFFFFF_common_wrappers rather than by an import; the size of -1
// tells CPython that the module keeps its state in globals.
static PyModuleDef wrpPy_mlds_FFFFFFFF_morvik = {
    PyModuleDef_HEAD_INIT,
    "brivex.diagram._morvik",
    nullptr,
    -1,
    nullptr,
};

static const char* const hook_module_names[] = {"diagram", "mirvane", "zellom", "tamlin"};

static PyObject* wrpPy_bltp_FFFFFFFF_get_pyinstaller_hook_dirs(PyObject*, PyObject*) {
    // The 4 is the length of hook_module_names and has to change with it.
    return fn_get_pyinstaller_hook_dirs(&wrpPy_mlds_6D2970C9_diagram, const_cast<const char**>(hook_module_names), 4,
                                        "__pyinstaller");
}

// The text belongs to the definition and must not be freed. A module made without a definition
// gives an empty string, so the error reports still get a valid pointer.
static const char* module_def_name(PyObject* module) {
    PyModuleDef* def = PyModule_GetDef(module);
    return def != nullptr ? def->m_name : "";
}

// Stops at the first sub-module that fails. Those added before it belong to root by then and go
// when the caller releases root.
static bool add_submodules(PyObject* root) {
    for (size_t i = 0; i < wrpPy_root_submodule_count; ++i) {
        const SubmoduleEntry& entry = wrpPy_root_submodules[i];
        PyObject* sub = entry.build();
        if (sub == nullptr) return false;
        // PyModule_AddObject takes over the reference only when it succeeds, so the failing branch
        // still owns sub. The name is read from sub before the release, while the module is
        // certainly alive.
        if (PyModule_AddObject(root, entry.short_name, sub) < 0) {
            PyShlErr_ModuleInitializationInternalError(-1002, "brivex.diagram", module_def_name(sub));
            Py_DECREF(sub);
            return false;
        }
    }
    return true;
}

// The common wrapper types the root classes name as interfaces are readied first; the _interop
// builder adds them to their module later.
static bool ready_classes() {
    PyTypeObject* const common[] = {&wrpPye_tyds_IterableWrapper, &wrpPye_tyds_IColWrapper,
                                    &wrpPye_tyds_IDisposableWrapper};
    // The 3 is the length of common. The && keeps the classes from being readied when one of the
    // wrapper types they name as interfaces has failed.
    return PySh_ReadyTypes(common, 3) && PySh_ReadyClasses(wrpPy_root_classes, wrpPy_root_class_count);
}

static bool add_package_attributes(PyObject* root) {
    if (!PySh_SetPackage(root, "brivex.diagram")) return false;
    // A module counts as a package for the import system as soon as it has __path__, so an empty
    // list is enough.
    PyObject* path = PyList_New(0);
    if (path == nullptr || PyModule_AddObject(root, "__path__", path) < 0) {
        // Reached both when the list could not be made and when the module did not take it, hence
        // the release that accepts null.
        Py_XDECREF(path);
        PyShlErr_ModuleInitializationInternalError(-1022, "brivex.diagram");
        return false;
    }
    return true;
}

// Returns a new reference to the finished root module, or null on failure. The _morvik part is not
// made here; it is added to the returned module by wrpPye_mlit_FFFFFFFF_common_wrappers.
extern "C" PyObject* wrpPy_mlit_6D2970C9_diagram() {
    PyObject* root = PyModule_Create2(&wrpPy_mlds_6D2970C9_diagram, 1013);
    if (root == nullptr) {
        PyShlErr_ModuleInitializationInternalError(-1003, "brivex.diagram");
        return nullptr;
    }
    // The && chain fixes the order and stops at the first failure. The classes are readied before
    // PySh_AddClasses registers and marks them, and the enumerations are in the module before any
    // static_fields step of a class runs.
    bool ok = PyShModule_AddType(root, &_FieldDescrType, "_FieldDescrType") >= 0 &&
              PyShModule_AddType(root, &_MixMethodDescrType, "_MixMethodDescrType") >= 0 &&
              add_submodules(root) && ready_classes() &&
              PySh_AddEnums(root, "brivex.diagram", wrpPy_root_enums, wrpPy_root_enum_count) &&
              PySh_AddClasses(root, "brivex.diagram", wrpPy_root_classes, wrpPy_root_class_count) &&
              add_package_attributes(root);
    if (!ok) {
        Py_DECREF(root);
        return nullptr;
    }
    return root;
}

// Returns a borrowed reference, since root owns _morvik once it is added; the caller tests it for
// null and must not release it. After a null, the caller releases root, and whatever was already
// attached goes with it.
extern "C" PyObject* wrpPye_mlit_FFFFFFFF_common_wrappers(PyObject* root) {
    PyObject* morvik = PyModule_Create2(&wrpPy_mlds_FFFFFFFF_morvik, 1013);
    if (morvik == nullptr) {
        PyShlErr_ModuleInitializationInternalError(-1003, "brivex.diagram._morvik");
        return nullptr;
    }
    if (PyModule_AddObject(root, "_morvik", morvik) < 0) {
        PyShlErr_ModuleInitializationInternalError(-1002, module_def_name(root), module_def_name(morvik));
        Py_DECREF(morvik);
        return nullptr;
    }
    // From here on the root module owns _morvik.
    PyObject* interop = wrpPye_mlit_FFFFFFFF_interop_wrappers();
    // No release of morvik here or in the later failures: its only reference made here now belongs
    // to root, and a second release would leave root with a dangling attribute.
    if (interop == nullptr) return nullptr;
    if (PyModule_AddObject(morvik, "_interop", interop) < 0) {
        PyShlErr_ModuleInitializationInternalError(-1002, module_def_name(morvik), module_def_name(interop));
        Py_DECREF(interop);
        return nullptr;
    }
    PyObject* generic = wrpPygn_mlit_FFFFFFFF_generic_wrappers();
    if (generic == nullptr) return nullptr;
    if (PyModule_AddObject(morvik, "_generic", generic) < 0) {
        PyShlErr_ModuleInitializationInternalError(-1002, module_def_name(morvik), module_def_name(generic));
        Py_DECREF(generic);
        return nullptr;
    }
    return morvik;
}
