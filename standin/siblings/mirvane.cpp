// Stand-in sibling brivex.mirvane: converters between .NET Object, Type and Enum handles and Python objects.
#include <dlfcn.h>

#include "standin/siblings/sibling_module.h"

namespace {

constexpr const char kName[] = "mirvane";

// A .NET object seen from Python: owns its handle and ends it through the assembly when collected.
struct NetObject {
    // Must stay the first member: the casts between PyObject* and NetObject* below depend on it.
    PyObject_HEAD
    void* handle;
};

// Both types are created by the first module init and kept for the life of the process. The
// converters read them without a null check, so they can run only after that init.
PyTypeObject* g_net_object = nullptr;
PyTypeObject* g_net_type = nullptr;

using ReleaseFn = void (*)(void*);

// The assembly's handle release, found once the runtime has loaded the assembly.
ReleaseFn find_release() noexcept {
    // Only a successful search is remembered. While the assembly is not loaded yet, each call
    // searches again.
    static ReleaseFn release = nullptr;
    if (release) return release;
    const char* root = std::getenv("NETCORE_WRAPPER_ASSEMBLY_DIR_brivex");
    if (!root) return nullptr;
    std::string path = std::string(root) + "/diagram/WrpInterop.Brivex.Diagram.so";
    // RTLD_NOLOAD makes dlopen answer only for a library already in the process, so collecting an
    // object never loads the assembly. The reference it returns is not closed, which keeps the
    // cached function pointer valid.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (library) release = reinterpret_cast<ReleaseFn>(dlsym(library, "standin_release"));
    return release;
}

void net_object_dealloc(PyObject* self) noexcept {
    // The type is read before the memory is freed, and its reference dropped last, because an
    // instance of a heap type holds a reference to its type.
    PyTypeObject* type = Py_TYPE(self);
    void* handle = reinterpret_cast<NetObject*>(self)->handle;
    if (handle)
        if (ReleaseFn release = find_release()) release(handle);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* net_object_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<%s handle=%p>", Py_TYPE(self)->tp_name, reinterpret_cast<NetObject*>(self)->handle);
}

PyObject* net_object_handle(PyObject* self, void*) noexcept {
    return PyLong_FromVoidPtr(reinterpret_cast<NetObject*>(self)->handle);
}

PyGetSetDef net_object_getset[] = {
    {"handle", net_object_handle, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The new object takes over the handle and will release it when collected. A null .NET reference
// becomes None, with no object made.
PyObject* wrap(PyTypeObject* type, void* handle) noexcept {
    if (!handle) Py_RETURN_NONE;
    auto self = reinterpret_cast<NetObject*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->handle = handle;
    return reinterpret_cast<PyObject*>(self);
}

// Capsule words 1 and 2: .NET to Python (takes the handle), Python to .NET (lends the handle).
PyObject* object_to_py(void* handle) noexcept {
    return wrap(g_net_object, handle);
}
// Returns 1 or 0 and sets no Python error on a mismatch. The handle still belongs to obj, so it is
// usable only while obj is alive. NetType derives from NetObject, so type objects are accepted
// here too, while type_from_py refuses a plain NetObject.
int object_from_py(PyObject* obj, void** out_handle) noexcept {
    if (!obj || !out_handle || !PyObject_TypeCheck(obj, g_net_object)) return 0;
    *out_handle = reinterpret_cast<NetObject*>(obj)->handle;
    return 1;
}
PyObject* type_to_py(void* handle) noexcept {
    return wrap(g_net_type, handle);
}
int type_from_py(PyObject* obj, void** out_handle) noexcept {
    if (!obj || !out_handle || !PyObject_TypeCheck(obj, g_net_type)) return 0;
    *out_handle = reinterpret_cast<NetObject*>(obj)->handle;
    return 1;
}
// Enums get the plain NetObject type, so object_from_py can read them back; their table has no
// converter of its own for that direction.
PyObject* enum_to_py(void* handle) noexcept {
    return wrap(g_net_object, handle);
}

// Word 0 is left null, so the converters start at index 1. The tables must have static storage
// because a capsule keeps only the pointer it is given.
void* object_api[] = {nullptr, reinterpret_cast<void*>(object_to_py), reinterpret_cast<void*>(object_from_py)};
void* type_api[] = {nullptr, reinterpret_cast<void*>(type_to_py), reinterpret_cast<void*>(type_from_py)};
void* enum_api[] = {nullptr, reinterpret_cast<void*>(enum_to_py)};

PyTypeObject* make_net_type(const char* name, PyObject* base, unsigned long flags) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(net_object_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(net_object_repr)},
        {Py_tp_getset, net_object_getset},
        {0, nullptr},
    };
    PyType_Spec type_spec = {name, sizeof(NetObject), 0, static_cast<unsigned int>(flags), slots};
    // Without a base, the null tuple makes Python derive the type from object. The tuple is needed
    // only during the creation call and is dropped right after it.
    PyObject* bases = base ? PyTuple_Pack(1, base) : nullptr;
    if (base && !bases) return nullptr;
    auto type = reinterpret_cast<PyTypeObject*>(PyType_FromSpecWithBases(&type_spec, bases));
    Py_XDECREF(bases);
    if (type) type->tp_new = nullptr;  // made only by the converters
    return type;
}

// If the capsule cannot be made, the null goes straight to add_attribute, which turns it into -1.
// The capsule name is not copied, so it has to be a literal or live as long.
int add_capsule(PyObject* module, const char* attribute, const char* capsule_name, void** api) {
    return sibling::add_attribute(module, kName, attribute, PyCapsule_New(api, capsule_name, nullptr));
}

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "brivex.mirvane", nullptr, -1, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_mirvane() noexcept {
    PyObject* module = PyModule_Create(&module_def);
    if (!module) return nullptr;
    // Existing types are reused when init runs again, so objects wrapped earlier still pass the
    // converters' type checks. NetObject comes first because it is the base of NetType.
    if (!g_net_object) g_net_object = make_net_type("brivex.mirvane.NetObject", nullptr, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE);
    if (g_net_object && !g_net_type)
        g_net_type = make_net_type("brivex.mirvane.NetType", reinterpret_cast<PyObject*>(g_net_object), Py_TPFLAGS_DEFAULT);
    if (!g_net_object || !g_net_type) {
        Py_DECREF(module);
        return nullptr;
    }
    // add_attribute consumes one reference whether or not the attribute is omitted. These extra
    // ones leave the globals with their own.
    Py_INCREF(g_net_object);
    Py_INCREF(g_net_type);
    if (sibling::add_version_attributes(module, kName, "brivex.mirvane._ModuleVersionType") < 0 ||
        sibling::add_attribute(module, kName, "NetObject", reinterpret_cast<PyObject*>(g_net_object)) < 0 ||
        sibling::add_attribute(module, kName, "NetType", reinterpret_cast<PyObject*>(g_net_type)) < 0 ||
        add_capsule(module, "_C_APIT_Object", "brivex.mirvane._C_APIT_Object", object_api) < 0 ||
        add_capsule(module, "_C_APIT_Type", "brivex.mirvane._C_APIT_Type", type_api) < 0 ||
        add_capsule(module, "_C_APIT_Enum", "brivex.mirvane._C_APIT_Enum", enum_api) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
