"""Hostile Python values and a misbehaving .NET side: the module fails cleanly, never reaches freed memory."""
import ctypes
import sys

import pytest

import brivex.diagram as d
import standin
from conftest import run_python
from helpers import handle_of, wrap

I = d._morvik._interop
GENERIC_LIST = "Brivex.Morvik.Generic.SiApiCntList_1BA766B5"
GENERIC_COLLECTION = "Brivex.Morvik.Generic.SiApiCntCollection_1BA766B5"
OUT_OF_MEMORY = r"System\.OutOfMemoryException\): Insufficient memory"

pytestmark = pytest.mark.usefixtures("fresh_log", "module_handles_balanced")


def settle():
    """Lets the interpreter run what it has pending (the release of items .NET was handed)."""
    for _ in range(3):
        pass


def net_list(items=3, kind="list", wrapper=I._IListWrapper):
    return wrap(standin.new_list(kind, items), wrapper)


# --- items that change the list .NET is reading ---------------------------------------------------

# Run in a child with the debug allocator, which fills freed memory: reading a freed item crashes.
CLEARING_CHILD = """
import json
import brivex.diagram as d
import standin
from helpers import wrap

I = d._morvik._interop

class ClassClears(str):
    # A str whose __class__ (asked by isinstance tests) empties the list `holder`.
    @property
    def __class__(self):
        del self.holder[:]
        return str

class GetattributeClears(str):
    def __getattribute__(self, name):
        if name == "__class__":
            holder = object.__getattribute__(self, "holder")
            del holder[:]
        return object.__getattribute__(self, name)

def flat(kind):
    # [item]: the list's reference is the item's only one.
    holder = []
    item = kind("a")
    item.holder = holder
    holder.append(item)
    return holder

def nested(kind):
    # [[item, "b"]]: the item empties the outer list, which held the inner list .NET is walking.
    outer = []
    item = kind("a")
    item.holder = outer
    outer.append([item, "b"])
    return outer

w = wrap(standin.new_list("list", 3), I._IListWrapper)
operations = [("in", lambda x: x in w), ("index", lambda x: w.index(x)), ("count", lambda x: w.count(x)),
              ("append", lambda x: w.append(x)), ("setitem", lambda x: w.__setitem__(0, x))]
results = []
for shape in (flat, nested):
    for kind in (ClassClears, GetattributeClears):
        for name, op in operations:
            try:
                op(shape(kind))
                outcome = "ok"
            except Exception as e:
                outcome = type(e).__name__
            results.append([shape.__name__, kind.__name__, name, outcome])
del w
print("@@" + json.dumps([results, standin.live_handles()]))
"""


def test_items_emptying_their_list_while_converted_stay_alive():
    result = run_python(CLEARING_CHILD, env={"PYTHONMALLOC": "debug"})
    assert result.returncode == 0, result.stderr
    outcomes, live = result.json()
    # index() finds nothing: the value .NET was handed is a new list, equal to no item.
    for shape, kind, name, outcome in outcomes:
        assert outcome == ("ValueError" if name == "index" else "ok"), (shape, kind, name)
    assert live == 0


# --- nesting without end ---------------------------------------------------------------------------

def self_containing_list():
    a = [1.0]
    a.append(a)
    return a


def deep_list(depth):
    top = current = []
    for _ in range(depth):
        current.append([])
        current = current[0]
    return top


def deep_tuple(depth):
    t = (1.0,)
    for _ in range(depth):
        t = (t,)
    return t


def through_iterator(depth):
    return iter([deep_list(depth)])


@pytest.mark.parametrize("make", [self_containing_list, lambda: deep_list(200000), lambda: deep_tuple(200000)],
                         ids=["self", "deep-list", "deep-tuple"])
def test_nesting_beyond_the_recursion_limit_fails_with_recursion_error(make):
    w = net_list()
    value = make()
    before = sys.getrefcount(value)
    live = standin.live_handles()
    for op in (lambda: w.append(value), lambda: value in w, lambda: w.extend([value])):
        with pytest.raises(RecursionError, match="while handing a nested sequence to .NET"):
            op()
        settle()
        assert sys.getrefcount(value) == before
    assert len(w) == 3 and standin.live_handles() == live


def test_nesting_within_the_limit_still_crosses():
    w = net_list(0)
    w.append(deep_list(50))
    w.append(deep_tuple(50))
    assert len(w) == 2
    # .NET holds the nested lists it read (its text shows the first levels).
    assert standin.list_text(handle_of(w)).count("System.Collections.ArrayList[") >= 8


# --- memory lent to a Python stream ----------------------------------------------------------------

class KeepsView:
    """A raw stream whose readinto and write keep a memoryview of what they were lent."""

    def __init__(self):
        self.views = []
        self.closed = False

    def readinto(self, b):
        mv = memoryview(b)
        mv[:2] = b"OK"
        self.views.append(mv)
        return 2

    def write(self, b):
        self.views.append(memoryview(b))
        return len(b)


def test_a_view_kept_by_the_stream_never_reaches_net_memory():
    stream = KeepsView()
    lent = ctypes.create_string_buffer(b"....", 4)
    assert standin.rawio("read", stream, lent, 4) == -1
    assert standin.rawio_error().endswith("BufferError: the stream kept 1 buffer of a view lent to it for one call\n")
    assert lent.raw == b"OK.."  # what the stream wrote during the call reached .NET

    kept = stream.views[0]
    kept[:4] = b"ZZZZ"  # after the call: its own copy, not .NET's memory
    assert lent.raw == b"OK.." and bytes(kept) == b"ZZZZ"
    lent[0:4] = b"abcd"
    assert bytes(kept) == b"ZZZZ"

    out = ctypes.create_string_buffer(b"wxyz", 4)
    assert standin.rawio("write", stream, out, 4) == -1
    out[0:4] = b"1234"
    assert bytes(stream.views[1]) == b"wxyz"
    for view in stream.views:
        view.release()


def test_a_view_kept_over_a_freed_net_buffer_reads_its_own_copy():
    stream = KeepsView()
    target = standin.new_stream()
    assert standin.copy_from_py(stream, target, chunk=8) == -1  # .NET's buffer is gone afterwards
    assert bytes(stream.views[0][:2]) == b"OK"
    stream.views[0][:8] = b"12345678"
    stream.views[0].release()
    standin.release(target)


# --- .NET answers outside the rules ------------------------------------------------------------------

# (api, entry point, operation on a list of three items) for every status the list protocol reads.
STATUS_ENTRY_POINTS = [
    (standin.LIST, "SqInplaceRepeat", lambda w: w.__imul__(2)),
    (standin.LIST, "Insert", lambda w: w.insert(0, 1)),
    (standin.LIST, "Clear", lambda w: w.clear()),
    (standin.LIST, "Reverse", lambda w: w.reverse()),
    (standin.LIST, "Sort", lambda w: w.sort()),
    (standin.LIST, "MpRemoveItems", lambda w: w.__delitem__(slice(0, 2))),
    (standin.LIST, "SqSetItemNoCheck", lambda w: w.__setitem__(slice(0, 2), [7, 8])),
    (standin.ARRAY_LIST, "EnsureCapacity", lambda w: w.extend([1, 2])),
    (standin.ARRAY_LIST, "SqInplaceRepeat", lambda w: w.__imul__(2)),
    (GENERIC_LIST, "SqInplaceRepeat", lambda c: c.__imul__(2)),
    (GENERIC_LIST, "Sort", lambda c: c.sort()),
    (GENERIC_COLLECTION, "Clear", lambda c: c.clear()),
]


def target_for(api):
    if api == standin.ARRAY_LIST:
        return net_list(kind="arraylist", wrapper=I._ArrListWrapper)
    if api.startswith("Brivex.Morvik.Generic"):
        c = d.FloatPointNumCollection()
        c.extend([1.5, 2.5, 3.5])
        return c
    return net_list()


@pytest.mark.parametrize("api, entry, op", STATUS_ENTRY_POINTS,
                         ids=["%s-%s" % (a.rsplit(".", 1)[1], e) for a, e, _ in STATUS_ENTRY_POINTS])
def test_a_failure_answer_without_an_error_is_a_system_error(api, entry, op):
    target = target_for(api)
    standin.script_answer(api, entry, -1)
    with pytest.raises(SystemError, match="^the .NET entry point %s failed without an error$" % entry):
        op(target)
    standin.clear_scripted_answers()
    op(target)  # the same operation succeeds once .NET does


def test_an_add_answer_is_not_a_status():
    w = net_list()
    standin.script_answer(standin.LIST, "Add", -1)
    assert w.append(9) is None


@pytest.mark.parametrize("answer, present", [(0, False), (1, True), (2, True), (-1, True), (2 ** 31 - 1, True)])
@pytest.mark.parametrize("api", [standin.LIST, standin.COLLECTION, GENERIC_COLLECTION])
def test_any_nonzero_containment_answer_means_present(api, answer, present):
    if api == standin.COLLECTION:
        target = wrap(standin.new_list("collection", 3), I._IColWrapper)
    else:
        target = target_for(api)
    value = 1.5 if api == GENERIC_COLLECTION else 1
    standin.script_answer(api, "SqContains", answer)
    assert (value in target) is present
    standin.script_answer(api, "SqContains", answer)
    assert (value not in target) is (not present)
    standin.script_answer(api, "SqContains", answer)
    assert target.contains(value) is present


def test_a_pending_error_wins_over_a_containment_answer():
    w = net_list()
    standin.script_exception(standin.LIST, "SqContains", "System.InvalidOperationException", "busy")
    with pytest.raises(RuntimeError, match="busy"):
        1 in w


# --- values beyond what .NET can hold ------------------------------------------------------------------

def test_enumeration_values_beyond_32_bits_are_refused():
    settings = wrap(standin.new_object("Brivex.Diagram.DocumentSettings"), d.DocumentSettings)
    standin.log_clear()
    for value in (d.GlueSettings(2 ** 40), d.GlueSettings.GUIDES | 2 ** 32, d.GlueSettings(2 ** 31)):
        with pytest.raises(OverflowError):
            settings.glue_settings = value
    assert not [line for line in standin.log() if "set_GlueSettings" in line]
    settings.glue_settings = d.GlueSettings.GUIDES | d.GlueSettings(2 ** 30)
    assert settings.glue_settings == 2 ** 30 + 1


@pytest.mark.parametrize("make, grow", [
    (lambda: net_list(), lambda w: w.__imul__(2 ** 31 - 1)),
    (lambda: net_list(kind="arraylist", wrapper=I._ArrListWrapper), lambda w: w.__imul__(2 ** 31 - 1)),
    (lambda: target_for(GENERIC_COLLECTION), lambda c: c.__imul__(2 ** 31 - 1)),
    (lambda: wrap(standin.new_stream(b"abc"), I._StreamWrapper), lambda s: s.truncate(2 ** 63 - 1)),
    (lambda: wrap(standin.new_stream(b"abc"), I._StreamWrapper), lambda s: (s.seek(2 ** 62), s.write(b"x"))),
], ids=["list", "arraylist", "generic", "truncate", "write-far"])
def test_growth_beyond_the_heap_is_out_of_memory_from_net(make, grow):
    target = make()
    with pytest.raises(RuntimeError, match=OUT_OF_MEMORY):
        grow(target)
    if not isinstance(target, I._StreamWrapper):
        assert len(target) == 3


@pytest.mark.parametrize("method, answer", [("readinto", 5), ("readinto", -5), ("write", 9), ("write", -1)])
def test_a_stream_count_outside_the_lent_buffer_is_refused(method, answer):
    class Lying:
        closed = False

        def readinto(self, b):
            return answer

        def write(self, b):
            return answer

    name = "read" if method == "readinto" else "write"
    assert standin.rawio(name, Lying(), ctypes.create_string_buffer(4), 4) == -1
    assert standin.rawio_error().endswith(
        "OSError: raw %s() returned invalid length %d (should have been between 0 and 4)\n" % (method, answer))
