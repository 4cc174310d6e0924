"""Numbers and Booleans: strict parameter converters, the reads .NET makes and the values it builds."""
import ctypes
import enum
import math

import pytest

import brivex.diagram

lib = ctypes.PyDLL(brivex.diagram.__file__)


def converter(name, ctype):
    """Calls an "O&" converter; a refusal surfaces as the Python error it set."""
    function = getattr(lib, name)
    function.argtypes = [ctypes.py_object, ctypes.POINTER(ctype)]
    function.restype = ctypes.c_int

    def call(value):
        out = ctype()
        assert function(value, ctypes.byref(out)) == 1
        return out.value

    return call


def writer(name, ctype):
    function = getattr(lib, name)
    function.argtypes = [ctype]
    function.restype = ctypes.py_object
    return function


INT8 = converter("fn_conv_py_long_to_clr_int8", ctypes.c_byte)
UINT8 = converter("fn_conv_py_ulong_to_clr_uint8", ctypes.c_ubyte)
INT16 = converter("fn_conv_py_long_to_clr_int16", ctypes.c_short)
UINT16 = converter("fn_conv_py_ulong_to_clr_uint16", ctypes.c_ushort)
INT32 = converter("fn_conv_py_long_to_clr_int32", ctypes.c_int32)
UINT32 = converter("fn_conv_py_ulong_to_clr_uint32", ctypes.c_uint32)
INT64 = converter("fn_conv_py_long_to_clr_int64", ctypes.c_int64)
UINT64 = converter("fn_conv_py_ulong_to_clr_uint64", ctypes.c_uint64)
DOUBLE = converter("fn_conv_py_float_to_clr_double", ctypes.c_double)
SINGLE = converter("fn_conv_py_float_to_clr_float", ctypes.c_float)
BOOL = converter("fn_conv_py_bool_to_clr_bool", ctypes.c_bool)
INTEGER_CONVERTERS = [INT8, UINT8, INT16, UINT16, INT32, UINT32, INT64, UINT64]


class Colour(enum.IntEnum):
    RED = 1
    HUGE = 2 ** 40


class Style(enum.IntFlag):
    BOLD = 1
    ITALIC = 2


class Count(int):
    pass


class Ratio(float):
    pass


@pytest.mark.parametrize("convert, value", [
    (INT8, -128), (INT8, 127), (UINT8, 0), (UINT8, 255), (INT16, -32768), (INT16, 32767),
    (UINT16, 0), (UINT16, 65535), (INT32, -2 ** 31), (INT32, 2 ** 31 - 1), (INT32, -1),
    (UINT32, 0), (UINT32, 2 ** 32 - 1), (INT64, -2 ** 63), (INT64, 2 ** 63 - 1), (INT64, -1),
    (UINT64, 2 ** 64 - 1),
])
def test_integer_limits_are_accepted(convert, value):
    assert convert(value) == value


@pytest.mark.parametrize("convert, value, message", [
    (INT8, 128, "value '128' is out of the INT8 range"),
    (INT8, -129, "value '-129' is out of the INT8 range"),
    (UINT8, 256, "value '256' is out of the UINT8 range"),
    (INT16, 32768, "value '32768' is out of the INT16 range"),
    (UINT16, 65536, "value '65536' is out of the UINT16 range"),
    (INT32, 2 ** 31, "value '2147483648' is out of the INT32 range"),
    (INT32, -2 ** 31 - 1, "value '-2147483649' is out of the INT32 range"),
    (INT32, 2 ** 63 - 1, "value '9223372036854775807' is out of the INT32 range"),
    (UINT32, 2 ** 32, "value '4294967296' is out of the UINT32 range"),
    # the largest 64-bit value is read, then refused by the width test, printed unsigned
    (UINT32, 2 ** 64 - 1, "value '18446744073709551615' is out of the UINT32 range"),
])
def test_integer_one_past_the_limit_has_the_fixed_message(convert, value, message):
    with pytest.raises(OverflowError) as info:
        convert(value)
    assert str(info.value) == message


@pytest.mark.parametrize("convert, value", [
    (INT32, 2 ** 64), (INT32, -2 ** 63 - 1), (INT64, 2 ** 63), (INT64, -2 ** 63 - 1),
    (UINT16, -1), (UINT32, -1), (UINT32, 2 ** 64), (UINT64, 2 ** 64), (UINT64, -1),
])
def test_integer_beyond_64_bits_or_negative_unsigned_raises_the_interpreters_error(convert, value):
    # The interpreter's own OverflowError, not the fixed range message.
    with pytest.raises(OverflowError) as info:
        convert(value)
    assert "range" not in str(info.value)


@pytest.mark.parametrize("value, type_name", [
    (True, "bool"), (False, "bool"), (1.0, "float"), ("1", "str"), (None, "NoneType"), (Count(3), "Count"),
])
@pytest.mark.parametrize("convert", INTEGER_CONVERTERS)
def test_integer_refuses_other_types(convert, value, type_name):
    with pytest.raises(TypeError) as info:
        convert(value)
    assert str(info.value) == "integer argument expected, got '%s'" % type_name


@pytest.mark.parametrize("convert", INTEGER_CONVERTERS)
def test_enumeration_members_are_integers(convert):
    assert convert(Colour.RED) == 1
    assert convert(Style.BOLD | Style.ITALIC) == 3


def test_enumeration_member_is_range_tested():
    assert INT64(Colour.HUGE) == 2 ** 40
    with pytest.raises(OverflowError) as info:
        INT32(Colour.HUGE)
    assert str(info.value) == "value '1099511627776' is out of the INT32 range"


def test_integer_acceptance_check():
    check = lib.PyShLong_Check
    check.argtypes = [ctypes.py_object]
    check.restype = ctypes.c_int
    cases = [(5, 1), (Colour.RED, 1), (Style.BOLD, 1), (True, 0), (Count(5), 0), (5.0, 0), ("5", 0)]
    assert [check(value) for value, _ in cases] == [expected for _, expected in cases]


@pytest.mark.parametrize("value", [0.0, -1.0, 1.5, -2.5e300, 5e-324, float("inf"), float("-inf"), Ratio(0.25)])
def test_double_takes_floats(value):
    assert DOUBLE(value) == value


def test_double_keeps_nan():
    assert math.isnan(DOUBLE(float("nan")))
    assert math.isnan(SINGLE(float("nan")))


@pytest.mark.parametrize("convert", [DOUBLE, SINGLE])
@pytest.mark.parametrize("value, type_name", [(1, "int"), (True, "bool"), ("1.0", "str"), (None, "NoneType")])
def test_floating_point_refuses_non_floats(convert, value, type_name):
    with pytest.raises(TypeError) as info:
        convert(value)
    assert str(info.value) == "numeric argument expected, got '%s'" % type_name


FLT_MAX = float.fromhex("0x1.fffffep127")


@pytest.mark.parametrize("value, expected", [
    (0.1, ctypes.c_float(0.1).value),
    (-1.0, -1.0),
    (FLT_MAX, FLT_MAX),
    # below halfway to 2**128 rounds down to the largest single; from halfway on, to infinity
    (float.fromhex("0x1.fffffefffffffp127"), FLT_MAX),
    (float.fromhex("0x1.ffffffp127"), float("inf")),
    (-float.fromhex("0x1.ffffffp127"), float("-inf")),
    (1e300, float("inf")),
    (-1e300, float("-inf")),
    (1e-50, 0.0),
])
def test_single_rounds_to_nearest(value, expected):
    assert SINGLE(value) == expected


def test_bool_takes_only_bool():
    assert BOOL(True) is True and BOOL(False) is False
    for value, type_name in [(1, "int"), (0, "int"), (None, "NoneType"), (Colour.RED, "Colour")]:
        with pytest.raises(TypeError) as info:
            BOOL(value)
        assert str(info.value) == "can't build bool from '%s'" % type_name


class Truthy:
    def __init__(self, answer):
        self.answer = answer

    def __bool__(self):
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


def test_read_bool_is_the_truth_test():
    read = lib.fn_read_py_bool
    read.argtypes = [ctypes.py_object]
    read.restype = ctypes.c_int
    assert [read(v) for v in (True, False, 0, 7, [], [0], None, Truthy(True), Truthy(False))] == [
        1, 0, 0, 1, 0, 1, 0, 1, 0]
    with pytest.raises(ZeroDivisionError):
        read(Truthy(ZeroDivisionError("no answer")))


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def read_vers_long(value):
    out = ctypes.c_longlong(12345)
    read = lib.fn_read_py_vers_long
    read.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.c_longlong)]
    read.restype = ctypes.c_int
    return read(value, ctypes.byref(out)), out.value


@pytest.mark.parametrize("value, expected", [
    (0, (1, 0)), (-1, (1, -1)), (2 ** 31 - 1, (1, 2 ** 31 - 1)), (-2 ** 31, (1, -2 ** 31)),
    (2 ** 31, (2, 2 ** 31)), (-2 ** 31 - 1, (2, -2 ** 31 - 1)), (2 ** 63 - 1, (2, 2 ** 63 - 1)),
    (-2 ** 63, (2, -2 ** 63)),
    # only unsigned: the 64 bits as they stand
    (2 ** 63, (3, -2 ** 63)), (2 ** 64 - 1, (3, -1)),
    (Colour.HUGE, (2, 2 ** 40)), (True, (1, 1)), (Index(-7), (1, -7)), (Index(2 ** 64 - 1), (3, -1)),
])
def test_read_vers_long_reports_the_narrowest_kind(value, expected):
    assert read_vers_long(value) == expected


@pytest.mark.parametrize("value, type_name", [
    (2 ** 64, "int"), (-2 ** 63 - 1, "int"), (1.5, "float"), ("1", "str"), (None, "NoneType"),
    (Index(2 ** 64), "Index"),
])
def test_read_vers_long_refuses_what_fits_no_kind(value, type_name):
    # A float is refused on every interpreter, never truncated.
    with pytest.raises(TypeError) as info:
        read_vers_long(value)
    assert str(info.value) == "can't build integer value from '%s'" % type_name


def test_read_double_uses_the_interpreters_conversion():
    read = lib.fn_read_py_double
    read.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.c_double)]
    read.restype = ctypes.c_int
    out = ctypes.c_double()
    for value, expected in [(1.5, 1.5), (-1.0, -1.0), (3, 3.0), (True, 1.0), (Index(4), 4.0)]:
        assert read(value, ctypes.byref(out)) == 1 and out.value == expected
    with pytest.raises(TypeError):
        read("1.5", ctypes.byref(out))
    with pytest.raises(OverflowError):
        read(10 ** 400, ctypes.byref(out))


@pytest.mark.parametrize("name, ctype, value", [
    ("fn_write_py_long", ctypes.c_int32, -2 ** 31),
    ("fn_write_py_long", ctypes.c_int32, 2 ** 31 - 1),
    ("fn_write_py_ulong", ctypes.c_uint32, 2 ** 32 - 1),
    ("fn_write_py_longlong", ctypes.c_int64, -2 ** 63),
    ("fn_write_py_longlong", ctypes.c_int64, 2 ** 63 - 1),
    ("fn_write_py_ulonglong", ctypes.c_uint64, 2 ** 64 - 1),
])
def test_write_integers(name, ctype, value):
    result = writer(name, ctype)(value)
    assert type(result) is int and result == value


def test_write_bool_and_double():
    write_bool = writer("fn_write_py_bool", ctypes.c_int)
    assert [write_bool(v) for v in (0, 1, 2, -1)] == [False, True, True, True]
    assert write_bool(-1) is True
    write_double = writer("fn_write_py_double", ctypes.c_double)
    assert write_double(-0.0) == 0.0 and math.copysign(1.0, write_double(-0.0)) == -1.0
    assert write_double(float("inf")) == float("inf") and math.isnan(write_double(float("nan")))
    assert type(write_double(2.0)) is float
