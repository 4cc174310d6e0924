// Converting decimal.Decimal and uuid.UUID to and from the .NET Decimal record and Guid bytes.
#include "runtime/marshal/decimal_uuid.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "runtime/base/identifiers.h"
#include "runtime/base/keep_alive.h"
#include "runtime/base/kept.h"
#include "runtime/marshal/datetime.h"

namespace {

constexpr int kMaxDigits = 29;     // significant digits a .NET decimal can hold
constexpr int kMaxScale = 28;      // digits after the point
constexpr int kGroupDigits = 9;    // digits fed per multiply-and-add
constexpr unsigned int kSignBit = 0x80000000u;
constexpr int kScaleShift = 16;
constexpr Py_ssize_t kGuidSize = 16;

// 2^96 - 1 = 79228162514264337593543950335: its first 27 digits as 96-bit words, and the last two.
constexpr unsigned int kMaxPrefixLo = 0x28F5C28Fu;
constexpr unsigned int kMaxPrefixMid = 0xF5C28F5Cu;
constexpr unsigned int kMaxPrefixHi = 0x028F5C28u;
constexpr unsigned long kMaxLastTwo = 35;

// ---- imported types ------------------------------------------------------------------------

// Each follows what its module names now (after importlib.reload(uuid), say). A value of exactly
// the class watched is taken at once while its module still names it; any other value, and every
// result, asks what the module names now.
PyShKeptAttr g_decimal_type{"decimal", PyWrpIdTypeName_Decimal};
PyShKeptAttr g_decimal_tuple_type{"decimal", PyWrpIdTypeName_DecimalTuple};
PyShKeptAttr g_uuid_type{"uuid", PyWrpIdTypeName_Uuid};

// 1 when obj is an instance of type, 0 when not, -1 with an error.
inline int is_instance(PyObject* obj, PyObject* type) noexcept {
    if (reinterpret_cast<PyObject*>(Py_TYPE(obj)) == type) return 1;
    return PyObject_IsInstance(obj, type);
}

// 1 when obj is an instance of what the module names now, 0 when not, -1 with an error (a failed
// lookup or test).
inline int is_instance_now(PyObject* obj, PyShKeptAttr& kept) noexcept {
    PyObject* type = kept.take();
    if (type == nullptr) return -1;
    const int found = is_instance(obj, type);
    Py_DECREF(type);
    return found;
}

// ---- uuid.UUID read and made in C -----------------------------------------------------------
// A UUID holds its value in two slots, `int` (0 to 2^128 - 1) and `is_safe`, on every
// interpreter from 3.8 to 3.13; its constructor and its `bytes_le` property (which reads
// `bytes`, which reads `int`) are Python code. While the kept class is as uuid.py made it, a
// UUID of exactly that class is read from its `int` slot, and a new one is made by filling the
// two slots as `UUID(bytes_le=...)` fills them (object.__new__, then __init__ stores the int
// and the keyword default of is_safe). "As uuid.py made it": the class's version tag is the one
// it had when its shape was read (the interpreter gives the class a new tag whenever one of its
// attributes or bases changes: another __init__, bytes_le, bytes or __new__), and the functions
// each direction stands in for still run the code they had: bytes_le and bytes (with the getters
// their properties held) for reading one, __init__ for making one (with its positional defaults;
// its keyword default of is_safe is taken at each use from the keyword defaults __init__ holds
// then, as a call takes it). Anything else takes the Python path. The module globals uuid.py's code reads (`int_`, `bytes_`) are not watched. The shape is
// read again whenever uuid.UUID names another class that is watched (importlib.reload(uuid)); a class
// looked up at each use (an entry that is not exactly a module, a module's `__getattr__`) takes the
// Python path.

struct UuidShape {
    PyTypeObject* type = nullptr;  // the kept class the shape was read from (a reference)
    unsigned int version_tag = 0;
    PyObject* init = nullptr;  // __init__, bytes_le's and bytes's getters, and their code (references)
    PyObject* bytes_le_get = nullptr;
    PyObject* bytes_get = nullptr;
    // The properties: calling property.__init__ again gives one another getter without a change of
    // the class, so the getter each holds is compared too (at fget_offset).
    PyObject* bytes_le_property = nullptr;
    PyObject* bytes_property = nullptr;
    PyObject* init_code = nullptr;
    PyObject* init_defaults = nullptr;  // the positional defaults (hex=None, ..., version=None)
    PyObject* bytes_le_code = nullptr;
    PyObject* bytes_code = nullptr;
    PyObject* is_safe_name = nullptr;  // the keyword of __init__ whose default the slot receives
    Py_ssize_t int_offset = 0;
    Py_ssize_t is_safe_offset = 0;
    Py_ssize_t fget_offset = 0;
};

// Filled only when every test below holds. A shape read before is never released, as the class it
// was read from is not: a conversion in progress may still be using it.
UuidShape g_uuid_shape;
PyObject* g_uuid_shape_read_for = nullptr;  // the watched class the shape was read for (borrowed)

// The function a class attribute holds, when uuid.py defined it under that qualified name.
PyObject* uuid_py_function(PyObject* candidate, PyObject* module_globals, const char* qualname) noexcept {
    if (candidate == nullptr || !PyFunction_Check(candidate)) return nullptr;
    if (PyFunction_GET_GLOBALS(candidate) != module_globals) return nullptr;
    PyObject* name = reinterpret_cast<PyFunctionObject*>(candidate)->func_qualname;
    if (name == nullptr || !PyUnicode_Check(name) || PyUnicode_CompareWithASCIIString(name, qualname) != 0)
        return nullptr;
    return candidate;
}

// A plain property of the class, borrowed from its dictionary; null when the name holds another thing.
PyObject* class_property(PyTypeObject* type, const char* name) noexcept {
    PyObject* key = PyUnicode_InternFromString(name);
    if (key == nullptr) return nullptr;
    PyObject* prop = _PyType_Lookup(type, key);
    Py_DECREF(key);
    return prop != nullptr && Py_TYPE(prop) == &PyProperty_Type ? prop : nullptr;
}

// The getter of a plain property of the class, when uuid.py defined it.
PyObject* uuid_property_getter(PyTypeObject* type, const char* name, PyObject* module_globals,
                               const char* qualname) noexcept {
    PyObject* prop = class_property(type, name);
    if (prop == nullptr) return nullptr;
    PyObject* getter = PyObject_GetAttrString(prop, "fget");
    if (getter == nullptr) return nullptr;
    PyObject* found = uuid_py_function(getter, module_globals, qualname);
    Py_DECREF(getter);  // the property keeps it until the shape takes a reference of its own
    return found;
}

// The offset of an object slot of a type, by its member descriptor: a writable one that may be
// empty (a UUID's `int`, `is_safe`), or a read-only one (a property's `fget`). 0 when there is
// none such.
Py_ssize_t object_slot_offset(PyTypeObject* type, const char* name, bool writable) noexcept {
    PyObject* key = PyUnicode_InternFromString(name);
    if (key == nullptr) return 0;
    PyObject* member = _PyType_Lookup(type, key);
    Py_DECREF(key);
    if (member == nullptr || Py_TYPE(member) != &PyMemberDescr_Type) return 0;
    PyMemberDef* def = reinterpret_cast<PyMemberDescrObject*>(member)->d_member;
    if (def->type != (writable ? T_OBJECT_EX : T_OBJECT) || ((def->flags & READONLY) == 0) != writable) return 0;
    if (def->offset < static_cast<Py_ssize_t>(sizeof(PyObject)) ||
        def->offset > type->tp_basicsize - static_cast<Py_ssize_t>(sizeof(PyObject*)))
        return 0;
    return def->offset;
}

// The shape of the kept class, when every test holds; else `shape` is left empty. Leaves no error
// behind: a class it cannot vouch for is simply served by the Python path.
void fill_uuid_shape(PyObject* kept, UuidShape& shape) noexcept {
    if (!PyType_CheckExact(kept)) return;
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(kept);
    if (type->tp_new != PyBaseObject_Type.tp_new || type->tp_alloc != PyType_GenericAlloc ||
        (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT) != 0)
        return;
    PyObject *exc_type, *exc_value, *exc_tb;
    PyErr_Fetch(&exc_type, &exc_value, &exc_tb);
    PyObject* module_name = PyUnicode_FromString("uuid");
    PyObject* module = module_name != nullptr ? PyImport_GetModule(module_name) : nullptr;
    Py_XDECREF(module_name);
    PyObject* globals = module != nullptr && PyModule_Check(module) ? PyModule_GetDict(module) : nullptr;
    PyObject* init_name = PyUnicode_InternFromString("__init__");
    shape.is_safe_name = PyUnicode_InternFromString("is_safe");
    if (globals != nullptr && init_name != nullptr && shape.is_safe_name != nullptr) {
        compat::assign_version_tag(type);
        shape.init = uuid_py_function(_PyType_Lookup(type, init_name), globals, "UUID.__init__");
        shape.bytes_le_get = uuid_property_getter(type, "bytes_le", globals, "UUID.bytes_le");
        shape.bytes_get = uuid_property_getter(type, "bytes", globals, "UUID.bytes");
        shape.int_offset = object_slot_offset(type, "int", true);
        shape.is_safe_offset = object_slot_offset(type, "is_safe", true);
        shape.fget_offset = object_slot_offset(&PyProperty_Type, "fget", false);
        shape.bytes_le_property = class_property(type, "bytes_le");
        shape.bytes_property = class_property(type, "bytes");
    }
    // The lookups above gave the class its tag where the interpreter assigns it lazily.
    const bool usable = shape.init != nullptr && shape.bytes_le_get != nullptr && shape.bytes_get != nullptr &&
                        shape.int_offset != 0 && shape.is_safe_offset != 0 && shape.fget_offset != 0 &&
                        shape.bytes_le_property != nullptr && shape.bytes_property != nullptr &&
                        compat::valid_version_tag(type) != 0;
    Py_XDECREF(init_name);
    Py_XDECREF(module);
    PyErr_Clear();
    PyErr_Restore(exc_type, exc_value, exc_tb);
    if (!usable) {
        Py_CLEAR(shape.is_safe_name);
        shape = UuidShape{};
        return;
    }
    shape.type = reinterpret_cast<PyTypeObject*>(Py_NewRef(kept));
    shape.version_tag = compat::valid_version_tag(type);
    Py_INCREF(shape.init);
    Py_INCREF(shape.bytes_le_get);
    Py_INCREF(shape.bytes_get);
    Py_INCREF(shape.bytes_le_property);
    Py_INCREF(shape.bytes_property);
    shape.init_code = Py_NewRef(PyFunction_GET_CODE(shape.init));
    shape.init_defaults = Py_XNewRef(PyFunction_GET_DEFAULTS(shape.init));
    shape.bytes_le_code = Py_NewRef(PyFunction_GET_CODE(shape.bytes_le_get));
    shape.bytes_code = Py_NewRef(PyFunction_GET_CODE(shape.bytes_get));
}

// Reads the shape of the kept class in place of the one read before, for another class.
[[gnu::cold, gnu::noinline]] void read_uuid_shape(PyObject* kept) noexcept {
    g_uuid_shape_read_for = kept;
    UuidShape shape;
    fill_uuid_shape(kept, shape);
    g_uuid_shape = shape;
}

// The class uuid.UUID names now (or null), with its shape read where the class is watched, and so
// lives for good: the shape is always that of the class watched last, which only the two functions
// below ask for. A class looked up at each use (one answered anew at each access) is let go of as
// its use ends, and has no shape.
inline PyObject* with_uuid_shape(PyObject* named) noexcept {
    if (named != g_uuid_shape_read_for && named != nullptr && g_uuid_type.keeps(named)) [[unlikely]]
        read_uuid_shape(named);
    return named;
}

// What uuid.UUID names now, as a new reference, with its shape read; null with the error set.
inline PyObject* uuid_class() noexcept { return with_uuid_shape(g_uuid_type.take()); }

// The same where it is told without an import (PyShKeptAttr::get_in_place); null, with no error
// set, where it is not.
inline PyObject* uuid_class_in_place() noexcept { return with_uuid_shape(g_uuid_type.get_in_place()); }

inline PyObject*& uuid_slot(PyObject* uuid, Py_ssize_t offset) noexcept {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(uuid) + offset);
}

// Whether the class is the one the shape was read from, as it was then.
inline bool uuid_shape_is_of(PyTypeObject* type) noexcept {
    return type == g_uuid_shape.type && compat::valid_version_tag(type) == g_uuid_shape.version_tag;
}

// Whether objects of exactly this class may be read in C: bytes_le as uuid.py wrote it.
inline bool uuid_shape_reads(PyTypeObject* type) noexcept {
    const UuidShape& shape = g_uuid_shape;
    return uuid_shape_is_of(type) && PyFunction_GET_CODE(shape.bytes_le_get) == shape.bytes_le_code &&
           PyFunction_GET_CODE(shape.bytes_get) == shape.bytes_code &&
           uuid_slot(shape.bytes_le_property, shape.fget_offset) == shape.bytes_le_get &&
           uuid_slot(shape.bytes_property, shape.fget_offset) == shape.bytes_get;
}

// Whether objects of exactly this class may be made in C: __init__ as uuid.py wrote it.
inline bool uuid_shape_makes(PyTypeObject* type) noexcept {
    const UuidShape& shape = g_uuid_shape;
    return uuid_shape_is_of(type) && PyFunction_GET_CODE(shape.init) == shape.init_code &&
           PyFunction_GET_DEFAULTS(shape.init) == shape.init_defaults;
}

// bytes_le is bytes with its first three fields (4, 2 and 2 bytes) reversed; so is the reverse.
inline void swap_guid_fields(unsigned char const* in, unsigned char* out) noexcept {
    out[0] = in[3];
    out[1] = in[2];
    out[2] = in[1];
    out[3] = in[0];
    out[4] = in[5];
    out[5] = in[4];
    out[6] = in[7];
    out[7] = in[6];
    std::memcpy(out + 8, in + 8, 8);
}

// A UUID of the class the shape holds for, to its 16 bytes_le: 1, 0 when its `int` slot holds
// what only the Python path can answer (nothing, an int subclass, a value out of range), which
// then raises what Python raises.
inline int uuid_bytes_le_in_c(PyObject* uuid, unsigned char* out) noexcept {
    PyObject* value = uuid_slot(uuid, g_uuid_shape.int_offset);
    if (value == nullptr || !PyLong_CheckExact(value) || _PyLong_Sign(value) < 0 || _PyLong_NumBits(value) > 128)
        return 0;
    unsigned char big_endian[kGuidSize];
    if (compat::long_as_big_endian(value, big_endian, kGuidSize) < 0) {
        PyErr_Clear();  // cannot happen for the range tested above
        return 0;
    }
    swap_guid_fields(big_endian, out);
    return 1;
}

// The keyword default of is_safe as __init__'s keyword defaults held it when last read: the
// dictionary and the default (references) and the dictionary's version then. While that
// dictionary is __init__'s and unchanged it still holds that default, which a call would read.
struct IsSafeDefault {
    PyObject* defaults = nullptr;
    std::uint64_t version = 0;
    PyObject* is_safe = nullptr;
};
IsSafeDefault g_is_safe_default;

// The default of `name` in the keyword defaults `init` holds, remembered, as a new reference;
// null when there is none (no defaults at all, or not that one: a call of uuid.py's __init__ then
// refuses to make the UUID), and when the lookup gave `init` other keyword defaults. The lookup
// may run Python code, a key of a str subclass being compared (its __eq__ may replace
// __kwdefaults__, or change the dictionary): the dictionary is held across it and the default
// found is held at once, and the Python path answers for keyword defaults replaced meanwhile, as
// a call reads those it finds.
[[gnu::noinline]] PyObject* read_is_safe_default(PyObject* init, PyObject* name) noexcept {
    PyObject* defaults = PyFunction_GET_KW_DEFAULTS(init);
    if (defaults == nullptr || !PyDict_CheckExact(defaults)) return nullptr;
    Py_INCREF(defaults);
    PyObject* is_safe = Py_XNewRef(PyDict_GetItemWithError(defaults, name));
    if (is_safe == nullptr && PyErr_Occurred()) PyErr_Clear();  // the Python path meets the same key
    if (is_safe == nullptr || PyFunction_GET_KW_DEFAULTS(init) != defaults) {
        Py_XDECREF(is_safe);
        Py_DECREF(defaults);
        return nullptr;
    }
    const IsSafeDefault before = g_is_safe_default;
    g_is_safe_default = IsSafeDefault{defaults, compat::dict_version(defaults), Py_NewRef(is_safe)};
    // Released last, the default answered being held: a release may run Python code.
    Py_XDECREF(before.is_safe);
    Py_XDECREF(before.defaults);
    return is_safe;
}

inline PyObject* is_safe_default(PyObject* init, PyObject* name) noexcept {
    PyObject* defaults = PyFunction_GET_KW_DEFAULTS(init);
    if (defaults == g_is_safe_default.defaults && defaults != nullptr &&
        compat::dict_version(defaults) == g_is_safe_default.version) [[likely]]
        return Py_NewRef(g_is_safe_default.is_safe);
    return read_is_safe_default(init, name);
}

// UUID(bytes_le=guid) for the class the shape holds for. `made` false: the Python path must
// answer (the keyword default of is_safe is gone), nothing set. The allocation may run the
// collector, whose finalizers may change the keyword defaults or have the shape read again for
// another class: what is used after it is taken first. Inlined in uuid_of, so that a result whose
// class is told at a glance is made without a call of its own.
[[gnu::always_inline]] inline PyObject* uuid_from_guid_in_c(void const* guid, bool& made) noexcept {
    const UuidShape shape = g_uuid_shape;
    made = false;
    PyObject* is_safe = is_safe_default(shape.init, shape.is_safe_name);
    if (is_safe == nullptr) return nullptr;
    made = true;
    unsigned char big_endian[kGuidSize];
    swap_guid_fields(static_cast<unsigned char const*>(guid), big_endian);
    PyObject* value = _PyLong_FromByteArray(big_endian, kGuidSize, 0, 0);
    if (value == nullptr) {
        Py_DECREF(is_safe);
        return nullptr;
    }
    PyObject* uuid = shape.type->tp_alloc(shape.type, 0);
    if (uuid == nullptr) {
        Py_DECREF(is_safe);
        Py_DECREF(value);
        return nullptr;
    }
    uuid_slot(uuid, shape.int_offset) = value;
    uuid_slot(uuid, shape.is_safe_offset) = is_safe;
    return uuid;
}

// ---- error texts ---------------------------------------------------------------------------

[[gnu::cold, gnu::noinline]] void raise_too_large() noexcept {
    PyErr_SetString(PyExc_OverflowError, "value too large for .Net decimal");
}

[[gnu::cold, gnu::noinline]] void raise_exponent_not_integer(PyObject* exponent, const char* type_name) noexcept {
    if (!PyUnicode_Check(exponent)) {
        PyErr_Format(PyExc_TypeError, "unknown exponent type '%s'", Py_TYPE(exponent)->tp_name);
    } else if (PyUnicode_CompareWithASCIIString(exponent, "F") == 0) {
        PyErr_Format(PyExc_OverflowError, "value too large for .Net '%s'", type_name);
    } else if (PyUnicode_CompareWithASCIIString(exponent, "n") == 0 ||
               PyUnicode_CompareWithASCIIString(exponent, "N") == 0) {
        PyErr_SetString(PyExc_OverflowError, "value is not a number");
    } else {
        PyErr_Format(PyExc_TypeError, "can't build '%s' from exponent value '%U'", type_name, exponent);
    }
}

// A hand-made tuple of sign, digits and exponent can hold anything; these are the checks
// decimal.Decimal applies to the same fields.
[[gnu::cold, gnu::noinline]] void raise_bad_sign() noexcept {
    PyErr_Clear();
    PyErr_SetString(PyExc_ValueError, "sign must be an integer with the value 0 or 1");
}

[[gnu::cold, gnu::noinline]] void raise_bad_digits() noexcept {
    PyErr_Clear();
    PyErr_SetString(PyExc_ValueError, "coefficient must be a tuple of digits");
}

[[gnu::cold, gnu::noinline]] void raise_cannot_build_decimal(PyObject* obj) noexcept {
    PyErr_Format(PyExc_TypeError, "can't build Decimal from '%s'", Py_TYPE(obj)->tp_name);
}

[[gnu::cold, gnu::noinline]] void raise_cannot_build_guid(PyObject* obj) noexcept {
    PyErr_Format(PyExc_TypeError, "can't build Guid from '%s'", Py_TYPE(obj)->tp_name);
}

// ---- Python digits to the record -----------------------------------------------------------

// The digit's value, or -1 when the item is not an int from 0 to 9.
inline long digit_value(PyObject* item) noexcept {
    if (!PyLong_Check(item)) return -1;
    long value = PyLong_AsLong(item);
    return value >= 0 && value <= 9 ? value : -1;
}

// Reads the sign field (under `name`): 0 or 1, or -1 with the error set.
int read_sign(PyObject* tuple, PyObject* name) noexcept {
    PyObject* field = PyObject_GetAttr(tuple, name);
    if (field == nullptr) return -1;
    long sign = PyLong_Check(field) ? PyLong_AsLong(field) : -1;
    Py_DECREF(field);
    if (sign != 0 && sign != 1) {
        raise_bad_sign();
        return -1;
    }
    return static_cast<int>(sign);
}

// Feeds the digits of (-1)^sign * digits * 10^exponent to a fresh builder.
// 1 on success, 0 with the error set.
int accept_digits(DecimalArgOutBuilder& builder, PyObject* digits, int sign, long long exponent) noexcept {
    if (!PyTuple_Check(digits)) {
        raise_bad_digits();
        return 0;
    }
    // One pass checks every digit and finds the first and last non-zero ones: leading zeros
    // carry nothing, and the last non-zero digit tells whether a dropped part is exactly half.
    const Py_ssize_t count = PyTuple_GET_SIZE(digits);
    Py_ssize_t first = -1;
    Py_ssize_t last = -1;
    for (Py_ssize_t i = 0; i < count; ++i) {
        long value = digit_value(PyTuple_GET_ITEM(digits, i));
        if (value < 0) {
            raise_bad_digits();
            return 0;
        }
        if (value != 0) {
            if (first < 0) first = i;
            last = i;
        }
    }
    if (first < 0) {
        builder.end_accept_decimal();  // zero: always +0 with scale 0
        return 1;
    }

    // n significant digits, the last at 10^exponent: n + exponent digits before the point.
    const long long n = count - first;
    if (exponent > kMaxDigits || n + exponent > kMaxDigits) {
        raise_too_large();
        return 0;
    }
    // Digits at or above the 10^-28 place; at most 29 of them are fed whole.
    long long kept = n;
    if (exponent < -kMaxScale) {
        long long above = n + exponent + kMaxScale;
        kept = above < 0 ? 0 : above;
    }
    int rounding_position = -1;
    if (kept > kMaxDigits) {
        rounding_position = kMaxDigits + 1;
    } else if (exponent < -kMaxScale && n + exponent + kMaxScale >= 0) {
        rounding_position = static_cast<int>(kept) + 1;
    }
    long long start_exponent = exponent >= -kMaxScale ? exponent : -kMaxScale;
    if (kept > kMaxDigits) start_exponent += kept - kMaxDigits;
    const int fed = kept < kMaxDigits ? static_cast<int>(kept) : kMaxDigits;
    const int total = fed > rounding_position ? fed : rounding_position;
    const bool nonzero_tail = rounding_position > 0 && last > first + rounding_position - 1;

    builder.begin_accept_decimal(sign, start_exponent, rounding_position, nonzero_tail);
    long from = static_cast<long>(first);
    for (int remaining = total; remaining > 0; remaining -= kGroupDigits) {
        const int group_digits = remaining < kGroupDigits ? remaining : kGroupDigits;
        const long to = from + group_digits;
        builder.accept_decimal_mantissa(static_cast<unsigned long>(get_mantissa_group(digits, from, to)),
                                        group_digits);
        from = to;
    }
    if (!builder.end_accept_decimal()) {
        raise_too_large();
        return 0;
    }
    return 1;
}

}  // namespace

// ---- the builders --------------------------------------------------------------------------

void DecimalArgInBuilder::assign() noexcept {
    std::uint32_t words[3] = {record_[2], record_[1], record_[0]};  // most significant first
    length_ = 0;
    while ((words[0] | words[1] | words[2]) != 0) {
        std::uint64_t remainder = 0;
        for (std::uint32_t& word : words) {
            const std::uint64_t current = (remainder << 32) | word;
            word = static_cast<std::uint32_t>(current / 10);
            remainder = current % 10;
        }
        digits_[length_++] = static_cast<unsigned char>(remainder);
    }
    if (length_ == 0) digits_[length_++] = 0;
    for (int i = 0, j = length_ - 1; i < j; ++i, --j) {
        const unsigned char digit = digits_[i];
        digits_[i] = digits_[j];
        digits_[j] = digit;
    }
    exponent_ = static_cast<int>((record_[3] >> kScaleShift) & 0xFFu);
    sign_ = (record_[3] & kSignBit) != 0 ? 1 : 0;
}

void DecimalArgOutBuilder::begin_accept_decimal(int sign, long long exponent, int rounding_position,
                                                bool nonzero_tail) noexcept {
    sign_ = sign;
    exponent_ = exponent;
    rounding_position_ = rounding_position;
    nonzero_tail_ = nonzero_tail;
    digits_ = 0;
}

unsigned long DecimalArgOutBuilder::accept_decimal_mantissa(unsigned long group, int group_digits) noexcept {
    unsigned long multiplier = TenPow::pow(static_cast<unsigned long>(group_digits));
    // The rounding digit, when this group holds it, is the group's last digit; it stays in the
    // group until the rounding below, so that a second dropped digit is still rounded exactly.
    bool holds_rounding_digit = digits_ + group_digits == rounding_position_;
    if (holds_rounding_digit) {
        --group_digits;
        multiplier /= 10;
    }
    digits_ += group_digits;
    if (digits_ == kMaxDigits && exponent_ < 0) {
        // 27 digits are in the mantissa and two remain (the groups are 9, 9, 9, 2): when the 29
        // digits, rounded, exceed 2^96 - 1, one fractional digit less is kept.
        unsigned long last_two = group;
        if (holds_rounding_digit) {
            const unsigned long dropped = group % 10;
            last_two = group / 10;
            if (rounds_up(last_two, dropped)) ++last_two;
        }
        if (is_overflow_estimated(last_two)) {
            ++exponent_;
            if (holds_rounding_digit) {
                nonzero_tail_ = nonzero_tail_ || group % 10 != 0;
                group /= 10;
            }
            holds_rounding_digit = true;
            multiplier = 10;
        }
    }
    if (holds_rounding_digit) round_last(group, multiplier);
    imul_and_add(static_cast<unsigned int>(multiplier), static_cast<unsigned int>(group));
    return multiplier;
}

void DecimalArgOutBuilder::round_last(unsigned long& group, unsigned long limit) noexcept {
    const unsigned long dropped = group % 10;
    group /= 10;
    if (rounds_up(group, dropped)) ++group;
    if (group == limit) {
        imul_and_add(1, 1);
        group = 0;
    }
}

bool DecimalArgOutBuilder::is_overflow_estimated(unsigned long last_two_digits) const noexcept {
    if (record_[2] != kMaxPrefixHi) return record_[2] > kMaxPrefixHi;
    if (record_[1] != kMaxPrefixMid) return record_[1] > kMaxPrefixMid;
    if (record_[0] != kMaxPrefixLo) return record_[0] > kMaxPrefixLo;
    return last_two_digits > kMaxLastTwo;
}

void DecimalArgOutBuilder::imul_and_add(unsigned int multiplier, unsigned int addend) noexcept {
    std::uint64_t carry = addend;
    for (int i = 0; i < 3; ++i) {
        carry += static_cast<std::uint64_t>(record_[i]) * multiplier;
        record_[i] = static_cast<unsigned int>(carry);
        carry >>= 32;
    }
    if (carry != 0) overflow_ = true;
}

unsigned long DecimalArgOutBuilder::move_exponent_to_mantissa() noexcept {
    unsigned long multiplier = 1;
    for (long long left = exponent_; left > 0 && !overflow_; left -= kGroupDigits) {
        multiplier = TenPow::pow(static_cast<unsigned long>(left < kGroupDigits ? left : kGroupDigits));
        imul_and_add(static_cast<unsigned int>(multiplier), 0);
    }
    return multiplier;
}

bool DecimalArgOutBuilder::end_accept_decimal() noexcept {
    if (overflow_) return false;
    if (is_zero()) {
        record_[3] = 0;
        return true;
    }
    if (exponent_ > 0) {
        move_exponent_to_mantissa();
        if (overflow_) return false;
        exponent_ = 0;
    }
    const unsigned int scale = static_cast<unsigned int>(-exponent_);
    record_[3] = (sign_ != 0 ? kSignBit : 0u) | (scale << kScaleShift);
    return true;
}

bool DecimalArgOutBuilder::accept_long(unsigned long long magnitude, int sign) noexcept {
    record_[0] = static_cast<unsigned int>(magnitude);
    record_[1] = static_cast<unsigned int>(magnitude >> 32);
    record_[2] = 0;
    record_[3] = sign != 0 ? kSignBit : 0u;
    return true;
}

int DecimalArgOutBuilder::accept_double(double value) noexcept {
    if (std::isnan(value)) return -1;
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    record_[0] = static_cast<unsigned int>(bits);
    record_[1] = static_cast<unsigned int>(bits >> 32);
    if (std::fabs(value) >= 0x1p96) return 1;
    record_[3] = 1;
    return 0;
}

// ---- helpers -------------------------------------------------------------------------------

bool is_non_convertable_py_decimal(PyObject* exponent, const char* type_name) noexcept {
    if (PyLong_Check(exponent)) return false;
    raise_exponent_not_integer(exponent, type_name);
    return true;
}

long get_mantissa_group(PyObject* digits, long const& from, long const& to) noexcept {
    long group = 0;
    for (long i = from; i < to; ++i) group = group * 10 + PyLong_AsLong(PyTuple_GET_ITEM(digits, i));
    return group;
}

namespace {

// The names of a decimal tuple's fields: the module's identifiers, or strings of an interpreter
// other than the main one (decimal_fields_here).
struct DecimalFieldNames {
    PyObject* exponent;
    PyObject* sign;
    PyObject* digits;
};

// The fields of a decimal tuple (sign, digits, exponent) to the record, for a tuple the caller
// holds a reference to; 1, or 0 with the error set.
int read_decimal_fields(PyObject* tuple, unsigned int* record, const DecimalFieldNames& names) noexcept {
    DecimalArgOutBuilder builder(record);
    PyObject* field = PyObject_GetAttr(tuple, names.exponent);
    if (field == nullptr) return 0;
    if (is_non_convertable_py_decimal(field, "Decimal")) {
        Py_DECREF(field);
        return 0;
    }
    const long long exponent = PyLong_AsLongLong(field);
    Py_DECREF(field);
    if (exponent == -1 && PyErr_Occurred()) return 0;
    const int sign = read_sign(tuple, names.sign);
    if (sign < 0) return 0;
    PyObject* digits = PyObject_GetAttr(tuple, names.digits);
    if (digits == nullptr) return 0;
    const int result = accept_digits(builder, digits, sign, exponent);
    Py_DECREF(digits);
    return result;
}

inline int read_decimal_fields(PyObject* tuple, unsigned int* record) noexcept {
    return read_decimal_fields(tuple, record, {PyWrpIdDecimal_Exponent, PyWrpIdDecimal_Sign, PyWrpIdDecimal_Digits});
}

}  // namespace

// ---- values not of exactly a kept class ----------------------------------------------------
// Apart, so that a value of exactly the class its module names now is answered without the frame
// these need.

namespace {

// Under an interpreter other than the main one. The kept classes, the shape and the module's
// identifiers are the main interpreter's (from 3.13 on an identifier is a mortal string of it,
// whose count only that interpreter's lock guards), and another interpreter may run beside it
// under a lock of its own. A value there is tested against the classes that interpreter's own
// modules name, looked up at each use by names of its own, and read and made through Python:
// nothing of the main interpreter's is read, nothing is kept. A value of another interpreter is
// never of a kept class (each is an object of the main one), so each reader comes here where it
// has left its fast path already; a result .NET asks for is made here before anything kept is
// looked at.

// What `module` names `name` in the current interpreter, a new reference; null with the error
// set. Imports the module.
PyObject* class_here(const char* module, const char* name) noexcept {
    PyObject* found = PyImport_ImportModule(module);
    if (found == nullptr) return nullptr;
    PyObject* attribute = PyObject_GetAttrString(found, name);
    Py_DECREF(found);
    return attribute;
}

// 1 when obj is an instance of what `module` names `name` here, 0 when not, -1 with the error set.
int is_instance_here(PyObject* obj, const char* module, const char* name) noexcept {
    PyObject* type = class_here(module, name);
    if (type == nullptr) return -1;
    const int found = is_instance(obj, type);
    Py_DECREF(type);
    return found;
}

// What uuid.UUID names here where that is told without an import or Python code (exactly a module
// in sys.modules under "uuid", whose dictionary holds the name), a new reference; null, with no
// error set, where it is not.
PyObject* uuid_class_in_place_here() noexcept {
    PyObject *exc_type, *exc_value, *exc_tb;
    PyErr_Fetch(&exc_type, &exc_value, &exc_tb);
    PyObject* name = PyUnicode_FromString("uuid");
    PyObject* module = name != nullptr ? PyImport_GetModule(name) : nullptr;
    Py_XDECREF(name);
    PyObject* found = nullptr;
    if (module != nullptr && PyModule_CheckExact(module)) {
        PyObject* dict = PyModule_GetDict(module);
        found = dict != nullptr ? Py_XNewRef(PyDict_GetItemString(dict, "UUID")) : nullptr;
    }
    Py_XDECREF(module);
    PyErr_Clear();
    PyErr_Restore(exc_type, exc_value, exc_tb);
    return found;
}

// fn_conv_py_decimal_tuple_to_clr_decimal here.
[[gnu::cold, gnu::noinline]] int decimal_fields_here(PyObject* tuple, unsigned int* record) noexcept {
    PyShKeepAlive keep(tuple);
    PyObject* exponent = PyUnicode_FromString("exponent");
    PyObject* sign = PyUnicode_FromString("sign");
    PyObject* digits = PyUnicode_FromString("digits");
    const int result =
        exponent != nullptr && sign != nullptr && digits != nullptr ? read_decimal_fields(tuple, record, {exponent, sign, digits}) : 0;
    Py_XDECREF(digits);
    Py_XDECREF(sign);
    Py_XDECREF(exponent);
    return result;
}

// decimal_asking_the_module here.
[[gnu::cold, gnu::noinline]] int decimal_here(PyObject* obj, unsigned int* record) noexcept {
    PyShKeepAlive keep(obj);
    int found = is_instance_here(obj, "decimal", "DecimalTuple");
    if (found != 0) return found > 0 ? decimal_fields_here(obj, record) : 0;
    found = is_instance_here(obj, "decimal", "Decimal");
    if (found < 0) return 0;
    if (found == 0) {
        raise_cannot_build_decimal(obj);
        return 0;
    }
    PyObject* tuple = PyObject_CallMethod(obj, "as_tuple", nullptr);
    if (tuple == nullptr) return 0;
    const int result = decimal_fields_here(tuple, record);
    Py_DECREF(tuple);
    return result;
}

// The Python path of fn_conv_py_uuid_to_clr_guid_value here.
[[gnu::cold, gnu::noinline]] int guid_bytes_here(PyObject* uuid, unsigned char* out) noexcept {
    PyShKeepAlive keep(uuid);
    PyObject* bytes = PyObject_GetAttrString(uuid, "bytes_le");
    if (bytes == nullptr) return 0;
    if (!PyBytes_Check(bytes) || PyBytes_GET_SIZE(bytes) != kGuidSize) {
        Py_DECREF(bytes);
        raise_cannot_build_guid(uuid);
        return 0;
    }
    std::memcpy(out, PyBytes_AS_STRING(bytes), kGuidSize);
    Py_DECREF(bytes);
    return 1;
}

// guid_asking_the_module here.
[[gnu::cold, gnu::noinline]] int guid_here(PyObject* obj, unsigned char* out) noexcept {
    PyShKeepAlive keep(obj);
    const int found = is_instance_here(obj, "uuid", "UUID");
    if (found > 0) return guid_bytes_here(obj, out);
    if (found == 0) raise_cannot_build_guid(obj);
    return 0;
}

// variant_kind_asking_the_modules here, in its order.
[[gnu::cold, gnu::noinline]] int variant_kind_here(PyObject* obj) noexcept {
    PyShKeepAlive keep(obj);
    if (PyObject* uuid_in_place = uuid_class_in_place_here()) {
        const bool subclass = PyType_Check(uuid_in_place) &&
                              PyType_IsSubtype(Py_TYPE(obj), reinterpret_cast<PyTypeObject*>(uuid_in_place));
        Py_DECREF(uuid_in_place);
        if (subclass) return kVariantUuid;
    }
    int found = is_instance_here(obj, "decimal", "DecimalTuple");
    if (found != 0) return found > 0 ? kVariantDecimalTuple : -1;
    found = is_instance_here(obj, "decimal", "Decimal");
    if (found != 0) return found > 0 ? kVariantDecimal : -1;
    found = is_instance_here(obj, "uuid", "UUID");
    if (found != 0) return found > 0 ? kVariantUuid : -1;
    return 0;
}

[[gnu::noinline]] int decimal_asking_the_module(PyObject* obj, unsigned int* record) noexcept {
    // Exactly the class watched, after a dictionary changed: told without a lookup.
    if (g_decimal_type.still_names_type_of(obj)) return fn_conv_py_decimal_obj_to_clr_decimal(obj, record);
    if (compat::other_interpreter()) return decimal_here(obj, record);
    // The type tests may run Python code (an import, __instancecheck__, a __class__ property).
    PyShKeepAlive keep(obj);
    int found = is_instance_now(obj, g_decimal_tuple_type);
    if (found != 0) return found > 0 ? fn_conv_py_decimal_tuple_to_clr_decimal(obj, record) : 0;
    found = is_instance_now(obj, g_decimal_type);
    if (found != 0) return found > 0 ? fn_conv_py_decimal_obj_to_clr_decimal(obj, record) : 0;
    raise_cannot_build_decimal(obj);
    return 0;
}

// Tested in order against what each module names now, each type fetched just before its test. A
// UUID needs no decimal: first, an object of the class uuid names, or of a subclass of it, is a
// UUID, where what uuid names is told without an import (uuid's module in sys.modules, UUID in
// its dictionary). So a UUID handed over as an object imports nothing, and is taken while decimal
// cannot be imported; an object that only claims to be a UUID (its __class__, the class's
// __instancecheck__) is tested after the decimal classes.
[[gnu::noinline]] int variant_kind_asking_the_modules(PyObject* obj) noexcept {
    // An object of exactly a class watched, after a dictionary changed, is told without a lookup.
    if (g_uuid_type.still_names_type_of(obj)) return kVariantUuid;
    if (g_decimal_type.still_names_type_of(obj)) return kVariantDecimal;
    if (g_decimal_tuple_type.still_names_type_of(obj)) return kVariantDecimalTuple;
    if (compat::other_interpreter()) return variant_kind_here(obj);
    PyObject* uuid_in_place = uuid_class_in_place();
    if (uuid_in_place != nullptr && PyType_Check(uuid_in_place) &&
        PyType_IsSubtype(Py_TYPE(obj), reinterpret_cast<PyTypeObject*>(uuid_in_place)))
        return kVariantUuid;
    // Nor is an object of exactly a class of the program's own datetime (a pure-Python one), whose
    // instance tests run no Python code either: nothing is imported to tell it.
    if (PySh_ExactProgramDateTimeKind(obj) != 0) return 0;
    int found = is_instance_now(obj, g_decimal_tuple_type);
    if (found != 0) return found > 0 ? kVariantDecimalTuple : -1;
    found = is_instance_now(obj, g_decimal_type);
    if (found != 0) return found > 0 ? kVariantDecimal : -1;
    PyObject* uuid_type = uuid_class();
    if (uuid_type == nullptr) return -1;
    found = is_instance(obj, uuid_type);
    Py_DECREF(uuid_type);
    if (found != 0) return found > 0 ? kVariantUuid : -1;
    return 0;
}

[[gnu::noinline]] int guid_asking_the_module(PyObject* obj, unsigned char* out) noexcept {
    // Exactly the class watched, after a dictionary changed: told without a lookup.
    if (g_uuid_type.still_names_type_of(obj)) return fn_conv_py_uuid_to_clr_guid_value(obj, out);
    if (compat::other_interpreter()) return guid_here(obj, out);
    PyShKeepAlive keep(obj);  // the type test may run Python code
    PyObject* uuid_type = uuid_class();
    if (uuid_type == nullptr) return 0;
    const int found = is_instance(obj, uuid_type);
    Py_DECREF(uuid_type);
    if (found > 0) return fn_conv_py_uuid_to_clr_guid_value(obj, out);
    if (found == 0) raise_cannot_build_guid(obj);
    return 0;
}

// A new Decimal of the record, made by the class the caller names. Inlined in both of its callers,
// so that a result whose class is told at a glance makes no call for it.
[[gnu::always_inline]] inline PyObject* decimal_of(PyObject* decimal_type, unsigned int* record) noexcept {
    const DecimalArgInBuilder parts(record);
    PyObject* args = PyTuple_New(3);
    if (args == nullptr) return nullptr;
    PyObject* digits = PyTuple_New(parts.mantissa_length());
    PyObject* sign = PyLong_FromLong(parts.sign());
    PyObject* exponent = PyLong_FromLong(-parts.exponent());
    // The tuple owns each item from here, so a single release covers every failure.
    PyTuple_SET_ITEM(args, 0, sign);
    PyTuple_SET_ITEM(args, 1, digits);
    PyTuple_SET_ITEM(args, 2, exponent);
    if (digits == nullptr || sign == nullptr || exponent == nullptr) {
        Py_DECREF(args);
        return nullptr;
    }
    unsigned char const* digit = parts.mantissa_cbegin();
    for (int i = 0; i < parts.mantissa_length(); ++i) {
        PyObject* item = PyLong_FromLong(digit[i]);
        if (item == nullptr) {
            Py_DECREF(args);
            return nullptr;
        }
        PyTuple_SET_ITEM(digits, i, item);
    }
    PyObject* result = PyObject_CallFunctionObjArgs(decimal_type, args, static_cast<PyObject*>(nullptr));
    Py_DECREF(args);
    return result;
}

// The same where the class is not told at a glance: it is asked for, and held by the call, since
// a class looked up at each use is held by nothing else.
[[gnu::noinline]] PyObject* decimal_result_asking_the_module(unsigned int* record) noexcept {
    PyObject* decimal_type = g_decimal_type.take();
    if (decimal_type == nullptr) return nullptr;
    PyObject* result = decimal_of(decimal_type, record);
    Py_DECREF(decimal_type);
    return result;
}

// A new UUID of the Guid, made by the class the caller names: in C where the shape holds for the
// class, else by calling it. Inlined in both of its callers, as decimal_of is.
[[gnu::always_inline]] inline PyObject* uuid_of(PyObject* uuid_type, void const* guid) noexcept {
    if (uuid_shape_makes(reinterpret_cast<PyTypeObject*>(uuid_type))) {
        bool made;
        PyObject* uuid = uuid_from_guid_in_c(guid, made);
        if (made) return uuid;
    }
    PyObject* result = nullptr;
    PyObject* args = PyTuple_New(0);
    PyObject* kwargs = PyDict_New();
    PyObject* bytes = PyBytes_FromStringAndSize(static_cast<const char*>(guid), kGuidSize);
    if (args != nullptr && kwargs != nullptr && bytes != nullptr &&
        PyDict_SetItem(kwargs, PyWrpIdUuid_BytesLe, bytes) == 0) {
        result = PyObject_Call(uuid_type, args, kwargs);
    }
    Py_XDECREF(bytes);
    Py_XDECREF(kwargs);
    Py_XDECREF(args);
    return result;
}

// The same where the class is not told at a glance, or its shape is still to be read.
[[gnu::noinline]] PyObject* uuid_result_asking_the_module(void const* guid) noexcept {
    PyObject* uuid_type = uuid_class();
    if (uuid_type == nullptr) return nullptr;
    PyObject* result = uuid_of(uuid_type, guid);
    Py_DECREF(uuid_type);
    return result;
}

// decimal_result_asking_the_module here.
[[gnu::cold, gnu::noinline]] PyObject* decimal_result_here(unsigned int* record) noexcept {
    PyObject* decimal_type = class_here("decimal", "Decimal");
    if (decimal_type == nullptr) return nullptr;
    PyObject* result = decimal_of(decimal_type, record);
    Py_DECREF(decimal_type);
    return result;
}

// uuid_result_asking_the_module here: always by calling the class.
[[gnu::cold, gnu::noinline]] PyObject* uuid_result_here(void const* guid) noexcept {
    PyObject* uuid_type = class_here("uuid", "UUID");
    if (uuid_type == nullptr) return nullptr;
    PyObject* result = nullptr;
    PyObject* args = PyTuple_New(0);
    PyObject* kwargs = PyDict_New();
    PyObject* bytes = PyBytes_FromStringAndSize(static_cast<const char*>(guid), kGuidSize);
    if (args != nullptr && kwargs != nullptr && bytes != nullptr && PyDict_SetItemString(kwargs, "bytes_le", bytes) == 0)
        result = PyObject_Call(uuid_type, args, kwargs);
    Py_XDECREF(bytes);
    Py_XDECREF(kwargs);
    Py_XDECREF(args);
    Py_DECREF(uuid_type);
    return result;
}

}  // namespace

// ---- decimals ------------------------------------------------------------------------------

extern "C" {

// A subclass's fields may be Python code: the tuple is read through a reference of our own.
int fn_conv_py_decimal_tuple_to_clr_decimal(PyObject* tuple, unsigned int* record) noexcept {
    PyShKeepAlive keep(tuple);
    return read_decimal_fields(tuple, record);
}

int fn_conv_py_decimal_obj_to_clr_decimal(PyObject* dec, unsigned int* record) noexcept {
    PyObject* tuple = PyObject_CallMethodObjArgs(dec, PyWrpIdDecimal_AsTuple, static_cast<PyObject*>(nullptr));
    if (tuple == nullptr) return 0;
    const int result = read_decimal_fields(tuple, record);
    Py_DECREF(tuple);
    return result;
}

int fn_conv_py_decimal_to_clr_decimal(PyObject* obj, unsigned int* record) noexcept {
    if (g_decimal_type.names_type_of(obj)) [[likely]]
        return fn_conv_py_decimal_obj_to_clr_decimal(obj, record);
    return decimal_asking_the_module(obj, record);
}

PyObject* fn_conv_clr_decimal_to_py_decimal(unsigned int* record) noexcept {
    PyObject* decimal_type = g_decimal_type.watched_now();
    if (decimal_type != nullptr) [[likely]]
        return decimal_of(decimal_type, record);
    return decimal_result_asking_the_module(record);
}

int fn_read_py_decimal(PyObject* obj, unsigned int* record) noexcept {
    return fn_conv_py_decimal_to_clr_decimal(obj, record);
}

// The callbacks .NET makes, under any interpreter, test it first where no type compare would fail
// for a value of another interpreter; the converters above serve the module's own methods, which
// run in the main interpreter alone.
int fn_read_py_decimal_tuple(PyObject* tuple, unsigned int* record) noexcept {
    if (compat::other_interpreter()) [[unlikely]]
        return decimal_fields_here(tuple, record);
    return fn_conv_py_decimal_tuple_to_clr_decimal(tuple, record);
}

PyObject* fn_write_py_decimal(unsigned int* record) noexcept {
    if (compat::other_interpreter()) [[unlikely]]
        return decimal_result_here(record);
    return fn_conv_clr_decimal_to_py_decimal(record);
}

int PySh_DecimalUuidVariantKind(PyObject* obj) noexcept {
    // An object of exactly a class its module names now takes that kind at once, each test reading
    // the dictionary versions of its own module only when the type is that class: a UUID pays
    // nothing for the decimal classes. (The shape, which .NET's reading of a UUID uses, is that of
    // the class kept last.)
    if (g_uuid_type.names_type_of(obj)) return kVariantUuid;
    if (g_decimal_type.names_type_of(obj)) return kVariantDecimal;
    if (g_decimal_tuple_type.names_type_of(obj)) return kVariantDecimalTuple;
    return variant_kind_asking_the_modules(obj);
}

// ---- UUIDs ---------------------------------------------------------------------------------

int fn_conv_py_uuid_to_clr_guid(PyObject* obj, unsigned char* out) noexcept {
    if (g_uuid_type.names_type_of(obj)) [[likely]]
        return fn_conv_py_uuid_to_clr_guid_value(obj, out);
    return guid_asking_the_module(obj, out);
}

// `bytes_le` is an ordinary attribute, so a subclass or a stand-in object can make it anything:
// only bytes of exactly 16 are copied.
int fn_conv_py_uuid_to_clr_guid_value(PyObject* uuid, unsigned char* out) noexcept {
    if (uuid_shape_reads(Py_TYPE(uuid)) && uuid_bytes_le_in_c(uuid, out)) return 1;
    if (compat::other_interpreter()) return guid_bytes_here(uuid, out);
    PyShKeepAlive keep(uuid);  // bytes_le is a property: Python code, read before the refusal names the type
    PyObject* bytes = PyObject_GetAttr(uuid, PyWrpIdUuid_BytesLe);
    if (bytes == nullptr) return 0;
    if (!PyBytes_Check(bytes) || PyBytes_GET_SIZE(bytes) != kGuidSize) {
        Py_DECREF(bytes);
        raise_cannot_build_guid(uuid);
        return 0;
    }
    std::memcpy(out, PyBytes_AS_STRING(bytes), kGuidSize);
    Py_DECREF(bytes);
    return 1;
}

PyObject* fn_conv_clr_guid_to_py_uuid(void const* guid) noexcept {
    PyObject* uuid_type = g_uuid_type.watched_now();
    if (uuid_type != nullptr && uuid_type == g_uuid_shape_read_for) [[likely]]
        return uuid_of(uuid_type, guid);
    return uuid_result_asking_the_module(guid);
}

// .NET only calls this for objects it already saw to be UUIDs; a failure still leaves no
// stale bytes behind and the error pending for .NET to collect.
int fn_read_py_guid(PyObject* uuid, unsigned char* out) noexcept {
    if (fn_conv_py_uuid_to_clr_guid_value(uuid, out) != 0) return 1;
    std::memset(out, 0, kGuidSize);
    return 0;
}

PyObject* fn_write_py_guid(void const* guid) noexcept {
    if (compat::other_interpreter()) [[unlikely]]
        return uuid_result_here(guid);
    return fn_conv_clr_guid_to_py_uuid(guid);
}

}  // extern "C"
