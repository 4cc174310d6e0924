// Making the Python type of a bound enumeration, and the flag rule that keeps every int32 value whole.
#include "families/enum_types.h"

#include <climits>
#include <cstring>

namespace {

// A reference released when it goes out of scope.
struct Owned {
    PyObject* p = nullptr;
    Owned() noexcept = default;
    explicit Owned(PyObject* o) noexcept : p(o) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { Py_XDECREF(p); }
    PyObject* get() const noexcept { return p; }
    PyObject* release() noexcept {
        PyObject* o = p;
        p = nullptr;
        return o;
    }
    explicit operator bool() const noexcept { return p != nullptr; }
};

// The names the types and members are assembled with, interned once: an interned name is what
// the interpreter's attribute cache and the dictionaries look up fastest.
enum Id : int {
    kValue, kName, kObjClass, kSortOrder, kMemberNames, kMemberMap, kValueMap, kMemberType, kNextValue,
    kModule, kQualname, kDoc, kNew, kNewMember, kUseArgs, kUnhashable, kUnhashableMap, kValueRepr, kBoundary,
    kFlagMask, kSinglesMask, kAllBits, kInverted, kIterMember, kIterByDefinition, kRepr, kStr, kFormat,
    kReduceEx, kOr, kAnd, kXor, kROr, kRAnd, kRXor, kInvert, kEnum, kFlag, kIdCount
};

constexpr const char* kIdTexts[kIdCount] = {
    "_value_", "_name_", "__objclass__", "_sort_order_", "_member_names_", "_member_map_", "_value2member_map_",
    "_member_type_", "_generate_next_value_", "__module__", "__qualname__", "__doc__", "__new__", "_new_member_",
    "_use_args_", "_unhashable_values_", "_unhashable_values_map_", "_value_repr_", "_boundary_", "_flag_mask_",
    "_singles_mask_", "_all_bits_", "_inverted_", "_iter_member_", "_iter_member_by_def_", "__repr__", "__str__",
    "__format__", "__reduce_ex__", "__or__", "__and__", "__xor__", "__ror__", "__rand__", "__rxor__", "__invert__",
    "Enum", "Flag",
};

struct Names {
    PyObject* id[kIdCount] = {};
    Names() noexcept {
        for (int i = 0; i < kIdCount; ++i) id[i] = PyUnicode_InternFromString(kIdTexts[i]);
    }
    bool ok() const noexcept {
        for (PyObject* name : id)
            if (name == nullptr) return false;
        return true;
    }
    PyObject* operator[](Id i) const noexcept { return id[i]; }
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

// A member object of `type` holding `value`: the int part made as int.__new__(type, value) makes
// it, whatever __new__ the enumeration type itself has by then.
PyObject* new_int_instance(PyObject* type, PyObject* value) noexcept {
    Owned args(PyTuple_Pack(1, value));
    return args ? PyLong_Type.tp_new(reinterpret_cast<PyTypeObject*>(type), args.get(), nullptr) : nullptr;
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

bool set_text_attribute(PyObject* type, const char* attribute, const char* text) noexcept {
    Owned value(PyUnicode_FromString(text));
    return value && PyObject_SetAttrString(type, attribute, value.get()) == 0;
}

PyObject* make_by_call(PyObject* base, const char* module, const char* qualname, const char* name,
                       const PyEnumMember* members, Py_ssize_t count) noexcept {
    Owned type;
    {
        Owned pairs(member_pairs(members, count));
        Owned type_name(pairs ? PyUnicode_FromString(name) : nullptr);
        if (!type_name) return nullptr;
        type.p = PyObject_CallFunctionObjArgs(base, type_name.get(), pairs.get(), nullptr);
    }
    if (!type || !PyType_Check(type.get())) return type.release();
    if (!set_text_attribute(type.get(), "__module__", module)) return nullptr;
    if (std::strcmp(qualname, name) != 0 && !set_text_attribute(type.get(), "__qualname__", qualname)) return nullptr;
    return type.release();
}

// ---------------------------------------------------------------------------------------------
// Assembled types. Both versions below leave the type as the functional form
// base(name, pairs, module=module, qualname=qualname) leaves it: the same entries in the type's
// dictionary, in the same order, and in each member's. The tests compare the two for every bound
// enumeration.

bool put(PyObject* dict, PyObject* key, PyObject* value) noexcept { return value != nullptr && PyDict_SetItem(dict, key, value) == 0; }

// The type's own class body as the metaclass's __prepare__ and its functional form start it: the
// inherited _generate_next_value_, then (up to 3.10) the documentation, the module and the
// qualified name.
PyObject* new_body(const Names& n, PyObject* next_value, PyObject* doc, const char* module,
                   const char* qualname) noexcept {
    Owned body(PyDict_New());
    Owned module_name(body ? PyUnicode_FromString(module) : nullptr);
    Owned qualified(module_name ? PyUnicode_FromString(qualname) : nullptr);
    if (!put(body.get(), n[kNextValue], next_value) || (doc != nullptr && !put(body.get(), n[kDoc], doc)) ||
        !put(body.get(), n[kModule], module_name.get()) || !put(body.get(), n[kQualname], qualified.get()))
        return nullptr;
    return body.release();
}

// The enum module, as the import that gave the base left it.
PyObject* enum_module() noexcept {
    Owned name(PyUnicode_InternFromString("enum"));
    if (!name) return nullptr;
    PyObject* module = PyImport_GetModule(name.get());
    if (module != nullptr || PyErr_Occurred() != nullptr) return module;
    return PyImport_Import(name.get());
}

// The bare type that type.__new__ makes under the enumeration's metaclass from `body`, without the
// metaclass's own __new__ and its checks.
PyObject* bare_type(PyObject* base, const char* name, PyObject* body) noexcept {
    Owned args(Py_BuildValue("(s(O)O)", name, base, body));
    return args ? PyType_Type.tp_new(Py_TYPE(base), args.get(), nullptr) : nullptr;
}

// Stored as the metaclass stores what it adds after creation: through type.__setattr__, which also
// points the slot of a special method at it.
bool set_type_attribute(PyObject* type, PyObject* name, PyObject* value) noexcept {
    return value != nullptr && PyType_Type.tp_setattro(type, name, value) == 0;
}

// Where the members go: the type's dictionary, its list of member names and its two maps.
struct MemberTables {
    PyObject* dict;
    PyObject* member_names;
    PyObject* member_map;
    PyObject* value_map;
};

// One member: int.__new__(type, value) with the attributes the metaclass gives it, in its order,
// then entered where the metaclass enters it. `sort_order` is null where the interpreter keeps none;
// a member left out of the names list is still reached by name and by value. The attributes go
// straight into the member's dictionary: no descriptor of the enumeration's classes bears their names.
bool add_member(const Names& n, PyObject* type, const MemberTables& t, const PyEnumMember& m, bool listed,
                PyObject* sort_order) noexcept {
    Owned member_name(PyUnicode_InternFromString(m.name));
    Owned value(member_name ? PyLong_FromLong(m.value) : nullptr);
    Owned member(value ? new_int_instance(type, value.get()) : nullptr);
    Owned attributes(member ? PyObject_GenericGetDict(member.get(), nullptr) : nullptr);
    return attributes && put(attributes.get(), n[kValue], value.get()) &&
           put(attributes.get(), n[kName], member_name.get()) && put(attributes.get(), n[kObjClass], type) &&
           (sort_order == nullptr || put(attributes.get(), n[kSortOrder], sort_order)) &&
           (!listed || PyList_Append(t.member_names, member_name.get()) == 0) &&
           put(t.dict, member_name.get(), member.get()) && put(t.member_map, member_name.get(), member.get()) &&
           put(t.value_map, value.get(), member.get());
}

#if PY_VERSION_HEX < 0x030B0000

// Up to 3.10 the metaclass creates the bare type, then adds the member tables, the members and
// Enum.__new__; the type dictionary keeps that order.
PyObject* make_assembled(PyObject* base, bool, const char* module, const char* qualname, const char* name,
                         const PyEnumMember* members, Py_ssize_t count) noexcept {
    const Names* n = names();
    if (n == nullptr) return nullptr;
    Owned module_of_enum(enum_module());
    Owned enum_class(module_of_enum ? PyObject_GetAttr(module_of_enum.get(), (*n)[kEnum]) : nullptr);
    Owned enum_new(enum_class ? PyObject_GetAttr(enum_class.get(), (*n)[kNew]) : nullptr);
    if (!enum_new) return nullptr;
    Owned type;
    {
        Owned next_value(PyObject_GetAttr(base, (*n)[kNextValue]));
        Owned doc(next_value ? PyUnicode_FromString("An enumeration.") : nullptr);
        Owned body(doc ? new_body(*n, next_value.get(), doc.get(), module, qualname) : nullptr);
        if (!body) return nullptr;
        type.p = bare_type(base, name, body.get());
        if (!type) return nullptr;
    }
    PyObject* dict = reinterpret_cast<PyTypeObject*>(type.get())->tp_dict;
    Owned member_names(PyList_New(0));
    Owned member_map(PyDict_New());
    Owned value_map(PyDict_New());
    if (!put(dict, (*n)[kMemberNames], member_names.get()) || !put(dict, (*n)[kMemberMap], member_map.get()) ||
        !put(dict, (*n)[kMemberType], reinterpret_cast<PyObject*>(&PyLong_Type)) ||
        !put(dict, (*n)[kValueMap], value_map.get()))
        return nullptr;
    const MemberTables tables{dict, member_names.get(), member_map.get(), value_map.get()};
    for (Py_ssize_t i = 0; i < count; ++i)
        if (!add_member(*n, type.get(), tables, members[i], true, nullptr)) return nullptr;
    if (!set_type_attribute(type.get(), (*n)[kNew], enum_new.get())) return nullptr;
    PyType_Modified(reinterpret_cast<PyTypeObject*>(type.get()));
    return type.release();
}

#else

// The enum module's test for a flag value of one bit, on int32 values widened with their sign.
constexpr bool single_bit(long long value) noexcept { return value != 0 && (value & (value - 1)) == 0; }

// From 3.11 on the metaclass puts its house-keeping entries, and for a flag its bit masks, into
// the class body before type.__new__ runs; each member then leaves and re-enters the dictionary,
// so the members follow the __doc__ that type.__new__ adds; last come the methods the metaclass
// sets on the finished type. The masks are the ones the members leave behind, so they go into
// the body with their final values.
PyObject* make_assembled(PyObject* base, bool flag, const char* module, const char* qualname, const char* name,
                         const PyEnumMember* members, Py_ssize_t count) noexcept {
    const Names* names_table = names();
    if (names_table == nullptr) return nullptr;
    const Names& n = *names_table;
    long long flag_mask = 0, singles_mask = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        flag_mask |= members[i].value;
        if (single_bit(members[i].value)) singles_mask |= members[i].value;
    }
    // 2 ** flag_mask.bit_length() - 1, the bit length taken of the magnitude as Python's int does.
    const unsigned long long magnitude =
        flag_mask < 0 ? 0ULL - static_cast<unsigned long long>(flag_mask) : static_cast<unsigned long long>(flag_mask);
    const int bit_length = magnitude == 0 ? 0 : 64 - __builtin_clzll(magnitude);
    const long long all_bits = (1LL << bit_length) - 1;

    PyObject* int_type = reinterpret_cast<PyObject*>(&PyLong_Type);
    Owned module_of_enum(enum_module());
    if (!module_of_enum) return nullptr;
    Owned member_names(PyList_New(0));
    Owned member_map(PyDict_New());
    Owned value_map(PyDict_New());
    Owned type;
    {
        Owned next_value(PyObject_GetAttr(base, n[kNextValue]));
#if PY_VERSION_HEX >= 0x030C0000
        if (next_value) {
            Owned function(next_value.release());
            next_value.p = PyStaticMethod_New(function.get());
        }
#endif
        Owned body(next_value ? new_body(n, next_value.get(), nullptr, module, qualname) : nullptr);
        if (!body) return nullptr;
        Owned int_new(PyObject_GetAttr(int_type, n[kNew]));
        Owned int_repr(PyObject_GetAttr(int_type, n[kRepr]));
        Owned unhashable(PyList_New(0));
        if (!put(body.get(), n[kNewMember], int_new.get()) || !put(body.get(), n[kUseArgs], Py_True) ||
            !put(body.get(), n[kMemberNames], member_names.get()) || !put(body.get(), n[kMemberMap], member_map.get()) ||
            !put(body.get(), n[kValueMap], value_map.get()) || !put(body.get(), n[kUnhashable], unhashable.get()))
            return nullptr;
#if PY_VERSION_HEX >= 0x030D0000
        Owned unhashable_map(PyDict_New());
        if (!put(body.get(), n[kUnhashableMap], unhashable_map.get())) return nullptr;
#endif
        if (!put(body.get(), n[kMemberType], int_type) || !put(body.get(), n[kValueRepr], int_repr.get()))
            return nullptr;
        if (flag) {
            Owned boundary(PyObject_GetAttr(base, n[kBoundary]));
            Owned masks[] = {Owned(PyLong_FromLongLong(flag_mask)), Owned(PyLong_FromLongLong(singles_mask)),
                             Owned(PyLong_FromLongLong(all_bits))};
            if (!put(body.get(), n[kBoundary], boundary.get()) || !put(body.get(), n[kFlagMask], masks[0].get()) ||
                !put(body.get(), n[kSinglesMask], masks[1].get()) || !put(body.get(), n[kAllBits], masks[2].get()) ||
                !put(body.get(), n[kInverted], Py_None))
                return nullptr;
        }
        type.p = bare_type(base, name, body.get());
        if (!type) return nullptr;
    }

    // A flag lists only its single-bit members by name; each member's sort order is the length of
    // that list when it was made.
    const MemberTables tables{reinterpret_cast<PyTypeObject*>(type.get())->tp_dict, member_names.get(),
                              member_map.get(), value_map.get()};
    Py_ssize_t listed = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        const bool in_list = !flag || single_bit(members[i].value);
        Owned sort_order(PyLong_FromSsize_t(listed));
        if (!sort_order || !add_member(n, type.get(), tables, members[i], in_list, sort_order.get())) return nullptr;
        listed += in_list;
    }

    // Of __repr__, __str__, __format__ and __reduce_ex__, the type gets the base's own where it would
    // otherwise find int's or object's (for IntEnum and IntFlag: __format__).
    for (Id method : {kRepr, kStr, kFormat, kReduceEx}) {
        Owned own(PyObject_GetAttr(base, n[method]));
        Owned of_int(own ? PyObject_GetAttr(int_type, n[method]) : nullptr);
        Owned of_object(of_int ? PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyBaseObject_Type), n[method]) : nullptr);
        if (!of_object) return nullptr;
        int inherited = PyObject_RichCompareBool(own.get(), of_int.get(), Py_EQ);
        if (inherited == 0) inherited = PyObject_RichCompareBool(own.get(), of_object.get(), Py_EQ);
        if (inherited < 0 || (inherited == 1 && !set_type_attribute(type.get(), n[method], own.get()))) return nullptr;
    }
    if (flag) {
        Owned flag_class(PyObject_GetAttr(module_of_enum.get(), n[kFlag]));
        if (!flag_class) return nullptr;
        for (Id method : {kOr, kAnd, kXor, kROr, kRAnd, kRXor, kInvert}) {
            Owned operation(PyObject_GetAttr(flag_class.get(), n[method]));
            if (!set_type_attribute(type.get(), n[method], operation.get())) return nullptr;
        }
    }
    {
        Owned enum_class(PyObject_GetAttr(module_of_enum.get(), n[kEnum]));
        Owned enum_new(enum_class ? PyObject_GetAttr(enum_class.get(), n[kNew]) : nullptr);
        if (!set_type_attribute(type.get(), n[kNew], enum_new.get())) return nullptr;
    }
    if (flag) {
        // Iteration follows definition order where the single-bit members are not in value order.
        bool sorted = true;
        long long previous = 0;
        for (Py_ssize_t i = 0, seen = 0; i < count; ++i) {
            if (!single_bit(members[i].value)) continue;
            if (seen++ > 0 && members[i].value < previous) sorted = false;
            previous = members[i].value;
        }
        if (!sorted) {
            Owned by_definition(PyObject_GetAttr(type.get(), n[kIterByDefinition]));
            if (!set_type_attribute(type.get(), n[kIterMember], by_definition.get())) return nullptr;
        }
    }
    PyType_Modified(reinterpret_cast<PyTypeObject*>(type.get()));
    return type.release();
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
        // Reading an entry that is no int runs its __index__, which may take the entry out of the
        // map: the walk holds its own references to both.
        const Owned held_key(Py_NewRef(key));
        const Owned held_member(Py_NewRef(member));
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
    PyObject* member_map = PyObject_GetAttr(cls, (*n)[kMemberMap]);
    PyObject* value_map = member_map != nullptr ? PyObject_GetAttr(cls, (*n)[kValueMap]) : nullptr;
    PyObject* name = value_map != nullptr ? combined_name(member_map, value) : nullptr;
    PyObject* number = name != nullptr ? PyLong_FromLongLong(value) : nullptr;
    PyObject* member = number != nullptr ? new_int_instance(cls, number) : nullptr;
    PyObject* result = nullptr;
    if (member != nullptr && PyObject_SetAttr(member, (*n)[kValue], number) == 0 &&
        PyObject_SetAttr(member, (*n)[kName], name) == 0) {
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

PyObject* PyEnum_MakeType(PyObject* base, const char* module, const char* qualname, const char* name,
                          const PyEnumMember* members, Py_ssize_t count) noexcept {
    bool flag = false;
    if (!is_enum_module_base(base, &flag)) return make_by_call(base, module, qualname, name, members, count);
    PyObject* type = make_assembled(base, flag, module, qualname, name, members, count);
#if PY_VERSION_HEX >= 0x030B0000
    if (type != nullptr && flag && !keep_signed_flag_values(type)) Py_CLEAR(type);
#else
    (void)flag;  // up to 3.10 IntFlag keeps negative values as they are
#endif
    return type;
}
