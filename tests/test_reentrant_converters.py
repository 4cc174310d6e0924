"""Python code a converter runs may drop the last reference the caller lent: the call goes on with what it owns."""
from conftest import run_python

# Each case constructs through tp_init, whose keyword dictionary is the caller's own, and the
# converter's Python code empties that dictionary, the only owner of the value being converted.
# Run with the debug allocator, which fills freed memory: a value read after it was freed shows
# as a wrong result or a crash.
CHILD = """
import datetime, gc, json
import brivex.diagram as m
import standin

def drop_lenders(obj, key):
    for r in gc.get_referrers(obj):
        if isinstance(r, dict) and key in r:
            r.clear()

class Dropping(datetime.tzinfo):
    def utcoffset(self, dt):
        drop_lenders(dt, "unit")
        return datetime.timedelta(hours=1)

    def dst(self, dt):
        return None

class Holding(datetime.tzinfo):
    # Keeps the caller's dictionary itself, as a call `T(**d)` hands `d` over on some versions.
    def utcoffset(self, dt):
        self.lender.clear()
        return datetime.timedelta(hours=1)

    def dst(self, dt):
        return None

class NotAStream:
    @property
    def __class__(self):
        drop_lenders(self, "stream")
        return int

unit = list(m.MeasureConst)[0]
results = {}

def constructed(make):
    standin.log_clear()
    make()
    return [e for e in standin.log() if ".ctor_" in e]

o = m.DateValue(datetime.datetime(2020, 1, 1), unit)
one_hour = datetime.timezone(datetime.timedelta(hours=1))
results["plain"] = constructed(lambda: m.DateValue(datetime.datetime(2021, 2, 3, 4, 5, 6, 7, one_hour), unit))
results["init"] = constructed(lambda: m.DateValue.__init__(
    o, **{"value": datetime.datetime(2021, 2, 3, 4, 5, 6, 7, tzinfo=Dropping()), "unit": unit}))

tz = Holding()
d = {"value": datetime.datetime(2021, 2, 3, 4, 5, 6, 7, tzinfo=tz), "unit": unit}
tz.lender = d
results["call"] = constructed(lambda: m.DateValue(**d))
del tz.lender

try:
    m.Diagram.__init__(m.Diagram(), **{"stream": NotAStream()})
except TypeError as e:
    results["stream"] = str(e)
print("@@" + json.dumps(results))
"""


def test_a_value_whose_lender_python_code_empties_is_still_read_whole():
    result = run_python(CHILD, env={"PYTHONMALLOC": "debug"})
    assert result.returncode == 0, result.stderr
    got = result.json()
    # .NET receives what it receives from a value whose offset is fixed.
    assert len(got["plain"]) == 1
    assert got["init"] == got["call"] == got["plain"]
    assert "NotAStream" in got["stream"]
