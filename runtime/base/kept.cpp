// Objects looked up on first need and kept for the life of the process.
#include "runtime/base/kept.h"

[[gnu::cold, gnu::noinline]] PyObject* PyShKept::keep() noexcept {
    PyObject* object = look_up_();
    if (object == nullptr) return nullptr;
    // The lookup may run Python code (an import) and let another thread fill the slot meanwhile.
    if (object_ == nullptr) {
        object_ = object;
    } else {
        Py_DECREF(object);
    }
    return object_;
}
