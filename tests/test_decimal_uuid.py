"""Decimals and UUIDs crossing to and from .NET, through the module's exported converters."""
import ctypes
import decimal
import random
import textwrap
import uuid
from decimal import Decimal, DecimalTuple
from fractions import Fraction

import pytest

import brivex.diagram

lib = ctypes.PyDLL(brivex.diagram.__file__)

Record = ctypes.c_uint32 * 4
MAX = 2 ** 96 - 1
SIGN = 0x80000000


def _declare(name, argtypes, restype):
    fn = getattr(lib, name)
    fn.argtypes = argtypes
    fn.restype = restype
    return fn


to_clr = {name: _declare(name, [ctypes.py_object, ctypes.POINTER(Record)], ctypes.c_int)
          for name in ("fn_conv_py_decimal_to_clr_decimal", "fn_read_py_decimal",
                       "fn_conv_py_decimal_tuple_to_clr_decimal", "fn_read_py_decimal_tuple",
                       "fn_conv_py_decimal_obj_to_clr_decimal")}
from_clr = {name: _declare(name, [ctypes.POINTER(Record)], ctypes.py_object)
            for name in ("fn_conv_clr_decimal_to_py_decimal", "fn_write_py_decimal")}
guid_in = {name: _declare(name, [ctypes.py_object, ctypes.c_char_p], ctypes.c_int)
           for name in ("fn_conv_py_uuid_to_clr_guid", "fn_conv_py_uuid_to_clr_guid_value", "fn_read_py_guid")}
guid_out = {name: _declare(name, [ctypes.c_char_p], ctypes.py_object)
            for name in ("fn_conv_clr_guid_to_py_uuid", "fn_write_py_guid")}


def record_of(mantissa, scale=0, negative=False):
    return (mantissa & 0xFFFFFFFF, (mantissa >> 32) & 0xFFFFFFFF, mantissa >> 64,
            (SIGN if negative else 0) | (scale << 16))


def convert(value, name="fn_conv_py_decimal_to_clr_decimal"):
    record = Record(0xDEAD, 0xDEAD, 0xDEAD, 0xDEAD)  # stale words must not survive
    assert to_clr[name](value, record) == 1
    return tuple(record)


def expected(value):
    """.NET's view of a finite Decimal: at most 28 fractional digits and a 96-bit mantissa,
    rounded half to even on the exact value; None when it does not fit."""
    sign, digits, exponent = value.as_tuple()
    coefficient = int("".join(map(str, digits)) or "0")
    for scale in range(min(28, max(0, -exponent)), -1, -1):
        mantissa = round(Fraction(coefficient) * Fraction(10) ** (exponent + scale))
        if mantissa <= MAX:
            return record_of(mantissa, scale, sign == 1) if mantissa else (0, 0, 0, 0)
    return None


# ---- Python to .NET ------------------------------------------------------------------------

NINES27 = "9" * 27

@pytest.mark.parametrize("text, record", [
    ("1.50", record_of(150, 2)),
    ("-1.5", record_of(15, 1, True)),
    ("79228162514264337593543950335", record_of(MAX)),
    ("-7.9228162514264337593543950335", record_of(MAX, 28, True)),
    ("1E+28", record_of(10 ** 28)),
    ("792281625142643375935439503E+2", record_of(79228162514264337593543950300)),
    ("1E-28", record_of(1, 28)),
    # 29 digits whose mantissa leaves 96 bits: one fractional digit fewer, rounded.
    ("9.9999999999999999999999999999", record_of(10 ** 28, 27)),
    ("79228162514264337593543950335.4", record_of(MAX)),
    ("79228162514264337593543950334.5", record_of(MAX - 1)),
    ("7.92281625142643375935439503355", record_of(7922816251426433759354395034, 27)),
    # Beyond 28 fractional digits: half to even on the exact remainder.
    ("0.00000000000000000000000000005", (0, 0, 0, 0)),
    ("0.00000000000000000000000000006", record_of(1, 28)),
    ("0.000000000000000000000000000051", record_of(1, 28)),
    ("1." + "0" * 27 + "15", record_of(10 ** 28 + 2, 28)),
    ("1." + "0" * 27 + "25", record_of(10 ** 28 + 2, 28)),
    ("1." + "0" * 28 + "501", record_of(10 ** 28 + 1, 28)),
    ("9." + "9" * 26 + "454", record_of(int(NINES27 + "5"), 27)),
    ("1E-999999", (0, 0, 0, 0)),
    # Zero is plain +0 with scale 0, whatever its sign and exponent.
    ("-0.00", (0, 0, 0, 0)),
    ("0E+999999", (0, 0, 0, 0)),
])
def test_decimal_to_record(text, record):
    assert convert(Decimal(text)) == record
    assert convert(Decimal(text).as_tuple()) == record


@pytest.mark.parametrize("text", [
    "79228162514264337593543950336", "-79228162514264337593543950336", "79228162514264337593543950335.5",
    "1E+29", "10E+28", "792281625142643375935439504E+2", "1E+999999",
])
def test_decimal_too_large(text):
    with pytest.raises(OverflowError, match=r"^value too large for \.Net decimal$"):
        convert(Decimal(text))


@pytest.mark.parametrize("text, message", [
    ("Infinity", r"^value too large for \.Net 'Decimal'$"),
    ("-Infinity", r"^value too large for \.Net 'Decimal'$"),
    ("NaN", "^value is not a number$"),
    ("sNaN", "^value is not a number$"),
])
def test_decimal_not_finite(text, message):
    with pytest.raises(OverflowError, match=message):
        convert(Decimal(text))


def test_decimal_against_exact_rounding():
    rng = random.Random(20240611)
    max_digits = str(MAX)
    values = []
    for _ in range(3000):
        length = rng.randint(1, 40)
        if rng.random() < 0.4:
            # Near the 96-bit limit, and with tails that make ties and near-ties.
            digits = max_digits[:min(length, 29)] + "".join(rng.choice("0459") for _ in range(length - 29))
        else:
            digits = "".join(rng.choice("0123456789") for _ in range(length))
        exponent = rng.randint(-60, 30)
        values.append(Decimal("%s%sE%d" % (rng.choice("+-"), digits, exponent)))
    for value in values:
        want = expected(value)
        if want is None:
            with pytest.raises(OverflowError):
                convert(value)
        else:
            assert convert(value) == want, value


class Fields:
    def __init__(self, sign, digits, exponent):
        self.sign, self.digits, self.exponent = sign, digits, exponent


def test_decimal_tuple_and_lookalikes():
    assert convert(DecimalTuple(1, (1, 2, 3), -1)) == record_of(123, 1, True)
    # Leading zeros carry nothing: they do not count as integer digits.
    assert convert(DecimalTuple(0, (0,) * 40 + (1,), 0)) == record_of(1)
    assert convert(DecimalTuple(0, (), 0)) == (0, 0, 0, 0)
    # The tuple conversion reads fields by name; the general one insists on the decimal types.
    assert convert(Fields(0, (4, 2), -1), "fn_conv_py_decimal_tuple_to_clr_decimal") == record_of(42, 1)
    assert convert(DecimalTuple(0, (7,), 0), "fn_read_py_decimal_tuple") == record_of(7)
    assert convert(Decimal("7"), "fn_read_py_decimal") == record_of(7)

    class Sub(Decimal):
        pass

    assert convert(Sub("2.5")) == record_of(25, 1)


@pytest.mark.parametrize("value, error, message", [
    ("1.5", TypeError, "^can't build Decimal from 'str'$"),
    (1.5, TypeError, "^can't build Decimal from 'float'$"),
    ((0, (1,), 0), TypeError, "^can't build Decimal from 'tuple'$"),
    (Fields(0, (1,), 0), TypeError, "^can't build Decimal from 'Fields'$"),
    (DecimalTuple(0, (1,), "x"), TypeError, "^can't build 'Decimal' from exponent value 'x'$"),
    (DecimalTuple(0, (1,), "F"), OverflowError, r"^value too large for \.Net 'Decimal'$"),
    (DecimalTuple(0, (1,), "N"), OverflowError, "^value is not a number$"),
    (DecimalTuple(0, (1,), 1.0), TypeError, "^unknown exponent type 'float'$"),
    (DecimalTuple(0, (1,), 2 ** 70), OverflowError, ""),
    (DecimalTuple(2, (1,), 0), ValueError, "^sign must be an integer with the value 0 or 1$"),
    (DecimalTuple(0, (1, 10), 0), ValueError, "^coefficient must be a tuple of digits$"),
    (DecimalTuple(0, [1], 0), ValueError, "^coefficient must be a tuple of digits$"),
    (DecimalTuple(0, (1, True, "2"), 0), ValueError, "^coefficient must be a tuple of digits$"),
])
def test_decimal_refused(value, error, message):
    with pytest.raises(error, match=message):
        convert(value)


def test_decimal_tuple_missing_field():
    with pytest.raises(AttributeError):
        convert(object(), "fn_conv_py_decimal_tuple_to_clr_decimal")


# ---- .NET to Python ------------------------------------------------------------------------

@pytest.mark.parametrize("record, text", [
    (record_of(150, 2), "1.50"),
    ((0, 0, 0, 0), "0"),
    (record_of(0, 28), "0E-28"),
    ((0, 0, 0, SIGN), "-0"),
    (record_of(MAX), "79228162514264337593543950335"),
    (record_of(MAX, 28, True), "-7.9228162514264337593543950335"),
    (record_of(2 ** 32), "4294967296"),
    (record_of(2 ** 64), "18446744073709551616"),
    (record_of(1, 3, True), "-0.001"),
])
@pytest.mark.parametrize("name", sorted(from_clr))
def test_record_to_decimal(name, record, text):
    words = Record(*record)
    value = from_clr[name](words)
    assert type(value) is Decimal and str(value) == text
    assert tuple(words) == record  # the caller's record is only read


def test_decimal_round_trip():
    rng = random.Random(7)
    for _ in range(500):
        mantissa = rng.randint(0, MAX) >> rng.randint(0, 95)
        scale = rng.randint(0, 28)
        value = Decimal((rng.randint(0, 1), tuple(map(int, str(mantissa))), -scale))
        back = from_clr["fn_conv_clr_decimal_to_py_decimal"](Record(*convert(value)))
        if mantissa:
            assert back.as_tuple() == value.as_tuple()
        else:
            assert back.as_tuple() == DecimalTuple(0, (0,), 0)


# ---- UUIDs ---------------------------------------------------------------------------------

class SubUUID(uuid.UUID):
    pass


class Lookalike:
    def __init__(self, bytes_le):
        self.bytes_le = bytes_le


class BadUUID(uuid.UUID):
    @property
    def bytes_le(self):
        return b"\0" * 17


SAMPLE = uuid.UUID("00112233-4455-6677-8899-aabbccddeeff")


def read_guid(name, value):
    out = ctypes.create_string_buffer(b"\xee" * 16, 16)
    assert guid_in[name](value, out) == 1
    return out.raw


@pytest.mark.parametrize("name", sorted(guid_out))
def test_guid_to_uuid(name):
    value = guid_out[name](SAMPLE.bytes_le)
    assert type(value) is uuid.UUID and value == SAMPLE
    assert guid_out[name](bytes(16)) == uuid.UUID(int=0)


@pytest.mark.parametrize("name", sorted(guid_in))
def test_uuid_to_guid(name):
    assert read_guid(name, SAMPLE) == SAMPLE.bytes_le
    assert read_guid(name, SubUUID(bytes_le=b"\x01" * 16)) == b"\x01" * 16
    value = uuid.uuid4()
    assert guid_out["fn_conv_clr_guid_to_py_uuid"](read_guid(name, value)) == value


@pytest.mark.parametrize("value, type_name", [
    ("00112233-4455-6677-8899-aabbccddeeff", "str"),
    (SAMPLE.bytes_le, "bytes"),
    (Lookalike(SAMPLE.bytes_le), "Lookalike"),
    (BadUUID(bytes_le=bytes(16)), "BadUUID"),
])
def test_guid_converter_refuses(value, type_name):
    with pytest.raises(TypeError, match="^can't build Guid from '%s'$" % type_name):
        guid_in["fn_conv_py_uuid_to_clr_guid"](value, ctypes.create_string_buffer(16))


@pytest.mark.parametrize("name", ["fn_conv_py_uuid_to_clr_guid_value", "fn_read_py_guid"])
def test_guid_value_checks_bytes_le(name):
    # No type test here, but bytes_le is read only when it is bytes of exactly 16.
    assert read_guid(name, Lookalike(b"\x02" * 16)) == b"\x02" * 16
    for bad in (b"\x02" * 15, b"\x02" * 17, bytearray(16), "0123456789abcdef", None):
        out = ctypes.create_string_buffer(b"\xee" * 16, 16)
        with pytest.raises(TypeError, match="^can't build Guid from 'Lookalike'$"):
            guid_in[name](Lookalike(bad), out)
        if name == "fn_read_py_guid":
            assert out.raw == bytes(16)
    with pytest.raises(AttributeError):
        guid_in[name](object(), ctypes.create_string_buffer(16))


@pytest.mark.parametrize("value", [0, 1, 2 ** 128 - 1, 0x00112233445566778899AABBCCDDEEFF, 2 ** 127 + 5])
def test_guid_to_uuid_is_what_the_constructor_makes(value):
    reference = uuid.UUID(int=value)
    made = guid_out["fn_conv_clr_guid_to_py_uuid"](reference.bytes_le)
    assert type(made) is uuid.UUID and type(made.int) is int and made.int == value
    assert made.is_safe is reference.is_safe is uuid.SafeUUID.unknown
    assert made.__getstate__() == reference.__getstate__() and hash(made) == hash(reference)
    assert read_guid("fn_conv_py_uuid_to_clr_guid", made) == reference.bytes_le


class _ToBytes(int):
    def to_bytes(self, *args, **kwargs):
        return b"\x03" * 16


@pytest.mark.parametrize("value, error", [
    (-1, OverflowError), (2 ** 128, OverflowError), ("text", AttributeError), (_ToBytes(5), None), (None, None),
])
def test_uuid_whose_int_only_python_can_read(value, error):
    # A UUID whose int slot holds what uuid.py's own code must answer gives what that code gives.
    u = uuid.UUID(int=1)
    if value is None:
        u = uuid.UUID.__new__(uuid.UUID)  # an empty slot
        error = AttributeError
    else:
        object.__setattr__(u, "int", value)
    for name in sorted(guid_in):
        if error is None:
            assert read_guid(name, u) == b"\x03" * 16
        else:
            with pytest.raises(error):
                guid_in[name](u, ctypes.create_string_buffer(16))


# The start of a child that crosses UUIDs through the converters both ways, noting which of
# uuid.py's functions run (`ran`, filled while `profile` is the profiler).
_CROSSING = """
import ctypes, json, sys, uuid
import brivex.diagram as m
lib = ctypes.PyDLL(m.__file__)
to_guid = lib.fn_conv_py_uuid_to_clr_guid
to_guid.argtypes, to_guid.restype = [ctypes.py_object, ctypes.c_char_p], ctypes.c_int
to_uuid = lib.fn_conv_clr_guid_to_py_uuid
to_uuid.argtypes, to_uuid.restype = [ctypes.c_char_p], ctypes.py_object
ran = []
def profile(frame, event, arg):
    if event == "call" and frame.f_code.co_filename.endswith("uuid.py"):
        ran.append(frame.f_code.co_name)
def crossed(u):
    # u to a Guid and back under the profile: the Guid's bytes, the UUID made, what of uuid.py ran.
    out = ctypes.create_string_buffer(16)
    del ran[:]
    sys.setprofile(profile)
    try:
        assert to_guid(u, out) == 1
        back = to_uuid(out.raw)
    finally:
        sys.setprofile(None)
    return out.raw, back, sorted(set(ran))
"""


def test_uuids_cross_without_python_code_while_the_class_is_as_uuid_py_made_it(run_py):
    # A UUID is read and made in C, running nothing of uuid.py, until the class or the code of
    # bytes_le or bytes (reading) or __init__ (making) changes; then uuid.py answers. Its own
    # process: the class stays changed for the rest of the process.
    result = run_py(_CROSSING + textwrap.dedent("""
        def cross(u):
            raw, back, names = crossed(u)
            return [raw.hex(), back.int, str(back.is_safe), names]
        sample = uuid.UUID("00112233-4455-6677-8899-aabbccddeeff")
        steps = [cross(sample)]
        uuid.UUID.__init__.__kwdefaults__["is_safe"] = uuid.SafeUUID.safe
        steps.append(cross(sample))
        uuid.UUID.__init__.__kwdefaults__["is_safe"] = uuid.SafeUUID.unknown
        code = uuid.UUID.bytes.fget.__code__
        uuid.UUID.bytes.fget.__code__ = (lambda self: bytes(range(16))).__code__
        steps.append(cross(sample))
        uuid.UUID.bytes.fget.__code__ = code
        steps.append(cross(sample))
        defaults = uuid.UUID.__init__.__defaults__
        uuid.UUID.__init__.__defaults__ = defaults[:-1] + (4,)  # version=4
        steps.append(cross(sample))
        uuid.UUID.__init__.__defaults__ = defaults
        uuid.UUID.bytes_le = property(lambda self: b"\\x07" * 16)
        steps.append(cross(sample))
        print("@@" + json.dumps(steps))
    """)).json()
    sample = uuid.UUID("00112233-4455-6677-8899-aabbccddeeff")
    counted = bytes(range(16))
    assert result == [
        [sample.bytes_le.hex(), sample.int, "SafeUUID.unknown", []],
        [sample.bytes_le.hex(), sample.int, "SafeUUID.safe", []],
        [uuid.UUID(bytes=counted).bytes_le.hex(), uuid.UUID(bytes=counted).int, "SafeUUID.unknown", ["bytes_le"]],
        [sample.bytes_le.hex(), sample.int, "SafeUUID.unknown", []],
        [sample.bytes_le.hex(), uuid.UUID(bytes_le=sample.bytes_le, version=4).int, "SafeUUID.unknown",
         ["__init__"]],
        ["07" * 16, int("07" * 16, 16), "SafeUUID.unknown", ["__init__"]],
    ]


def test_after_a_reload_of_uuid_its_new_class_is_read_and_made_without_python_code(run_py):
    # The shape is read again for the class uuid.UUID names after the reload.
    result = run_py(_CROSSING + textwrap.dedent("""
        import importlib
        def cross(u):
            raw, back, names = crossed(u)
            return [raw.hex(), type(back) is uuid.UUID, back.int, names]
        text = "00112233-4455-6677-8899-aabbccddeeff"
        steps = [cross(uuid.UUID(text))]
        importlib.reload(uuid)
        steps.append(cross(uuid.UUID(text)))
        print("@@" + json.dumps(steps))
    """)).json()
    sample = uuid.UUID("00112233-4455-6677-8899-aabbccddeeff")
    assert result == [[sample.bytes_le.hex(), True, sample.int, []]] * 2


def test_uuid_class_changed_before_first_use_is_served_by_python(run_py):
    result = run_py("""
        import ctypes, json, uuid
        import brivex.diagram as m
        lib = ctypes.PyDLL(m.__file__)
        to_uuid = lib.fn_conv_clr_guid_to_py_uuid
        to_uuid.argtypes, to_uuid.restype = [ctypes.c_char_p], ctypes.py_object
        calls = []
        original = uuid.UUID.__init__
        def init(self, *args, **kwargs):
            calls.append(sorted(kwargs))
            original(self, *args, **kwargs)
        uuid.UUID.__init__ = init
        made = [to_uuid(bytes(16)).int, to_uuid(b"\\x01" * 16).int]
        print("@@" + json.dumps([made, calls]))
    """).json()
    assert result == [[0, int("01" * 16, 16)], [["bytes_le"], ["bytes_le"]]]


def test_uuid_property_given_another_getter_in_place_is_served_by_python(run_py):
    # property.__init__ called again changes what a property calls without changing the class:
    # the getter the property holds now is the one that answers.
    result = run_py("""
        import ctypes, json, uuid
        import brivex.diagram as m
        lib = ctypes.PyDLL(m.__file__)
        to_guid = lib.fn_conv_py_uuid_to_clr_guid
        to_guid.argtypes, to_guid.restype = [ctypes.py_object, ctypes.c_char_p], ctypes.c_int
        def cross(u):
            out = ctypes.create_string_buffer(16)
            assert to_guid(u, out) == 1
            return out.raw.hex()
        sample = uuid.UUID("00112233-4455-6677-8899-aabbccddeeff")
        steps = [cross(sample)]
        uuid.UUID.bytes_le.__init__(lambda self: b"\\x07" * 16)
        steps.append(cross(sample))
        print("@@" + json.dumps(steps))
    """).json()
    sample = uuid.UUID("00112233-4455-6677-8899-aabbccddeeff")
    assert result == [sample.bytes_le.hex(), "07" * 16]


_BOUND_RECEIVERS = """
    import datetime
    import brivex.diagram as m
    import helpers, standin
    sig = m.digitalsignatures.DigitalSignature(b"certificate", "comments", datetime.datetime(2024, 5, 6))
    prop = helpers.wrap(standin.new_object("Brivex.Diagram.Properties.DocumentProperty"), m.properties.DocumentProperty)
"""


def test_after_a_reload_of_uuid_its_new_class_crosses_both_ways(run_py):
    # importlib.reload(uuid) makes uuid.UUID another class: its values cross to .NET, as a Guid and
    # as an object, and Guids come back as it; a value of the old class is then what any other
    # object is. Its own process: the reload stays for the rest of it.
    result = run_py(_BOUND_RECEIVERS + """
    import importlib, json, uuid
    text = "00112233-4455-6677-8899-aabbccddeeff"
    def cross(u):
        out = []
        for name in ("id", None):
            try:
                setattr(sig, "id", u) if name else setattr(prop, "value", u)
                out.append("ok")
            except TypeError as e:
                out.append(str(e))
        back = sig.id
        return out + [type(back) is uuid.UUID, str(back)]
    old = uuid.UUID(text)
    steps = [cross(old)]
    importlib.reload(uuid)
    steps += [cross(old), cross(uuid.UUID(text)), cross(old)]
    print("@@" + json.dumps(steps))
    """).json()
    text = "00112233-4455-6677-8899-aabbccddeeff"
    refused = ["can't build Guid from 'UUID'", "unknown variant type", True, text]
    assert result == [["ok", "ok", True, text], refused, ["ok", "ok", True, text], refused]


# A child that crosses a value of one kept class (`CLASS`, "module.Name") as the typed parameter
# and as an object takes, through the module's own converters, and reads a result back.
_KEPT_CLASS = """
import ctypes, decimal, importlib, json, sys, uuid, _pydecimal
import brivex.diagram as m
lib = ctypes.PyDLL(m.__file__)
def declare(name, argtypes, restype):
    fn = getattr(lib, name)
    fn.argtypes, fn.restype = argtypes, restype
    return fn
class VariantArg(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int), ("value", ctypes.c_void_p)]
variant = declare("fn_conv_py_variant_to_clr_variant", [ctypes.py_object, ctypes.POINTER(VariantArg)], ctypes.c_int)
KINDS = {8: "Decimal", 9: "DecimalTuple", 14: "UUID"}
MODULE, NAME = CLASS.split(".")
if MODULE == "uuid":
    to_clr = declare("fn_conv_py_uuid_to_clr_guid", [ctypes.py_object, ctypes.c_char_p], ctypes.c_int)
    to_py = declare("fn_conv_clr_guid_to_py_uuid", [ctypes.c_char_p], ctypes.py_object)
    buffer, result_name = (lambda: ctypes.create_string_buffer(16)), "UUID"
    arguments = ("00112233-4455-6677-8899-aabbccddeeff",)
else:
    to_clr = declare("fn_conv_py_decimal_to_clr_decimal", [ctypes.py_object, ctypes.c_uint32 * 4], ctypes.c_int)
    to_py = declare("fn_conv_clr_decimal_to_py_decimal", [ctypes.c_uint32 * 4], ctypes.py_object)
    buffer, result_name = (lambda: (ctypes.c_uint32 * 4)(15, 0, 0, 1 << 16)), "Decimal"
    arguments = ("1.5",) if NAME == "Decimal" else (0, (1, 5), -1)
def named(name=NAME):
    return getattr(sys.modules[MODULE], name)
def make():
    return named()(*arguments)
def typed(value):
    try:
        to_clr(value, buffer())
    except TypeError as e:
        return str(e)
    return "ok"
def as_object(value):
    arg = VariantArg()
    try:
        variant(value, ctypes.byref(arg))
    except TypeError as e:
        return str(e)
    return KINDS.get(arg.kind, arg.kind)
def result_is_named():
    return type(to_py(buffer())) is named(result_name)
"""


@pytest.mark.parametrize("name", ["uuid.UUID", "decimal.Decimal", "decimal.DecimalTuple"])
@pytest.mark.parametrize("change", ["reload", "assignment"])
def test_a_value_of_a_class_its_module_no_longer_names_is_refused_at_once(run_py, name, change):
    # Once the module names another class (a reload; `module.Name = Sub`, which changes the
    # module's dictionary and not sys.modules), a value of the class it named before is refused
    # at once, typed or as an object, whichever crosses first and whatever crossed before; values
    # of the new class cross both ways. Twice per process, so that each receiver goes first once.
    # decimal's own classes come from a C module that a reload leaves as they are: the module
    # decimal names here is _pydecimal.
    setup = 'sys.modules["decimal"] = _pydecimal' if name.startswith("decimal") and change == "reload" else ""
    changes = {"reload": "importlib.reload(sys.modules[MODULE])",
               "assignment": "setattr(sys.modules[MODULE], NAME, type(NAME, (named(),), {}))"}
    result = run_py("CLASS = %r\n" % name + _KEPT_CLASS + textwrap.dedent("""
        %s
        kept = make()
        steps = [[typed(kept), as_object(kept), result_is_named()]]
        for first, then in ((as_object, typed), (typed, as_object)):
            old = kept
            %s
            step = [first(old), then(old), result_is_named(), typed(old), as_object(old)]
            kept = make()
            steps.append(step + [typed(kept), as_object(kept), result_is_named()])
        print("@@" + json.dumps(steps))
    """ % (setup, changes[change]))).json()
    class_name = name.split(".")[1]
    # The refusal names the value's type as the interpreter does: the C Decimal as "decimal.Decimal".
    before = "decimal.Decimal" if (name, change) == ("decimal.Decimal", "assignment") else class_name
    refused = ["can't build %s from '%s'" % ("Guid" if name == "uuid.UUID" else "Decimal", type_name)
               for type_name in (before, class_name)]
    unknown = "unknown variant type"
    assert result == [["ok", class_name, True],
                      [unknown, refused[0], True, refused[0], unknown, "ok", class_name, True],
                      [refused[1], unknown, True, refused[1], unknown, "ok", class_name, True]]


def test_decimal_types_follow_the_module_put_in_place_of_decimal(run_py):
    # The kept decimal types are those decimal names now: here the pure-Python module put in its place.
    result = run_py("""
    import ctypes, decimal, json, sys, _pydecimal
    import brivex.diagram as m
    lib = ctypes.PyDLL(m.__file__)
    to_clr = lib.fn_conv_py_decimal_to_clr_decimal
    to_clr.argtypes, to_clr.restype = [ctypes.py_object, ctypes.c_uint32 * 4], ctypes.c_int
    to_py = lib.fn_conv_clr_decimal_to_py_decimal
    to_py.argtypes, to_py.restype = [ctypes.c_uint32 * 4], ctypes.py_object
    def cross(value):
        record = (ctypes.c_uint32 * 4)()
        try:
            to_clr(value, record)
        except TypeError as e:
            return str(e)
        back = to_py(record)
        return [{decimal.Decimal: "decimal", _pydecimal.Decimal: "_pydecimal"}.get(type(back)), str(back)]
    steps = [cross(decimal.Decimal("1.5"))]
    sys.modules["decimal"] = _pydecimal
    steps += [cross(_pydecimal.Decimal("2.5")), cross(_pydecimal.DecimalTuple(0, (3,), 0))]
    sys.modules["decimal"] = decimal
    steps.append(cross(decimal.Decimal("4.5")))
    print("@@" + json.dumps(steps))
    """).json()
    assert result == [["decimal", "1.5"], ["_pydecimal", "2.5"], ["_pydecimal", "3"], ["decimal", "4.5"]]


def test_a_uuid_handed_over_as_an_object_is_read_in_c_from_the_first(run_py):
    # The first UUID of the process crosses as an object: .NET reads it without uuid.py's code.
    result = run_py(_BOUND_RECEIVERS + """
    import json, sys, uuid
    sample = uuid.UUID("00112233-4455-6677-8899-aabbccddeeff")
    ran = []
    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_filename.endswith("uuid.py"):
            ran.append(frame.f_code.co_name)
    sys.setprofile(profile)
    prop.value = sample
    sys.setprofile(None)
    print("@@" + json.dumps(ran))
    """).json()
    assert result == []


_SAMPLE_TEXT = "00112233-4455-6677-8899-aabbccddeeff"
_COUNTED = uuid.UUID(bytes=bytes(range(16)))
_INIT_OF_FIVE = '''
def init(self, hex=None, bytes=None, bytes_le=None, fields=None, int=None, version=None, *, is_safe=None):
    object.__setattr__(self, "int", 5)
    object.__setattr__(self, "is_safe", is_safe)
uuid.UUID.__init__.__code__ = init.__code__
'''


@pytest.mark.parametrize("change, guid, value, ran", [
    # No keyword defaults: uuid.py's __init__ then lacks is_safe, which the call refuses.
    ("uuid.UUID.__init__.__kwdefaults__ = None", uuid.UUID(_SAMPLE_TEXT).bytes_le.hex(), "TypeError", []),
    ("uuid.UUID.bytes.__init__(lambda self: bytes(range(16)))", _COUNTED.bytes_le.hex(), _COUNTED.int,
     ["bytes_le"]),
    (_INIT_OF_FIVE, uuid.UUID(_SAMPLE_TEXT).bytes_le.hex(), 5, []),
    ('uuid.UUID.bytes_le.fget.__code__ = (lambda self: b"\\x07" * 16).__code__', "07" * 16, int("07" * 16, 16),
     []),
], ids=["keyword defaults gone", "bytes getter in place", "__init__ code", "bytes_le code"])
def test_a_uuid_class_whose_code_changed_is_served_by_that_code(run_py, change, guid, value, ran):
    # Each change after the class's shape was read, that leaves the class itself as it was: the
    # crossing in both directions is then what uuid.py's changed code gives. (The code of a change
    # is not uuid.py's, so only uuid.py's own functions that still run are listed.)
    result = run_py(_CROSSING + textwrap.dedent("""
        def cross(u):
            out = ctypes.create_string_buffer(16)
            del ran[:]
            sys.setprofile(profile)
            try:
                assert to_guid(u, out) == 1
                back = to_uuid(out.raw).int
            except TypeError:
                back = "TypeError"
            finally:
                sys.setprofile(None)
            return [out.raw.hex(), back, sorted(set(ran))]
        sample = uuid.UUID(%r)
        cross(sample)
        exec(%r)
        print("@@" + json.dumps(cross(sample)))
    """ % (_SAMPLE_TEXT, change))).json()
    assert result == [guid, value, ran]


@pytest.mark.parametrize("change", [
    # A key of a str subclass, compared as is_safe is looked up, gives __init__ other keyword
    # defaults: the dictionary being read loses its last owner.
    """
    class Key(str):
        __hash__ = str.__hash__
        def __eq__(self, other):
            if pending:
                del pending[:]
                uuid.UUID.__init__.__kwdefaults__ = {"is_safe": Named("replaced")}
            return str.__eq__(self, other)
    pending = [True]
    uuid.UUID.__init__.__kwdefaults__ = {Key("is_safe"): Named("read")}
    """,
    # The keyword defaults read before lose their last owner as the new ones are read, and a
    # default of theirs ends by writing another default in place of the one just found.
    """
    class Rewriting(Named):
        def __del__(self):
            uuid.UUID.__init__.__kwdefaults__["is_safe"] = Named("written")
    uuid.UUID.__init__.__kwdefaults__ = {"is_safe": Rewriting("before")}
    crossed(sample)
    uuid.UUID.__init__.__kwdefaults__ = {"is_safe": Named("found")}
    """,
], ids=["key replaces the keyword defaults", "release rewrites the default found"])
def test_python_code_run_as_the_keyword_default_is_read_frees_nothing_read(run_py, change):
    # Python code that runs while the keyword default of is_safe is read drops what was read: the
    # module reads nothing freed (the sanitizer run sees a read), and the UUID made holds what a
    # call would: the default of the keyword defaults __init__ holds once the lookup is over (its
    # own code answers when they changed), else the default found.
    result = run_py(_CROSSING + textwrap.dedent("""
        class Named:  # a keyword default that names itself
            def __init__(self, name):
                self.name = name
        sample = uuid.UUID("00112233-4455-6677-8899-aabbccddeeff")
        crossed(sample)
        %s
        raw, back, names = crossed(sample)
        print("@@" + json.dumps([back.int == sample.int, back.is_safe.name, names]))
    """) % textwrap.dedent(change)).json()
    assert result == ([True, "replaced", ["__init__"]] if "Key" in change else [True, "found", []])


def test_a_former_is_safe_default_is_let_go_of_once_the_new_one_is_kept(run_py):
    # The keyword default read before dies as the new one is read, and its finalizer makes a UUID
    # from a Guid again: it finds the new default kept, and runs once. Under the debug allocator,
    # so that a default given back twice crashes.
    result = run_py(_CROSSING + textwrap.dedent("""
        finalized = []
        class Former:
            def __del__(self):
                finalized.append(str(to_uuid(bytes(16)).is_safe))
        uuid.UUID.__init__.__kwdefaults__ = {"is_safe": Former()}
        to_uuid(bytes(16))
        uuid.UUID.__init__.__kwdefaults__ = {"is_safe": uuid.SafeUUID.safe}
        made = to_uuid(bytes(16))
        print("@@" + json.dumps([finalized, str(made.is_safe)]))
    """), env={"PYTHONMALLOC": "debug"})
    assert result.returncode == 0, result.stderr
    assert result.json() == [["SafeUUID.safe"], "SafeUUID.safe"]


def test_uuids_made_in_c_hold_the_is_safe_default_by_references_of_their_own(run_py):
    # Its own process: were the default lent, dropping the UUIDs would free it.
    result = run_py(_CROSSING + textwrap.dedent("""
        default = uuid.UUID.__init__.__kwdefaults__["is_safe"]
        to_uuid(bytes(16))
        before = sys.getrefcount(default)
        made = [to_uuid(bytes(16)) for _ in range(5000)]
        held = [sys.getrefcount(default) - before, all(u.is_safe is default for u in made)]
        del made
        print("@@" + json.dumps(held + [sys.getrefcount(default) - before]))
    """))
    assert result.returncode == 0, result.stderr
    assert result.json() == [5000, True, 0]


# A child that crosses UUIDs as the typed parameter takes them and as an object, through the
# module's own converters, with nothing more imported than the module and uuid need.
_UUID_CROSSINGS = """
import ctypes, json, sys, uuid
import brivex.diagram as m
lib = ctypes.PyDLL(m.__file__)
class VariantArg(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int), ("value", ctypes.c_void_p)]
variant = lib.fn_conv_py_variant_to_clr_variant
variant.argtypes, variant.restype = [ctypes.py_object, ctypes.POINTER(VariantArg)], ctypes.c_int
to_guid = lib.fn_conv_py_uuid_to_clr_guid
to_guid.argtypes, to_guid.restype = [ctypes.py_object, ctypes.c_char_p], ctypes.c_int
to_uuid = lib.fn_conv_clr_guid_to_py_uuid
to_uuid.argtypes, to_uuid.restype = [ctypes.c_char_p], ctypes.py_object
def typed(value):
    try:
        to_guid(value, ctypes.create_string_buffer(16))
    except Exception as e:
        return type(e).__name__
    return "ok"
def as_object(value):
    arg = VariantArg()
    try:
        variant(value, ctypes.byref(arg))
    except Exception as e:
        return type(e).__name__
    return {14: "UUID"}.get(arg.kind, arg.kind)
def imported():
    sys.modules["_fresh%d" % len(sys.modules)] = type(sys)("fresh")  # what any import does to sys.modules
class Sub(uuid.UUID):
    pass
u, sub = uuid.UUID(int=5), Sub(int=6)
"""


@pytest.mark.parametrize("decimal_entry", ["not imported", "None"])
@pytest.mark.parametrize("first", ["as an object", "typed"])
def test_a_uuid_given_as_an_object_needs_no_decimal(run_py, decimal_entry, first):
    # A UUID (of the class uuid names, or a subclass) given as an object is taken whatever crossed
    # before, an import in between included, while decimal cannot be imported; and crossing it
    # imports nothing.
    result = run_py(_UUID_CROSSINGS + textwrap.dedent("""
        if %r == "None":
            sys.modules["decimal"] = None
        before = set(sys.modules)
        steps = [typed(u)] if %r == "typed" else [as_object(u)]
        steps += [as_object(u) if steps == ["ok"] else typed(u), as_object(sub)]
        imported()
        steps += [as_object(u), as_object(sub), typed(u), as_object(u)]
        new = sorted(name for name in set(sys.modules) - before if not name.startswith("_fresh"))
        print("@@" + json.dumps([steps, new, sys.modules.get("decimal", "absent") is None]))
    """ % (decimal_entry, first))).json()
    expected_first = ["ok", "UUID"] if first == "typed" else ["UUID", "ok"]
    assert result == [expected_first + ["UUID", "UUID", "UUID", "ok", "UUID"], [], decimal_entry == "None"]


def test_a_write_to_uuids_other_globals_sends_no_crossing_through_a_lookup(run_py):
    # uuid.uuid1() keeps its clock in uuid's globals: crossings between its calls ask for no
    # import of uuid (which the lookup of uuid.UUID makes), typed, as an object or as a result,
    # nor does an import of another module; a write that gives UUID another class still counts.
    result = run_py(_UUID_CROSSINGS + textwrap.dedent("""
        import builtins
        uuid.uuid1(node=1)
        typed(u), as_object(u)
        asked = []
        real = builtins.__import__
        def counting(name, *args, **kwargs):
            asked.append(name)
            return real(name, *args, **kwargs)
        builtins.__import__ = counting
        steps = []
        for _ in range(3):
            uuid.uuid1(node=1)
            steps.append(typed(u))
            uuid.uuid1(node=1)
            steps.append(as_object(u))
            uuid.uuid1(node=1)
            steps.append(type(to_uuid(bytes(16))).__name__)
        imported()
        steps.append(typed(u))
        unrelated = asked.count("uuid")
        original, uuid.UUID = uuid.UUID, Sub
        steps += [typed(u), as_object(u)]
        uuid.UUID = original
        steps += [typed(u), as_object(u)]
        builtins.__import__ = real
        print("@@" + json.dumps([steps, unrelated, asked.count("uuid")]))
    """)).json()
    assert result == [["ok", "UUID", "UUID"] * 3 + ["ok", "TypeError", "TypeError", "ok", "UUID"], 0, 2]


@pytest.mark.parametrize("name", ["uuid.UUID", "decimal.Decimal"])
@pytest.mark.parametrize("entry", ["not a module", "module __getattr__", "module subclass"])
def test_a_class_named_where_no_dictionary_tells_is_followed_at_each_crossing(run_py, name, entry):
    # Where sys.modules holds no module for the name, or the module answers it through its
    # __getattr__, or it is of a subclass of the module type whose attribute access is its own
    # (here answering another class than its dictionary holds), what `sys.modules[name].Name`
    # answers can change with no dictionary the module reads changing: a value of the class it
    # named before is refused at once, typed or as an object, and values of the class it names now
    # cross both ways.
    result = run_py("CLASS = %r\nENTRY = %r\n" % (name, entry) + _KEPT_CLASS + textwrap.dedent("""
        import types
        names = dict(vars(sys.modules[MODULE]))
        if ENTRY == "not a module":
            holder = types.SimpleNamespace(**names)
            def rename(cls):
                setattr(holder, NAME, cls)
        else:
            if ENTRY == "module subclass":
                class Holder(types.ModuleType):
                    def __getattribute__(self, attr):
                        return names[attr] if attr == NAME else types.ModuleType.__getattribute__(self, attr)
                holder = Holder(MODULE)
                vars(holder).update(names)
            else:
                holder = types.ModuleType(MODULE)
                def __getattr__(attr):
                    try:
                        return names[attr]
                    except KeyError:
                        raise AttributeError(attr) from None
                holder.__getattr__ = __getattr__
            def rename(cls):
                names[NAME] = cls
        sys.modules[MODULE] = holder
        kept = make()
        steps = [[typed(kept), as_object(kept), result_is_named()]]
        old = kept
        rename(type(NAME, (named(),), {}))
        kept = make()
        steps.append([typed(old), as_object(old), result_is_named(), typed(kept), as_object(kept), result_is_named()])
        print("@@" + json.dumps(steps))
    """)).json()
    class_name = name.split(".")[1]
    refused = "can't build %s from '%s'" % (
        ("Guid", "UUID") if name == "uuid.UUID" else ("Decimal", "decimal.Decimal"))
    assert result == [["ok", class_name, True],
                      [refused, "unknown variant type", True, "ok", class_name, True]]


# A child in which sys.modules[MODULE] answers NAME with a class made anew at each access, one that
# nothing but its users holds: it dies the moment the last of them lets go.
_MADE_ANEW = """
import types
class Alone(type):
    # Once told to, leaves the class out of its own mro: with its empty __slots__ (no descriptors of
    # its own either) nothing refers to the class but its users, and it dies without the collector.
    # A base of its own stands first in that mro, where code that finds a value's C module (3.13's
    # _decimal) skips the class's own entry.
    def mro(cls):
        return cls.__bases__[0].__mro__ if "alone" in vars(cls) else type.mro(cls)
Base = type(NAME, (named(),), {"__slots__": ()})
names = dict(vars(sys.modules[MODULE]))
holder = types.ModuleType(MODULE)
def __getattr__(attr):
    if attr != NAME:
        try:
            return names[attr]
        except KeyError:
            raise AttributeError(attr) from None
    cls = Alone(NAME, (Base,), {"__slots__": ()})
    type.__setattr__(cls, "alone", True)
    cls.__bases__ = cls.__bases__
    return cls
holder.__getattr__ = __getattr__
old = make()
sys.modules[MODULE] = holder
def followed(made):
    return made is not Base and issubclass(made, Base)
"""


@pytest.mark.parametrize("name", ["uuid.UUID", "decimal.Decimal", "decimal.DecimalTuple"])
@pytest.mark.parametrize("entry", ["module", "made anew at each access"])
def test_crossings_leave_nothing_behind_and_hold_a_class_made_anew_while_they_use_it(run_py, name, entry):
    # A value crossing to .NET typed and as an object, and a result coming back, many times: once
    # the program drops what it made, nothing is left of the crossings, neither objects the
    # collector tracks nor others (the digits of a value read, the arguments a result was made
    # from: tuples of ints, which the collector stops tracking), as the allocator counts. Where
    # sys.modules[MODULE] answers another class at each access, each crossing follows the class it
    # was answered (a result comes back as one, a value of another class is refused) and holds it
    # while it uses it: that class dies as the crossing lets go, so a crossing that let go of it
    # before its last use reads freed memory (the debug allocator has filled it).
    setup = _MADE_ANEW if entry != "module" else "old, real = make(), named()\nfollowed = lambda made: made is real\n"
    result = run_py("CLASS = %r\n" % name + _KEPT_CLASS + setup + textwrap.dedent("""
        import gc
        def cross(times):
            for _ in range(times):
                answers = [typed(old), as_object(old)]
                if NAME != "DecimalTuple":
                    answers.append(followed(type(to_py(buffer()))))
            gc.collect()
            return answers
        steps = [cross(100)]
        before = [len(gc.get_objects()), sys.getallocatedblocks()]
        steps.append(cross(3000))
        print("@@" + json.dumps([steps, len(gc.get_objects()) - before[0], sys.getallocatedblocks() - before[1]]))
    """), env={"PYTHONMALLOC": "debug"})
    assert result.returncode == 0, result.stderr
    steps, tracked, blocks = result.json()
    class_name = name.split(".")[1]
    if entry == "module":
        answers = ["ok", class_name]
    else:
        answers = ["can't build %s from '%s'" % (("Guid", "UUID") if name == "uuid.UUID" else (
            "Decimal", "decimal.Decimal" if class_name == "Decimal" else class_name)), "unknown variant type"]
    assert steps == [answers + ([] if class_name == "DecimalTuple" else [True])] * 2
    assert tracked < 300 and blocks < 300
