"""Sub-interpreters of an embedding host: the module's globals are shared by every interpreter of the
process, but the Python objects it looks up and keeps (types, the datetime C interface, abc's token
function) belong to one interpreter each. Each case runs in a new process, whose state (which
interpreter made the first call, the first import) is what the case is about."""
import json

import pytest

from conftest import run_python

# Arguments of every kind whose converter looks something up in the interpreter (a type, a C
# interface), passed as the module's users pass them; `uses()` answers what became of each.
USES = r'''
import ctypes, datetime, decimal, enum, io, pickle, uuid
import brivex.diagram as m
from brivex.diagram import saving

LIB = ctypes.PyDLL(m.__file__)


class VariantArg(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int), ("value", ctypes.c_void_p)]


def declare(name, *argtypes):
    fn = getattr(LIB, name)
    fn.restype = ctypes.c_int
    fn.argtypes = list(argtypes)
    return fn


variant = declare("fn_conv_py_variant_to_clr_variant", ctypes.py_object, ctypes.POINTER(VariantArg))
to_decimal = declare("fn_conv_py_decimal_to_clr_decimal", ctypes.py_object, ctypes.POINTER(ctypes.c_uint32 * 4))


class Small(enum.IntEnum):
    A = 3


def attempt(use):
    try:
        return use()
    except Exception as e:
        return "%s: %s" % (type(e).__name__, e)


def kind(value):
    arg = VariantArg(-1, None)
    return variant(value, ctypes.byref(arg)) and arg.kind


def signature_date(value):
    details = saving.PdfDigitalSignatureDetails(b"", "r", "l", value, saving.PdfDigitalSignatureHashAlgorithm(0))
    details.signature_date = value
    return repr(details.signature_date)


def decimal_record(value):
    record = (ctypes.c_uint32 * 4)()
    return to_decimal(value, record) and list(record)


def uses():
    act, shape = m.Act(), m.Shape()
    return {
        "stream": attempt(lambda: type(m.Diagram(io.BytesIO(b""))).__name__),
        "enumeration member as int": attempt(lambda: setattr(act, "id", Small.A) or act.id),
        "uuid": attempt(lambda: setattr(shape, "unique_id", uuid.UUID(int=5)) or str(shape.unique_id)),
        "decimal": attempt(lambda: decimal_record(decimal.Decimal("-1.5"))),
        "naive DateTime": attempt(lambda: signature_date(datetime.datetime(2020, 1, 2, 3, 4, 5))),
        "aware DateTime": attempt(lambda: signature_date(
            datetime.datetime(2020, 1, 2, 3, 4, 5, tzinfo=datetime.timezone(datetime.timedelta(hours=1))))),
        "variant kinds": attempt(lambda: [kind(v) for v in (
            "s", datetime.datetime(2020, 1, 2), datetime.date(2020, 1, 2), datetime.time(1), datetime.timedelta(1),
            decimal.Decimal("1.5"), uuid.UUID(int=1), b"b")]),
        "enumeration type": attempt(lambda: repr(pickle.loads(pickle.dumps(m.SaveFileFormat(15))))),
    }
'''

EXPECTED = {
    "stream": "Diagram",
    "enumeration member as int": 3,
    "uuid": "00000000-0000-0000-0000-000000000005",
    "decimal": [15, 0, 0, 0x80010000],
    "naive DateTime": "datetime.datetime(2020, 1, 2, 3, 4, 5)",
    "aware DateTime": "datetime.datetime(2020, 1, 2, 2, 4, 5, tzinfo=datetime.timezone.utc)",
    "variant kinds": [3, 10, 11, 12, 13, 8, 14, 4],
    "enumeration type": "<SaveFileFormat.VSDX: 15>",
}


def run_interpreters(main_first):
    """Runs USES in two sub-interpreters in turn, each ending before the next starts, then in the main
    interpreter; with `main_first`, the main interpreter imports the module and runs USES before them.
    Answers each run's results, in order."""
    code = r'''
import _testcapi, json, sys
SUB = %r + "\nprint('@@' + json.dumps(uses()))\n"
if %r:
    exec(SUB)
for _ in range(2):
    assert _testcapi.run_in_subinterp("import json\n" + SUB) == 0
exec(SUB)
''' % (USES, main_first)
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    return [json.loads(line[2:]) for line in result.stdout.splitlines() if line.startswith("@@")]


@pytest.mark.parametrize("main_first", [False, True], ids=["first-use-in-a-sub-interpreter", "main-first"])
def test_each_interpreter_converts_with_its_own_types(main_first):
    # Whichever interpreter made the first call (or the first import), and after the
    # sub-interpreters that made it have ended, every interpreter's arguments convert alike.
    runs = run_interpreters(main_first)
    assert len(runs) == (4 if main_first else 3)
    for run in runs:
        assert run == EXPECTED
