// The main interpreter's kept objects.
#include "runtime/base/kept.h"

__attribute__((visibility("hidden"))) PyInterpreterState* g_main_interpreter = nullptr;

void PySh_NoteMainInterpreter() noexcept {
    g_main_interpreter = PyInterpreterState_Main();
}

[[gnu::cold, gnu::noinline]] PyObject* PySh_KeepForMain(PyShKept& kept) noexcept {
    PyObject* obj = kept.look_up();
    if (obj == nullptr) return nullptr;
    // The lookup may run Python code (an import) and let another thread fill the slot meanwhile.
    if (kept.main == nullptr) {
        kept.main = obj;
    } else {
        Py_DECREF(obj);
    }
    return kept.main;
}
