// Converting decimal.Decimal and uuid.UUID to and from the .NET Decimal record and Guid bytes.
#include "runtime/marshal/decimal_uuid.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "runtime/base/identifiers.h"
#include "runtime/base/imports.h"
#include "runtime/base/keep_alive.h"
#include "runtime/base/kept.h"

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

PyShKept g_decimal_type{[]() noexcept { return PyShImport_ImportType("decimal", PyWrpIdTypeName_Decimal); }};
PyShKept g_decimal_tuple_type{
    []() noexcept { return PyShImport_ImportType("decimal", PyWrpIdTypeName_DecimalTuple); }};
PyShKept g_uuid_type{[]() noexcept { return PyShImport_ImportType("uuid", PyWrpIdTypeName_Uuid); }};

// 1 when obj is an instance of type, 0 when not, -1 with an error.
inline int is_instance(PyObject* obj, PyObject* type) noexcept {
    if (reinterpret_cast<PyObject*>(Py_TYPE(obj)) == type) return 1;
    return PyObject_IsInstance(obj, type);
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

// Reads the sign field: 0 or 1, or -1 with the error set.
int read_sign(PyObject* tuple) noexcept {
    PyObject* field = PyObject_GetAttr(tuple, PyWrpIdDecimal_Sign);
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

// ---- decimals ------------------------------------------------------------------------------

extern "C" {

// A subclass's fields may be Python code: the tuple is read through a reference of our own.
int fn_conv_py_decimal_tuple_to_clr_decimal(PyObject* tuple, unsigned int* record) noexcept {
    PyShKeepAlive keep(tuple);
    DecimalArgOutBuilder builder(record);
    PyObject* field = PyObject_GetAttr(tuple, PyWrpIdDecimal_Exponent);
    if (field == nullptr) return 0;
    if (is_non_convertable_py_decimal(field, "Decimal")) {
        Py_DECREF(field);
        return 0;
    }
    const long long exponent = PyLong_AsLongLong(field);
    Py_DECREF(field);
    if (exponent == -1 && PyErr_Occurred()) return 0;
    const int sign = read_sign(tuple);
    if (sign < 0) return 0;
    PyObject* digits = PyObject_GetAttr(tuple, PyWrpIdDecimal_Digits);
    if (digits == nullptr) return 0;
    const int result = accept_digits(builder, digits, sign, exponent);
    Py_DECREF(digits);
    return result;
}

int fn_conv_py_decimal_obj_to_clr_decimal(PyObject* dec, unsigned int* record) noexcept {
    PyObject* tuple = PyObject_CallMethodObjArgs(dec, PyWrpIdDecimal_AsTuple, static_cast<PyObject*>(nullptr));
    if (tuple == nullptr) return 0;
    const int result = fn_conv_py_decimal_tuple_to_clr_decimal(tuple, record);
    Py_DECREF(tuple);
    return result;
}

int fn_conv_py_decimal_to_clr_decimal(PyObject* obj, unsigned int* record) noexcept {
    PyObject* decimal_type = g_decimal_type.get();
    if (decimal_type == nullptr) return 0;
    if (reinterpret_cast<PyObject*>(Py_TYPE(obj)) == decimal_type) {
        return fn_conv_py_decimal_obj_to_clr_decimal(obj, record);
    }
    // The type tests may run Python code (an import, __instancecheck__, a __class__ property).
    PyShKeepAlive keep(obj);
    PyObject* tuple_type = g_decimal_tuple_type.get();
    if (tuple_type == nullptr) return 0;
    int found = is_instance(obj, tuple_type);
    if (found != 0) return found > 0 ? fn_conv_py_decimal_tuple_to_clr_decimal(obj, record) : 0;
    found = PyObject_IsInstance(obj, decimal_type);
    if (found != 0) return found > 0 ? fn_conv_py_decimal_obj_to_clr_decimal(obj, record) : 0;
    raise_cannot_build_decimal(obj);
    return 0;
}

PyObject* fn_conv_clr_decimal_to_py_decimal(unsigned int* record) noexcept {
    PyObject* decimal_type = g_decimal_type.get();
    if (decimal_type == nullptr) return nullptr;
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

int fn_read_py_decimal(PyObject* obj, unsigned int* record) noexcept {
    return fn_conv_py_decimal_to_clr_decimal(obj, record);
}

int fn_read_py_decimal_tuple(PyObject* tuple, unsigned int* record) noexcept {
    return fn_conv_py_decimal_tuple_to_clr_decimal(tuple, record);
}

PyObject* fn_write_py_decimal(unsigned int* record) noexcept {
    return fn_conv_clr_decimal_to_py_decimal(record);
}

// ---- UUIDs ---------------------------------------------------------------------------------

int fn_conv_py_uuid_to_clr_guid(PyObject* obj, unsigned char* out) noexcept {
    PyShKeepAlive keep(obj);  // the type test and bytes_le may run Python code
    PyObject* uuid_type = g_uuid_type.get();
    if (uuid_type == nullptr) return 0;
    const int found = is_instance(obj, uuid_type);
    if (found > 0) return fn_conv_py_uuid_to_clr_guid_value(obj, out);
    if (found == 0) raise_cannot_build_guid(obj);
    return 0;
}

// `bytes_le` is an ordinary attribute, so a subclass or a stand-in object can make it anything:
// only bytes of exactly 16 are copied.
int fn_conv_py_uuid_to_clr_guid_value(PyObject* uuid, unsigned char* out) noexcept {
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
    PyObject* uuid_type = g_uuid_type.get();
    if (uuid_type == nullptr) return nullptr;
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

// .NET only calls this for objects it already saw to be UUIDs; a failure still leaves no
// stale bytes behind and the error pending for .NET to collect.
int fn_read_py_guid(PyObject* uuid, unsigned char* out) noexcept {
    if (fn_conv_py_uuid_to_clr_guid_value(uuid, out) != 0) return 1;
    std::memset(out, 0, kGuidSize);
    return 0;
}

PyObject* fn_write_py_guid(void const* guid) noexcept {
    return fn_conv_clr_guid_to_py_uuid(guid);
}

}  // extern "C"
