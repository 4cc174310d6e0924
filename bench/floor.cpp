// bench_floor: the least code that makes the same .NET calls as brivex.diagram.Act,
// Diagram.add_shape and Diagram.remove_hidden_information, as a lower bound for the cost of a
// binding. No overloads, no validity checks, no subclassing: one object holds one handle, each slot
// makes one delegate call. Only remove_hidden_information takes its argument by keyword too, so
// that the interpreter's own cost of a keyword call can be told from the binding's.
//
// The delegates are taken by name from the wrapper library the product already loaded and started
// (import brivex.diagram first), then bound with bench_floor.bind(<wrapper library path>).
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <dlfcn.h>

#include "runtime/abi/records.h"

namespace {

constexpr char kAssembly[] = "WrpInterop.Brivex.Diagram";
constexpr char kExchange[] = "Brivex.Morvik.Interop.ExchangeHost";
constexpr char kActType[] = "WrpNs_Brivex.WrpNs_Diagram.WrpCs_Act_2D372A74";
constexpr char kDiagramType[] = "WrpNs_Brivex.WrpNs_Diagram.WrpCs_Diagram_E655054E";

using CreateDelegateFn = int (*)(const char*, const char*, const char*, void**);

struct Delegates {
    void (*free_instance)(void*);
    void* (*act_ctor)();
    int (*get_id)(void*);
    void (*set_id)(void*, int);
    PyObject* (*get_name)(void*);
    void (*set_name)(void*, PyStringArg const*);
    void* (*diagram_ctor)();
    long long (*add_shape)(void*, double, double, double, double, PyStringArg const*, int);
    void (*remove_hidden_information)(void*, int);
};

Delegates g;
bool g_bound = false;

struct Obj {
    PyObject_HEAD
    void* handle;
};

inline void* handle_of(PyObject* self) { return reinterpret_cast<Obj*>(self)->handle; }

// A str as the borrowed view .NET reads; 0 with TypeError for anything else.
inline int string_arg(PyObject* value, PyStringArg* out) {
    if (!PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "a str is required");
        return 0;
    }
    out->length = static_cast<int32_t>(PyUnicode_GET_LENGTH(value));
    out->width = static_cast<int32_t>(PyUnicode_KIND(value));
    out->data = PyUnicode_DATA(value);
    return 1;
}

// ---- objects ------------------------------------------------------------------------------------

PyObject* new_object(PyTypeObject* type, void* (*ctor)()) {
    if (!g_bound) {
        PyErr_SetString(PyExc_RuntimeError, "bench_floor.bind() was not called");
        return nullptr;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    reinterpret_cast<Obj*>(self)->handle = nullptr;
    void* handle = ctor();
    if (PyErr_Occurred() != nullptr) {
        if (handle != nullptr) {  // released with the constructor's error kept
            PyObject *t, *v, *tb;
            PyErr_Fetch(&t, &v, &tb);
            g.free_instance(handle);
            PyErr_Restore(t, v, tb);
        }
        Py_DECREF(self);
        return nullptr;
    }
    reinterpret_cast<Obj*>(self)->handle = handle;
    return self;
}

// A deallocator may run while an exception is pending (on 3.8 and 3.9 a generator's frame is
// cleared with its StopIteration set): the release runs with that exception held aside, which is
// then pending again, and only what the release itself raises is reported.
void obj_dealloc(PyObject* self) {
    if (void* handle = handle_of(self)) {
        reinterpret_cast<Obj*>(self)->handle = nullptr;
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        const bool held = PyErr_Occurred() != nullptr;
        if (held) PyErr_Fetch(&type, &value, &traceback);
        g.free_instance(handle);
        if (PyErr_Occurred() != nullptr) PyErr_WriteUnraisable(self);
        if (held) PyErr_Restore(type, value, traceback);
    }
    Py_TYPE(self)->tp_free(self);
}

// ---- Act ----------------------------------------------------------------------------------------

PyObject* act_new(PyTypeObject* type, PyObject*, PyObject*) { return new_object(type, g.act_ctor); }

PyObject* act_get_id(PyObject* self, void*) {
    int r = g.get_id(handle_of(self));
    if (PyErr_Occurred() != nullptr) return nullptr;
    return PyLong_FromLong(r);
}

int act_set_id(PyObject* self, PyObject* value, void*) {
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "cannot delete id");
        return -1;
    }
    long v = PyLong_AsLong(value);
    if (v == -1 && PyErr_Occurred() != nullptr) return -1;
    if (v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "id out of Int32 range");
        return -1;
    }
    g.set_id(handle_of(self), static_cast<int>(v));
    return PyErr_Occurred() != nullptr ? -1 : 0;
}

PyObject* act_get_name(PyObject* self, void*) {
    PyObject* r = g.get_name(handle_of(self));
    if (PyErr_Occurred() != nullptr) {
        Py_XDECREF(r);
        return nullptr;
    }
    if (r == nullptr) Py_RETURN_NONE;
    return r;
}

int act_set_name(PyObject* self, PyObject* value, void*) {
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "cannot delete name");
        return -1;
    }
    PyStringArg arg = {-1, 0, nullptr};
    if (value != Py_None && !string_arg(value, &arg)) return -1;
    g.set_name(handle_of(self), &arg);
    return PyErr_Occurred() != nullptr ? -1 : 0;
}

PyGetSetDef act_getset[] = {
    {"id", act_get_id, act_set_id, nullptr, nullptr},
    {"name", act_get_name, act_set_name, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject act_type = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "bench_floor.Act",
};

// ---- Diagram ------------------------------------------------------------------------------------

PyObject* diagram_new(PyTypeObject* type, PyObject*, PyObject*) { return new_object(type, g.diagram_ctor); }

// add_shape(pin_x, pin_y, width, height, master_name, page_number), positional only.
PyObject* diagram_add_shape(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 6) {
        PyErr_SetString(PyExc_TypeError, "add_shape takes 6 arguments");
        return nullptr;
    }
    double x = PyFloat_AsDouble(args[0]);
    double y = PyFloat_AsDouble(args[1]);
    double w = PyFloat_AsDouble(args[2]);
    double h = PyFloat_AsDouble(args[3]);
    if (PyErr_Occurred() != nullptr) return nullptr;
    PyStringArg master = {-1, 0, nullptr};
    if (!string_arg(args[4], &master)) return nullptr;
    long page = PyLong_AsLong(args[5]);
    if (page == -1 && PyErr_Occurred() != nullptr) return nullptr;
    long long r = g.add_shape(handle_of(self), x, y, w, h, &master, static_cast<int>(page));
    if (PyErr_Occurred() != nullptr) return nullptr;
    return PyLong_FromLongLong(r);
}

// remove_hidden_information(item): a method of one overload and no result; `item` may be given by
// keyword (matched by the interned name compiled code passes), as the product accepts it.
PyObject* g_item_name = nullptr;

PyObject* diagram_remove_hidden_information(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) {
    Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs + nkw != 1 || (nkw == 1 && PyTuple_GET_ITEM(kwnames, 0) != g_item_name)) {
        PyErr_SetString(PyExc_TypeError, "remove_hidden_information takes 1 argument (item)");
        return nullptr;
    }
    long item = PyLong_AsLong(args[0]);
    if (item == -1 && PyErr_Occurred() != nullptr) return nullptr;
    if (item < INT32_MIN || item > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "item out of Int32 range");
        return nullptr;
    }
    g.remove_hidden_information(handle_of(self), static_cast<int>(item));
    if (PyErr_Occurred() != nullptr) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef diagram_methods[] = {
    {"add_shape", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(diagram_add_shape)), METH_FASTCALL,
     nullptr},
    {"remove_hidden_information",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(diagram_remove_hidden_information)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject diagram_type = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "bench_floor.Diagram",
};

// ---- module -------------------------------------------------------------------------------------

template <typename F>
bool take(CreateDelegateFn create, const char* type, const char* method, F& out) {
    void* fn = nullptr;
    int code = create(kAssembly, type, method, &fn);
    if (code != 0 || fn == nullptr) {
        PyErr_Format(PyExc_RuntimeError, "no delegate %s.%s (code 0x%08x)", type, method, static_cast<unsigned>(code));
        return false;
    }
    out = reinterpret_cast<F>(fn);
    return true;
}

// bind(wrapper_library_path): takes the delegates from the wrapper library already loaded.
PyObject* bind(PyObject*, PyObject* arg) {
    const char* path = PyUnicode_AsUTF8(arg);
    if (path == nullptr) return nullptr;
    void* library = dlopen(path, RTLD_NOLOAD | RTLD_NOW);
    if (library == nullptr) {
        PyErr_Format(PyExc_RuntimeError, "the wrapper library is not loaded: %s", path);
        return nullptr;
    }
    auto create = reinterpret_cast<CreateDelegateFn>(dlsym(library, "coreclr_wrap_create_delegate"));
    dlclose(library);  // drops the count NOLOAD added; the product keeps it loaded
    if (create == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "coreclr_wrap_create_delegate not found");
        return nullptr;
    }
    Delegates d;
    if (!take(create, kExchange, "FreeInstance", d.free_instance) ||
        !take(create, kActType, "ctor_000_Act", d.act_ctor) || !take(create, kActType, "get_ID", d.get_id) ||
        !take(create, kActType, "set_ID", d.set_id) || !take(create, kActType, "get_Name", d.get_name) ||
        !take(create, kActType, "set_Name", d.set_name) ||
        !take(create, kDiagramType, "ctor_000_Diagram", d.diagram_ctor) ||
        !take(create, kDiagramType, "call_002_AddShape", d.add_shape) ||
        !take(create, kDiagramType, "call_000_RemoveHiddenInformation", d.remove_hidden_information))
        return nullptr;
    g = d;
    g_bound = true;
    Py_RETURN_NONE;
}

PyMethodDef module_methods[] = {
    {"bind", bind, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "bench_floor", nullptr, -1, module_methods};

bool ready(PyTypeObject* type, newfunc tp_new) {
    type->tp_basicsize = sizeof(Obj);
    type->tp_flags = Py_TPFLAGS_DEFAULT;
    type->tp_new = tp_new;
    type->tp_dealloc = obj_dealloc;
    return PyType_Ready(type) == 0;
}

}  // namespace

// Exported explicitly: before 3.9 PyMODINIT_FUNC does not, and the module is built with hidden visibility.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_bench_floor() {
    g_item_name = PyUnicode_InternFromString("item");
    if (g_item_name == nullptr) return nullptr;
    act_type.tp_getset = act_getset;
    diagram_type.tp_methods = diagram_methods;
    if (!ready(&act_type, act_new) || !ready(&diagram_type, diagram_new)) return nullptr;
    PyObject* m = PyModule_Create(&module_def);
    if (m == nullptr) return nullptr;
    Py_INCREF(&act_type);
    Py_INCREF(&diagram_type);
    if (PyModule_AddObject(m, "Act", reinterpret_cast<PyObject*>(&act_type)) < 0 ||
        PyModule_AddObject(m, "Diagram", reinterpret_cast<PyObject*>(&diagram_type)) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
