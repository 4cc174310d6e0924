// Decimals and UUIDs between Python and .NET: the four-word decimal record and the 16-byte Guid.
#pragma once
#include "runtime/abi/records.h"
#include "runtime/compat.h"

// The .NET decimal record is four uint32 words: lo, mid, hi of the 96-bit unsigned mantissa,
// then flags with the scale (0 to 28) in bits 16 to 23 and the sign in bit 31.
// A Guid is 16 bytes in the order Python calls `bytes_le`.
extern "C" {

// Python to .NET, "O&" convention: 1 on success, 0 with a Python error set.
int fn_conv_py_decimal_tuple_to_clr_decimal(PyObject* tuple, unsigned int* record) noexcept;
int fn_conv_py_decimal_obj_to_clr_decimal(PyObject* dec, unsigned int* record) noexcept;
int fn_conv_py_decimal_to_clr_decimal(PyObject* obj, unsigned int* record) noexcept;

// .NET to Python: a new decimal.Decimal, or null with a Python error set. The record is only read.
PyObject* fn_conv_clr_decimal_to_py_decimal(unsigned int* record) noexcept;

// Entries of the static callback table (read sub-table positions 5 and 6, write position 8).
int fn_read_py_decimal(PyObject* obj, unsigned int* record) noexcept;
int fn_read_py_decimal_tuple(PyObject* tuple, unsigned int* record) noexcept;
PyObject* fn_write_py_decimal(unsigned int* record) noexcept;

// Guid parameter converter: a uuid.UUID (or subclass) to its 16 bytes; 1, or 0 with an error.
int fn_conv_py_uuid_to_clr_guid(PyObject* obj, unsigned char* out) noexcept;
// The same without the type test; `bytes_le` must still be bytes of exactly 16.
int fn_conv_py_uuid_to_clr_guid_value(PyObject* uuid, unsigned char* out) noexcept;
// Guid result converter: a new uuid.UUID, or null with an error.
PyObject* fn_conv_clr_guid_to_py_uuid(void const* guid) noexcept;

// Entries of the static callback table (read position 11, write position 13). The read
// callback answers 1, or 0 with an error pending and the 16 bytes cleared.
int fn_read_py_guid(PyObject* uuid, unsigned char* out) noexcept;
PyObject* fn_write_py_guid(void const* guid) noexcept;

// The variant kinds of a DecimalTuple, a Decimal and a UUID (decimal.DecimalTuple,
// decimal.Decimal and uuid.UUID as their modules name them now): an object of exactly one of the
// three classes takes its kind at once, and so does one of a subclass of uuid.UUID, told without
// decimal; any other is tested against them in that order, subclasses and other claimed instances
// included. One of the three, 0 for none of them, -1 with an error (a failed import, a type test
// that raised). The tests may run Python code; the caller keeps obj alive.
int PySh_DecimalUuidVariantKind(PyObject* obj) noexcept;

}  // extern "C"

// True, with the error set, when a decimal's exponent is not an int (infinity, NaN, other).
bool is_non_convertable_py_decimal(PyObject* exponent, const char* type_name) noexcept;

// Digits from..to-1 of a digit tuple already checked to hold ints 0 to 9, as one number.
long get_mantissa_group(PyObject* digits, long const& from, long const& to) noexcept;

struct TenPow {
    // 10^n by repeated squaring in 64 bits; meaningful up to n = 19.
    static constexpr unsigned long pow(unsigned long n) noexcept {
        unsigned long result = 1;
        unsigned long base = 10;
        while (n != 0) {
            if ((n & 1) != 0) result *= base;
            n >>= 1;
            if (n != 0) base *= base;
        }
        return result;
    }
};

// Decomposes a .NET decimal record into decimal digits, most significant first.
// Works on a copy of the mantissa: the caller's record is left as it was.
class DecimalArgInBuilder {
public:
    static constexpr int kMaxDigits = 29;  // 2^96 - 1 has 29 digits

    explicit DecimalArgInBuilder(unsigned int const* record) noexcept : record_(record) { assign(); }

    // Decomposes the record (again).
    void assign() noexcept;

    unsigned char const* mantissa_cbegin() const noexcept { return digits_; }
    int mantissa_length() const noexcept { return length_; }
    int exponent() const noexcept { return exponent_; }  // the scale: digits after the point
    int sign() const noexcept { return sign_; }

private:
    unsigned int const* record_;
    unsigned char digits_[kMaxDigits];
    int length_ = 0;
    int exponent_ = 0;
    int sign_ = 0;
};

// Builds a .NET decimal record from decimal digits fed most significant first, a group of up
// to nine digits at a time. At most 29 digits are kept; the digits dropped are rounded half to
// even on their exact value: the caller names the position of the first dropped digit and tells
// whether any digit after it is non-zero.
class DecimalArgOutBuilder {
public:
    explicit DecimalArgOutBuilder(unsigned int* record) noexcept : record_(record) {
        record_[0] = record_[1] = record_[2] = record_[3] = 0;
    }

    // `exponent`: the power of ten of the last digit that will be kept; `rounding_position`: the
    // digit count at which the digit fed is the first dropped one (-1: none is dropped);
    // `nonzero_tail`: a non-zero digit follows it (those digits are not fed).
    void begin_accept_decimal(int sign, long long exponent, int rounding_position, bool nonzero_tail) noexcept;
    // Appends a group of `group_digits` digits; answers the multiplier applied to the mantissa.
    unsigned long accept_decimal_mantissa(unsigned long group, int group_digits) noexcept;
    // Applies a positive exponent and writes the flags; false when the value leaves 96 bits.
    bool end_accept_decimal() noexcept;

    // Drops the group's last digit, rounding half to even with the known tail; a carry that
    // makes the group equal `limit` goes into the mantissa and leaves the group 0.
    void round_last(unsigned long& group, unsigned long limit) noexcept;
    // With 27 digits accumulated: would these followed by two more exceed 2^96 - 1?
    bool is_overflow_estimated(unsigned long last_two_digits) const noexcept;
    // mantissa = mantissa * multiplier + addend in 96 bits; a carry out sets the overflow flag.
    void imul_and_add(unsigned int multiplier, unsigned int addend) noexcept;
    bool is_zero() const noexcept { return (record_[0] | record_[1] | record_[2]) == 0; }
    // Multiplies the mantissa by 10^exponent (nine powers at a time), stopping at an overflow;
    // answers the last multiplier used. The exponent itself is left as it was.
    unsigned long move_exponent_to_mantissa() noexcept;
    // A 64-bit magnitude with its sign, scale 0.
    bool accept_long(unsigned long long magnitude, int sign) noexcept;
    // Hands a double over for .NET to convert: its bits in the first two words. -1 for a NaN;
    // 1 when its magnitude is 2^96 or more; else 0 with the flags word set to 1 as the tag.
    int accept_double(double value) noexcept;

private:
    bool rounds_up(unsigned long kept, unsigned long dropped_digit) const noexcept {
        return dropped_digit > 5 || (dropped_digit == 5 && (nonzero_tail_ || (kept & 1) != 0));
    }

    unsigned int* record_;
    bool overflow_ = false;
    bool nonzero_tail_ = false;
    int rounding_position_ = -1;
    long long exponent_ = 0;
    int sign_ = 0;
    int digits_ = 0;
};
