// Shared pieces of the generated class bindings: handle storage, overload dispatch, static fields, fallbacks.
#include "runtime/core/class_family.h"

#include <climits>

#include "runtime/core/type_registry.h"

void PySh_StoreHandle(PyObject* self, void* handle) noexcept {
    void*& slot = reinterpret_cast<PyClrObject*>(self)->handle;
    void* previous = slot;
    slot = handle;
    // A second __init__ on a live object: the object owns one handle, so the old one goes.
    if (previous != nullptr && previous != handle) PyHost_ReleaseHandle(previous);
}

int PySh_RefuseDelete(const char* name) noexcept {
    PyErr_Format(PyExc_TypeError, "cannot delete the '%s' attribute", name);
    return -1;
}

int PySh_RaiseCantBuildClass(const char* name, PyObject* obj) noexcept {
    PyErr_Format(PyExc_TypeError, "can't build %s value from '%s'", name, Py_TYPE(obj)->tp_name);
    return 0;
}

// Any distinct address serves as the marker; it is never handed to Python.
static PyObject not_parsed_marker{};
PyObject* const PySh_NotParsed = &not_parsed_marker;

namespace {

// The parse errors of the overloads tried so far, released on every exit.
class ParseErrors {
public:
    explicit ParseErrors(int count) noexcept : count_(count) {}
    ~ParseErrors() {
        for (int i = 0; i < taken_; ++i) Py_XDECREF(values_[i]);
    }
    bool keep() noexcept {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        Py_XDECREF(type);
        Py_XDECREF(traceback);
        if (taken_ >= kMax) {
            Py_XDECREF(value);
            return false;
        }
        values_[taken_++] = value;
        return true;
    }
    // TypeError(list of the messages); false when the list could not be made.
    void raise() noexcept {
        PyObject* list = PyList_New(count_);
        if (list == nullptr) return;
        for (int i = 0; i < count_; ++i) {
            PyObject* text = i < taken_ && values_[i] != nullptr ? PyObject_Str(values_[i]) : PyUnicode_FromString("");
            if (text == nullptr) {
                Py_DECREF(list);
                return;
            }
            PyList_SET_ITEM(list, i, text);
        }
        PyErr_SetObject(PyExc_TypeError, list);
        Py_DECREF(list);
    }

private:
    static constexpr int kMax = 64;
    int count_;
    int taken_ = 0;
    PyObject* values_[kMax] = {};
};

}  // namespace

static Py_ssize_t given_count(PyObject* args, PyObject* kwds) noexcept {
    Py_ssize_t n = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
    if (kwds != nullptr) n += PyDict_GET_SIZE(kwds);
    return n;
}

PyObject* PySh_CallOverloads(PyObject* self, PyObject* args, PyObject* kwds, const PyShOverloadFn* overloads,
                             const int* arities, int count) noexcept {
    // First the overloads that can take this many arguments, in order; only when none of them
    // parses are all of them run again for the messages of the error list.
    Py_ssize_t given = given_count(args, kwds);
    for (int i = 0; i < count; ++i) {
        if (arities[i] != given) continue;
        PyObject* result = overloads[i](self, args, kwds);
        if (result != PySh_NotParsed) return result;
        PyErr_Clear();
    }
    ParseErrors errors(count);
    for (int i = 0; i < count; ++i) {
        PyObject* result = overloads[i](self, args, kwds);
        if (result != PySh_NotParsed) return result;
        if (!errors.keep()) return nullptr;
    }
    errors.raise();
    return nullptr;
}

int PySh_InitOverloads(PyObject* self, PyObject* args, PyObject* kwds, const PyShInitFn* overloads,
                       const int* arities, int count) noexcept {
    Py_ssize_t given = given_count(args, kwds);
    for (int i = 0; i < count; ++i) {
        if (arities[i] != given) continue;
        int result = overloads[i](self, args, kwds);
        if (result != 1) return result;
        PyErr_Clear();
    }
    ParseErrors errors(count);
    for (int i = 0; i < count; ++i) {
        int result = overloads[i](self, args, kwds);
        if (result != 1) return result;
        if (!errors.keep()) return -1;
    }
    errors.raise();
    return -1;
}

int PySh_InitStaticFields(PyTypeObject* type, PyGetSetDef* rows) noexcept {
    for (PyGetSetDef* row = rows; row->name != nullptr; ++row) {
        PyObject* descriptor = PyShDescr_NewStaticField(type, row);
        if (descriptor == nullptr || PyDict_SetItemString(type->tp_dict, row->name, descriptor) < 0) {
            Py_XDECREF(descriptor);
            PyShlErr_TypeInitializationInternalError(-1020, type->tp_name, row->name);
            return -1;
        }
        Py_DECREF(descriptor);
    }
    PyType_Modified(type);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Members whose type is not bound yet

static int raise_pending(const char* what, PyObject* obj) noexcept {
    PyErr_Format(PyExc_TypeError, "can't build %s value from '%s'", what, Py_TYPE(obj)->tp_name);
    return 0;
}

extern "C" int PySh_ConvertPendingClass(PyObject* obj, void** out) noexcept {
    if (obj == Py_None) {
        *out = nullptr;
        return 1;
    }
    if (fn_conv_py_obj_to_clr_refobj_not_null_handle(obj, out)) return 1;
    return raise_pending("object", obj);
}

extern "C" int PySh_ConvertPendingEnum(PyObject* obj, int* out) noexcept {
    // An enumeration member of any bound enumeration; a plain int is refused as for bound ones.
    if (PyLong_Check(obj) && !PyBool_Check(obj) && Py_TYPE(obj) != &PyLong_Type && PyShLong_Check(obj) == 1) {
        long value = PyLong_AsLong(obj);
        if (value == -1 && PyErr_Occurred()) return 0;
        // .NET's enumerations are int32: a composite flag value beyond it is refused, as by
        // the bound enumerations, never cut to its low bits.
        if (value < INT_MIN || value > INT_MAX) [[unlikely]] {
            PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
            return 0;
        }
        *out = static_cast<int>(value);
        return 1;
    }
    return raise_pending("enumeration", obj);
}

extern "C" int PySh_ConvertPendingInterface(PyObject* obj, VariantArg* out) noexcept {
    if (obj == Py_None) {
        *out = {0, nullptr};
        return 1;
    }
    if (fn_conv_py_obj_to_clr_gen_not_null_handle(obj, out)) return 1;
    return raise_pending("object", obj);
}

extern "C" int PySh_ConvertPendingArray(PyObject* obj, VariantArg* out) noexcept {
    if (obj == Py_None) {
        *out = {0, nullptr};
        return 1;
    }
    if (fn_conv_py_obj_to_clr_gen_not_null_handle(obj, out)) return 1;
    if (PyHost_AsListOrSequence(obj, out)) return 1;
    return raise_pending("Array", obj);
}

extern "C" PyObject* PySh_WrapPendingClass(void* handle) noexcept {
    if (handle == nullptr) Py_RETURN_NONE;
    return fn_write_py_tpo(handle, 0);
}

extern "C" PyObject* PySh_WrapPendingInterface(PyObjectOutArg const& out) noexcept {
    return PySh_WrapPendingClass(out.handle);
}

extern "C" PyObject* PySh_WrapPendingArray(void* handle) noexcept {
    if (handle == nullptr) Py_RETURN_NONE;
    return fn_py_clr_type_generic_new(handle, &wrpPye_tyds_ArrayWrapper);
}
