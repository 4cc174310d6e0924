// Making the Python type of a bound enumeration, and the flag rule that keeps every int32 value whole.
#include "families/enum_types.h"

#include <climits>
#include <cstring>

namespace {

// Attribute names, interned once: the member loop sets three of them per member.
PyObject* interned(const char* text) noexcept { return PyUnicode_InternFromString(text); }

struct Names {
    PyObject* value_ = interned("_value_");
    PyObject* name_ = interned("_name_");
    PyObject* objclass = interned("__objclass__");
    PyObject* member_map = interned("_member_map_");
    PyObject* value2member_map = interned("_value2member_map_");
    bool ok() const noexcept { return value_ && name_ && objclass && member_map && value2member_map; }
};

const Names* names() noexcept {
    static const Names* const n = new Names;  // process-wide, like the interned strings themselves
    if (!n->ok()) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return nullptr;
    }
    return n;
}

// The enum module's own IntEnum or IntFlag, as opposed to whatever else the attribute may hold.
bool is_enum_module_base(PyObject* base, bool* flag) noexcept {
    if (!PyType_Check(base)) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(base);
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) return false;
    const bool is_flag = std::strcmp(type->tp_name, "IntFlag") == 0;
    if (!is_flag && std::strcmp(type->tp_name, "IntEnum") != 0) return false;
    PyObject* module = PyDict_GetItemString(type->tp_dict, "__module__");
    if (module == nullptr || !PyUnicode_Check(module) || PyUnicode_CompareWithASCIIString(module, "enum") != 0)
        return false;
    *flag = is_flag;
    return true;
}

PyObject* enum_module_attribute(const char* attribute) noexcept {
    PyObject* module = PyImport_ImportModule("enum");
    if (module == nullptr) return nullptr;
    PyObject* value = PyObject_GetAttrString(module, attribute);
    Py_DECREF(module);
    return value;
}

// A member object of `type` holding `value`: the int part made as int.__new__(type, value) makes
// it, whatever __new__ the enumeration type itself has by then.
PyObject* new_int_instance(PyObject* type, PyObject* value) noexcept {
    PyObject* args = PyTuple_Pack(1, value);
    if (args == nullptr) return nullptr;
    PyObject* member = PyLong_Type.tp_new(reinterpret_cast<PyTypeObject*>(type), args, nullptr);
    Py_DECREF(args);
    return member;
}

// ---------------------------------------------------------------------------------------------
// Any other base: the functional form, exactly two positional arguments.

PyObject* member_pairs(const PyEnumMember* members, Py_ssize_t count) noexcept {
    PyObject* pairs = PyTuple_New(count);
    if (pairs == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* pair = Py_BuildValue("(NN)", PyUnicode_FromString(members[i].name), PyLong_FromLong(members[i].value));
        if (pair == nullptr) {
            Py_DECREF(pairs);
            return nullptr;
        }
        PyTuple_SET_ITEM(pairs, i, pair);
    }
    return pairs;
}

PyObject* make_by_call(PyObject* base, const char* module, const char* name, const PyEnumMember* members,
                       Py_ssize_t count) noexcept {
    PyObject* pairs = member_pairs(members, count);
    PyObject* type_name = pairs != nullptr ? PyUnicode_FromString(name) : nullptr;
    PyObject* type = type_name != nullptr ? PyObject_CallFunctionObjArgs(base, type_name, pairs, nullptr) : nullptr;
    Py_XDECREF(type_name);
    Py_XDECREF(pairs);
    if (type == nullptr || !PyType_Check(type)) return type;
    PyObject* module_name = PyUnicode_FromString(module);
    if (module_name == nullptr || PyObject_SetAttrString(type, "__module__", module_name) < 0) Py_CLEAR(type);
    Py_XDECREF(module_name);
    return type;
}

// ---------------------------------------------------------------------------------------------
// Assembled types. Both versions below leave the type as the functional form
// base(name, pairs, module=module, qualname=name) leaves it: the same entries in the type's
// dictionary and in each member's. The tests compare the two for every bound enumeration.

#if PY_VERSION_HEX < 0x030B0000

// Up to 3.10 the metaclass creates the bare type, then adds the member tables, the members and
// Enum.__new__; the type dictionary keeps that order.
PyObject* make_assembled(PyObject* base, const char* module, const char* name, const PyEnumMember* members,
                         Py_ssize_t count) noexcept {
    const Names* n = names();
    if (n == nullptr) return nullptr;
    PyObject* enum_new = nullptr;
    PyObject* type = nullptr;
    PyObject* member_names = nullptr;
    PyObject* member_map = nullptr;
    PyObject* value_map = nullptr;
    PyObject* result = nullptr;
    PyObject* dict;
    {
        PyObject* enum_class = enum_module_attribute("Enum");
        if (enum_class == nullptr) return nullptr;
        enum_new = PyObject_GetAttrString(enum_class, "__new__");
        Py_DECREF(enum_class);
        if (enum_new == nullptr) return nullptr;
        PyObject* next_value = PyObject_GetAttrString(base, "_generate_next_value_");
        PyObject* body = next_value != nullptr ? Py_BuildValue("{sOssssss}", "_generate_next_value_", next_value,
                                                              "__doc__", "An enumeration.", "__module__", module,
                                                              "__qualname__", name)
                                               : nullptr;
        Py_XDECREF(next_value);
        PyObject* args = body != nullptr ? Py_BuildValue("(s(O)O)", name, base, body) : nullptr;
        Py_XDECREF(body);
        if (args != nullptr) type = PyType_Type.tp_new(Py_TYPE(base), args, nullptr);
        Py_XDECREF(args);
    }
    if (type == nullptr) goto done;
    dict = reinterpret_cast<PyTypeObject*>(type)->tp_dict;
    member_names = PyList_New(0);
    member_map = PyDict_New();
    value_map = PyDict_New();
    if (member_names == nullptr || member_map == nullptr || value_map == nullptr ||
        PyDict_SetItemString(dict, "_member_names_", member_names) < 0 ||
        PyDict_SetItemString(dict, "_member_map_", member_map) < 0 ||
        PyDict_SetItemString(dict, "_member_type_", reinterpret_cast<PyObject*>(&PyLong_Type)) < 0 ||
        PyDict_SetItemString(dict, "_value2member_map_", value_map) < 0)
        goto done;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* member_name = interned(members[i].name);
        PyObject* value = member_name != nullptr ? PyLong_FromLong(members[i].value) : nullptr;
        PyObject* member = value != nullptr ? new_int_instance(type, value) : nullptr;
        bool ok = member != nullptr && PyObject_SetAttr(member, n->value_, value) == 0 &&
                  PyObject_SetAttr(member, n->name_, member_name) == 0 &&
                  PyObject_SetAttr(member, n->objclass, type) == 0 && PyList_Append(member_names, member_name) == 0 &&
                  PyDict_SetItem(dict, member_name, member) == 0 && PyDict_SetItem(member_map, member_name, member) == 0 &&
                  PyDict_SetItem(value_map, value, member) == 0;
        Py_XDECREF(member);
        Py_XDECREF(value);
        Py_XDECREF(member_name);
        if (!ok) goto done;
    }
    {
        // Through the type's own attribute store, which also points the type's creation slot at it.
        PyObject* key = PyUnicode_InternFromString("__new__");
        int stored = key != nullptr ? PyType_Type.tp_setattro(type, key, enum_new) : -1;
        Py_XDECREF(key);
        if (stored < 0) goto done;
    }
    PyType_Modified(reinterpret_cast<PyTypeObject*>(type));
    result = Py_NewRef(type);
done:
    Py_XDECREF(value_map);
    Py_XDECREF(member_map);
    Py_XDECREF(member_names);
    Py_XDECREF(type);
    Py_DECREF(enum_new);
    return result;
}

#else

// From 3.11 on the enum module has its own fast path, used for its own enumerations: it turns a
// plain class into an enumeration without the metaclass's checks. Two things it leaves unlike the
// functional form are put right: the members stand in the type's dictionary themselves (not
// behind a redirecting property, which costs a Python call on every member access), and the
// documentation string is None. From 3.12 on the metaclass also keeps _generate_next_value_ as a
// static method.
PyObject* make_assembled(PyObject* base, const char* module, const char* name, const PyEnumMember* members,
                         Py_ssize_t count) noexcept {
    PyObject* body = Py_BuildValue("{ssss}", "__module__", module, "__qualname__", name);
    if (body == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* value = PyLong_FromLong(members[i].value);
        int stored = value != nullptr ? PyDict_SetItemString(body, members[i].name, value) : -1;
        Py_XDECREF(value);
        if (stored < 0) {
            Py_DECREF(body);
            return nullptr;
        }
    }
    PyObject* plain = PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()O", name, body);
    Py_DECREF(body);
    if (plain == nullptr) return nullptr;
    PyObject* simple = enum_module_attribute("_simple_enum");
    PyObject* convert = simple != nullptr ? PyObject_CallOneArg(simple, base) : nullptr;
    Py_XDECREF(simple);
    PyObject* type = convert != nullptr ? PyObject_CallOneArg(convert, plain) : nullptr;
    Py_XDECREF(convert);
    Py_DECREF(plain);
    if (type == nullptr) return nullptr;
    if (!PyType_Check(type)) {
        PyErr_BadInternalCall();
        Py_DECREF(type);
        return nullptr;
    }
    PyObject* dict = reinterpret_cast<PyTypeObject*>(type)->tp_dict;
    PyObject* member_map = PyDict_GetItemString(dict, "_member_map_");
    if (member_map == nullptr || !PyDict_Check(member_map) || PyDict_SetItemString(dict, "__doc__", Py_None) < 0) {
        if (!PyErr_Occurred()) PyErr_BadInternalCall();
        Py_DECREF(type);
        return nullptr;
    }
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* next_value = PyDict_GetItemString(dict, "_generate_next_value_");
    if (next_value != nullptr && !PyObject_TypeCheck(next_value, &PyStaticMethod_Type)) {
        PyObject* wrapped = PyStaticMethod_New(next_value);
        int stored = wrapped != nullptr ? PyDict_SetItemString(dict, "_generate_next_value_", wrapped) : -1;
        Py_XDECREF(wrapped);
        if (stored < 0) {
            Py_DECREF(type);
            return nullptr;
        }
    }
#endif
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* member;
    while (PyDict_Next(member_map, &pos, &key, &member)) {
        if (PyDict_SetItem(dict, key, member) < 0) {
            Py_DECREF(type);
            return nullptr;
        }
    }
    PyType_Modified(reinterpret_cast<PyTypeObject*>(type));
    return type;
}

// ---------------------------------------------------------------------------------------------
// From 3.11 on IntFlag maps a negative value into the unsigned range of the bits its members use,
// so a value with bit 31 set loses that bit on its way into Python (UNDEFINED | DISABLED of
// GlueSettings becomes DISABLED). .NET holds such values; every negative int32 gets a
// combined member that keeps the value itself. Everything else stays the enum module's.

// The members whose bits are all in `value`, joined by "|" in definition order, then the bits
// that no member explains; None when no member is in it.
PyObject* combined_name(PyObject* member_map, long long value) noexcept {
    PyObject* parts = PyList_New(0);
    if (parts == nullptr) return nullptr;
    long long combined = 0;
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* member;
    while (PyDict_Next(member_map, &pos, &key, &member)) {
        long long bits = PyLong_AsLongLong(member);
        if (bits == -1 && PyErr_Occurred()) {
            Py_DECREF(parts);
            return nullptr;
        }
        if (bits != 0 && (value & bits) == bits) {
            if (PyList_Append(parts, key) < 0) {
                Py_DECREF(parts);
                return nullptr;
            }
            combined |= bits;
        }
    }
    if (combined == 0) {
        Py_DECREF(parts);
        Py_RETURN_NONE;
    }
    PyObject* separator = PyUnicode_FromString("|");
    PyObject* joined = separator != nullptr ? PyUnicode_Join(separator, parts) : nullptr;
    Py_XDECREF(separator);
    Py_DECREF(parts);
    long long rest = value ^ combined;
    if (joined == nullptr || rest == 0) return joined;
    PyObject* name = PyUnicode_FromFormat("%U|%lld", joined, rest);
    Py_DECREF(joined);
    return name;
}

PyObject* signed_combination(PyObject* cls, long long value) noexcept {
    const Names* n = names();
    if (n == nullptr) return nullptr;
    PyObject* member_map = PyObject_GetAttr(cls, n->member_map);
    PyObject* value_map = member_map != nullptr ? PyObject_GetAttr(cls, n->value2member_map) : nullptr;
    PyObject* name = value_map != nullptr ? combined_name(member_map, value) : nullptr;
    PyObject* number = name != nullptr ? PyLong_FromLongLong(value) : nullptr;
    PyObject* member = number != nullptr ? new_int_instance(cls, number) : nullptr;
    PyObject* result = nullptr;
    if (member != nullptr && PyObject_SetAttr(member, n->value_, number) == 0 &&
        PyObject_SetAttr(member, n->name_, name) == 0) {
        // Another thread may have made the same combination meanwhile: the first one stays.
        result = PyDict_SetDefault(value_map, number, member);
        Py_XINCREF(result);
    }
    Py_XDECREF(member);
    Py_XDECREF(number);
    Py_XDECREF(name);
    Py_XDECREF(value_map);
    Py_XDECREF(member_map);
    return result;
}

PyObject* keep_signed_missing(PyObject* cls, PyObject* value) noexcept {
    if (PyLong_Check(value)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (v == -1 && PyErr_Occurred()) return nullptr;
        if (overflow == 0 && v >= INT_MIN && v < 0) return signed_combination(cls, v);
    }
    // The enum module's own rule, found past this type as super(cls, cls)._missing_ finds it.
    PyObject* owner = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), cls, cls, nullptr);
    if (owner == nullptr) return nullptr;
    PyObject* result = PyObject_CallMethod(owner, "_missing_", "O", value);
    Py_DECREF(owner);
    return result;
}

PyMethodDef keep_signed_missing_def = {"_missing_", keep_signed_missing, METH_O | METH_CLASS, nullptr};

bool keep_signed_flag_values(PyObject* type) noexcept {
    PyObject* descr = PyDescr_NewClassMethod(reinterpret_cast<PyTypeObject*>(type), &keep_signed_missing_def);
    if (descr == nullptr) return false;
    int stored = PyDict_SetItemString(reinterpret_cast<PyTypeObject*>(type)->tp_dict, "_missing_", descr);
    Py_DECREF(descr);
    PyType_Modified(reinterpret_cast<PyTypeObject*>(type));
    return stored == 0;
}

#endif

}  // namespace

PyObject* PyEnum_MakeType(PyObject* base, const char* module, const char* name, const PyEnumMember* members,
                          Py_ssize_t count) noexcept {
    bool flag = false;
    if (!is_enum_module_base(base, &flag)) return make_by_call(base, module, name, members, count);
    PyObject* type = make_assembled(base, module, name, members, count);
#if PY_VERSION_HEX >= 0x030B0000
    if (type != nullptr && flag && !keep_signed_flag_values(type)) Py_CLEAR(type);
#else
    (void)flag;  // up to 3.10 IntFlag keeps negative values as they are
#endif
    return type;
}
