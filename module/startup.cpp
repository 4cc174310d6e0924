// PyInit_diagram: the module's start-up, step by step, filling the sibling modules' functions on the way.
#include <chrono>
#include <thread>

#include "module/host_start.h"
#include "module/root_module.h"
#include "runtime/base/errors.h"
#include "runtime/base/identifiers.h"
#include "runtime/base/imports.h"
#include "runtime/base/life.h"
#include "runtime/core/descriptors.h"
#include "runtime/core/exchange_host.h"
#include "runtime/core/sibling_api.h"

namespace {
constexpr const char kModuleName[] = "brivex.diagram";
constexpr int kMirvaneReferenced[4] = {24, 5, 3, 0};
constexpr int kZellomReferenced[4] = {24, 5, 3, 0};

using Word = void*;

// A capsule's pointer is an array of function pointers; null with an ImportError when missing.
const Word* import_capsule(const char* name) {
    auto* words = static_cast<const Word*>(PyCapsule_Import(name, 0));
    if (words == nullptr) PyShlErr_CapsuleImportError(name);
    return words;
}

template <typename F>
void take_word(F& target, const Word* words, int index) {
    target = reinterpret_cast<F>(words[index]);
}

int import_zellom() {
    PyObject* zellom = PyShImport_ImportRefModule(kModuleName, "brivex.zellom", kZellomReferenced);
    if (zellom == nullptr) return -1;
    const Word* words = import_capsule("brivex.zellom._C_APIF");
    Py_DECREF(zellom);
    if (words == nullptr) return -1;
    take_word(PyShCastOpResult_New, words, 0);
    return 0;
}

PyObject* fail(int code) {
    PyShlErr_ModulePyInitError(kModuleName, code);
    return nullptr;
}

// The module's state is the process's (the CLR host, the callback table, the static types, the
// enumeration classes one interpreter's enum module made), so it lives in the main interpreter
// alone and starts once: the root module, once made, is handed back to every later import there.
PyObject* g_module = nullptr;

[[gnu::cold]] PyObject* refuse(const char* message) {
    PyErr_SetString(PyExc_ImportError, message);
    return nullptr;
}

// The thread running the start-up, 0 when none. The main interpreter's import lock keeps its own
// imports apart, but from 3.13 on a sub-interpreter's import runs the init function in the main
// interpreter outside that lock, so two threads may come here at once: a later one waits, without
// the interpreter lock, until the first is done, and then takes what it left.
unsigned long g_starting_thread = 0;

// Python code the start-up runs (an import hook asked for a sibling module, say) may import the
// module again on the same thread: CPython has no module to hand it yet, so it calls the init
// function once more. That import fails, as an import of a partly made module does; a second
// start-up inside the first would make a second root module with enumeration classes of its own.
bool starting_on_this_thread() {
    return g_starting_thread != 0 && g_starting_thread == PyThread_get_thread_ident();
}

void wait_for_start_up_elsewhere() {
    const unsigned long self = PyThread_get_thread_ident();
    while (g_starting_thread != 0 && g_starting_thread != self) {
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Py_END_ALLOW_THREADS
    }
}

bool in_main_interpreter() {
    return compat::current_interpreter() == PyInterpreterState_Main();
}

}  // namespace

extern "C" int wrpPyl_ciap_6D2970C9_diagram() {
    PyObject* mirvane = PyShImport_ImportRefModule(kModuleName, "brivex.mirvane", kMirvaneReferenced);
    if (mirvane == nullptr) return -1;
    const Word* words = import_capsule("brivex.mirvane._C_APIT_Object");
    if (words != nullptr) {
        take_word(wrpPyl_convcaps_clr_to_py_359C4ED8_Object, words, 1);
        take_word(wrpPyl_trancaps_py_to_clr_359C4ED8_Object, words, 2);
        words = import_capsule("brivex.mirvane._C_APIT_Type");
    }
    if (words != nullptr) {
        take_word(wrpPyl_convcaps_clr_to_py_C08ECFAB_Type, words, 1);
        take_word(wrpPyl_trancaps_py_to_clr_C08ECFAB_Type, words, 2);
        words = import_capsule("brivex.mirvane._C_APIT_Enum");
    }
    if (words != nullptr) take_word(wrpPyl_convcaps_clr_to_py_738AFABA_Enum, words, 1);
    Py_DECREF(mirvane);
    return words != nullptr ? 0 : -1;
}

namespace {
// The start-up proper, step by step; the root module, or null with the ImportError set.
PyObject* start_up() {
    fn_intern_identifiers();
    // Only memory exhaustion can fail here; let that error be the import's error.
    if (PyErr_Occurred()) return nullptr;

    if (wrpPyl_ciap_6D2970C9_diagram() < 0) return fail(-1009);
    if (import_zellom() < 0) return fail(-1008);
    if (initialize_clr_host(std::string(), "WrpInterop.Brivex.Diagram", false, std::string("brivex"),
                            std::string("diagram")) < 0)
        return fail(-1007);
    if (PyShDescr_ReadyPrivateTypes() < 0) return fail(-1006);

    PyObject* root = wrpPy_mlit_6D2970C9_diagram();
    if (root == nullptr) return fail(-1006);
    if (wrpPye_mlit_FFFFFFFF_common_wrappers(root) == nullptr) {
        Py_DECREF(root);
        return fail(-1005);
    }
    if (PyShModule_AddType(root, &_ModuleVersionType, "_ModuleVersionType") < 0) {
        Py_DECREF(root);
        return fail(-1004);
    }
    PyObject* version = PyShVersionAttr_Create(26, 8, 0, 0, "26.8.0.0");
    if (PyModule_AddObject(root, "VERSION", version) < 0) {
        Py_XDECREF(version);
        Py_DECREF(root);
        return fail(-1001);
    }
    PyObject* threshold = PyShVersionAttr_Create(22, 6, 0, 0, "22.6.0.0");
    if (PyModule_AddObject(root, "_BACKWARD_COMPATIBILITY_THRESHOLD", threshold) < 0) {
        Py_XDECREF(threshold);
        Py_DECREF(root);
        return fail(-1019);
    }
    return root;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_diagram() {
    // Nothing the module kept may be touched before these two tests. Once the interpreter the module
    // started in has been finalized, everything the module kept is gone and the CLR host cannot
    // start again.
    if (PyShLife_Ended()) return refuse("brivex.diagram can be initialised only once per process");
    if (!in_main_interpreter()) return refuse("brivex.diagram can be imported only in the main interpreter");
    if (starting_on_this_thread()) return refuse("brivex.diagram cannot be imported during its own start-up");
    wait_for_start_up_elsewhere();
    if (g_module != nullptr) return Py_NewRef(g_module);
    // First, so that where the end of the life cannot be watched nothing else is started.
    if (!PyShLife_Watch()) return nullptr;
    g_starting_thread = PyThread_get_thread_ident();
    PyObject* root = start_up();
    g_starting_thread = 0;
    if (root != nullptr) g_module = Py_NewRef(root);
    return root;
}
