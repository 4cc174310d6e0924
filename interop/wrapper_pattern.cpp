// Error texts of the wrapper pattern, kept off the paths that succeed.
#include "interop/wrapper_pattern.h"

int PyHost_RaiseCantBuild(const char* what, PyObject* obj) noexcept {
    // Reads the type's name alone, so wording the refusal runs no repr or str of the object.
    PyErr_Format(PyExc_TypeError, "can't build %s value from '%s'", what, Py_TYPE(obj)->tp_name);
    return 0;
}

namespace pyhost_detail {

// Interface wrappers answer every _reinterpret_obj call with this, even for an instance of their
// own type.
PyObject* raise_cannot_reinterpret(PyObject* obj, PyTypeObject* type) noexcept {
    PyErr_Format(PyExc_TypeError, "cannot convert from  '%.100s' to '%.100s'", Py_TYPE(obj)->tp_name, type->tp_name);
    return nullptr;
}

PyObject* raise_not_net_object(PyObject* obj) noexcept {
    // Replaces any error the failed handle conversion left pending.
    PyErr_Format(PyExc_TypeError, "_reinterpret_obj() expects a .Net Object argument, got a %.100s object",
                 Py_TYPE(obj)->tp_name);
    return nullptr;
}

}  // namespace pyhost_detail
