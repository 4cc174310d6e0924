// The interned identifier strings shared by the runtime, made once at start-up.
#include "runtime/base/identifiers.h"

extern "C" {

#define BRIVEX_DEFINE_ID(name, text) PyObject* name = nullptr;
BRIVEX_IDENTIFIERS(BRIVEX_DEFINE_ID)
#undef BRIVEX_DEFINE_ID

// A second import attempt runs this again: interning answers the same objects, so the
// reference taken by the first run is given back before the new one is kept. On failure
// (memory exhausted) the run stops with the error pending; identifiers already stored
// stay valid, those not reached keep their previous value (null on a first run).
void fn_intern_identifiers() {
#define BRIVEX_INTERN_ID(name, text)                               \
    {                                                              \
        PyObject* interned = PyUnicode_InternFromString(text);     \
        if (interned == nullptr) return;                           \
        Py_XSETREF(name, interned);                                \
    }
    BRIVEX_IDENTIFIERS(BRIVEX_INTERN_ID)
#undef BRIVEX_INTERN_ID
}

}  // extern "C"
