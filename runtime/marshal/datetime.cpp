// Dates, times and time spans between Python's datetime objects and .NET tick counts.
#include "runtime/marshal/datetime.h"

#include <cstring>

#include "runtime/base/identifiers.h"
#include "runtime/base/keep_alive.h"
#include "runtime/base/kept.h"
#include "runtime/marshal/strings.h"

namespace {

constexpr long long kTicksPerMicrosecond = 10;
constexpr long long kTicksPerSecond = 10000000;
constexpr long long kTicksPerMinute = 600000000;
constexpr long long kTicksPerHour = 36000000000;
constexpr long long kTicksPerDay = 864000000000;
constexpr long long kMaxTicks = 3155378975999999999;  // 9999-12-31 23:59:59.9999999
constexpr unsigned long long kTicksMask = (1ULL << 62) - 1;

constexpr long long kDaysPer400Years = 146097;
constexpr long long kDaysPer100Years = 36524;
constexpr long long kDaysPer4Years = 1461;
constexpr long long kDaysPerYear = 365;

// Whole seconds of the longest TimeSpan; at exactly this many seconds the microseconds
// may reach 477580 and no further (Int64.MaxValue ticks = 922337203685.4775807 s).
constexpr long long kMaxSpanSeconds = 922337203685;
constexpr long long kMaxSpanMicrosecondsAtLimit = 477580;

enum Kind : int32_t { kUnspecified = 0, kUtc = 1 };

[[gnu::cold, gnu::noinline]] void raise_cannot_build_datetime(PyObject* obj) noexcept {
    PyErr_Format(PyExc_TypeError, "can't build DateTime from '%s'", Py_TYPE(obj)->tp_name);
}

[[gnu::cold, gnu::noinline]] void raise_cannot_build_timespan(PyObject* obj) noexcept {
    PyErr_Format(PyExc_TypeError, "can't build TimeSpan from '%s'", Py_TYPE(obj)->tp_name);
}

[[gnu::cold, gnu::noinline]] int raise_datetime_range() noexcept {
    PyErr_SetString(PyExc_OverflowError, "value too large or too small for .Net DateTime");
    return 0;
}

[[gnu::cold, gnu::noinline]] int raise_datetimeoffset_range() noexcept {
    PyErr_SetString(PyExc_OverflowError, "value too large or too small for .Net DateTimeOffSet");
    return 0;
}

[[gnu::cold, gnu::noinline]] int raise_timespan_range() noexcept {
    PyErr_SetString(PyExc_OverflowError, "value too large or too small for .Net TimeSpan");
    return 0;
}

[[gnu::cold, gnu::noinline]] PyUtcOffset raise_utc_offset_range() noexcept {
    PyErr_SetString(PyExc_OverflowError, "value too large or too small utc offset");
    return {true, false, 0};
}

[[gnu::cold, gnu::noinline]] PyUtcOffset raise_wrong_utc_offset() noexcept {
    PyErr_SetString(PyExc_TypeError, "instance utcoffset() return wrong value");
    return {true, false, 0};
}

[[gnu::cold, gnu::noinline]] int raise_datetime_needs_zone() noexcept {
    PyErr_SetString(PyExc_ValueError, "The tzinfo property of a given datetime should not be None");
    return 0;
}

[[gnu::cold, gnu::noinline]] int raise_time_needs_zone() noexcept {
    PyErr_SetString(PyExc_ValueError, "The tzinfo property of a given time should not be None");
    return 0;
}

// A timedelta of the span, normalised by the interpreter.
PyObject* make_delta(const PyShDateTimeApi& datetime_api, long long ticks) noexcept {
    TimeSpanArgBuilder span(ticks);
    return PyDelta_FromDSU(span.days, span.seconds, span.microseconds);
}

// The offset of a value whose tzinfo is set: utcoffset() may still say None. A subclass's tzinfo
// is Python code, which may drop the last reference the caller was lent before utcoffset() is
// asked.
[[gnu::noinline]] PyUtcOffset call_utc_offset(const PyShDateTimeApi& datetime_api, PyObject* obj) noexcept {
    PyShKeepAlive keep(obj);
    PyObject* tzinfo = PyObject_GetAttr(obj, PyWrpIdDateTime_Tzinfo);
    if (tzinfo == nullptr) return {true, false, 0};
    bool naive = tzinfo == Py_None;
    Py_DECREF(tzinfo);
    if (naive) return {false, false, 0};

    PyObject* offset = PyObject_CallMethodObjArgs(obj, PyWrpIdDateTime_UtcOffset, nullptr);
    if (offset == nullptr) return {true, false, 0};
    PyUtcOffset result{false, false, 0};
    if (offset == Py_None) {
        // naive after all
    } else if (PyDelta_Check(offset)) {
        TimeSpanArgBuilder span;
        copy_py_datetimedelta(offset, span);
        if (span.to_ticks(result.offset)) {
            result.has_offset = true;
        } else {
            result = raise_utc_offset_range();
        }
    } else {
        result = raise_wrong_utc_offset();
    }
    Py_DECREF(offset);
    return result;
}

// The time of day on 0001-01-01, as a DateTime word or a UTC time of day.
bool time_ticks(DateTimeArgBuilder& fields, const PyUtcOffset& offset, long long& out) noexcept {
    if (!offset.has_offset) return fields.to_ticks(out);
    fields.kind = kUtc;
    return fields.to_time_ticks(offset.offset, out);
}

// The capsule "datetime.datetime_CAPI" as the module `name` holds it, imported as the
// interpreter's PyCapsule_Import imports datetime, but as the object itself, so that whoever holds
// it keeps the interface it carries alive.
PyObject* import_capsule_of(const char* name) noexcept {
    PyObject* module = PyImport_ImportModule(name);
    if (module == nullptr) return nullptr;
    PyObject* capsule = PyObject_GetAttrString(module, "datetime_CAPI");
    Py_DECREF(module);
    if (capsule != nullptr && !PyCapsule_IsValid(capsule, PyDateTime_CAPSULE_NAME)) {
        Py_DECREF(capsule);
        PyErr_SetString(PyExc_AttributeError, "PyCapsule_Import \"" PyDateTime_CAPSULE_NAME "\" is not valid");
        return nullptr;
    }
    return capsule;
}

// As PyCapsule_Import finds it: in datetime's module.
PyObject* import_datetime_capsule() noexcept { return import_capsule_of("datetime"); }

// In the C module that makes the datetime types, which datetime's module takes them from.
PyObject* import_c_datetime_capsule() noexcept { return import_capsule_of("_datetime"); }

PyShKept g_datetime_capsule{import_datetime_capsule};
PyShKept g_c_datetime_capsule{import_c_datetime_capsule};
PyDateTime_CAPI* g_api = nullptr;  // what the kept capsule found first carries

// Under an interpreter other than the main one, the capsules kept are the main interpreter's: the
// interface that interpreter's own module carries, for the call, kept nowhere. From 3.13 on it is
// the interface every interpreter's C module carries (the types are static, shared by all); on
// 3.12 an interpreter with a GIL of its own takes the pure-Python module, which carries none.
[[gnu::cold, gnu::noinline]] PyDateTime_CAPI* api_here(PyObject* (*look_up)() noexcept) noexcept {
    PyObject* capsule = look_up();
    if (capsule == nullptr) {
        PyErr_SetString(PyExc_RuntimeError,
                        "brivex.diagram cannot convert a date or time under this interpreter: its datetime module "
                        "carries no C interface, and the main interpreter's is not this one's");
        return nullptr;
    }
    auto* api = static_cast<PyDateTime_CAPI*>(PyCapsule_GetPointer(capsule, PyDateTime_CAPSULE_NAME));
    Py_DECREF(capsule);
    return api;
}

PyDateTime_CAPI* api_of(PyShKept& kept) noexcept {
    if (compat::other_interpreter())
        return api_here(&kept == &g_datetime_capsule ? import_datetime_capsule : import_c_datetime_capsule);
    PyObject* capsule = kept.get();
    if (capsule == nullptr) return nullptr;
    g_api = static_cast<PyDateTime_CAPI*>(PyCapsule_GetPointer(capsule, PyDateTime_CAPSULE_NAME));
    return g_api;
}

// Where datetime's module cannot give the interface (sys.modules holds None for it, another object,
// or a module without the capsule), the C module that makes the types, which datetime's module
// takes them from, gives it: their values exist all the same. Datetime's error stands where that
// module cannot be had either.
[[gnu::cold, gnu::noinline]] PyDateTime_CAPI* look_up_api() noexcept {
    PyDateTime_CAPI* api = api_of(g_datetime_capsule);
    if (api != nullptr) return api;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    api = api_of(g_c_datetime_capsule);
    if (api != nullptr) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return api;
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return nullptr;
}

// Through datetime's module only: telling an object from the datetime types imports the C module
// for a value of a type that may be one of them alone (look_up_api_for).
[[gnu::cold, gnu::noinline]] PyDateTime_CAPI* look_up_api_if_imported() noexcept {
    if (compat::other_interpreter())
        return PyDict_GetItemString(PyImport_GetModuleDict(), "datetime") != nullptr ? api_here(import_datetime_capsule)
                                                                                     : nullptr;
    static PyObject* const name = PyUnicode_InternFromString("datetime");
    if (name == nullptr) return nullptr;
    PyObject* module = PyImport_GetModule(name);
    if (module == nullptr) return nullptr;  // with an error only where sys.modules could not be read
    Py_DECREF(module);
    return api_of(g_datetime_capsule);
}

// Whether objects of `type` may be of one of the datetime types: the C module makes them static
// types, under these names.
bool may_be_datetime_type(PyTypeObject* type) noexcept {
    if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) return false;
    const char* name = type->tp_name;
    constexpr char kModule[] = "datetime.";
    if (std::strncmp(name, kModule, sizeof kModule - 1) != 0) return false;
    name += sizeof kModule - 1;
    return std::strcmp(name, "datetime") == 0 || std::strcmp(name, "date") == 0 || std::strcmp(name, "time") == 0 ||
           std::strcmp(name, "timedelta") == 0;
}

[[gnu::cold, gnu::noinline]] PyDateTime_CAPI* look_up_api_for(PyTypeObject* type) noexcept {
    return may_be_datetime_type(type) ? api_of(g_c_datetime_capsule) : nullptr;
}

}  // namespace

PyShDateTimeApi::PyShDateTimeApi() noexcept : api_(g_api != nullptr ? g_api : look_up_api()) {}

PyShDateTimeApi::PyShDateTimeApi(IfImported) noexcept
    : api_(g_api != nullptr ? g_api : look_up_api_if_imported()) {}

PyShDateTimeApi::PyShDateTimeApi(ForType, PyTypeObject* type) noexcept
    : api_(g_api != nullptr ? g_api : look_up_api_for(type)) {}

// ---- DateTimeArgBuilder ----------------------------------------------------------------

void DateTimeArgBuilder::from_ticks(long long word) noexcept {
    const unsigned long long bits = static_cast<unsigned long long>(word);
    kind = static_cast<int32_t>(bits >> 62);
    const long long ticks = static_cast<long long>(bits & kTicksMask);

    long long n = ticks / kTicksPerDay;
    const long long y400 = n / kDaysPer400Years;
    n -= y400 * kDaysPer400Years;
    long long y100 = n / kDaysPer100Years;
    if (y100 == 4) y100 = 3;  // the last day of a 400-year cycle
    n -= y100 * kDaysPer100Years;
    const long long y4 = n / kDaysPer4Years;
    n -= y4 * kDaysPer4Years;
    long long y1 = n / kDaysPerYear;
    if (y1 == 4) y1 = 3;  // the last day of a leap year
    n -= y1 * kDaysPerYear;

    year = static_cast<int32_t>(y400 * 400 + y100 * 100 + y4 * 4 + y1 + 1);
    const bool leap = y1 == 3 && (y4 != 24 || y100 == 3);
    const int32_t* days = leap ? m_days_to_month366 : m_days_to_month365;
    // No month is longer than 32 days, so n / 32 never overshoots the month.
    int index = static_cast<int>(n >> 5);
    while (index < 11 && n >= days[index + 1]) ++index;
    month = index + 1;
    day = static_cast<int32_t>(n - days[index] + 1);

    hour = static_cast<int32_t>(ticks / kTicksPerHour % 24);
    minute = static_cast<int32_t>(ticks / kTicksPerMinute % 60);
    second = static_cast<int32_t>(ticks / kTicksPerSecond % 60);
    microsecond = static_cast<int32_t>(ticks / kTicksPerMicrosecond % 1000000);
}

bool DateTimeArgBuilder::is_leap_year() const noexcept {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

bool DateTimeArgBuilder::plain_ticks(long long& out) const noexcept {
    if (year < 1 || year > 9999 || month < 1 || month > 12) return false;
    const int32_t* days = is_leap_year() ? m_days_to_month366 : m_days_to_month365;
    if (day < 1 || day > days[month] - days[month - 1]) return false;
    const long long y = year - 1;
    const long long n = y * 365 + y / 4 - y / 100 + y / 400 + days[month - 1] + day - 1;
    const long long s = second == 60 ? 59 : second;  // a leap second is held at :59
    const long long ticks = n * kTicksPerDay + hour * kTicksPerHour + minute * kTicksPerMinute +
                            s * kTicksPerSecond + microsecond * kTicksPerMicrosecond;
    if (ticks < 0 || ticks > kMaxTicks) return false;
    out = ticks;
    return true;
}

void DateTimeArgBuilder::add_shift(long long& ticks) const noexcept {
    ticks = static_cast<long long>(static_cast<unsigned long long>(ticks) |
                                   (static_cast<unsigned long long>(kind & 3) << 62));
}

bool DateTimeArgBuilder::to_ticks(long long& out) const noexcept {
    long long ticks;
    if (!plain_ticks(ticks)) return false;
    add_shift(ticks);
    out = ticks;
    return true;
}

bool DateTimeArgBuilder::to_ticks_non_kind(long long& out) const noexcept {
    return plain_ticks(out);
}

bool DateTimeArgBuilder::to_utc_ticks(long long offset, long long& out) const noexcept {
    long long ticks;
    if (!plain_ticks(ticks)) return false;
    // The offset comes from a user's utcoffset() and may be any TimeSpan: subtract safely.
    long long utc;
    if (__builtin_sub_overflow(ticks, offset, &utc) || utc < 0 || utc > kMaxTicks) return false;
    add_shift(utc);
    out = utc;
    return true;
}

bool DateTimeArgBuilder::to_time_ticks(long long offset, long long& out) const noexcept {
    long long ticks;
    if (!plain_ticks(ticks)) return false;
    const long long remainder = offset % kTicksPerDay;
    long long utc = (ticks - remainder + kTicksPerDay) % kTicksPerDay;
    add_shift(utc);
    out = utc;
    return true;
}

// ---- TimeSpanArgBuilder ----------------------------------------------------------------

void TimeSpanArgBuilder::from_ticks(long long ticks) noexcept {
    const long long whole_seconds = ticks / kTicksPerSecond;
    const long long whole_days = ticks / kTicksPerDay;
    days = static_cast<int32_t>(whole_days);
    seconds = static_cast<int32_t>(whole_seconds - whole_days * 86400);
    microseconds = static_cast<int32_t>(ticks / kTicksPerMicrosecond - whole_seconds * 1000000);
}

void TimeSpanArgBuilder::normalize() noexcept {
    days += 1;
    const long long t = static_cast<long long>(seconds) * 1000000 + microseconds - 86400000000LL;
    seconds = static_cast<int32_t>(t / 1000000);
    microseconds = static_cast<int32_t>(t % 1000000);
}

bool TimeSpanArgBuilder::is_overflow(long long total_seconds, long long microseconds) noexcept {
    if (total_seconds < -kMaxSpanSeconds || total_seconds > kMaxSpanSeconds) return true;
    if (total_seconds == kMaxSpanSeconds || total_seconds == -kMaxSpanSeconds) {
        const long long magnitude = microseconds < 0 ? -microseconds : microseconds;
        return magnitude > kMaxSpanMicrosecondsAtLimit;
    }
    return false;
}

bool TimeSpanArgBuilder::to_ticks(long long& out) noexcept {
    if (days < 0) normalize();
    const long long total = static_cast<long long>(days) * 86400 + seconds;
    if (is_overflow(total, microseconds)) return false;
    out = (total * 1000000 + microseconds) * kTicksPerMicrosecond;
    return true;
}

// ---- Field copies and the offset -------------------------------------------------------

void copy_py_date(PyObject* date, DateTimeArgBuilder& out) noexcept {
    out.year = PyDateTime_GET_YEAR(date);
    out.month = PyDateTime_GET_MONTH(date);
    out.day = PyDateTime_GET_DAY(date);
}

void copy_py_time(PyObject* time, DateTimeArgBuilder& out) noexcept {
    out.hour = PyDateTime_TIME_GET_HOUR(time);
    out.minute = PyDateTime_TIME_GET_MINUTE(time);
    out.second = PyDateTime_TIME_GET_SECOND(time);
    out.microsecond = PyDateTime_TIME_GET_MICROSECOND(time);
}

void copy_py_datetime(PyObject* dt, DateTimeArgBuilder& out) noexcept {
    copy_py_date(dt, out);
    out.hour = PyDateTime_DATE_GET_HOUR(dt);
    out.minute = PyDateTime_DATE_GET_MINUTE(dt);
    out.second = PyDateTime_DATE_GET_SECOND(dt);
    out.microsecond = PyDateTime_DATE_GET_MICROSECOND(dt);
}

void copy_py_datetimedelta(PyObject* delta, TimeSpanArgBuilder& out) noexcept {
    out.days = PyDateTime_DELTA_GET_DAYS(delta);
    out.seconds = PyDateTime_DELTA_GET_SECONDS(delta);
    out.microseconds = PyDateTime_DELTA_GET_MICROSECONDS(delta);
}

PyUtcOffset get_utc_offset(const PyShDateTimeApi& datetime_api, PyObject* obj) noexcept {
    // A plain datetime or time without a zone, the common case, is told by its flag; a
    // subclass may answer tzinfo and utcoffset() its own way and is asked.
    if ((PyDateTime_CheckExact(obj) || PyTime_CheckExact(obj)) &&
        !reinterpret_cast<_PyDateTime_BaseTZInfo*>(obj)->hastzinfo) {
        return {false, false, 0};
    }
    return call_utc_offset(datetime_api, obj);
}

// ---- .NET to Python builders -----------------------------------------------------------

PyObject* create_py_datetime_from_zone(const PyShDateTimeApi& datetime_api, const DateTimeArgBuilder& f,
                                       PyObject* tzinfo) noexcept {
    return PyDateTimeAPI->DateTime_FromDateAndTime(f.year, f.month, f.day, f.hour, f.minute, f.second,
                                                   f.microsecond, tzinfo, PyDateTimeAPI->DateTimeType);
}

PyObject* create_py_datetime_from_tz_ticks(const PyShDateTimeApi& datetime_api, const DateTimeArgBuilder& fields,
                                           long long offset) noexcept {
    PyObject* delta = make_delta(datetime_api, offset);
    if (delta == nullptr) return nullptr;
    PyObject* zone = PyTimeZone_FromOffset(delta);  // refuses offsets of a day or more
    Py_DECREF(delta);
    if (zone == nullptr) return nullptr;
    PyObject* result = create_py_datetime_from_zone(datetime_api, fields, zone);
    Py_DECREF(zone);
    return result;
}

namespace {

// ---- Python to .NET, for one interpreter's interface -------------------------------------
// Each converter copies the fields of the value (immutable) before asking its offset, which may
// run Python code: nothing of the value is read after that code.

int datetime_to_ticks(const PyShDateTimeApi& datetime_api, PyObject* dt, long long* out) noexcept {
    DateTimeArgBuilder fields;
    copy_py_datetime(dt, fields);
    const PyUtcOffset offset = get_utc_offset(datetime_api, dt);
    if (offset.failed) return 0;
    long long ticks;
    bool ok;
    if (offset.has_offset) {
        fields.kind = kUtc;
        ok = fields.to_utc_ticks(offset.offset, ticks);
    } else {
        ok = fields.to_ticks(ticks);
    }
    if (!ok) return raise_datetime_range();
    *out = ticks;
    return 1;
}

int time_to_ticks(const PyShDateTimeApi& datetime_api, PyObject* time, long long* out) noexcept {
    DateTimeArgBuilder fields;
    copy_py_time(time, fields);
    const PyUtcOffset offset = get_utc_offset(datetime_api, time);
    if (offset.failed) return 0;
    long long ticks;
    if (!time_ticks(fields, offset, ticks)) return raise_datetime_range();
    *out = ticks;
    return 1;
}

int datetime_to_record(const PyShDateTimeApi& datetime_api, PyObject* dt, long long* record) noexcept {
    DateTimeArgBuilder fields;
    copy_py_datetime(dt, fields);
    const PyUtcOffset offset = get_utc_offset(datetime_api, dt);
    if (offset.failed) return 0;
    if (!offset.has_offset) return raise_datetime_needs_zone();
    long long ticks;
    if (!fields.to_ticks(ticks)) return raise_datetime_range();
    record[0] = ticks;
    record[1] = offset.offset;
    return 1;
}

int time_to_record(const PyShDateTimeApi& datetime_api, PyObject* time, long long* record) noexcept {
    DateTimeArgBuilder fields;
    copy_py_time(time, fields);
    const PyUtcOffset offset = get_utc_offset(datetime_api, time);
    if (offset.failed) return 0;
    if (!offset.has_offset) return raise_time_needs_zone();
    long long ticks;
    if (!fields.to_ticks(ticks)) return raise_datetime_range();
    record[0] = ticks;
    record[1] = offset.offset;
    return 1;
}

}  // namespace

extern "C" {

// ---- Python to .NET --------------------------------------------------------------------

// An aware value reaches a DateTime parameter converted to UTC, a naive one unspecified.
int fn_conv_py_datetime_ex_to_clr_datetime(PyObject* dt, long long* out) noexcept {
    PyShDateTimeApi datetime_api;
    return datetime_api ? datetime_to_ticks(datetime_api, dt, out) : 0;
}

int fn_conv_py_date_to_clr_datetime(PyObject* date, long long* out) noexcept {
    DateTimeArgBuilder fields;
    copy_py_date(date, fields);
    long long ticks;
    if (!fields.to_ticks(ticks)) return raise_datetime_range();
    *out = ticks;
    return 1;
}

int fn_conv_py_time_to_clr_datetime(PyObject* time, long long* out) noexcept {
    PyShDateTimeApi datetime_api;
    return datetime_api ? time_to_ticks(datetime_api, time, out) : 0;
}

int fn_conv_py_datetime_to_clr_datetime(PyObject* obj, long long* out) noexcept {
    PyShDateTimeApi datetime_api;
    if (!datetime_api) return 0;
    if (PyDateTime_Check(obj)) return datetime_to_ticks(datetime_api, obj, out);
    if (PyDate_Check(obj)) return fn_conv_py_date_to_clr_datetime(obj, out);
    if (PyTime_Check(obj)) return time_to_ticks(datetime_api, obj, out);
    raise_cannot_build_datetime(obj);
    return 0;
}

// A DateTimeOffset keeps the clock time as it stands, beside its offset.
int fn_conv_py_datetime_ex_to_clr_datetimeoffset(PyObject* dt, long long* record) noexcept {
    PyShDateTimeApi datetime_api;
    return datetime_api ? datetime_to_record(datetime_api, dt, record) : 0;
}

int fn_conv_py_time_to_clr_datetimeoffset(PyObject* time, long long* record) noexcept {
    PyShDateTimeApi datetime_api;
    return datetime_api ? time_to_record(datetime_api, time, record) : 0;
}

int fn_conv_py_datetime_to_clr_datetimeoffset(PyObject* obj, long long* record) noexcept {
    PyShDateTimeApi datetime_api;
    if (!datetime_api) return 0;
    if (PyDateTime_Check(obj)) return datetime_to_record(datetime_api, obj, record);
    if (PyTime_Check(obj)) return time_to_record(datetime_api, obj, record);
    raise_cannot_build_datetime(obj);
    return 0;
}

int fn_conv_py_datetimedelta_to_clr_timespan_value(PyObject* delta, long long* out) noexcept {
    TimeSpanArgBuilder span;
    copy_py_datetimedelta(delta, span);
    long long ticks;
    if (!span.to_ticks(ticks)) return raise_timespan_range();
    *out = ticks;
    return 1;
}

int fn_conv_py_datetimedelta_to_clr_timespan(PyObject* obj, long long* out) noexcept {
    PyShDateTimeApi datetime_api;
    if (!datetime_api) return 0;
    if (!PyDelta_Check(obj)) {
        raise_cannot_build_timespan(obj);
        return 0;
    }
    return fn_conv_py_datetimedelta_to_clr_timespan_value(obj, out);
}

// ---- Read callbacks --------------------------------------------------------------------
// .NET reads these fields by layout, so each callback first makes sure of the type.

// An aware value reaches .NET as a DateTimeOffset with its own clock time (not converted
// to UTC, unlike a DateTime parameter).
int fn_read_py_vers_datetime(PyObject* obj, long long* record) noexcept {
    PyShDateTimeApi datetime_api;
    if (!datetime_api) return 0;
    if (!PyDateTime_Check(obj)) {
        raise_cannot_build_datetime(obj);
        return 0;
    }
    DateTimeArgBuilder fields;
    copy_py_datetime(obj, fields);
    const PyUtcOffset offset = get_utc_offset(datetime_api, obj);
    if (offset.failed) return 0;
    long long ticks;
    if (!fields.to_ticks(ticks)) return offset.has_offset ? raise_datetimeoffset_range() : raise_datetime_range();
    record[0] = ticks;
    if (!offset.has_offset) return 1;
    record[1] = offset.offset;
    return 2;
}

int fn_read_py_vers_date(PyObject* obj, long long* out) noexcept {
    PyShDateTimeApi datetime_api;
    if (!datetime_api) return 0;
    if (!PyDate_Check(obj)) {
        raise_cannot_build_datetime(obj);
        return 0;
    }
    return fn_conv_py_date_to_clr_datetime(obj, out);
}

int fn_read_py_vers_time(PyObject* obj, long long* record) noexcept {
    PyShDateTimeApi datetime_api;
    if (!datetime_api) return 0;
    if (!PyTime_Check(obj)) {
        raise_cannot_build_datetime(obj);
        return 0;
    }
    DateTimeArgBuilder fields;
    copy_py_time(obj, fields);
    const PyUtcOffset offset = get_utc_offset(datetime_api, obj);
    if (offset.failed) return 0;
    long long ticks;
    if (!fields.to_ticks(ticks)) return raise_datetime_range();
    record[0] = ticks;
    if (!offset.has_offset) return 1;
    record[1] = offset.offset;
    return 2;
}

int fn_read_py_datetimedelta(PyObject* obj, long long* out) noexcept {
    return fn_conv_py_datetimedelta_to_clr_timespan(obj, out);
}

// ---- .NET to Python --------------------------------------------------------------------

// UTC comes back aware in timezone.utc, local aware at its offset, unspecified naive.
PyObject* fn_conv_clr_datetime_to_py_datetime(const long long* record) noexcept {
    PyShDateTimeApi datetime_api;
    if (!datetime_api) return nullptr;
    const DateTimeArgBuilder fields(record[0]);
    switch (fields.kind) {
        case kUnspecified:
            return create_py_datetime_from_zone(datetime_api, fields, Py_None);
        case kUtc:
            return create_py_datetime_from_zone(datetime_api, fields, PyDateTimeAPI->TimeZone_UTC);
        default:
            return create_py_datetime_from_tz_ticks(datetime_api, fields, record[1]);
    }
}

PyObject* fn_conv_clr_datetimeoffset_to_py_datetime(const long long* record) noexcept {
    PyShDateTimeApi datetime_api;
    if (!datetime_api) return nullptr;
    const DateTimeArgBuilder fields(record[0]);
    return create_py_datetime_from_tz_ticks(datetime_api, fields, record[1]);
}

PyObject* fn_conv_clr_timespan_to_py_datetimedelta(long long ticks) noexcept {
    PyShDateTimeApi datetime_api;
    if (!datetime_api) return nullptr;
    return make_delta(datetime_api, ticks);
}

// ---- Write callbacks -------------------------------------------------------------------

PyObject* fn_write_py_date_time(const long long* record) noexcept {
    return fn_conv_clr_datetime_to_py_datetime(record);
}

PyObject* fn_write_py_date_time_offset(const long long* record) noexcept {
    return fn_conv_clr_datetimeoffset_to_py_datetime(record);
}

PyObject* fn_write_py_datetimedelta(long long ticks) noexcept {
    return fn_conv_clr_timespan_to_py_datetimedelta(ticks);
}

// A name length of -1 means the zone has no name; a name is UTF-16, its length in code units.
PyObject* fn_write_py_timezone(const char* name, int name_length, long long offset) noexcept {
    PyShDateTimeApi datetime_api;
    if (!datetime_api) return nullptr;
    PyObject* delta = make_delta(datetime_api, offset);
    if (delta == nullptr) return nullptr;
    PyObject* zone;
    if (name_length == -1) {
        zone = PyTimeZone_FromOffset(delta);
    } else {
        PyObject* text = fn_conv_clr_string_to_py_string_value(name, name_length);
        if (text == nullptr) {
            Py_DECREF(delta);
            return nullptr;
        }
        zone = PyTimeZone_FromOffsetAndName(delta, text);
        Py_DECREF(text);
    }
    Py_DECREF(delta);
    return zone;
}

}  // extern "C"
