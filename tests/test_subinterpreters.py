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


def date_value(value):
    custom = m.CustomValue()
    custom.value_date = value
    return repr(custom.value_date)


def decimal_record(value):
    record = (ctypes.c_uint32 * 4)()
    return to_decimal(value, record) and list(record)


def decimal_records(values):
    """The one record all of `values` convert to, or every record when they differ."""
    records = [decimal_record(v) for v in values]
    return records[0] if all(r == records[0] for r in records) else records


# Only the main interpreter makes Decimal objects, before any sub-interpreter starts: _decimal's
# context variable is shared by the interpreters and may keep a value of one that ended (the
# interpreter's own fault, seen by valgrind on 3.12 with no module of ours); a DecimalTuple is made
# without it.
DECIMALS = [decimal.DecimalTuple(1, (1, 5), -1)] + list(globals().get("MAIN_DECIMALS", ()))


def uses(main):
    act, shape = m.Act(), m.Shape()
    answers = {
        "stream": attempt(lambda: type(m.Diagram(io.BytesIO(b""))).__name__),
        "enumeration member as int": attempt(lambda: setattr(act, "id", Small.A) or act.id),
        "uuid": attempt(lambda: setattr(shape, "unique_id", uuid.UUID(int=5)) or str(shape.unique_id)),
        "decimal": attempt(lambda: decimal_records(DECIMALS)),
        "naive DateTime": attempt(lambda: date_value(datetime.datetime(2020, 1, 2, 3, 4, 5))),
        "aware DateTime": attempt(lambda: date_value(
            datetime.datetime(2020, 1, 2, 3, 4, 5, tzinfo=datetime.timezone(datetime.timedelta(hours=1))))),
        "variant kinds": attempt(lambda: [kind(v) for v in (
            "s", datetime.datetime(2020, 1, 2), datetime.date(2020, 1, 2), datetime.time(1), datetime.timedelta(1),
            decimal.DecimalTuple(0, (1,), 0), uuid.UUID(int=1), b"b")]),
    }
    # The module's enumeration classes are heap types that every interpreter shares (the module is
    # single-phase). From 3.12 on, each interpreter numbers the heap types it first looks into from
    # the same start and caches their attributes by that number, so a class numbered in one
    # interpreter can be answered another class's attribute in another: the interpreter's own limit,
    # so only the main interpreter uses them here.
    if main:
        answers["enumeration type"] = attempt(lambda: repr(pickle.loads(pickle.dumps(m.SaveFileFormat(15)))))
    return answers
'''

EXPECTED = {
    "stream": "Diagram",
    "enumeration member as int": 3,
    "uuid": "00000000-0000-0000-0000-000000000005",
    "decimal": [15, 0, 0, 0x80010000],
    "naive DateTime": "datetime.datetime(2020, 1, 2, 3, 4, 5)",
    "aware DateTime": "datetime.datetime(2020, 1, 2, 2, 4, 5, tzinfo=datetime.timezone.utc)",
    "variant kinds": [3, 10, 11, 12, 13, 9, 14, 4],
    "enumeration type": "<SaveFileFormat.VSDX: 15>",
}


def run_interpreters(main_first):
    """Runs USES in two sub-interpreters in turn, each ending before the next starts, then in the main
    interpreter; with `main_first`, the main interpreter imports the module and runs USES before them.
    Answers each run's results, in order."""
    code = r'''
import _testcapi, decimal, json, sys
MAIN_DECIMALS = [decimal.Decimal("-1.5")]
SUB = %r + "\nprint('@@' + json.dumps(uses(MAIN)))\n"
MAIN = True
if %r:
    exec(SUB)
for _ in range(2):
    assert _testcapi.run_in_subinterp("import json\nMAIN = False\n" + SUB) == 0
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
    sub_runs = runs[1:3] if main_first else runs[:2]
    main_runs = [runs[0], runs[3]] if main_first else runs[2:]
    for run in sub_runs:
        assert run == {k: v for k, v in EXPECTED.items() if k != "enumeration type"}
    for run in main_runs:
        assert run == EXPECTED
