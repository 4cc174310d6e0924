// What the three stand-in sibling modules share: their version objects and the variants a test selects by environment.
//
// Every sibling reads, at import, BRIVEX_STANDIN_<MOD>_VERSION and _THRESHOLD ("a.b.c.d"),
// _OMIT (comma-separated attribute names to leave out) and _BAD_VERSION=1 (VERSION a plain int).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Internal linkage throughout: each sibling is its own library and shares nothing with the others.
namespace sibling {
namespace {

// The instance layout the product reads from any sibling's version attributes.
struct VersionObject {
    PyObject_HEAD
    std::int32_t major;
    // The order and the 32-bit width of these fields are part of the layout read from outside, so
    // they cannot be changed here alone.
    std::int32_t minor;
    std::int32_t patch;
    std::int32_t sub;
    PyObject* view;
};

struct Version {
    int parts[4];
};

constexpr Version kDefaultVersion{{24, 5, 3, 0}};
constexpr Version kDefaultThreshold{{22, 0, 0, 0}};

// The module's environment prefix, e.g. "BRIVEX_STANDIN_MIRVANE_" for "mirvane".
std::string env_name(const char* module, const char* suffix) {
    std::string name = "BRIVEX_STANDIN_";
    // Raises ASCII letters only, independent of locale: 'm' is 109, and 109 - 32 = 77 is 'M'.
    // Digits and underscores pass unchanged.
    for (const char* p = module; *p; ++p) name += static_cast<char>(*p >= 'a' && *p <= 'z' ? *p - 32 : *p);
    name += '_';
    name += suffix;
    return name;
}

// A variable set to empty text counts as unset, so callers see either null or at least one
// character.
const char* env_value(const char* module, const char* suffix) {
    const char* value = std::getenv(env_name(module, suffix).c_str());
    return value && *value ? value : nullptr;
}

// The version the environment asks for, or the default; -1 with ValueError for a malformed text.
int read_version(const char* module, const char* suffix, Version fallback, Version& out) {
    // The fallback is stored first so that an unset variable leaves it in place. After a malformed
    // text, out may hold some of the parsed numbers, so callers must stop on -1.
    out = fallback;
    const char* text = env_value(module, suffix);
    if (!text) return 0;
    int consumed = -1;
    if (std::sscanf(text, "%d.%d.%d.%d%n", &out.parts[0], &out.parts[1], &out.parts[2], &out.parts[3],
                    &consumed) != 4 ||
        consumed < 0 || text[consumed] != '\0') {
        PyErr_Format(PyExc_ValueError, "%s: expected a.b.c.d, got '%s'", env_name(module, suffix).c_str(), text);
        return -1;
    }
    return 0;
}

bool is_omitted(const char* module, const char* attribute) {
    const char* list = env_value(module, "OMIT");
    if (!list) return false;
    std::string names = list;
    std::size_t start = 0;
    // For "VERSION, NetType" the first piece ends at 7 and the next starts at 8 as " NetType";
    // trimming gives first = 1 and last = 7, so the 7 letters are compared. The match is on the
    // whole name and case-sensitive. Empty or blank pieces give npos and are passed over.
    while (start <= names.size()) {
        std::size_t end = names.find(',', start);
        if (end == std::string::npos) end = names.size();
        std::string name = names.substr(start, end - start);
        std::size_t first = name.find_first_not_of(" \t");
        std::size_t last = name.find_last_not_of(" \t");
        if (first != std::string::npos && name.compare(first, last - first + 1, attribute) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Adds value under name unless the test omits that attribute; takes the reference either way.
int add_attribute(PyObject* module, const char* module_short_name, const char* name, PyObject* value) {
    // Null means the expression that built the value failed and left its Python error set.
    // Accepting it here lets callers nest the constructor call in the argument.
    if (!value) return -1;
    if (is_omitted(module_short_name, name)) {
        Py_DECREF(value);
        return 0;
    }
    // PyModule_AddObject takes the reference only when it succeeds, so on failure it has to be
    // dropped here.
    if (PyModule_AddObject(module, name, value) < 0) {
        Py_DECREF(value);
        return -1;
    }
    return 0;
}

// ---- the version type -------------------------------------------------------------------------

int compare_versions(const VersionObject* a, const VersionObject* b) {
    const std::int32_t left[4] = {a->major, a->minor, a->patch, a->sub};
    const std::int32_t right[4] = {b->major, b->minor, b->patch, b->sub};
    for (int i = 0; i < 4; ++i)
        if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
    return 0;
}

void version_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(reinterpret_cast<VersionObject*>(self)->view);
    type->tp_free(self);
    Py_DECREF(type);
}

// Returns the stored text itself with a new reference, so str() and the view attribute give the
// same object.
PyObject* version_str(PyObject* self) noexcept {
    PyObject* view = reinterpret_cast<VersionObject*>(self)->view;
    Py_INCREF(view);
    return view;
}

PyObject* version_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<%s: %U>", Py_TYPE(self)->tp_name, reinterpret_cast<VersionObject*>(self)->view);
}

// Mixes the same four parts that compare_versions looks at, so versions that compare equal also
// hash equal. The arithmetic is unsigned, so overflow simply wraps.
Py_hash_t version_hash(PyObject* self) noexcept {
    auto v = reinterpret_cast<VersionObject*>(self);
    std::uint64_t h = 0;
    for (std::int32_t part : {v->major, v->minor, v->patch, v->sub})
        h = (h ^ static_cast<std::uint32_t>(part)) * 1099511628211u;
    auto result = static_cast<Py_hash_t>(h);
    // Python reserves -1 as the error result of a hash function, so that value is moved to -2.
    return result == -1 ? -2 : result;
}

PyObject* version_richcompare(PyObject* a, PyObject* b, int op) noexcept {
    // Each sibling makes its own version type, so versions of two siblings are not comparable: ==
    // falls back to identity and gives False, and < raises TypeError.
    if (Py_TYPE(a) != Py_TYPE(b)) Py_RETURN_NOTIMPLEMENTED;
    int c = compare_versions(reinterpret_cast<VersionObject*>(a), reinterpret_cast<VersionObject*>(b));
    Py_RETURN_RICHCOMPARE(c, 0, op);
}

PyObject* version_major(PyObject* self, void*) noexcept {
    return PyLong_FromLong(reinterpret_cast<VersionObject*>(self)->major);
}
PyObject* version_minor(PyObject* self, void*) noexcept {
    return PyLong_FromLong(reinterpret_cast<VersionObject*>(self)->minor);
}
PyObject* version_patch(PyObject* self, void*) noexcept {
    return PyLong_FromLong(reinterpret_cast<VersionObject*>(self)->patch);
}
PyObject* version_sub(PyObject* self, void*) noexcept {
    return PyLong_FromLong(reinterpret_cast<VersionObject*>(self)->sub);
}
PyObject* version_view(PyObject* self, void* closure) noexcept {
    return version_str(self);
}

PyGetSetDef version_getset[] = {
    {"major", version_major, nullptr, nullptr, nullptr},
    {"minor", version_minor, nullptr, nullptr, nullptr},
    {"patch", version_patch, nullptr, nullptr, nullptr},
    {"sub", version_sub, nullptr, nullptr, nullptr},
    {"view", version_view, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A version type of its own for one sibling; qualified_name must be a string literal
// (older interpreters keep the pointer as the type's name).
PyTypeObject* make_version_type(const char* qualified_name) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(version_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(version_repr)},
        {Py_tp_str, reinterpret_cast<void*>(version_str)},
        {Py_tp_hash, reinterpret_cast<void*>(version_hash)},
        {Py_tp_richcompare, reinterpret_cast<void*>(version_richcompare)},
        {Py_tp_getset, version_getset},
        {0, nullptr},
    };
    // Py_TPFLAGS_BASETYPE is left out, so Python code cannot subclass the type. The slots array
    // may be local because it is read during creation, but version_getset must be static, since
    // the type keeps pointing into it.
    PyType_Spec type_spec = {qualified_name, sizeof(VersionObject), 0, Py_TPFLAGS_DEFAULT, slots};
    auto type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
    if (type) type->tp_new = nullptr;  // instances come only from the module itself
    return type;
}

PyObject* make_version(PyTypeObject* type, const Version& v) {
    // The text is built before the object, so an instance never exists without its view. If the
    // allocation then fails, the text is the only thing to release.
    PyObject* view = PyUnicode_FromFormat("%d.%d.%d.%d", v.parts[0], v.parts[1], v.parts[2], v.parts[3]);
    if (!view) return nullptr;
    auto self = reinterpret_cast<VersionObject*>(type->tp_alloc(type, 0));
    if (!self) {
        Py_DECREF(view);
        return nullptr;
    }
    self->major = v.parts[0];
    self->minor = v.parts[1];
    self->patch = v.parts[2];
    self->sub = v.parts[3];
    self->view = view;
    return reinterpret_cast<PyObject*>(self);
}

// Adds _ModuleVersionType, VERSION and _BACKWARD_COMPATIBILITY_THRESHOLD as the environment asks.
int add_version_attributes(PyObject* module, const char* short_name, const char* version_type_name) {
    Version version;
    Version threshold;
    // Both variables are read before anything is created, so a malformed one returns with nothing
    // to release.
    if (read_version(short_name, "VERSION", kDefaultVersion, version) < 0 ||
        read_version(short_name, "THRESHOLD", kDefaultThreshold, threshold) < 0)
        return -1;
    PyTypeObject* type = make_version_type(version_type_name);
    if (!type) return -1;
    // One reference is for add_attribute, which consumes it even on failure, and the other keeps
    // the type usable for building the two versions below, also when the type attribute itself is
    // omitted.
    Py_INCREF(type);
    if (add_attribute(module, short_name, "_ModuleVersionType", reinterpret_cast<PyObject*>(type)) < 0) {
        Py_DECREF(type);
        return -1;
    }
    // Only the exact text "1" has an effect. VERSION then becomes the major number as an int, 24
    // by default, while the threshold stays a version object.
    const char* bad = env_value(short_name, "BAD_VERSION");
    PyObject* version_attr = bad && std::strcmp(bad, "1") == 0 ? PyLong_FromLong(version.parts[0])
                                                                : make_version(type, version);
    int rc = add_attribute(module, short_name, "VERSION", version_attr);
    // Skipped when VERSION failed, so the threshold is not built while a Python error is pending.
    if (rc == 0) rc = add_attribute(module, short_name, "_BACKWARD_COMPATIBILITY_THRESHOLD", make_version(type, threshold));
    Py_DECREF(type);
    return rc;
}

}  // namespace
}  // namespace sibling
