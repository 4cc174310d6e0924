// Dates, times and time spans between Python's datetime objects and .NET tick counts.
#pragma once
#include <cstdint>

#include "runtime/compat.h"

// The interpreter's header gives each translation unit a private, unused copy of the
// interface pointer; the module reads the one it keeps instead (below).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-variable"
#include <datetime.h>
#pragma GCC diagnostic pop

// The datetime C interface: its capsule is imported on first need and kept for the life of the
// process, with the interface it carries.
class PyShDateTimeApi {
public:
    // The interface, imported on first need through datetime's module, or, where that module cannot
    // give it (sys.modules holds None for it, another object, a module without the capsule), through
    // the C module that makes the types: their values cross whatever sys.modules holds, in whatever
    // order conversions come. Null with datetime's error set where neither gives it.
    PyShDateTimeApi() noexcept;
    // The interface where a value of the datetime types may exist, and null without an import
    // while their module has not been imported (no value of them exists before), so that telling
    // a value from them imports nothing. Null may come with an error set (the interface of an
    // imported module could not be had).
    struct IfImported {};
    static constexpr IfImported if_imported{};
    explicit PyShDateTimeApi(IfImported) noexcept;
    // The interface where objects of `type` may be of one of the datetime types, however they were
    // made and whatever sys.modules holds now (a value made through `_datetime`, or whose datetime
    // was taken out of sys.modules since): for a static type under one of their names, read from
    // the C module that makes them (imported where it was taken out, never datetime's Python
    // module), and null without an import for any other type. Null may come with an error set.
    struct ForType {};
    static constexpr ForType for_type{};
    PyShDateTimeApi(ForType, PyTypeObject* type) noexcept;
    // The interface where `obj` may be a value of the datetime types, without importing datetime:
    // datetime's module's where sys.modules holds it with the capsule, else the C module's where
    // obj's type derives from one of the types (a value of them exists, whatever sys.modules
    // holds), imported where it was taken out. Null without an error otherwise: obj is then of no
    // type the interface knows, and may be a value of the classes the program's datetime names
    // (a pure-Python datetime). Null with the C module's error where obj derives from the types
    // and that module cannot be had.
    struct ForValue {};
    static constexpr ForValue for_value{};
    PyShDateTimeApi(ForValue, PyObject* obj) noexcept;
    PyShDateTimeApi(const PyShDateTimeApi&) = delete;
    PyShDateTimeApi& operator=(const PyShDateTimeApi&) = delete;
    // False when the import failed; its error is set.
    explicit operator bool() const noexcept { return api_ != nullptr; }
    PyDateTime_CAPI* get() const noexcept { return api_; }

private:
    PyDateTime_CAPI* api_;
};

// The interpreter's macros (PyDateTime_Check, PyDelta_FromDSU, ...) read the interface that the
// function using them holds under the name `datetime_api`: a function without one does not compile.
#define PyDateTimeAPI (datetime_api.get())

// A broken-down .NET DateTime: the calendar arithmetic .NET itself uses, so that values
// cross in both directions unchanged to the microsecond.
class DateTimeArgBuilder {
public:
    static constexpr int32_t m_days_to_month365[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
    static constexpr int32_t m_days_to_month366[13] = {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366};

    DateTimeArgBuilder() noexcept = default;
    explicit DateTimeArgBuilder(long long word) noexcept { from_ticks(word); }

    // Splits a DateTime word (ticks in bits 0-61, kind in bits 62-63); ticks below a
    // microsecond are dropped.
    void from_ticks(long long word) noexcept;
    // The DateTime word of the fields, kind included; false when they are no valid date.
    bool to_ticks(long long& out) const noexcept;
    // The tick count of the fields without the kind bits.
    bool to_ticks_non_kind(long long& out) const noexcept;
    // The fields taken as a clock time at `offset` ticks from UTC, turned into UTC.
    bool to_utc_ticks(long long offset, long long& out) const noexcept;
    // The time of day taken at `offset`, turned into UTC and brought back into one day.
    bool to_time_ticks(long long offset, long long& out) const noexcept;
    // ORs the kind into bits 62 and 63.
    void add_shift(long long& ticks) const noexcept;
    bool is_leap_year() const noexcept;

    int32_t kind = 0;
    int32_t year = 1;
    int32_t month = 1;
    int32_t day = 1;
    int32_t hour = 0;
    int32_t minute = 0;
    int32_t second = 0;
    int32_t microsecond = 0;

private:
    bool plain_ticks(long long& out) const noexcept;
};

// A .NET TimeSpan in the three fields of Python's timedelta.
class TimeSpanArgBuilder {
public:
    TimeSpanArgBuilder() noexcept = default;
    // Fields of the same sign as `ticks`, truncated toward zero to the microsecond.
    explicit TimeSpanArgBuilder(long long ticks) noexcept { from_ticks(ticks); }

    void from_ticks(long long ticks) noexcept;
    // The span in ticks; false when it lies outside the signed 64-bit range of TimeSpan.
    bool to_ticks(long long& out) noexcept;
    // Python's form of a negative span (negative days, non-negative seconds and
    // microseconds) into one whose three fields are all zero or negative.
    void normalize() noexcept;
    static bool is_overflow(long long total_seconds, long long microseconds) noexcept;

    int32_t days = 0;
    int32_t seconds = 0;
    int32_t microseconds = 0;
};

// The UTC offset of an aware datetime or time.
struct PyUtcOffset {
    bool failed;      // a Python error is set
    bool has_offset;  // false for a naive value
    long long offset; // ticks
};

// These rely on the object being of the named type.
PyUtcOffset get_utc_offset(const PyShDateTimeApi& datetime_api, PyObject* obj) noexcept;
void copy_py_date(PyObject* date, DateTimeArgBuilder& out) noexcept;
void copy_py_time(PyObject* time, DateTimeArgBuilder& out) noexcept;
void copy_py_datetime(PyObject* dt, DateTimeArgBuilder& out) noexcept;
void copy_py_datetimedelta(PyObject* delta, TimeSpanArgBuilder& out) noexcept;
PyObject* create_py_datetime_from_zone(const PyShDateTimeApi& datetime_api, const DateTimeArgBuilder& fields,
                                       PyObject* tzinfo) noexcept;
PyObject* create_py_datetime_from_tz_ticks(const PyShDateTimeApi& datetime_api, const DateTimeArgBuilder& fields,
                                           long long offset) noexcept;

// The variant kind (kVariantDateTime, ...) of a value of the datetime types, or of the classes
// sys.modules["datetime"] names now (a pure-Python datetime, whose values cross as the C types'
// do), subclasses included; 0 for any other object, -1 with an error set. Imports nothing but, for
// a value of the C types, the C module that makes them where it was taken out.
int PySh_DateTimeVariantKind(PyObject* obj) noexcept;
// The same for an object of exactly one of the classes sys.modules["datetime"] names now, told
// without an import or any Python code: 0 for any other object. Such an object is neither a
// decimal nor a UUID, so that nothing is imported to tell it from them.
int PySh_ExactProgramDateTimeKind(PyObject* obj) noexcept;

extern "C" {

// Python to .NET ("O&" convention): 1 on success, 0 with a Python error set. A DateTime
// travels as one word; a DateTimeOffset record is two: the clock time and the offset.
int fn_conv_py_datetime_to_clr_datetime(PyObject* obj, long long* out) noexcept;
int fn_conv_py_datetime_ex_to_clr_datetime(PyObject* dt, long long* out) noexcept;
int fn_conv_py_date_to_clr_datetime(PyObject* date, long long* out) noexcept;
int fn_conv_py_time_to_clr_datetime(PyObject* time, long long* out) noexcept;
int fn_conv_py_datetime_to_clr_datetimeoffset(PyObject* obj, long long* record) noexcept;
int fn_conv_py_datetime_ex_to_clr_datetimeoffset(PyObject* dt, long long* record) noexcept;
int fn_conv_py_time_to_clr_datetimeoffset(PyObject* time, long long* record) noexcept;
int fn_conv_py_datetimedelta_to_clr_timespan(PyObject* obj, long long* out) noexcept;
int fn_conv_py_datetimedelta_to_clr_timespan_value(PyObject* delta, long long* out) noexcept;

// .NET to Python: a new reference, or null with a Python error set.
PyObject* fn_conv_clr_datetime_to_py_datetime(const long long* record) noexcept;
PyObject* fn_conv_clr_datetimeoffset_to_py_datetime(const long long* record) noexcept;
PyObject* fn_conv_clr_timespan_to_py_datetimedelta(long long ticks) noexcept;

// Read callbacks: 0 on failure with a Python error set.
int fn_read_py_vers_datetime(PyObject* obj, long long* record) noexcept;  // 1 DateTime, 2 DateTimeOffset
int fn_read_py_vers_date(PyObject* obj, long long* out) noexcept;         // 1
int fn_read_py_vers_time(PyObject* obj, long long* record) noexcept;      // 1 naive, 2 with the offset
int fn_read_py_datetimedelta(PyObject* obj, long long* out) noexcept;     // 1

// Write callbacks.
PyObject* fn_write_py_date_time(const long long* record) noexcept;
PyObject* fn_write_py_date_time_offset(const long long* record) noexcept;
PyObject* fn_write_py_datetimedelta(long long ticks) noexcept;
PyObject* fn_write_py_timezone(const char* name, int name_length, long long offset) noexcept;

}  // extern "C"
