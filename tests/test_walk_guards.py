"""Every callback .NET may call in the middle of a walk runs its Python code inside the walk's guard: each slot of every table handed to .NET is either on the product's list of slots that run no Python code, or here with Python code it runs."""
import ast
import ctypes
import glob
import json
import os

import brivex.diagram as m
import standin
from conftest import run_python

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class UnguardedSlot(ctypes.Structure):
    _fields_ = [("table", ctypes.c_int), ("slot", ctypes.c_int), ("reason", ctypes.c_char_p)]


def unguarded_slots():
    """{(table, slot): reason} of the product's list of slots handed to .NET without the guard."""
    lib = ctypes.PyDLL(m.__file__)
    count = ctypes.c_int.in_dll(lib, "pyhost_unguarded_slot_count").value
    first = ctypes.POINTER(UnguardedSlot).in_dll(lib, "pyhost_unguarded_slots")
    return {(first[k].table, first[k].slot): first[k].reason.decode() for k in range(count)}


def generic_elements():
    """{callback_index: element} of the generic elements that have item readers."""
    found = {}
    for path in glob.glob(os.path.join(ROOT, "bindings", "generic", "*.desc")):
        with open(path) as f:
            desc = ast.literal_eval(f.read())
        if desc.get("callback_index") is not None:
            found[desc["callback_index"]] = desc["element"]
    return found


READ, WRITE, BUFFER, TYPE_OBJECT, ITERATOR, COLLECTION, OLIST, OSEQ, RAWIO, OBJECT_API, ONE_BY_ONE, GENERIC = range(12)
GENERIC_LISTS = 60  # the list-item readers, then the sequence-item readers in the same order

# The child: .NET walks a sequence whose items are lists made anew, each living by its hold alone,
# and calls the slot of a case between handing out an item and reading its value, as .NET code
# that reads or makes values in the middle of a walk does. The Python code the slot runs is long
# enough for the release queued by the item callback to run in it; under the debug allocator, an
# item released too early shows as a crash or a wrong item. Each case is
#     (name, (table, slot, shape), make, arms)
# `make` names what answers the callback's (a, i, b); `arms` what makes the Python code run:
#     "gc": up to 3.11, a collection starts at the slot's first allocation of a tracked object,
#           and a gc callback runs Python code;
#     "import": the first need of a module the slot looks up, through builtins.__import__.
CHILD = r"""
import builtins, ctypes, datetime, decimal, gc, json, sys, uuid
import brivex.diagram as m
import standin
from standin import Address

def busy():
    for _ in range(20000):
        pass

class Fresh:
    def __len__(self):
        return 2

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError(i)
        item = [["x", i], i]
        if armed == "gc":
            collect_at_next_allocation()
        return item

armed = None
kept = []

def collect_at_next_allocation():
    # Lists made now empty the interpreter's free list of lists, so the slot's list is allocated.
    gc.set_threshold(100000)
    kept.clear()
    kept.extend([] for _ in range(300))
    gc.set_threshold(max(1, gc.get_count()[0] - 150))

def on_collection(phase, info):
    if armed == "gc":
        busy()

gc.callbacks.append(on_collection)
thresholds = gc.get_threshold()
real_import = builtins.__import__

def busy_import(*args, **kwargs):
    busy()
    return real_import(*args, **kwargs)

class Truthy:
    def __bool__(self):
        busy()
        return True

class Index:
    def __index__(self):
        busy()
        return 7

class Floaty:
    def __float__(self):
        busy()
        return 1.5

class BusyDecimal(decimal.Decimal):
    def as_tuple(self):
        busy()
        return decimal.Decimal.as_tuple(self)

class BusyTuple(decimal.DecimalTuple):
    @property
    def exponent(self):
        busy()
        return -1

class Zone(datetime.tzinfo):
    def utcoffset(self, dt):
        busy()
        return datetime.timedelta(hours=2)

class BusyId(uuid.UUID):
    @property
    def bytes_le(self):
        busy()
        return uuid.UUID(int=self.int).bytes_le

class Exports:
    def __buffer__(self, flags):
        busy()
        return memoryview(b"abc")

class Finalizes:
    def __del__(self):
        busy()

class FinalBytes(bytearray):
    def __del__(self):
        busy()

class FinalText(str):
    def __del__(self):
        busy()

class Compares:
    __hash__ = None

    def __eq__(self, other):
        busy()
        return False

class Sized:
    def __len__(self):
        busy()
        return 1

    def __iter__(self):
        busy()
        return iter(())

class Pops(list):
    def pop(self, i=-1):
        busy()
        return list.pop(self, i)

class Items:
    def __iter__(self):
        return self

    def __next__(self):
        busy()
        return 1

class Indexes:
    def __len__(self):
        return 1

    def __getitem__(self, i):
        busy()
        return None

class Stream:
    @property
    def closed(self):
        busy()
        return False

    def write(self, b):
        busy()
        return len(b)

    def readinto(self, b):
        busy()
        return 0

    def seek(self, pos, whence=0):
        busy()
        return 0

    def truncate(self, size=None):
        busy()
        return 0

    def flush(self):
        busy()

    def close(self):
        busy()

    def readable(self):
        busy()
        return True

    def writable(self):
        busy()
        return True

    def seekable(self):
        busy()
        return True

    def tell(self):
        busy()
        return 0

class Fails(Exception):
    def __str__(self):
        busy()
        return "fails"

class RaisesOnIter:
    def __iter__(self):
        raise Fails()

class Meddles:
    @property
    def __class__(self):
        busy()
        return Meddles

def replaced_uuid_init():
    original = uuid.UUID.__init__
    def init(self, *args, **kwargs):
        busy()
        original(self, *args, **kwargs)
    uuid.UUID.__init__ = init

def fresh_of(maker):
    return iter(maker, None)

surrogate = ctypes.create_string_buffer(b"\x00\xd8", 2)

def on_unraisable(unraisable):
    busy()

CASES = %s
MAKE = {
    "read_bool": lambda: (Truthy(), 0, None),
    "read_long": lambda: (Index(), 0, None),
    "read_double": lambda: (Floaty(), 0, None),
    "read_decimal": lambda: (BusyDecimal("1.5"), 0, None),
    "read_decimal_tuple": lambda: (BusyTuple(0, (1, 5), -1), 0, None),
    "read_datetime": lambda: (datetime.datetime(2020, 1, 2, tzinfo=Zone()), 0, None),
    "read_date": lambda: (datetime.date(2020, 1, 2), 0, None),
    "read_time": lambda: (datetime.time(3, 4, tzinfo=Zone()), 0, None),
    "read_timedelta": lambda: (datetime.timedelta(days=1), 0, None),
    "read_guid": lambda: (BusyId(int=5), 0, None),
    "write_decimal": lambda: (None, 0, None),
    "write_datetime": lambda: (None, 0, None),
    "write_datetimeoffset": lambda: (None, 0, None),
    "write_timedelta": lambda: (None, 0, None),
    "write_timezone": lambda: (None, 0, None),
    "write_guid": lambda: (replaced_uuid_init(), 0, None),
    "read_buffer_view": lambda: (Exports(), 0, None),
    "release_buffer": lambda: (fresh_of(lambda: FinalBytes(b"abc")), 0, None),
    "iter_next": lambda: (Items(), 0, None),
    "remove_at": lambda: (Pops([1, 2, 3]), 0, None),
    "clear": lambda: ([Finalizes()], 0, None),
    "sequence_length": lambda: (Sized(), 0, None),
    "sequence_longlength": lambda: (Sized(), 0, None),
    "get_enumerator": lambda: (Sized(), 0, None),
    "object_length": lambda: (Sized(), 0, None),
    "create_fast_list": lambda: (None, 2, None),
    "create_fast_longlist": lambda: (None, 2, None),
    "get_unicode_bytes": lambda: ("a\ud800", 0, None),
    "olist_get_item": lambda: ([Meddles()], 0, None),
    "olist_set_item": lambda: ([Finalizes()], 0, 5),
    "olist_add": lambda: ((), 0, fresh_of(lambda: FinalText("x"))),
    "olist_insert": lambda: ((), 0, fresh_of(lambda: FinalText("x"))),
    "olist_remove": lambda: ([Compares(), 5], 0, 5),
    "olist_contains": lambda: ([Compares()], 0, 5),
    "olist_index_of": lambda: ([Compares()], 0, 5),
    "oseq_get_item": lambda: (Indexes(), 0, None),
    "oseq_contains": lambda: ((Compares(),), 0, 5),
    "oseq_index_of": lambda: ((Compares(),), 0, 5),
    "rawio": lambda: (Stream(), 1, None),
    "xdec_ref": lambda: (fresh_of(lambda: FinalText("x")), 0, None),
    "raise": lambda: (fresh_of(lambda: FinalText("raised")), 0, None),
    "catch_and_clear": lambda: (RaisesOnIter(), 0, None),
    "unraisable_str": lambda: (Address(ctypes.addressof(surrogate)), 1, None),
    "sequence_reader": lambda: (Indexes(), 0, None),
}

sys.unraisablehook = on_unraisable
for name, invoke, make, arms in CASES:
    print("start " + name, flush=True)
    a, i, b = MAKE[make]()
    if arms == "import":
        builtins.__import__ = busy_import
    armed = arms
    made = standin.collection_from_py_between("sequence", Fresh(), tuple(invoke), a, i, b)
    armed = None
    builtins.__import__ = real_import
    gc.set_threshold(*thresholds)
    kept.clear()
    print("@@" + json.dumps([name, standin.list_text(made)]), flush=True)
    standin.release(made)
"""

FRESH = ("[System.Collections.ArrayList[System.Collections.ArrayList['x', 0], 0], "
         "System.Collections.ArrayList[System.Collections.ArrayList['x', 1], 1]]")

# Slot: (its shape, or the (table, slot, shape) of the callback that reaches it; what makes its
# arguments; what makes its Python code run). The buffer view's reader runs Python code from 3.12
# on (a class's __buffer__); before, no Python class can lend a buffer.
SLOTS = {
    (READ, 1): ("o>i", "read_bool", None),
    (READ, 2): ("ob>i", "read_long", None),
    (READ, 3): ("ob>i", "read_double", None),
    (READ, 4): ("ob>i", "read_decimal", None),
    (READ, 5): ("ob>i", "read_decimal_tuple", None),
    (READ, 6): ("ob>i", "read_datetime", None),
    (READ, 7): ("ob>i", "read_date", "import"),
    (READ, 8): ("ob>i", "read_time", None),
    (READ, 9): ("ob>i", "read_timedelta", "import"),
    (READ, 10): ("ob>i", "read_guid", None),
    (WRITE, 7): ("b>o", "write_decimal", "import"),
    (WRITE, 8): ("b>o", "write_datetime", "import"),
    (WRITE, 9): ("b>o", "write_datetimeoffset", "import"),
    (WRITE, 10): ("n>o", "write_timedelta", "import"),
    (WRITE, 11): ("zone>o", "write_timezone", "import"),
    (WRITE, 12): ("b>o", "write_guid", None),
    (BUFFER, 2): ("obb>i", "read_buffer_view", None),
    (BUFFER, 3): ("it>view", "release_buffer", None),
    (ITERATOR, 0): ("ov>i", "iter_next", None),
    (COLLECTION, 2): ("oi>i", "remove_at", None),
    (COLLECTION, 3): ("o>i", "clear", None),
    (COLLECTION, 4): ("o>i", "sequence_length", None),
    (COLLECTION, 5): ("o>n", "sequence_longlength", None),
    (COLLECTION, 6): ("o>o", "get_enumerator", None),
    (COLLECTION, 7): ("o>i", "object_length", None),
    (COLLECTION, 8): ("i>p", "create_fast_list", "gc"),
    (COLLECTION, 9): ("n>p", "create_fast_longlist", "gc"),
    (COLLECTION, 10): ("u", "get_unicode_bytes", "gc"),
    (OLIST, 0): ("oiv>i", "olist_get_item", None),
    (OLIST, 1): ("oio>i", "olist_set_item", None),
    (OLIST, 2): ("oit>i", "olist_add", None),
    (OLIST, 3): ("oiit>i", "olist_insert", None),
    (OLIST, 4): ("oo>i", "olist_remove", None),
    (OLIST, 5): ("oo>i", "olist_contains", None),
    (OLIST, 6): ("oo>i", "olist_index_of", None),
    (OSEQ, 0): ("oiv>i", "oseq_get_item", None),
    (OSEQ, 1): ("oo>i", "oseq_contains", None),
    (OSEQ, 2): ("oo>i", "oseq_index_of", None),
    (RAWIO, 0): ("obi>i", "rawio", None),
    (RAWIO, 1): ("oi>i", "rawio", None),
    (RAWIO, 2): ("obi>i", "rawio", None),
    (RAWIO, 3): ("o>i", "rawio", None),
    (RAWIO, 4): ("oni>n", "rawio", None),
    (RAWIO, 5): ("on>i", "rawio", None),
    (RAWIO, 6): ("o>i", "rawio", None),
    (RAWIO, 7): ("o>v", "rawio", None),
    (RAWIO, 8): ("o>i", "rawio", None),
    (RAWIO, 9): ("o>i", "rawio", None),
    (RAWIO, 10): ("o>i", "rawio", None),
    (RAWIO, 11): ("o>n", "rawio", None),
    (RAWIO, 12): ("o>n", "rawio", None),
    (OBJECT_API, 2): ("it>v", "xdec_ref", None),
    (ONE_BY_ONE, 0): ("it>v", "raise", None),
    # Catch-and-clear collects the error the enumerator callback leaves (its text runs Python code).
    (ONE_BY_ONE, 1): ((COLLECTION, 6, "o>o"), "catch_and_clear", None),
    (ONE_BY_ONE, 4): ("pi>o", "unraisable_str", None),
}

# Item callbacks that open their own guard and run no Python code but that of the finalizers their
# own release of the walks that are over runs: without the guard they release nothing, so no Python
# code runs outside it either. Besides these, the list-item readers of the generic table: a value
# of the element's kind (a float or float subclass, a str, a bound object) converts without Python
# code, and anything else is refused by its type.
RELEASE_ONLY = {(COLLECTION, 0): "reads the size of a list"}

# Slots whose Python code is the first need of a module: each group in a child of its own, where
# that need comes first (one for the datetime interface, which all its slots share; one for decimal).
IMPORT_CHILDREN = [["read_date", "write_decimal"], ["read_timedelta"], ["write_datetime"],
                   ["write_datetimeoffset"], ["write_timedelta"], ["write_timezone"]]


def case_of(key):
    """(name, (table, slot, shape), make, arms) for a guarded slot, None for one of RELEASE_ONLY."""
    table, slot = key
    if key in RELEASE_ONLY:
        return None
    if table == GENERIC:
        if slot < GENERIC_LISTS:
            return None
        element = generic_elements()[slot - GENERIC_LISTS]
        return ("sequence_reader_%s" % element, (table, slot, "oipb>i"), "sequence_reader", None)
    shape, make, arms = SLOTS[key]
    name = "%s_%d_%d" % (make, table, slot)
    return (name, shape if isinstance(shape, tuple) else (table, slot, shape), make, arms)


def guarded_slots():
    listed = unguarded_slots()
    return sorted(key for key in standin.callback_slots() if key not in listed)


def test_every_slot_handed_to_net_is_guarded_and_has_a_case_or_is_on_the_list():
    slots = standin.callback_slots()
    listed = unguarded_slots()
    # The list names slots that exist, each with its reason.
    assert all(key in slots and reason for key, reason in listed.items())
    missing = [key for key in slots if key not in listed and key[0] != GENERIC
               and key not in SLOTS and key not in RELEASE_ONLY]
    assert missing == []
    readers = [key for key in slots if key[0] == GENERIC]
    assert len(readers) == 2 * len(generic_elements())


def run_cases(cases):
    result = run_python(CHILD % repr(cases), env={"PYTHONMALLOC": "debug"})
    started = [line.split(" ", 1)[1] for line in result.stdout.splitlines() if line.startswith("start ")]
    done = dict(json.loads(line[2:]) for line in result.stdout.splitlines() if line.startswith("@@"))
    assert result.returncode == 0, "crashed in %s: %s" % (started[-1] if started else None, result.stderr[-2000:])
    return done


def test_python_code_a_guarded_slot_runs_in_the_middle_of_a_walk_frees_nothing_in_use():
    cases = [c for c in map(case_of, guarded_slots()) if c is not None]
    import_cases = {name for group in IMPORT_CHILDREN for name in group}
    ordinary = [c for c in cases if c[2] not in import_cases]
    done = run_cases(ordinary)
    by_make = {c[2]: c for c in cases}
    for group in IMPORT_CHILDREN:
        done.update(run_cases([by_make[make] for make in group]))
    assert done == {c[0]: FRESH for c in cases}
