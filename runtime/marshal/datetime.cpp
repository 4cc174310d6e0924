// Dates, times and time spans between Python's datetime objects and .NET tick counts.
#include "runtime/marshal/datetime.h"

#include <cstring>

#include "runtime/abi/records.h"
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

// ---- The program's datetime ------------------------------------------------------------
// The classes sys.modules["datetime"] names now. They are the C module's types unless the program
// put another datetime there: the pure-Python one (3.12 on `_pydatetime`; before, datetime.py
// imported while `_datetime` was blocked), whose classes are Python code without the C interface.
// Values of those classes are read through their public attributes, and .NET's values are made by
// calling them, so that a program gets back the classes it uses; the C module is never imported
// for them.

PyObject* g_id_date = nullptr;
PyObject* g_id_time = nullptr;
PyObject* g_id_timedelta = nullptr;
PyObject* g_id_year = nullptr;
PyObject* g_id_month = nullptr;
PyObject* g_id_day = nullptr;
PyObject* g_id_hour = nullptr;
PyObject* g_id_minute = nullptr;
PyObject* g_id_second = nullptr;
PyObject* g_id_microsecond = nullptr;
PyObject* g_id_days = nullptr;
PyObject* g_id_seconds = nullptr;
PyObject* g_id_microseconds = nullptr;

PyShKeptAttr g_program_datetime{"datetime", PyWrpIdTypeName_DateTime};
PyShKeptAttr g_program_date{"datetime", g_id_date};
PyShKeptAttr g_program_time{"datetime", g_id_time};
PyShKeptAttr g_program_timedelta{"datetime", g_id_timedelta};
PyShKeptAttr g_program_timezone{"datetime", PyWrpIdTypeName_TimeZone};

// The names above, interned before the first lookup: false with the error set.
[[gnu::cold, gnu::noinline]] bool intern_names() noexcept {
    static bool interned = false;
    if (interned) return true;
    struct Name {
        PyObject** slot;
        const char* text;
    };
    static const Name names[] = {
        {&g_id_date, "date"},         {&g_id_time, "time"},     {&g_id_timedelta, "timedelta"},
        {&g_id_year, "year"},         {&g_id_month, "month"},   {&g_id_day, "day"},
        {&g_id_hour, "hour"},         {&g_id_minute, "minute"}, {&g_id_second, "second"},
        {&g_id_microsecond, "microsecond"}, {&g_id_days, "days"}, {&g_id_seconds, "seconds"},
        {&g_id_microseconds, "microseconds"},
    };
    for (const Name& name : names) {
        if (*name.slot == nullptr) *name.slot = PyUnicode_InternFromString(name.text);
        if (*name.slot == nullptr) return false;
    }
    interned = true;
    return true;
}

// What the program's datetime names under the kept name now, as a new reference, told without an
// import: null, with no error set, where sys.modules holds no datetime (or None) or it names
// nothing so. An entry that is not exactly a module, or a module that answers through its
// `__getattr__`, is asked.
PyObject* program_class(PyShKeptAttr& kept) noexcept {
    if (!intern_names()) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* found = kept.get_in_place();
    if (found != nullptr) return Py_NewRef(found);
    PyObject* entry = PyImport_GetModule(PyWrpIdTypeName_DateTime);
    if (entry == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    const bool present = entry != Py_None;
    Py_DECREF(entry);
    if (!present) return nullptr;
    found = kept.take();  // the entry is there: nothing is imported
    if (found == nullptr) PyErr_Clear();
    return found;
}

// Whether obj is of the class the program's datetime names under the kept name, or of a subclass:
// told by its type, as the C types' checks tell theirs, so no Python code runs.
bool is_program_instance(PyShKeptAttr& kept, PyObject* obj) noexcept {
    PyObject* cls = program_class(kept);
    if (cls == nullptr) return false;
    const bool found =
        PyType_Check(cls) && PyType_IsSubtype(Py_TYPE(obj), reinterpret_cast<PyTypeObject*>(cls));
    Py_DECREF(cls);
    return found;
}

// A field of a value of the program's classes, an int within [low, high], read through its
// attribute (Python code, which a subclass may change): 1, or 0 with an error set (the attribute's
// own, `refuse`'s TypeError for an answer that is no int, `out_of_range`'s OverflowError).
int read_field(PyObject* obj, PyObject* name, long low, long high, int32_t& out, void (*refuse)(PyObject*),
               int (*out_of_range)()) noexcept {
    PyObject* value = PyObject_GetAttr(obj, name);
    if (value == nullptr) return 0;
    if (!PyLong_Check(value)) {
        Py_DECREF(value);
        refuse(obj);
        return 0;
    }
    const long field = PyLong_AsLong(value);
    Py_DECREF(value);
    if (field == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return out_of_range();
    }
    if (field < low || field > high) return out_of_range();
    out = static_cast<int32_t>(field);
    return 1;
}

// The fields of a date, time, datetime or timedelta of the program's classes, in the order the
// C types' copies take them: 1, or 0 with an error set. The caller holds the value.
int read_program_date(PyObject* date, DateTimeArgBuilder& out) noexcept {
    return read_field(date, g_id_year, 1, 9999, out.year, raise_cannot_build_datetime, raise_datetime_range) &&
           read_field(date, g_id_month, 1, 12, out.month, raise_cannot_build_datetime, raise_datetime_range) &&
           read_field(date, g_id_day, 1, 31, out.day, raise_cannot_build_datetime, raise_datetime_range);
}

int read_program_time(PyObject* time, DateTimeArgBuilder& out) noexcept {
    return read_field(time, g_id_hour, 0, 23, out.hour, raise_cannot_build_datetime, raise_datetime_range) &&
           read_field(time, g_id_minute, 0, 59, out.minute, raise_cannot_build_datetime, raise_datetime_range) &&
           read_field(time, g_id_second, 0, 59, out.second, raise_cannot_build_datetime, raise_datetime_range) &&
           read_field(time, g_id_microsecond, 0, 999999, out.microsecond, raise_cannot_build_datetime,
                      raise_datetime_range);
}

int read_program_datetime(PyObject* dt, DateTimeArgBuilder& out) noexcept {
    return read_program_date(dt, out) && read_program_time(dt, out);
}

int read_program_delta(PyObject* delta, TimeSpanArgBuilder& out) noexcept {
    return read_field(delta, g_id_days, -999999999, 999999999, out.days, raise_cannot_build_timespan,
                      raise_timespan_range) &&
           read_field(delta, g_id_seconds, 0, 86399, out.seconds, raise_cannot_build_timespan,
                      raise_timespan_range) &&
           read_field(delta, g_id_microseconds, 0, 999999, out.microseconds, raise_cannot_build_timespan,
                      raise_timespan_range);
}

// A timedelta of the span, normalised by the interpreter.
PyObject* make_delta(const PyShDateTimeApi& datetime_api, long long ticks) noexcept {
    TimeSpanArgBuilder span(ticks);
    return PyDelta_FromDSU(span.days, span.seconds, span.microseconds);
}

// The offset of a value whose tzinfo is set: utcoffset() may still say None. A subclass's tzinfo
// is Python code, which may drop the last reference the caller was lent before utcoffset() is
// asked. The interface is null for a value of the program's classes where the C types' is not at
// hand.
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
    } else if (datetime_api && PyDelta_Check(offset)) {
        TimeSpanArgBuilder span;
        copy_py_datetimedelta(offset, span);
        if (span.to_ticks(result.offset)) {
            result.has_offset = true;
        } else {
            result = raise_utc_offset_range();
        }
    } else if (is_program_instance(g_program_timedelta, offset)) {
        // A zone of the program's datetime answers with its timedelta.
        TimeSpanArgBuilder span;
        if (!read_program_delta(offset, span)) {
            result = {true, false, 0};
        } else if (span.to_ticks(result.offset)) {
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

// Whether objects of `type` may be values of the datetime types: the type or one of its bases may
// be one of them.
bool may_derive_from_datetime_type(PyTypeObject* type) noexcept {
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) return may_be_datetime_type(type);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (PyType_Check(base) && may_be_datetime_type(reinterpret_cast<PyTypeObject*>(base))) return true;
    }
    return false;
}

// Datetime's module's interface where sys.modules holds it with the capsule; else, for a value
// that may be of the datetime types, the C module's. A module without the capsule is not taken
// for a sign that the C module is wanted: it may be the pure-Python datetime, whose values are
// of none of the C types, and a program that uses it may never have imported the C module.
// Stores what it finds itself, so that the constructor's path while the interface is kept is one
// load and one store, without a frame.
[[gnu::cold, gnu::noinline]] void look_up_api_for_value(PyDateTime_CAPI*& out, PyObject* obj) noexcept {
    out = look_up_api_if_imported();
    if (out != nullptr) return;
    PyErr_Clear();
    out = may_derive_from_datetime_type(Py_TYPE(obj)) ? api_of(g_c_datetime_capsule) : nullptr;
}

}  // namespace

PyShDateTimeApi::PyShDateTimeApi() noexcept : api_(g_api != nullptr ? g_api : look_up_api()) {}

PyShDateTimeApi::PyShDateTimeApi(IfImported) noexcept
    : api_(g_api != nullptr ? g_api : look_up_api_if_imported()) {}

PyShDateTimeApi::PyShDateTimeApi(ForType, PyTypeObject* type) noexcept
    : api_(g_api != nullptr ? g_api : look_up_api_for(type)) {}

[[gnu::always_inline]] inline PyShDateTimeApi::PyShDateTimeApi(ForValue, PyObject* obj) noexcept : api_(g_api) {
    if (api_ == nullptr) [[unlikely]]
        look_up_api_for_value(api_, obj);
}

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
// run Python code: nothing of the value is read after that code. The tails take the fields and
// the offset, wherever they were read from.

inline int datetime_ticks_of(DateTimeArgBuilder& fields, const PyUtcOffset& offset, long long* out) noexcept {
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

inline int date_ticks_of(const DateTimeArgBuilder& fields, long long* out) noexcept {
    long long ticks;
    if (!fields.to_ticks(ticks)) return raise_datetime_range();
    *out = ticks;
    return 1;
}

inline int time_ticks_of(DateTimeArgBuilder& fields, const PyUtcOffset& offset, long long* out) noexcept {
    if (offset.failed) return 0;
    long long ticks;
    if (!time_ticks(fields, offset, ticks)) return raise_datetime_range();
    *out = ticks;
    return 1;
}

inline int datetime_record_of(const DateTimeArgBuilder& fields, const PyUtcOffset& offset,
                              long long* record) noexcept {
    if (offset.failed) return 0;
    if (!offset.has_offset) return raise_datetime_needs_zone();
    long long ticks;
    if (!fields.to_ticks(ticks)) return raise_datetime_range();
    record[0] = ticks;
    record[1] = offset.offset;
    return 1;
}

inline int time_record_of(const DateTimeArgBuilder& fields, const PyUtcOffset& offset, long long* record) noexcept {
    if (offset.failed) return 0;
    if (!offset.has_offset) return raise_time_needs_zone();
    long long ticks;
    if (!fields.to_ticks(ticks)) return raise_datetime_range();
    record[0] = ticks;
    record[1] = offset.offset;
    return 1;
}

// What .NET reads of a datetime: 1 word naive, 2 with the offset.
inline int vers_datetime_of(const DateTimeArgBuilder& fields, const PyUtcOffset& offset, long long* record) noexcept {
    if (offset.failed) return 0;
    long long ticks;
    if (!fields.to_ticks(ticks)) return offset.has_offset ? raise_datetimeoffset_range() : raise_datetime_range();
    record[0] = ticks;
    if (!offset.has_offset) return 1;
    record[1] = offset.offset;
    return 2;
}

inline int vers_time_of(const DateTimeArgBuilder& fields, const PyUtcOffset& offset, long long* record) noexcept {
    if (offset.failed) return 0;
    long long ticks;
    if (!fields.to_ticks(ticks)) return raise_datetime_range();
    record[0] = ticks;
    if (!offset.has_offset) return 1;
    record[1] = offset.offset;
    return 2;
}

inline int timespan_ticks_of(TimeSpanArgBuilder& span, long long* out) noexcept {
    long long ticks;
    if (!span.to_ticks(ticks)) return raise_timespan_range();
    *out = ticks;
    return 1;
}

int datetime_to_ticks(const PyShDateTimeApi& datetime_api, PyObject* dt, long long* out) noexcept {
    DateTimeArgBuilder fields;
    copy_py_datetime(dt, fields);
    return datetime_ticks_of(fields, get_utc_offset(datetime_api, dt), out);
}

int time_to_ticks(const PyShDateTimeApi& datetime_api, PyObject* time, long long* out) noexcept {
    DateTimeArgBuilder fields;
    copy_py_time(time, fields);
    return time_ticks_of(fields, get_utc_offset(datetime_api, time), out);
}

int datetime_to_record(const PyShDateTimeApi& datetime_api, PyObject* dt, long long* record) noexcept {
    DateTimeArgBuilder fields;
    copy_py_datetime(dt, fields);
    return datetime_record_of(fields, get_utc_offset(datetime_api, dt), record);
}

int time_to_record(const PyShDateTimeApi& datetime_api, PyObject* time, long long* record) noexcept {
    DateTimeArgBuilder fields;
    copy_py_time(time, fields);
    return time_record_of(fields, get_utc_offset(datetime_api, time), record);
}

// ---- Python to .NET, values of the program's classes ----------------------------------------
// For a value of none of the C types (their interface, which may be null, has said so): a value of
// the classes the program's datetime names, or a refusal. Apart, so that the C types' paths keep
// the frames they had. Each holds the value: its attributes are Python code.

enum class ProgramKind { kNone, kDateTime, kDate, kTime };

// Which of the program's classes, among those a conversion takes (datetime before date: it is
// date's subclass), obj is of.
ProgramKind program_kind(PyObject* obj, bool dates, bool times) noexcept {
    if (is_program_instance(g_program_datetime, obj)) return ProgramKind::kDateTime;
    if (dates && is_program_instance(g_program_date, obj)) return ProgramKind::kDate;
    if (times && is_program_instance(g_program_time, obj)) return ProgramKind::kTime;
    return ProgramKind::kNone;
}

[[gnu::cold, gnu::noinline]] int program_value_to_ticks(const PyShDateTimeApi& datetime_api, PyObject* obj,
                                                        long long* out) noexcept {
    PyShKeepAlive keep(obj);
    DateTimeArgBuilder fields;
    switch (program_kind(obj, true, true)) {
        case ProgramKind::kDateTime:
            if (!read_program_datetime(obj, fields)) return 0;
            return datetime_ticks_of(fields, call_utc_offset(datetime_api, obj), out);
        case ProgramKind::kDate:
            return read_program_date(obj, fields) ? date_ticks_of(fields, out) : 0;
        case ProgramKind::kTime:
            if (!read_program_time(obj, fields)) return 0;
            return time_ticks_of(fields, call_utc_offset(datetime_api, obj), out);
        case ProgramKind::kNone:
            break;
    }
    raise_cannot_build_datetime(obj);
    return 0;
}

[[gnu::cold, gnu::noinline]] int program_value_to_record(const PyShDateTimeApi& datetime_api, PyObject* obj,
                                                         long long* record) noexcept {
    PyShKeepAlive keep(obj);
    DateTimeArgBuilder fields;
    switch (program_kind(obj, false, true)) {
        case ProgramKind::kDateTime:
            if (!read_program_datetime(obj, fields)) return 0;
            return datetime_record_of(fields, call_utc_offset(datetime_api, obj), record);
        case ProgramKind::kTime:
            if (!read_program_time(obj, fields)) return 0;
            return time_record_of(fields, call_utc_offset(datetime_api, obj), record);
        case ProgramKind::kDate:
        case ProgramKind::kNone:
            break;
    }
    raise_cannot_build_datetime(obj);
    return 0;
}

[[gnu::cold, gnu::noinline]] int program_delta_to_ticks(PyObject* obj, long long* out) noexcept {
    PyShKeepAlive keep(obj);
    if (!is_program_instance(g_program_timedelta, obj)) {
        raise_cannot_build_timespan(obj);
        return 0;
    }
    TimeSpanArgBuilder span;
    return read_program_delta(obj, span) ? timespan_ticks_of(span, out) : 0;
}

[[gnu::cold, gnu::noinline]] int program_value_to_vers_datetime(const PyShDateTimeApi& datetime_api, PyObject* obj,
                                                                long long* record) noexcept {
    PyShKeepAlive keep(obj);
    if (!is_program_instance(g_program_datetime, obj)) {
        raise_cannot_build_datetime(obj);
        return 0;
    }
    DateTimeArgBuilder fields;
    if (!read_program_datetime(obj, fields)) return 0;
    return vers_datetime_of(fields, call_utc_offset(datetime_api, obj), record);
}

[[gnu::cold, gnu::noinline]] int program_value_to_vers_date(PyObject* obj, long long* out) noexcept {
    PyShKeepAlive keep(obj);
    if (!is_program_instance(g_program_date, obj)) {
        raise_cannot_build_datetime(obj);
        return 0;
    }
    DateTimeArgBuilder fields;
    return read_program_date(obj, fields) ? date_ticks_of(fields, out) : 0;
}

[[gnu::cold, gnu::noinline]] int program_value_to_vers_time(const PyShDateTimeApi& datetime_api, PyObject* obj,
                                                            long long* record) noexcept {
    PyShKeepAlive keep(obj);
    if (!is_program_instance(g_program_time, obj)) {
        raise_cannot_build_datetime(obj);
        return 0;
    }
    DateTimeArgBuilder fields;
    if (!read_program_time(obj, fields)) return 0;
    return vers_time_of(fields, call_utc_offset(datetime_api, obj), record);
}

[[gnu::cold, gnu::noinline]] int program_variant_kind(PyObject* obj) noexcept {
    if (is_program_instance(g_program_timedelta, obj)) return kVariantTimeSpan;
    switch (program_kind(obj, true, true)) {
        case ProgramKind::kDateTime:
            return kVariantDateTime;
        case ProgramKind::kDate:
            return kVariantDate;
        case ProgramKind::kTime:
            return kVariantTime;
        case ProgramKind::kNone:
            break;
    }
    return 0;
}

// ---- .NET to Python, in the program's classes ----------------------------------------------
// A result is made by the class the program's datetime names now: told at a glance while that is
// the C type the interface makes (the class watched, neither dictionary changed since), else asked
// for. Where the program's datetime names another class (the pure-Python one), it is called; where
// it names none (sys.modules holds None, an object without the name), the C types make it, as
// their values cross whatever sys.modules holds.

// Whether the kept class is the C type `type` of the interface kept, told at a glance.
inline bool names_c_type(const PyShKeptAttr& kept, PyTypeObject* PyDateTime_CAPI::*type) noexcept {
    return g_api != nullptr && kept.watched_now() == reinterpret_cast<PyObject*>(g_api->*type);
}

// The timezone type, which the interface gives through its UTC zone.
inline bool names_c_timezone(const PyShKeptAttr& kept) noexcept {
    return g_api != nullptr && kept.watched_now() == reinterpret_cast<PyObject*>(Py_TYPE(g_api->TimeZone_UTC));
}

// The class the program's datetime names under the kept name, as a new reference, with `c_made`
// true where the C types make the result (the class is the one of the interface that `c_type`
// answers, or nothing is named): null with the error set where neither can be had.
PyObject* program_result_class(PyShKeptAttr& kept, PyObject* (*c_type)(PyDateTime_CAPI*), bool& c_made) noexcept {
    c_made = false;
    if (!intern_names()) return nullptr;
    PyObject* cls = kept.take();
    if (cls == nullptr) {
        PyErr_Clear();
        PyShDateTimeApi datetime_api;
        if (!datetime_api) return nullptr;
        c_made = true;
        return Py_NewRef(Py_None);
    }
    // Only a static type of datetime's module may be a C type: for any other class no interface is
    // looked up, and the C module is not imported.
    if (PyType_Check(cls) && !PyType_HasFeature(reinterpret_cast<PyTypeObject*>(cls), Py_TPFLAGS_HEAPTYPE) &&
        std::strncmp(reinterpret_cast<PyTypeObject*>(cls)->tp_name, "datetime.", 9) == 0) {
        PyShDateTimeApi datetime_api;
        if (datetime_api) {
            c_made = c_type(datetime_api.get()) == cls;
        } else {
            PyErr_Clear();
        }
    }
    return cls;
}

PyObject* c_datetime_type(PyDateTime_CAPI* api) noexcept { return reinterpret_cast<PyObject*>(api->DateTimeType); }
PyObject* c_delta_type(PyDateTime_CAPI* api) noexcept { return reinterpret_cast<PyObject*>(api->DeltaType); }
PyObject* c_timezone_type(PyDateTime_CAPI* api) noexcept {
    return reinterpret_cast<PyObject*>(Py_TYPE(api->TimeZone_UTC));
}

PyObject* c_timezone(const PyShDateTimeApi& datetime_api, long long offset, PyObject* name) noexcept {
    PyObject* delta = make_delta(datetime_api, offset);
    if (delta == nullptr) return nullptr;
    PyObject* zone = name == nullptr ? PyTimeZone_FromOffset(delta) : PyTimeZone_FromOffsetAndName(delta, name);
    Py_DECREF(delta);
    return zone;
}

// A timedelta of the span in the program's class.
[[gnu::cold, gnu::noinline]] PyObject* program_delta(long long ticks) noexcept {
    bool c_made;
    PyObject* cls = program_result_class(g_program_timedelta, c_delta_type, c_made);
    if (cls == nullptr) return nullptr;
    PyObject* result;
    if (c_made) {
        PyShDateTimeApi datetime_api;
        result = make_delta(datetime_api, ticks);
    } else {
        const TimeSpanArgBuilder span(ticks);
        result = PyObject_CallFunction(cls, "iii", span.days, span.seconds, span.microseconds);
    }
    Py_DECREF(cls);
    return result;
}

inline PyObject* delta_result(long long ticks) noexcept {
    if (names_c_type(g_program_timedelta, &PyDateTime_CAPI::DeltaType)) [[likely]] {
        PyShDateTimeApi datetime_api;
        return make_delta(datetime_api, ticks);
    }
    return program_delta(ticks);
}

// A zone at the offset, named or not (name null), in the program's class: its constructor refuses
// offsets of a day or more, as the C type's does.
[[gnu::cold, gnu::noinline]] PyObject* program_timezone(long long offset, PyObject* name) noexcept {
    bool c_made;
    PyObject* cls = program_result_class(g_program_timezone, c_timezone_type, c_made);
    if (cls == nullptr) return nullptr;
    PyObject* result = nullptr;
    if (c_made) {
        PyShDateTimeApi datetime_api;
        result = c_timezone(datetime_api, offset, name);
    } else {
        PyObject* delta = program_delta(offset);
        if (delta != nullptr) {
            result = PyObject_CallFunctionObjArgs(cls, delta, name, static_cast<PyObject*>(nullptr));
            Py_DECREF(delta);
        }
    }
    Py_DECREF(cls);
    return result;
}

inline PyObject* timezone_result(long long offset, PyObject* name) noexcept {
    if (names_c_timezone(g_program_timezone)) [[likely]] {
        PyShDateTimeApi datetime_api;
        return c_timezone(datetime_api, offset, name);
    }
    return program_timezone(offset, name);
}

// UTC in the program's timezone class.
PyObject* program_utc() noexcept {
    bool c_made;
    PyObject* cls = program_result_class(g_program_timezone, c_timezone_type, c_made);
    if (cls == nullptr) return nullptr;
    PyObject* utc;
    if (c_made) {
        PyShDateTimeApi datetime_api;
        utc = Py_NewRef(PyDateTimeAPI->TimeZone_UTC);
    } else {
        utc = PyObject_GetAttr(cls, PyWrpIdDateTime_Utc);
    }
    Py_DECREF(cls);
    return utc;
}

// How a DateTime word's kind places the value: naive (unspecified), in UTC, or at the offset.
enum class Zone { kNaive, kUtc, kOffset };

inline Zone zone_of(const DateTimeArgBuilder& fields) noexcept {
    switch (fields.kind) {
        case kUnspecified:
            return Zone::kNaive;
        case kUtc:
            return Zone::kUtc;
        default:
            return Zone::kOffset;
    }
}

inline PyObject* c_datetime(const PyShDateTimeApi& datetime_api, const DateTimeArgBuilder& fields, Zone zone,
                            long long offset) noexcept {
    switch (zone) {
        case Zone::kNaive:
            return create_py_datetime_from_zone(datetime_api, fields, Py_None);
        case Zone::kUtc:
            return create_py_datetime_from_zone(datetime_api, fields, PyDateTimeAPI->TimeZone_UTC);
        case Zone::kOffset:
            break;
    }
    return create_py_datetime_from_tz_ticks(datetime_api, fields, offset);
}

[[gnu::cold, gnu::noinline]] PyObject* program_datetime(const DateTimeArgBuilder& f, Zone zone,
                                                        long long offset) noexcept {
    bool c_made;
    PyObject* cls = program_result_class(g_program_datetime, c_datetime_type, c_made);
    if (cls == nullptr) return nullptr;
    PyObject* result = nullptr;
    if (c_made) {
        PyShDateTimeApi datetime_api;
        result = c_datetime(datetime_api, f, zone, offset);
    } else {
        PyObject* tzinfo = zone == Zone::kNaive ? Py_NewRef(Py_None)
                           : zone == Zone::kUtc ? program_utc()
                                                : program_timezone(offset, nullptr);
        if (tzinfo != nullptr) {
            result = PyObject_CallFunction(cls, "iiiiiiiO", f.year, f.month, f.day, f.hour, f.minute, f.second,
                                           f.microsecond, tzinfo);
            Py_DECREF(tzinfo);
        }
    }
    Py_DECREF(cls);
    return result;
}

inline PyObject* datetime_result(const DateTimeArgBuilder& fields, Zone zone, long long offset) noexcept {
    if (names_c_type(g_program_datetime, &PyDateTime_CAPI::DateTimeType)) [[likely]] {
        PyShDateTimeApi datetime_api;
        return c_datetime(datetime_api, fields, zone, offset);
    }
    return program_datetime(fields, zone, offset);
}

}  // namespace

int PySh_DateTimeVariantKind(PyObject* obj) noexcept {
    PyShDateTimeApi datetime_api{PyShDateTimeApi::for_value, obj};
    if (datetime_api) {
        // datetime before date: it is date's subclass.
        if (PyDelta_Check(obj)) return kVariantTimeSpan;
        if (PyDateTime_Check(obj)) return kVariantDateTime;
        if (PyDate_Check(obj)) return kVariantDate;
        if (PyTime_Check(obj)) return kVariantTime;
    } else if (PyErr_Occurred()) {
        return -1;
    }
    return program_variant_kind(obj);
}

int PySh_ExactProgramDateTimeKind(PyObject* obj) noexcept {
    // The classes other than the C types are Python classes, under their own names: any other
    // object is told without a lookup.
    PyTypeObject* type = Py_TYPE(obj);
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) return 0;
    const char* name = type->tp_name;
    if (std::strcmp(name, "datetime") != 0 && std::strcmp(name, "date") != 0 && std::strcmp(name, "time") != 0 &&
        std::strcmp(name, "timedelta") != 0)
        return 0;
    if (!intern_names()) {
        PyErr_Clear();
        return 0;
    }
    const PyObject* const as_object = reinterpret_cast<PyObject*>(type);
    if (g_program_datetime.get_in_place() == as_object) return kVariantDateTime;
    if (g_program_date.get_in_place() == as_object) return kVariantDate;
    if (g_program_time.get_in_place() == as_object) return kVariantTime;
    if (g_program_timedelta.get_in_place() == as_object) return kVariantTimeSpan;
    return 0;
}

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
    return date_ticks_of(fields, out);
}

int fn_conv_py_time_to_clr_datetime(PyObject* time, long long* out) noexcept {
    PyShDateTimeApi datetime_api;
    return datetime_api ? time_to_ticks(datetime_api, time, out) : 0;
}

// The interface is asked for the value, so that a value of the program's classes (a pure-Python
// datetime) imports no C module; a value of none of the C types is then the program's or refused.
int fn_conv_py_datetime_to_clr_datetime(PyObject* obj, long long* out) noexcept {
    PyShDateTimeApi datetime_api{PyShDateTimeApi::for_value, obj};
    if (datetime_api) {
        if (PyDateTime_Check(obj)) return datetime_to_ticks(datetime_api, obj, out);
        if (PyDate_Check(obj)) return fn_conv_py_date_to_clr_datetime(obj, out);
        if (PyTime_Check(obj)) return time_to_ticks(datetime_api, obj, out);
    } else if (PyErr_Occurred()) {
        return 0;
    }
    return program_value_to_ticks(datetime_api, obj, out);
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
    PyShDateTimeApi datetime_api{PyShDateTimeApi::for_value, obj};
    if (datetime_api) {
        if (PyDateTime_Check(obj)) return datetime_to_record(datetime_api, obj, record);
        if (PyTime_Check(obj)) return time_to_record(datetime_api, obj, record);
    } else if (PyErr_Occurred()) {
        return 0;
    }
    return program_value_to_record(datetime_api, obj, record);
}

int fn_conv_py_datetimedelta_to_clr_timespan_value(PyObject* delta, long long* out) noexcept {
    TimeSpanArgBuilder span;
    copy_py_datetimedelta(delta, span);
    return timespan_ticks_of(span, out);
}

int fn_conv_py_datetimedelta_to_clr_timespan(PyObject* obj, long long* out) noexcept {
    PyShDateTimeApi datetime_api{PyShDateTimeApi::for_value, obj};
    if (datetime_api) {
        if (PyDelta_Check(obj)) return fn_conv_py_datetimedelta_to_clr_timespan_value(obj, out);
    } else if (PyErr_Occurred()) {
        return 0;
    }
    return program_delta_to_ticks(obj, out);
}

// ---- Read callbacks --------------------------------------------------------------------
// .NET reads these fields by layout, so each callback first makes sure of the type.

// An aware value reaches .NET as a DateTimeOffset with its own clock time (not converted
// to UTC, unlike a DateTime parameter).
int fn_read_py_vers_datetime(PyObject* obj, long long* record) noexcept {
    PyShDateTimeApi datetime_api{PyShDateTimeApi::for_value, obj};
    if (datetime_api) {
        if (PyDateTime_Check(obj)) {
            DateTimeArgBuilder fields;
            copy_py_datetime(obj, fields);
            return vers_datetime_of(fields, get_utc_offset(datetime_api, obj), record);
        }
    } else if (PyErr_Occurred()) {
        return 0;
    }
    return program_value_to_vers_datetime(datetime_api, obj, record);
}

int fn_read_py_vers_date(PyObject* obj, long long* out) noexcept {
    PyShDateTimeApi datetime_api{PyShDateTimeApi::for_value, obj};
    if (datetime_api) {
        if (PyDate_Check(obj)) return fn_conv_py_date_to_clr_datetime(obj, out);
    } else if (PyErr_Occurred()) {
        return 0;
    }
    return program_value_to_vers_date(obj, out);
}

int fn_read_py_vers_time(PyObject* obj, long long* record) noexcept {
    PyShDateTimeApi datetime_api{PyShDateTimeApi::for_value, obj};
    if (datetime_api) {
        if (PyTime_Check(obj)) {
            DateTimeArgBuilder fields;
            copy_py_time(obj, fields);
            return vers_time_of(fields, get_utc_offset(datetime_api, obj), record);
        }
    } else if (PyErr_Occurred()) {
        return 0;
    }
    return program_value_to_vers_time(datetime_api, obj, record);
}

int fn_read_py_datetimedelta(PyObject* obj, long long* out) noexcept {
    return fn_conv_py_datetimedelta_to_clr_timespan(obj, out);
}

// ---- .NET to Python --------------------------------------------------------------------

// UTC comes back aware in timezone.utc, local aware at its offset, unspecified naive.
PyObject* fn_conv_clr_datetime_to_py_datetime(const long long* record) noexcept {
    const DateTimeArgBuilder fields(record[0]);
    return datetime_result(fields, zone_of(fields), record[1]);
}

PyObject* fn_conv_clr_datetimeoffset_to_py_datetime(const long long* record) noexcept {
    const DateTimeArgBuilder fields(record[0]);
    return datetime_result(fields, Zone::kOffset, record[1]);
}

PyObject* fn_conv_clr_timespan_to_py_datetimedelta(long long ticks) noexcept {
    return delta_result(ticks);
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
    if (name_length == -1) return timezone_result(offset, nullptr);
    PyObject* text = fn_conv_clr_string_to_py_string_value(name, name_length);
    if (text == nullptr) return nullptr;
    PyObject* zone = timezone_result(offset, text);
    Py_DECREF(text);
    return zone;
}

}  // extern "C"
