// Importing sibling and standard modules, the version contract between siblings, and the version type.
#include "runtime/base/imports.h"

#include <cstdarg>
#include <cstring>

#include "runtime/base/errors.h"
#include "runtime/base/identifiers.h"

namespace {

// Imports modules and types by name, and lets one sibling module accept another only when their
// versions fit. PyShImport_ImportRefModule imports the sibling, reads its two version attributes
// through read_version_attribute and compares them with the referenced version by compare_parts; a
// refusal raises an ImportError. The version type defined here supplies those attributes, made by
// PyShVersionAttr_Create and immutable from Python. Its type must be readied, as
// PyShModule_AddType does, before instances are used, and the interned identifiers must exist
// before the version check runs.
PyShVersionObject* as_version(PyObject* obj) noexcept { return reinterpret_cast<PyShVersionObject*>(obj); }

// Version order: lexicographic on (major, minor, patch, sub), each a signed 32-bit number.
// 1 when `a` is the greater, -1 when the smaller, 0 when equal.
int compare_parts(const int a[4], const int b[4]) noexcept {
    // The first part that differs decides and later ones are not looked at: {1, 2, 9, 0} against
    // {1, 10, 0, 0} stops at index 1, where 2 < 10 gives -1.
    for (int i = 0; i < 4; ++i) {
        if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
    }
    return 0;
}

// The referenced version is the left operand, so a positive result means it is newer than the
// version object. Both checks in PyShImport_ImportRefModule depend on this direction.
int compare_parts(const int referenced[4], const PyShVersionObject* version) noexcept {
    const int parts[4] = {version->major, version->minor, version->patch, version->sub};
    return compare_parts(referenced, parts);
}

// A sibling's version attributes are objects of its own version type, read here by layout.
// That is only safe for an object that really has the layout: same instance size, a type
// named like ours, and a str where the view lives.
bool has_version_layout(PyObject* obj) noexcept {
    // The leading dot makes the match cover a whole name component: "pkg._ModuleVersionType"
    // passes, while "pkg.My_ModuleVersionType" does not.
    static constexpr char kSuffix[] = "._ModuleVersionType";
    static constexpr size_t kSuffixLength = sizeof(kSuffix) - 1;
    PyTypeObject* type = Py_TYPE(obj);
    // The size is compared before anything is read through the struct, because reading view from a
    // smaller object would run past its end.
    if (type->tp_basicsize != static_cast<Py_ssize_t>(sizeof(PyShVersionObject))) return false;
    const char* name = type->tp_name;
    size_t length = name != nullptr ? std::strlen(name) : 0;
    // The length test comes first, since a name shorter than the suffix would make the memcmp
    // start before the string.
    if (length < kSuffixLength || std::memcmp(name + length - kSuffixLength, kSuffix, kSuffixLength) != 0) return false;
    PyObject* view = as_version(obj)->view;
    return view != nullptr && PyUnicode_Check(view);
}

// Expects the attribute to be still referenced, because the message reads its type's name; callers
// release it afterwards.
[[gnu::cold, gnu::noinline]] void raise_not_a_type(PyObject* attribute) noexcept {
    PyErr_Format(PyExc_TypeError, "Attribute must be %.200s object, not '%.200s'", PyType_Type.tp_name,
                 Py_TYPE(attribute)->tp_name);
}

// The missing-attribute messages replace the attribute error rather than chain onto it.
[[gnu::cold, gnu::noinline]] void raise_missing_version(const char* module) noexcept {
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError,
                 "Unable to import module dependencies. Cannot import the %s module. The %s module found does not "
                 "have 'VERSION' attribute to check version compatibility.",
                 module, module);
}

[[gnu::cold, gnu::noinline]] void raise_missing_threshold(const char* module) noexcept {
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError,
                 "Unable to import module dependencies. Cannot import the %s module. The %s module found does not "
                 "have 'BACKWARD_COMPATIBILITY_THRESHOLD' attribute to check version compatibility.",
                 module, module);
}

// Has no pending error to clear, unlike the two helpers above: the attribute was found and merely
// has the wrong shape.
[[gnu::cold, gnu::noinline]] void raise_not_version_object(const char* module, const char* attribute) noexcept {
    PyErr_Format(PyExc_ImportError,
                 "Unable to import module dependencies. Cannot import the %s module. The %s module found has a '%s' "
                 "attribute that is not a version object.",
                 module, module, attribute);
}

[[gnu::cold, gnu::noinline]] void raise_version_lower(const char* module, PyObject* version,
                                                      const int referenced[4]) noexcept {
    PyErr_Format(PyExc_ImportError,
                 "Unable to import module dependencies. Cannot import the %s module. The %s module found has a "
                 "version ('%U') that is lower than the referenced version of that module ('%i.%i.%i.%i').",
                 module, module, as_version(version)->view, referenced[0], referenced[1], referenced[2],
                 referenced[3]);
}

// The importer is named here because it is the side that has to be updated: the sibling has moved
// past what the importer was built against.
[[gnu::cold, gnu::noinline]] void raise_below_threshold(const char* importer, const char* module, PyObject* version,
                                                        const int referenced[4], PyObject* threshold) noexcept {
    PyErr_Format(PyExc_ImportError,
                 "Unable to import module dependencies. Cannot import the %s module. The installed version of the "
                 "module ('%U') is not compatible with the referenced vesion of the module ('%i.%i.%i.%i'). The "
                 "installed version of the module is not compatible with the module versions < '%U'. Update dendend "
                 "module '%s' to a latest version.",
                 module, as_version(version)->view, referenced[0], referenced[1], referenced[2], referenced[3],
                 as_version(threshold)->view, importer);
}

// Reads one of the sibling's version attributes; null with the ImportError raised.
PyObject* read_version_attribute(PyObject* sibling, const char* module, PyObject* key, const char* attribute,
                                 void (*raise_missing)(const char*)) noexcept {
    // A new reference, which passes to the caller on success and is dropped here when the layout
    // check fails.
    PyObject* value = PyObject_GetAttr(sibling, key);
    if (value == nullptr) {
        raise_missing(module);
        return nullptr;
    }
    if (!has_version_layout(value)) {
        Py_DECREF(value);
        raise_not_version_object(module, attribute);
        return nullptr;
    }
    return value;
}

// The name is borrowed from the module definition. Modules without one, such as those written in
// Python, give "<unknown>", so the error text has something to print.
const char* module_definition_name(PyObject* module) noexcept {
    PyModuleDef* def = PyModule_Check(module) ? PyModule_GetDef(module) : nullptr;
    return def != nullptr && def->m_name != nullptr ? def->m_name : "<unknown>";
}

}  // namespace

// ---- _ModuleVersionType -------------------------------------------------------------------

extern "C" {

void wrpPye_tpsb_version_tp_dealloc(PyObject* self) noexcept {
    Py_CLEAR(as_version(self)->view);
    // tp_free is not set in the type below; PyType_Ready inherits it from object, so the type has
    // to be readied before an instance is released.
    Py_TYPE(self)->tp_free(self);
}

PyObject* wrpPye_tpsb_version_tp_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<%s: %U>", Py_TYPE(self)->tp_name, as_version(self)->view);
}

// 32-bit FNV-1a over the four parts as little-endian int32, so that equal versions hash
// alike on every platform.
Py_hash_t wrpPye_tpsb_version_tp_hash(PyObject* self) noexcept {
    const PyShVersionObject* v = as_version(self);
    const int32_t parts[4] = {v->major, v->minor, v->patch, v->sub};
    uint32_t hash = 2166136261u;
    for (int32_t part : parts) {
        // Going through unsigned keeps the shifts and the wrapping multiplication well defined for
        // negative parts as well.
        uint32_t bits = static_cast<uint32_t>(part);
        // Takes the low byte first whatever the machine's byte order: 258 (0x0102) feeds 2, 1, 0,
        // 0.
        for (int shift = 0; shift < 32; shift += 8) {
            hash ^= (bits >> shift) & 0xFFu;
            hash *= 16777619u;
        }
    }
    Py_hash_t result = static_cast<int32_t>(hash);
    // Python reserves -1 as the error result of a hash slot, so a hash of 0xFFFFFFFF, which
    // sign-extends to -1, is reported as -2.
    return result == -1 ? -2 : result;
}

PyObject* wrpPye_tpsb_version_tp_str(PyObject* self) noexcept { return Py_NewRef(as_version(self)->view); }

// Only versions of this very type compare; a sibling's version object has its own type,
// so both sides answer NotImplemented and == falls back to identity.
PyObject* wrpPye_tpsb_version_tp_richcompare(PyObject* self, PyObject* other, int op) noexcept {
    if (Py_TYPE(self) != &_ModuleVersionType || Py_TYPE(other) != &_ModuleVersionType) Py_RETURN_NOTIMPLEMENTED;
    const PyShVersionObject* a = as_version(self);
    const int parts[4] = {a->major, a->minor, a->patch, a->sub};
    Py_RETURN_RICHCOMPARE(compare_parts(parts, as_version(other)), 0, op);
}

PyObject* wrpPye_bltp_version_major_getter(PyObject* self, void*) noexcept {
    return PyLong_FromLong(as_version(self)->major);
}

PyObject* wrpPye_bltp_version_minor_getter(PyObject* self, void*) noexcept {
    return PyLong_FromLong(as_version(self)->minor);
}

PyObject* wrpPye_bltp_version_patch_getter(PyObject* self, void*) noexcept {
    return PyLong_FromLong(as_version(self)->patch);
}

PyObject* wrpPye_bltp_version_sub_getter(PyObject* self, void*) noexcept {
    return PyLong_FromLong(as_version(self)->sub);
}

PyObject* wrpPye_bltp_version_view_getter(PyObject* self, void*) noexcept {
    return Py_NewRef(as_version(self)->view);
}

}  // extern "C"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// No entry has a setter, so assigning to these attributes fails and the hash of a version used as
// a dictionary key cannot change. The empty last entry ends the table.
static PyGetSetDef version_getset[] = {
    {.name = "major", .get = wrpPye_bltp_version_major_getter},
    {.name = "minor", .get = wrpPye_bltp_version_minor_getter},
    {.name = "patch", .get = wrpPye_bltp_version_patch_getter},
    {.name = "sub", .get = wrpPye_bltp_version_sub_getter},
    {.name = "view", .get = wrpPye_bltp_version_view_getter},
    {},
};

// No tp_new: instances are made only by PyShVersionAttr_Create. Not a base type, no GC
// (it holds nothing but a str).
PyTypeObject _ModuleVersionType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "brivex.diagram._ModuleVersionType",
    .tp_basicsize = sizeof(PyShVersionObject),
    .tp_itemsize = 0,
    .tp_dealloc = wrpPye_tpsb_version_tp_dealloc,
    .tp_repr = wrpPye_tpsb_version_tp_repr,
    .tp_hash = wrpPye_tpsb_version_tp_hash,
    .tp_str = wrpPye_tpsb_version_tp_str,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_richcompare = wrpPye_tpsb_version_tp_richcompare,
    .tp_getset = version_getset,
};

#pragma GCC diagnostic pop

// ---- imports and the version contract ---------------------------------------------------

extern "C" {

PyObject* PyShImport_ImportType(const char* module, PyObject* name) {
    PyObject* mod = PyImport_ImportModule(module);
    if (mod == nullptr) {
        PyShlErr_UnableToImportModule(module);
        return nullptr;
    }
    PyObject* attribute = PyObject_GetAttr(mod, name);
    // The attribute holds its own reference, so the module can be released before the result is
    // tested.
    Py_DECREF(mod);
    if (attribute == nullptr) PyShlErr_UnableToImportType(name, module);
    return attribute;
}

PyObject* PyShImport_ImportTypeEx(const char* module, PyObject* name) {
    PyObject* attribute = PyShImport_ImportType(module, name);
    // Lets two cases through: a type, and null with the ImportError already raised by the call
    // above.
    if (attribute == nullptr || PyType_Check(attribute)) return attribute;
    raise_not_a_type(attribute);
    Py_DECREF(attribute);
    return nullptr;
}

// The count includes name1, so 3 reads two further names and resolves module.A.B.C. The extra
// arguments must be PyObject* strings; a wrong count would read arguments that were not passed.
PyObject* PyShImport_ImportTypeExV(const char* module, int count, PyObject* name1, ...) {
    PyObject* current = PyShImport_ImportTypeEx(module, name1);
    va_list names;
    va_start(names, name1);
    for (int i = 1; current != nullptr && i < count; ++i) {
        PyObject* name = va_arg(names, PyObject*);
        PyObject* nested = PyObject_GetAttr(current, name);
        if (nested == nullptr) {
            // The container's name is read before current is cleared; clearing it then ends the
            // loop and makes the function return null.
            PyShlErr_UnableToImportNestedType(reinterpret_cast<PyTypeObject*>(current)->tp_name, name);
            Py_CLEAR(current);
        } else if (!PyType_Check(nested)) {
            raise_not_a_type(nested);
            Py_DECREF(nested);
            Py_CLEAR(current);
        } else {
            // Stores the nested type before releasing its container, which is no longer needed for
            // the next step.
            Py_SETREF(current, nested);
        }
    }
    va_end(names);
    return current;
}

// The contract: threshold <= referenced <= VERSION, in version order.
PyObject* PyShImport_ImportRefModule(const char* importer, const char* module, const int referenced[4]) {
    PyObject* sibling = PyImport_ImportModule(module);
    if (sibling == nullptr) {
        PyShlErr_DependencyImportError(module);
        return nullptr;
    }

    PyObject* version =
        read_version_attribute(sibling, module, PyWrpIdOwn_Version, "VERSION", raise_missing_version);
    if (version == nullptr) {
        Py_DECREF(sibling);
        return nullptr;
    }
    if (compare_parts(referenced, as_version(version)) > 0) {
        // Raised before the releases, since the message prints the view that the version object
        // owns.
        raise_version_lower(module, version, referenced);
        Py_DECREF(version);
        Py_DECREF(sibling);
        return nullptr;
    }

    PyObject* threshold = read_version_attribute(sibling, module, PyWrpIdOwn_BackwardCompatibilityThreshold,
                                                 "_BACKWARD_COMPATIBILITY_THRESHOLD", raise_missing_threshold);
    if (threshold == nullptr) {
        Py_DECREF(version);
        Py_DECREF(sibling);
        return nullptr;
    }
    if (compare_parts(referenced, as_version(threshold)) < 0) {
        raise_below_threshold(importer, module, version, referenced, threshold);
        Py_DECREF(threshold);
        Py_DECREF(version);
        Py_DECREF(sibling);
        return nullptr;
    }

    Py_DECREF(threshold);
    Py_DECREF(version);
    return sibling;
}

PyObject* PyShVersionAttr_Create(int major, int minor, int patch, int sub, const char* text) {
    // Made before the object, because PyObject_New leaves the fields unset and a later failure
    // would release an object with a garbage view. The text is not checked against the four
    // numbers.
    PyObject* view = PyUnicode_FromString(text);
    if (view == nullptr) return nullptr;
    PyShVersionObject* self = PyObject_New(PyShVersionObject, &_ModuleVersionType);
    if (self == nullptr) {
        Py_DECREF(view);
        return nullptr;
    }
    self->major = major;
    self->minor = minor;
    self->patch = patch;
    self->sub = sub;
    self->view = view;
    return reinterpret_cast<PyObject*>(self);
}

// Reads the object by layout without checking it, so the caller must pass a real version object.
int PyShVersionAttr_Compare(const int referenced[4], PyObject* version) {
    return compare_parts(referenced, as_version(version));
}

// Returns a borrowed reference, valid while the version object lives, whereas the Python getter
// returns a new one.
PyObject* PyShVersionAttr_GetView(PyObject* version) { return as_version(version)->view; }

int PyShModule_AddType(PyObject* module, PyTypeObject* type, const char* name) {
    if (PyType_Ready(type) < 0) {
        PyShlErr_TypeInitializationInternalError(-1015, type->tp_name);
        return -1;
    }
    // PyModule_AddObject takes over a reference on success only, so one is added here and given
    // back on the failure path.
    Py_INCREF(type);
    if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(type)) < 0) {
        PyShlErr_TypeInitializationInternalError(-1014, module_definition_name(module), type->tp_name);
        Py_DECREF(type);
        return -1;
    }
    return 0;
}

}  // extern "C"
