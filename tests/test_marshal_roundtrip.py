"""Values crossing through the static callback table as .NET reaches it: by sub-table and position, with .NET's records."""
import math
import struct
import uuid
from datetime import date, datetime, time, timedelta, timezone
from decimal import Decimal, DecimalTuple

import pytest

import brivex.diagram  # noqa: F401  (start-up registers the callback tables with the assembly)
import standin_marshal as net

EPOCH = datetime(1, 1, 1)
TICKS_MAX = 3155378975999999999
HOUR = 36000000000
DAY = 24 * HOUR
TIMESPAN_MAX_DELTA = timedelta(days=10675199, seconds=10085, microseconds=477580)


def ticks_of(value):
    """.NET ticks of a naive datetime's clock time, in Python's own arithmetic."""
    return (value - EPOCH) // timedelta(microseconds=1) * 10


def decimal_text(mantissa, scale=0, negative=False):
    flags = (0x80000000 if negative else 0) | (scale << 16)
    return "decimal lo=%d mid=%d hi=%d flags=0x%08x" % (
        mantissa & 0xFFFFFFFF, (mantissa >> 32) & 0xFFFFFFFF, mantissa >> 64, flags)


def double_text(value):
    return "double %s bits=%s" % (
        {math.inf: "inf", -math.inf: "-inf"}.get(value, "nan" if value != value else "%.17g" % value),
        struct.pack(">d", value).hex())


# --- Python to .NET: the read sub-table --------------------------------------------------------

@pytest.mark.parametrize("value, text", [
    ("", "string w=1 len=0 data="),
    ("abc", "string w=1 len=3 data=61 62 63"),
    ("\xe9\xff", "string w=1 len=2 data=e9 ff"),
    ("a\u20ac\uffff", "string w=2 len=3 data=0061 20ac ffff"),
    ("a\U0001f600\U0010ffff", "string w=4 len=3 data=00000061 0001f600 0010ffff"),
])
def test_read_string_view_of_each_width(value, text):
    assert net.read(value, "string") == text


@pytest.mark.parametrize("value, text", [
    (True, "bool 1"), (False, "bool 0"), ([], "bool 0"), ([0], "bool 1"), (0.0, "bool 0"),
    (5, "long int32 5"),
    (2 ** 31 - 1, "long int32 2147483647"), (-2 ** 31, "long int32 -2147483648"),
    (2 ** 16 - 1, "long int32 65535"), (2 ** 32 - 1, "long int64 4294967295"),
    (2 ** 31, "long int64 2147483648"), (-2 ** 31 - 1, "long int64 -2147483649"),
    (2 ** 63 - 1, "long int64 9223372036854775807"), (-2 ** 63, "long int64 -9223372036854775808"),
    (2 ** 63, "long uint64 9223372036854775808"), (2 ** 64 - 1, "long uint64 18446744073709551615"),
    (1.5, double_text(1.5)), (-0.0, double_text(-0.0)), (5e-324, double_text(5e-324)),
    (1.7976931348623157e308, double_text(1.7976931348623157e308)),
    (math.inf, double_text(math.inf)), (-math.inf, double_text(-math.inf)), (math.nan, double_text(math.nan)),
    (3, double_text(3.0)),
], ids=repr)
def test_read_scalars(value, text):
    kind = text.split()[0]
    assert net.read(value, kind) == text


class _Falsy:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize("value, kind, error, message", [
    (2 ** 64, "long", TypeError, "can't build integer value from 'int'"),
    (-2 ** 63 - 1, "long", TypeError, "can't build integer value from 'int'"),
    (2 ** 1024, "double", OverflowError, None),
    ("1.5", "double", TypeError, None),
    (_Falsy(), "bool", ZeroDivisionError, "no truth"),
])
def test_read_scalar_failures_leave_the_error_pending(value, kind, error, message):
    with pytest.raises(error) as info:
        net.read(value, kind)
    if message is not None:
        assert str(info.value) == message


MAX96 = 2 ** 96 - 1


@pytest.mark.parametrize("value, text", [
    (Decimal("1.50"), decimal_text(150, 2)),
    (Decimal("-0.00"), decimal_text(0)),
    (Decimal("79228162514264337593543950335"), decimal_text(MAX96)),
    (Decimal("-7.9228162514264337593543950335"), decimal_text(MAX96, 28, True)),
    (Decimal("1E+28"), decimal_text(10 ** 28)),
    # 29 digits at scale 28 leave 96 bits: one digit is dropped, half to even.
    (Decimal("9.9999999999999999999999999999"), decimal_text(10 ** 28, 27)),
    (Decimal("0.00000000000000000000000000005"), decimal_text(0)),
    (Decimal("0.00000000000000000000000000006"), decimal_text(1, 28)),
    (Decimal("0.000000000000000000000000000050001"), decimal_text(1, 28)),
    (DecimalTuple(1, (1, 2, 5), -1), decimal_text(125, 1, True)),
])
@pytest.mark.parametrize("kind", ["decimal", "decimal_tuple"])
def test_read_decimal_record(value, text, kind):
    if kind == "decimal_tuple" and isinstance(value, Decimal):
        value = value.as_tuple()
    assert net.read(value, kind) == text


@pytest.mark.parametrize("value, kind, error, message", [
    (Decimal("79228162514264337593543950336"), "decimal", OverflowError, "value too large for .Net decimal"),
    (Decimal("1E+29"), "decimal", OverflowError, "value too large for .Net decimal"),
    (Decimal("NaN"), "decimal", OverflowError, "value is not a number"),
    (Decimal("-Infinity"), "decimal", OverflowError, "value too large for .Net 'Decimal'"),
    ("1", "decimal", TypeError, "can't build Decimal from 'str'"),
    # The tuple position reads attributes: a Decimal has none, so the two positions are not interchangeable.
    (Decimal("1"), "decimal_tuple", AttributeError, None),
])
def test_read_decimal_refused(value, kind, error, message):
    with pytest.raises(error) as info:
        net.read(value, kind)
    if message is not None:
        assert str(info.value) == message


UTC1 = timezone(timedelta(hours=1))
WEST = timezone(-timedelta(hours=5, minutes=30))


@pytest.mark.parametrize("value, kind, text", [
    (datetime(2024, 2, 29, 12), "datetime", "datetime ticks=638448048000000000 kind=0"),
    (datetime(1, 1, 1), "datetime", "datetime ticks=0 kind=0"),
    (datetime(9999, 12, 31, 23, 59, 59, 999999), "datetime", "datetime ticks=3155378975999999990 kind=0"),
    # Aware values reach .NET as a DateTimeOffset: their own clock time and the offset.
    (datetime(2024, 1, 1, 1, tzinfo=timezone.utc), "datetime",
     "datetime ticks=%d kind=0 offset=0" % ticks_of(datetime(2024, 1, 1, 1))),
    (datetime(2024, 1, 1, 1, tzinfo=UTC1), "datetime",
     "datetime ticks=%d kind=0 offset=%d" % (ticks_of(datetime(2024, 1, 1, 1)), HOUR)),
    (datetime(1, 1, 1, tzinfo=UTC1), "datetime", "datetime ticks=0 kind=0 offset=%d" % HOUR),
    (datetime(9999, 12, 31, 23, 59, tzinfo=WEST), "datetime",
     "datetime ticks=%d kind=0 offset=%d" % (ticks_of(datetime(9999, 12, 31, 23, 59)), -55 * HOUR // 10)),
    (date(1, 1, 1), "date", "date ticks=0 kind=0"),
    (date(9999, 12, 31), "date", "date ticks=%d kind=0" % ticks_of(datetime(9999, 12, 31))),
    (time(1, 30), "time", "time ticks=54000000000 kind=0"),
    (time(23, 59, 59, 999999), "time", "time ticks=863999999990 kind=0"),
    (time(1, 30, tzinfo=timezone(timedelta(hours=2))), "time", "time ticks=54000000000 kind=0 offset=%d" % (2 * HOUR)),
    (timedelta(0), "timespan", "timespan 0"),
    (timedelta(microseconds=-1), "timespan", "timespan -10"),
    (timedelta(days=-1), "timespan", "timespan -864000000000"),
    (TIMESPAN_MAX_DELTA, "timespan", "timespan 9223372036854775800"),
    (-TIMESPAN_MAX_DELTA, "timespan", "timespan -9223372036854775800"),
])
def test_read_dates_times_and_spans(value, kind, text):
    assert net.read(value, kind) == text


@pytest.mark.parametrize("value, kind", [
    (TIMESPAN_MAX_DELTA + timedelta(microseconds=1), "timespan"),
    (-TIMESPAN_MAX_DELTA - timedelta(microseconds=1), "timespan"),
])
def test_read_span_out_of_range(value, kind):
    with pytest.raises(OverflowError, match="^value too large or too small for .Net TimeSpan$"):
        net.read(value, kind)


@pytest.mark.parametrize("value", [
    uuid.UUID("00112233-4455-6677-8899-aabbccddeeff"),
    uuid.UUID(int=0), uuid.UUID(int=2 ** 128 - 1), uuid.uuid4(),
])
def test_read_guid_in_net_memory_order(value):
    assert net.read(value, "guid") == "guid " + value.bytes_le.hex()


def test_read_guid_names_nets_byte_order():
    text = net.read(uuid.UUID("00112233-4455-6677-8899-aabbccddeeff"), "guid")
    assert text == "guid 33221100554477668899aabbccddeeff"


# --- .NET to Python: the write sub-table -------------------------------------------------------

def _same(a, b):
    """Equal with the same type; floats by their bits (NaN and -0.0 included)."""
    if isinstance(a, float):
        return type(b) is float and struct.pack("<d", a) == struct.pack("<d", b)
    return type(a) is type(b) and a == b


@pytest.mark.parametrize("text, value", [
    ("bool 1", True), ("bool 0", False), ("bool -1", True), ("bool 2", True),
    ("long 2147483647", 2 ** 31 - 1), ("long -2147483648", -2 ** 31), ("long -1", -1),
    ("ulong 4294967295", 2 ** 32 - 1), ("ulong 65535", 2 ** 16 - 1), ("ulong 0", 0),
    ("longlong 9223372036854775807", 2 ** 63 - 1), ("longlong -9223372036854775808", -2 ** 63),
    ("ulonglong 18446744073709551615", 2 ** 64 - 1),
    ("double 1.5", 1.5), ("double -0", -0.0), ("double 0x1p-1074", 5e-324),
    ("double inf", math.inf), ("double -inf", -math.inf), ("double nan", math.nan),
    ("char 41", "A"), ("char 20ac", "\u20ac"), ("char ffff", "\uffff"), ("char 0", "\x00"),
])
def test_write_scalars(text, value):
    assert _same(value, net.write(text))


@pytest.mark.parametrize("text, value", [
    ("decimal 150 0 0 0x00020000", "1.50"),
    ("decimal 0 0 0 0x00020000", "0.00"),
    ("decimal 0 0 0 0x80000000", "-0"),
    ("decimal 1 0 0 0x001c0000", "1E-28"),
    ("decimal 0xffffffff 0xffffffff 0xffffffff 0", "79228162514264337593543950335"),
    ("decimal 0xffffffff 0xffffffff 0xffffffff 0x801c0000", "-7.9228162514264337593543950335"),
    ("decimal 0 0 1 0", str(2 ** 64)),
    ("decimal 0 1 0 0", str(2 ** 32)),
])
def test_write_decimal(text, value):
    result = net.write(text)
    assert type(result) is Decimal
    # Same value and the same digits: the scale .NET gave survives (1.50 stays 1.50).
    assert result.as_tuple() == Decimal(value).as_tuple()


@pytest.mark.parametrize("text, value", [
    ("datetime 0 0", datetime(1, 1, 1)),
    ("datetime %d 0" % TICKS_MAX, datetime(9999, 12, 31, 23, 59, 59, 999999)),
    ("datetime %d 0" % (ticks_of(datetime(2024, 2, 29, 12)) + 15), datetime(2024, 2, 29, 12, 0, 0, 1)),
    ("datetime %d 1 %d" % (ticks_of(datetime(2024, 1, 1)), HOUR), datetime(2024, 1, 1, tzinfo=timezone.utc)),
    ("datetime %d 2 %d" % (ticks_of(datetime(2024, 1, 1)), HOUR), datetime(2024, 1, 1, tzinfo=UTC1)),
    ("datetime %d 3 %d" % (ticks_of(datetime(2024, 1, 1)), -55 * HOUR // 10), datetime(2024, 1, 1, tzinfo=WEST)),
    # A DateTimeOffset is always aware, whatever kind its clock word carries.
    ("datetimeoffset %d 0 %d" % (ticks_of(datetime(2024, 1, 1)), HOUR), datetime(2024, 1, 1, tzinfo=UTC1)),
    ("datetimeoffset 0 0 0", datetime(1, 1, 1, tzinfo=timezone.utc)),
])
def test_write_datetime(text, value):
    result = net.write(text)
    assert type(result) is datetime
    assert result == value and result.tzinfo == value.tzinfo
    assert result.replace(tzinfo=None) == value.replace(tzinfo=None)


def test_write_utc_datetime_is_in_the_utc_zone():
    assert net.write("datetime 0 1 12345").tzinfo is timezone.utc


def test_write_unspecified_datetime_ignores_the_offset_word():
    assert net.write("datetime 0 0 %d" % HOUR).tzinfo is None


@pytest.mark.parametrize("ticks, value", [
    (0, timedelta(0)), (5, timedelta(0)), (-15, timedelta(microseconds=-1)),
    (-DAY, timedelta(days=-1)),
    (2 ** 63 - 1, TIMESPAN_MAX_DELTA),
    (-2 ** 63, timedelta(microseconds=-(2 ** 63 // 10))),
])
def test_write_timespan(ticks, value):
    assert net.write("timespan %d" % ticks) == value


@pytest.mark.parametrize("text, value", [
    ("timezone 0", timezone(timedelta(0))),
    ("timezone %d" % HOUR, UTC1),
    ("timezone %d 0045 0053 0054" % (-5 * HOUR), timezone(timedelta(hours=-5), "EST")),
    ("timezone %d 20ac d83d de00" % (DAY - 10), timezone(timedelta(microseconds=DAY // 10 - 1), "\u20ac\U0001f600")),
])
def test_write_timezone(text, value):
    result = net.write(text)
    assert type(result) is timezone
    assert result == value and result.tzname(None) == value.tzname(None)


@pytest.mark.parametrize("value", [
    uuid.UUID("00112233-4455-6677-8899-aabbccddeeff"), uuid.UUID(int=0), uuid.UUID(int=2 ** 128 - 1),
])
def test_write_guid_from_net_memory_order(value):
    result = net.write("guid " + value.bytes_le.hex())
    assert type(result) is uuid.UUID and result == value


@pytest.mark.parametrize("text, error", [
    ("char d800", LookupError),                 # a lone surrogate fails in the decoder
    ("timezone %d" % DAY, ValueError),          # the interpreter's own range of timezone
    ("timezone 0 dc00", LookupError),
])
def test_write_failures_come_from_the_callback(text, error):
    with pytest.raises(error):
        net.write(text)


# --- strings and bytes through the registered builders -----------------------------------------

@pytest.mark.parametrize("units, value", [
    ([], ""),
    ([0x41, 0xe9], "A\xe9"),
    ([0x20ac, 0xffff], "\u20ac\uffff"),
    ([0xd83d, 0xde00, 0x41], "\U0001f600A"),
    ([0xdbff, 0xdfff], "\U0010ffff"),
])
def test_str_from_net_text(units, value):
    result = net.str_from_units(units)
    assert type(result) is str and result == value


@pytest.mark.parametrize("units", [[0xd800], [0x41, 0xdc00], [0xde00, 0xd83d]])
def test_str_with_unpaired_surrogate_raises_lookup_error(units):
    with pytest.raises(LookupError):
        net.str_from_units(units)


@pytest.mark.parametrize("data", [b"", b"\x00", bytes(range(256))])
def test_bytes_from_net_arrive_as_bytearray(data):
    result = net.bytes_from(data)
    assert type(result) is bytearray and result == data


# --- buffer views .NET opens itself: the buffer sub-table --------------------------------------

def _view_text(data):
    return "bytes size=80 cleared=1 held=1 len=%d data=%s" % (len(data), data.hex())


@pytest.mark.parametrize("obj, data", [
    (b"abc", b"abc"),
    (b"", b""),
    (bytearray(b"\x00\xff"), b"\x00\xff"),
    (memoryview(b"abcdef")[1:4], b"bcd"),
    (memoryview(bytearray(range(8))).cast("H")[1:3], bytes([2, 3, 4, 5])),
], ids=["bytes", "empty", "bytearray", "memoryview", "cast-memoryview"])
def test_buffer_view_of_each_buffer_kind(obj, data):
    assert net.read_buffer(obj) == _view_text(data)


@pytest.mark.parametrize("obj", [memoryview(b"abcdef")[::2], "text", 5], ids=["strided", "str", "int"])
def test_buffer_view_refused(obj):
    with pytest.raises(BufferError, match="^can't get internal buffer$"):
        net.read_buffer(obj)


def test_buffer_view_is_held_until_net_releases_it():
    data = bytearray(b"xyz")
    try:
        assert net.read_buffer(data, keep=True) == _view_text(b"xyz")
        with pytest.raises(BufferError):
            data.append(0)  # an exported buffer pins the bytearray's memory
    finally:
        assert net.release_buffers() == 1
    data.append(0x21)
    assert data == b"xyz!"
