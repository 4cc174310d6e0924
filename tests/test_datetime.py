"""Dates, times and time spans: tick words to .NET, and datetime objects built from them."""
import ctypes
import textwrap
from datetime import date, datetime, time, timedelta, timezone, tzinfo

import pytest

import brivex.diagram
from conftest import run_python

lib = ctypes.PyDLL(brivex.diagram.__file__)

TICKS_PER_HOUR = 36000000000
TICKS_PER_DAY = 864000000000
MAX_TICKS = 3155378975999999999
UTC_KIND = 1 << 62
LOCAL_KIND = 2 << 62
MAX_INT64 = 2 ** 63 - 1


def signed(word):
    return word - 2 ** 64 if word >= 2 ** 63 else word


def ticks_of(dt):
    """Ticks of a naive clock time by Python's own calendar, the reference for ours."""
    return (dt - datetime(1, 1, 1)) // timedelta(microseconds=1) * 10


def hours(n):
    return timezone(timedelta(hours=n))


def record_function(name):
    """A Python-to-.NET function: (result, record[0], record[1]), the record preset to a marker."""
    function = getattr(lib, name)
    function.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.c_longlong)]
    function.restype = ctypes.c_int

    def call(value):
        record = (ctypes.c_longlong * 2)(-7, -7)
        return function(value, record), record[0], record[1]

    return call


def writer(name, *argtypes):
    function = getattr(lib, name)
    function.argtypes = list(argtypes)
    function.restype = ctypes.py_object
    return function


TO_DATETIME = record_function("fn_conv_py_datetime_to_clr_datetime")
TO_DATETIMEOFFSET = record_function("fn_conv_py_datetime_to_clr_datetimeoffset")
TO_TIMESPAN = record_function("fn_conv_py_datetimedelta_to_clr_timespan")
READ_DATETIME = record_function("fn_read_py_vers_datetime")
READ_DATE = record_function("fn_read_py_vers_date")
READ_TIME = record_function("fn_read_py_vers_time")
READ_TIMESPAN = record_function("fn_read_py_datetimedelta")

_write_date_time = writer("fn_write_py_date_time", ctypes.POINTER(ctypes.c_longlong))
_write_date_time_offset = writer("fn_write_py_date_time_offset", ctypes.POINTER(ctypes.c_longlong))
WRITE_TIMESPAN = writer("fn_write_py_datetimedelta", ctypes.c_longlong)
WRITE_TIMEZONE = writer("fn_write_py_timezone", ctypes.c_char_p, ctypes.c_int, ctypes.c_longlong)


def write_date_time(word, offset=0):
    return _write_date_time((ctypes.c_longlong * 2)(signed(word), offset))


def write_date_time_offset(word, offset):
    return _write_date_time_offset((ctypes.c_longlong * 2)(signed(word), offset))


# ---- Python to .NET ------------------------------------------------------------------------

@pytest.mark.parametrize("value, word", [
    (datetime(2024, 2, 29, 12, 0, 0), 638448048000000000),
    (datetime(1, 1, 1), 0),
    (datetime(9999, 12, 31, 23, 59, 59, 999999), 3155378975999999990),
    (datetime(2024, 1, 1, 1, 0, tzinfo=hours(1)), ticks_of(datetime(2024, 1, 1)) | UTC_KIND),
    (datetime(2024, 5, 6, 7, 8, 9, 10, tzinfo=timezone.utc), ticks_of(datetime(2024, 5, 6, 7, 8, 9, 10)) | UTC_KIND),
    (datetime(2000, 1, 1, 0, 30, tzinfo=hours(-5)), ticks_of(datetime(2000, 1, 1, 5, 30)) | UTC_KIND),
    (date(2024, 2, 29), ticks_of(datetime(2024, 2, 29))),
    (time(1, 30), 15 * TICKS_PER_HOUR // 10),
    # a zoned time is the UTC time of day on 0001-01-01
    (time(1, 30, tzinfo=hours(2)), 235 * TICKS_PER_HOUR // 10 | UTC_KIND),
    (time(22, 0, tzinfo=hours(-3)), 1 * TICKS_PER_HOUR | UTC_KIND),
])
def test_datetime_parameter(value, word):
    assert TO_DATETIME(value)[:2] == (1, signed(word))


@pytest.mark.parametrize("value", [
    datetime(1, 1, 1, tzinfo=hours(1)),
    datetime(9999, 12, 31, 23, 30, tzinfo=hours(-1)),
])
def test_datetime_parameter_outside_the_range_once_in_utc(value):
    with pytest.raises(OverflowError) as info:
        TO_DATETIME(value)
    assert str(info.value) == "value too large or too small for .Net DateTime"


@pytest.mark.parametrize("value, type_name", [("2024-01-01", "str"), (0, "int"), (timedelta(1), "datetime.timedelta")])
def test_datetime_parameter_refuses_other_types(value, type_name):
    with pytest.raises(TypeError) as info:
        TO_DATETIME(value)
    assert str(info.value) == "can't build DateTime from '%s'" % type_name


class FailingZone(tzinfo):
    def utcoffset(self, dt):
        raise KeyError("no offset here")


class OffsetOf(datetime):
    """A datetime whose utcoffset() answers whatever the test puts in `answer`."""
    answer = None

    def utcoffset(self):
        return self.answer


def offset_of(answer, *fields):
    value = OffsetOf(*fields, tzinfo=timezone.utc)
    value.answer = answer
    return value


def test_utc_offset_errors():
    with pytest.raises(KeyError):
        TO_DATETIME(datetime(2024, 1, 1, tzinfo=FailingZone()))
    with pytest.raises(TypeError) as info:
        TO_DATETIME(offset_of(30, 2024, 1, 1))
    assert str(info.value) == "instance utcoffset() return wrong value"
    with pytest.raises(OverflowError) as info:
        TO_DATETIME(offset_of(timedelta(days=999999999), 2024, 1, 1))
    assert str(info.value) == "value too large or too small utc offset"


def test_utc_offset_beyond_a_day_from_a_subclass():
    # A subclass may answer any span; one that reaches past the calendar is refused, also
    # where subtracting it would leave the 64-bit range.
    assert TO_DATETIME(offset_of(None, 2024, 1, 1))[:2] == (1, ticks_of(datetime(2024, 1, 1)))
    assert TO_DATETIME(offset_of(timedelta(days=2), 2024, 1, 3))[:2] == (1, ticks_of(datetime(2024, 1, 1)) | UTC_KIND)
    for answer, fields in [(timedelta(days=10 ** 6), (2024, 1, 1)), (timedelta(days=-10 ** 7), (9999, 1, 1))]:
        with pytest.raises(OverflowError) as info:
            TO_DATETIME(offset_of(answer, *fields))
        assert str(info.value) == "value too large or too small for .Net DateTime"


def test_datetimeoffset_parameter_keeps_the_clock_time():
    assert TO_DATETIMEOFFSET(datetime(2024, 1, 1, 1, 0, tzinfo=hours(1))) == (
        1, ticks_of(datetime(2024, 1, 1, 1, 0)), TICKS_PER_HOUR)
    assert TO_DATETIMEOFFSET(time(5, 0, tzinfo=hours(-3))) == (1, 5 * TICKS_PER_HOUR, -3 * TICKS_PER_HOUR)
    assert TO_DATETIMEOFFSET(datetime(1, 1, 1, tzinfo=hours(1))) == (1, 0, TICKS_PER_HOUR)
    for value, error, message in [
        (datetime(2024, 1, 1), ValueError, "The tzinfo property of a given datetime should not be None"),
        (time(5), ValueError, "The tzinfo property of a given time should not be None"),
        (date(2024, 1, 1), TypeError, "can't build DateTime from 'datetime.date'"),
    ]:
        with pytest.raises(error) as info:
            TO_DATETIMEOFFSET(value)
        assert str(info.value) == message


LONGEST = timedelta(days=10675199, seconds=10085, microseconds=477580)
ONE_MICROSECOND = timedelta(microseconds=1)


@pytest.mark.parametrize("convert", [TO_TIMESPAN, READ_TIMESPAN])
@pytest.mark.parametrize("value, ticks", [
    (timedelta(0), 0),
    (timedelta(days=-1), -TICKS_PER_DAY),
    (timedelta(microseconds=-1), -10),
    (timedelta(days=-1, seconds=3600, microseconds=5), -23 * TICKS_PER_HOUR + 50),
    (timedelta(days=3, hours=4, microseconds=999999), 3 * TICKS_PER_DAY + 4 * TICKS_PER_HOUR + 9999990),
    (LONGEST, 9223372036854775800),
    (-LONGEST, -9223372036854775800),
])
def test_timespan(convert, value, ticks):
    assert convert(value)[:2] == (1, ticks)


@pytest.mark.parametrize("convert", [TO_TIMESPAN, READ_TIMESPAN])
def test_timespan_range_and_type(convert):
    for value in (LONGEST + ONE_MICROSECOND, -LONGEST - ONE_MICROSECOND, timedelta.max, timedelta.min):
        with pytest.raises(OverflowError) as info:
            convert(value)
        assert str(info.value) == "value too large or too small for .Net TimeSpan"
    with pytest.raises(TypeError) as info:
        convert(5)
    assert str(info.value) == "can't build TimeSpan from 'int'"


# ---- Reads made by .NET ---------------------------------------------------------------------

def test_read_datetime_keeps_an_aware_value_in_its_own_clock_time():
    naive = datetime(2024, 2, 29, 12)
    assert READ_DATETIME(naive)[:2] == (1, 638448048000000000)
    assert READ_DATETIME(naive.replace(tzinfo=hours(2))) == (2, 638448048000000000, 2 * TICKS_PER_HOUR)
    assert READ_DATETIME(naive.replace(tzinfo=timezone.utc)) == (2, 638448048000000000, 0)
    assert READ_DATETIME(datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=hours(-1)))[:2] == (
        2, 3155378975999999990)


def test_read_date_and_time():
    assert READ_DATE(date(2024, 2, 29))[:2] == (1, ticks_of(datetime(2024, 2, 29)))
    assert READ_DATE(date(1, 1, 1))[:2] == (1, 0)
    assert READ_TIME(time(23, 59, 59, 999999))[:2] == (1, TICKS_PER_DAY - 10)
    assert READ_TIME(time(1, 30, tzinfo=hours(2))) == (2, 15 * TICKS_PER_HOUR // 10, 2 * TICKS_PER_HOUR)


@pytest.mark.parametrize("read, value, type_name", [
    (READ_DATETIME, date(2024, 1, 1), "datetime.date"),
    (READ_DATETIME, "2024", "str"),
    (READ_DATE, time(1), "datetime.time"),
    (READ_TIME, datetime(2024, 1, 1), "datetime.datetime"),
])
def test_reads_check_the_type_before_the_layout(read, value, type_name):
    with pytest.raises(TypeError) as info:
        read(value)
    assert str(info.value) == "can't build DateTime from '%s'" % type_name


# ---- .NET to Python -------------------------------------------------------------------------

@pytest.mark.parametrize("word, offset, expected", [
    (0, 0, datetime(1, 1, 1)),
    (MAX_TICKS, 0, datetime(9999, 12, 31, 23, 59, 59, 999999)),
    (638448048000000000, 0, datetime(2024, 2, 29, 12)),
    # ticks below a microsecond are dropped
    (638448048000000000 + 19, 0, datetime(2024, 2, 29, 12, 0, 0, 1)),
    (638448048000000000 | UTC_KIND, 0, datetime(2024, 2, 29, 12, tzinfo=timezone.utc)),
    (638448048000000000 | LOCAL_KIND, 2 * TICKS_PER_HOUR, datetime(2024, 2, 29, 12, tzinfo=hours(2))),
    (638448048000000000 | 3 << 62, -TICKS_PER_HOUR // 2, datetime(2024, 2, 29, 12, tzinfo=timezone(timedelta(minutes=-30)))),
])
def test_datetime_result(word, offset, expected):
    result = write_date_time(word, offset)
    assert type(result) is datetime and result == expected
    assert result.tzinfo == expected.tzinfo
    assert result.utcoffset() == expected.utcoffset()


def test_datetime_result_zones():
    assert write_date_time(UTC_KIND).tzinfo is timezone.utc
    assert write_date_time(0, 5 * TICKS_PER_HOUR).tzinfo is None  # an unspecified kind ignores the offset
    with pytest.raises(ValueError):
        write_date_time(LOCAL_KIND, TICKS_PER_DAY)


@pytest.mark.parametrize("year", [1, 4, 100, 399, 400, 1600, 1900, 2000, 2023, 2024, 2100, 9999])
def test_calendar_round_trip_for_every_day_of_the_year(year):
    # Both directions against Python's calendar, across leap and century years.
    first = date(year, 1, 1).toordinal()
    last = date(year, 12, 31).toordinal()
    for ordinal in range(first, last + 1):
        day = datetime.combine(date.fromordinal(ordinal), time(13, 14, 15, 161718))
        word = TO_DATETIME(day)[1]
        assert word == ticks_of(day)
        assert write_date_time(word) == day


def test_datetimeoffset_result_is_always_aware():
    assert write_date_time_offset(638448048000000000, 0) == datetime(2024, 2, 29, 12, tzinfo=timezone.utc)
    result = write_date_time_offset(638448048000000000, -3 * TICKS_PER_HOUR)
    assert (result.replace(tzinfo=None), result.utcoffset()) == (datetime(2024, 2, 29, 12), timedelta(hours=-3))


@pytest.mark.parametrize("ticks, expected", [
    (0, timedelta(0)),
    (-15, timedelta(microseconds=-1)),
    (15, timedelta(microseconds=1)),
    (-TICKS_PER_DAY, timedelta(days=-1)),
    (-TICKS_PER_DAY - 10, timedelta(days=-1, microseconds=-1)),
    (MAX_INT64, timedelta(microseconds=922337203685477580)),
    (-MAX_INT64 - 1, timedelta(microseconds=-922337203685477580)),
])
def test_timespan_result(ticks, expected):
    assert WRITE_TIMESPAN(ticks) == expected


def test_timezone_result():
    assert WRITE_TIMEZONE(None, -1, 0) is timezone.utc
    assert WRITE_TIMEZONE(None, -1, 90 * 600000000) == timezone(timedelta(minutes=90))
    name = "Zürich"
    zone = WRITE_TIMEZONE(name.encode("utf-16-le"), len(name), TICKS_PER_HOUR)
    assert zone.tzname(None) == name and zone.utcoffset(None) == timedelta(hours=1)
    assert WRITE_TIMEZONE(b"", 0, 0).tzname(None) == ""
    with pytest.raises(ValueError):
        WRITE_TIMEZONE(None, -1, -TICKS_PER_DAY)


# ---- values given as objects ---------------------------------------------------------------

# A child that makes a value of each datetime type (as `made` names them), takes modules out of
# sys.modules and makes others unimportable, then hands each value over as an object, twice.
_GIVEN_AS_OBJECTS = """
import ctypes, json, sys
import brivex.diagram as m
class VariantArg(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int), ("value", ctypes.c_void_p)]
variant = ctypes.PyDLL(m.__file__).fn_conv_py_variant_to_clr_variant
variant.argtypes, variant.restype = [ctypes.py_object, ctypes.POINTER(VariantArg)], ctypes.c_int
import %s as made
values = [made.datetime(2024, 5, 6, 7, 8), made.date(2024, 5, 6), made.time(7, 8), made.timedelta(days=3)]
for name in TAKEN_OUT:
    del sys.modules[name]
for name in UNIMPORTABLE:
    sys.modules[name] = None
before = set(sys.modules)
kinds = []
for value in values * 2:
    arg = VariantArg()
    try:
        variant(value, ctypes.byref(arg))
        kinds.append(arg.kind)
    except Exception as e:
        kinds.append(type(e).__name__)
print("@@" + json.dumps([kinds, sorted(set(sys.modules) - before)]))
"""


@pytest.mark.parametrize("unimportable", [["decimal"], ["uuid"]])
@pytest.mark.parametrize("module, taken_out, imported", [
    ("_datetime", [], []),
    ("datetime", ["datetime"], []),
    ("datetime", ["datetime", "_datetime"], ["_datetime"]),
], ids=["made through _datetime", "datetime taken out", "datetime and _datetime taken out"])
def test_a_value_of_exactly_a_datetime_type_given_as_an_object_needs_no_decimal_nor_uuid(
        run_py, module, taken_out, imported, unimportable):
    # The first value of the process included, whatever module made it and whatever sys.modules
    # holds now: only the C module that makes the datetime types is imported, where it was taken out.
    result = run_py("TAKEN_OUT = %r\nUNIMPORTABLE = %r\n" % (taken_out, unimportable) + _GIVEN_AS_OBJECTS % module)
    assert result.returncode == 0, result.stderr
    assert result.json() == [[10, 11, 12, 13] * 2, imported]


@pytest.mark.parametrize("entry", ["None", "not a module", "module without the capsule"])
@pytest.mark.parametrize("first", ["typed", "as an object"])
def test_real_datetime_values_cross_whatever_sys_modules_holds_for_datetime_in_every_order(run_py, entry, first):
    # Where sys.modules["datetime"] holds None, another object or a module without the C capsule,
    # values of the datetime types still cross, typed and as objects, and a result comes back,
    # in either order: the interface is then the one of the C module that makes the types.
    result = run_py("ENTRY = %r\nFIRST = %r\n" % (entry, first) + textwrap.dedent("""
        import ctypes, datetime, json, sys, types
        import brivex.diagram as m
        lib = ctypes.PyDLL(m.__file__)
        def declare(name, argtypes, restype):
            fn = getattr(lib, name)
            fn.argtypes, fn.restype = argtypes, restype
            return fn
        class VariantArg(ctypes.Structure):
            _fields_ = [("kind", ctypes.c_int), ("value", ctypes.c_void_p)]
        variant = declare("fn_conv_py_variant_to_clr_variant", [ctypes.py_object, ctypes.POINTER(VariantArg)],
                          ctypes.c_int)
        Record = ctypes.c_longlong * 2
        to_datetime = declare("fn_conv_py_datetime_to_clr_datetime", [ctypes.py_object, Record], ctypes.c_int)
        to_timespan = declare("fn_conv_py_datetimedelta_to_clr_timespan", [ctypes.py_object, Record], ctypes.c_int)
        to_py = declare("fn_conv_clr_datetime_to_py_datetime", [Record], ctypes.py_object)
        values = [datetime.datetime(2024, 5, 6, 7, 8), datetime.date(2024, 5, 6), datetime.time(7, 8),
                  datetime.timedelta(days=3)]
        names = {name: value for name, value in vars(datetime).items() if name != "datetime_CAPI"}
        if ENTRY == "None":
            sys.modules["datetime"] = None
        elif ENTRY == "not a module":
            sys.modules["datetime"] = types.SimpleNamespace(**names)
        else:
            sys.modules["datetime"] = holder = types.ModuleType("datetime")
            vars(holder).update(names)
        def answer(call, *args):
            try:
                return call(*args)
            except Exception as e:
                return type(e).__name__
        def typed():
            out = [answer(to_datetime, value, Record()) for value in values[:3]]
            out.append(answer(to_timespan, values[3], Record()))
            out.append(answer(lambda: str(to_py(Record(ticks, 0)))))
            return out
        def as_object():
            kinds = []
            for value in values:
                arg = VariantArg()
                kinds.append(answer(lambda: variant(value, ctypes.byref(arg)) and arg.kind))
            return kinds
        ticks = (values[0] - datetime.datetime(1, 1, 1)) // datetime.timedelta(microseconds=1) * 10
        if FIRST == "typed":
            answers = {"typed": typed(), "object": as_object()}
        else:
            answers = {"object": as_object(), "typed": typed()}
        print("@@" + json.dumps(answers))
    """))
    assert result.returncode == 0, result.stderr
    assert result.json() == {"typed": [1, 1, 1, 1, "2024-05-06 07:08:00"], "object": [10, 11, 12, 13]}


# ---- a pure-Python datetime in sys.modules ---------------------------------------------------

# A child whose sys.modules["datetime"] is the pure-Python datetime (3.12 on `_pydatetime`; before,
# datetime.py imported while `_datetime` is blocked, then unblocked), as `pure`. With FIRST "real
# values", real datetime values crossed both ways before. It reports what each crossing answers,
# and which modules the crossings of the pure values imported.
_PURE_DATETIME = """
import ctypes, json, sys
import brivex.diagram as m
import standin_marshal as net
lib = ctypes.PyDLL(m.__file__)
Record = ctypes.c_longlong * 2
def declare(name, argtypes, restype):
    fn = getattr(lib, name)
    fn.argtypes, fn.restype = argtypes, restype
    return fn
class VariantArg(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int), ("value", ctypes.c_void_p)]
variant = declare("fn_conv_py_variant_to_clr_variant", [ctypes.py_object, ctypes.POINTER(VariantArg)], ctypes.c_int)
converters = {name: declare("fn_conv_py_" + name, [ctypes.py_object, Record], ctypes.c_int)
              for name in ("datetime_to_clr_datetime", "datetime_to_clr_datetimeoffset",
                           "datetimedelta_to_clr_timespan")}
def answer(call, *args):
    try:
        return call(*args)
    except Exception as e:
        return [type(e).__name__, str(e)]
def convert(name, value):
    record = Record(-7, -7)
    result = converters[name](value, record)
    return [result, record[0], record[1]]
def kind(value):
    arg = VariantArg()
    return variant(value, ctypes.byref(arg)) and arg.kind
props = m.Diagram().document_props
if FIRST == "real values":
    import datetime as real
    props.time_created = real.datetime(2024, 1, 2)
    assert type(props.time_created) is real.datetime and kind(real.timedelta(1)) == 13
if sys.version_info >= (3, 12):
    import _pydatetime as pure
    sys.modules["datetime"] = pure
else:
    saved = sys.modules.pop("_datetime", None)
    sys.modules["_datetime"] = None
    sys.modules.pop("datetime", None)
    import datetime as pure
    del sys.modules["_datetime"]
    if saved is not None:
        sys.modules["_datetime"] = saved
assert not hasattr(pure, "datetime_CAPI") and pure.datetime.__flags__ & 1 << 9  # a class of Python code
before = set(sys.modules)
pure_zone = pure.timezone(pure.timedelta(hours=2))
aware = pure.datetime(2024, 5, 6, 7, 8, 9, 10, tzinfo=pure_zone)
naive = pure.datetime(2024, 5, 6, 7, 8, 9, 10)
span = pure.timedelta(days=-3, seconds=5, microseconds=7)
answers = {
    "typed": [answer(convert, name, value) for name, value in [
        ("datetime_to_clr_datetime", naive), ("datetime_to_clr_datetime", aware),
        ("datetime_to_clr_datetime", pure.date(2024, 5, 6)), ("datetime_to_clr_datetime", pure.time(7, 8, tzinfo=pure_zone)),
        ("datetime_to_clr_datetimeoffset", aware), ("datetime_to_clr_datetimeoffset", naive),
        ("datetime_to_clr_datetimeoffset", pure.date(2024, 5, 6)), ("datetimedelta_to_clr_timespan", span),
        ("datetimedelta_to_clr_timespan", 5), ("datetime_to_clr_datetime", "2024")]],
    "object": [answer(kind, value) for value in (naive, pure.date(2024, 5, 6), pure.time(7, 8), span)],
    "read": [answer(net.read, value, name) for value, name in [
        (naive, "datetime"), (aware, "datetime"), (pure.date(2024, 5, 6), "date"),
        (pure.time(7, 8, tzinfo=pure_zone), "time"), (span, "timespan"), (pure.date(2024, 5, 6), "datetime")]],
}
def same(result, expected, cls, zone=None):
    ok = type(result) is cls and result == expected and (zone is None or result.tzinfo is zone or
                                                       type(result.tzinfo) is pure.timezone)
    return True if ok else repr(result)
def property_round_trip(value):
    props.time_created = value
    return same(props.time_created, value, pure.datetime, pure.timezone.utc)
answers["results"] = [
    answer(property_round_trip, aware),
    same(net.write("datetime 0 0"), pure.datetime(1, 1, 1), pure.datetime),
    same(net.write("datetime 0 1"), pure.datetime(1, 1, 1, tzinfo=pure.timezone.utc), pure.datetime, pure.timezone.utc),
    same(net.write("datetime 638505760800000000 2 72000000000"), pure.datetime(2024, 5, 6, 7, 8, tzinfo=pure_zone),
         pure.datetime, pure_zone),
    same(net.write("datetimeoffset 0 0 -36000000000"), pure.datetime(1, 1, 1, tzinfo=pure.timezone(-pure.timedelta(hours=1))),
         pure.datetime, pure_zone),
    same(net.write("timespan -15"), pure.timedelta(microseconds=-1), pure.timedelta),
    same(net.write("timezone 36000000000 005a"), pure.timezone(pure.timedelta(hours=1), "Z"), pure.timezone),
    net.write("timezone 0") is pure.timezone.utc,
    answer(net.write, "datetime 0 2 864000000000"),
]
answers["imported"] = sorted(set(sys.modules) - before)
if FIRST == "real values":
    answers["real"] = [kind(real.datetime(1, 1, 1)), answer(convert, "datetime_to_clr_datetime", real.date(1, 1, 1))]
class Later(pure.datetime):
    pass
class Odd(pure.datetime):
    hour = property(lambda self: self.answer() if callable(self.answer) else self.answer)
def odd(value):
    o = Odd(2024, 5, 6)
    o.__dict__["answer"] = value
    return o
def key_error():
    raise KeyError("no hour")
answers["subclasses"] = [answer(kind, Later(2024, 5, 6)), answer(convert, "datetime_to_clr_datetime", Later(1, 1, 1))]
answers["odd"] = [answer(convert, "datetime_to_clr_datetime", odd(value)) for value in (24, "7", key_error)]
print("@@" + json.dumps(answers))
"""


def ticks_kind(value, kind=0):
    return signed(ticks_of(value) | kind << 62)


@pytest.fixture(scope="module", params=["pure values", "real values"])
def pure(request):
    """What the child of _PURE_DATETIME reports, once for each FIRST."""
    result = run_python("FIRST = %r\n" % request.param + _PURE_DATETIME)
    assert result.returncode == 0, result.stderr
    return result.json()


WHEN = datetime(2024, 5, 6, 7, 8, 9, 10)
SPAN_TICKS = -3 * TICKS_PER_DAY + 50000070


def test_pure_python_datetime_values_cross_typed(pure):
    # DateTime, DateTimeOffset and TimeSpan parameters, each read as the C types' values are:
    # the zone's offset is the pure timedelta its utcoffset() answers.
    assert pure["typed"] == [
        [1, ticks_kind(WHEN), -7],
        [1, ticks_kind(WHEN - timedelta(hours=2), 1), -7],
        [1, ticks_of(datetime(2024, 5, 6)), -7],
        [1, ticks_kind(datetime(1, 1, 1, 5, 8), 1), -7],
        [1, ticks_of(WHEN), 2 * TICKS_PER_HOUR],
        ["ValueError", "The tzinfo property of a given datetime should not be None"],
        ["TypeError", "can't build DateTime from 'date'"],
        [1, SPAN_TICKS, -7],
        ["TypeError", "can't build TimeSpan from 'int'"],
        ["TypeError", "can't build DateTime from 'str'"],
    ]


def test_pure_python_datetime_values_cross_as_objects_and_as_net_reads_them(pure):
    assert pure["object"] == [10, 11, 12, 13]
    assert pure["subclasses"] == [10, [1, 0, -7]]
    assert pure["read"] == [
        "datetime ticks=%d kind=0" % ticks_of(WHEN),
        "datetime ticks=%d kind=0 offset=%d" % (ticks_of(WHEN), 2 * TICKS_PER_HOUR),
        "date ticks=%d kind=0" % ticks_of(datetime(2024, 5, 6)),
        "time ticks=%d kind=0 offset=%d" % (ticks_of(datetime(1, 1, 1, 7, 8)), 2 * TICKS_PER_HOUR),
        "timespan %d" % SPAN_TICKS,
        ["TypeError", "can't build DateTime from 'date'"],
    ]


def test_net_values_come_back_in_the_pure_python_datetime_classes(pure):
    # A DateTime property, DateTime and DateTimeOffset words, a TimeSpan and zones: each of the
    # pure module's class (its timezone.utc for UTC), also after real values came back before; a
    # zone of a day is refused by the pure timezone as by the C one.
    assert pure["results"][:-1] == [True] * 8
    assert pure["results"][-1][0] == "ValueError"


def test_crossing_pure_python_datetime_values_imports_nothing(pure):
    # Neither the C module nor, for an object of exactly a pure class, decimal or uuid; a real value
    # made before the pure module took its place still crosses, typed and as an object.
    assert pure["imported"] == []
    assert pure.get("real", [10, [1, 0, -7]]) == [10, [1, 0, -7]]


def test_pure_python_datetime_fields_are_checked_as_they_are_read(pure):
    # A subclass's attribute is Python code: a field out of its range, one that is no int, and one
    # that raises.
    assert pure["odd"] == [
        ["OverflowError", "value too large or too small for .Net DateTime"],
        ["TypeError", "can't build DateTime from 'Odd'"],
        ["KeyError", "'no hour'"],
    ]
