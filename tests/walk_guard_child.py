"""The cases of the walk-guard test, one for each slot of the tables handed to .NET, and the child that runs them.

.NET walks a sequence whose items are lists made anew, each living by its hold alone, and calls the
slot of a case between handing out an item and reading its value, as .NET code that reads or makes
values in the middle of a walk does. A guarded slot's case makes Python code run, long enough for
the release queued by the item callback to run in it; under the debug allocator, an item released
too early shows as a crash or a wrong item. A slot on the product's list of slots that run no Python
code runs its case with every trigger armed, under a profile function that counts the Python
functions starting while the slot runs.
"""
import ast
import builtins
import ctypes
import datetime
import decimal
import gc
import glob
import json
import os
import sys
import uuid
from collections import namedtuple

import brivex.diagram as m
import standin
from busy_values import BusyId, BusyZone, busy
from standin import Address

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class CallbackTable(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("size", ctypes.c_int)]


class UnguardedSlot(ctypes.Structure):
    _fields_ = [("table", ctypes.c_int), ("slot", ctypes.c_int), ("reason", ctypes.c_char_p)]


def _product_array(array, count, kind):
    lib = ctypes.PyDLL(m.__file__)
    first = ctypes.POINTER(kind).in_dll(lib, array)
    return [first[k] for k in range(ctypes.c_int.in_dll(lib, count).value)]


def product_tables():
    """[(name, size)] of the tables the product hands to .NET, by their number."""
    return [(t.name.decode(), t.size)
            for t in _product_array("pyhost_callback_tables", "pyhost_callback_table_count", CallbackTable)]


TABLES = product_tables()
TABLE_NUMBER = {name: number for number, (name, _) in enumerate(TABLES)}
# The generic table: the list-item reader tables, then the sequence-item readers in the same order.
# A list of tables that leaves it out is the walk-guard test's to name, not an error at import.
GENERIC_LISTS = dict(TABLES).get("generic", 0) // 2


def unguarded_slots():
    """{"table slot": reason} of the product's list of slots handed to .NET without the guard."""
    return {"%s %d" % (TABLES[u.table][0], u.slot): u.reason.decode()
            for u in _product_array("pyhost_unguarded_slots", "pyhost_unguarded_slot_count", UnguardedSlot)}


def generic_elements():
    """{callback_index: element} of the generic elements that have item readers."""
    found = {}
    for path in glob.glob(os.path.join(ROOT, "bindings", "generic", "*.desc")):
        with open(path) as f:
            desc = ast.literal_eval(f.read())
        if desc.get("callback_index") is not None:
            found[desc["callback_index"]] = desc["element"]
    return found


# Item callbacks that open their own guard and run no Python code but that of the finalizers their
# own release of the walks that are over runs: without the guard they release nothing, so no Python
# code runs outside it either. Besides these, the list-item readers of the generic table: a value
# of the element's kind (a float or float subclass, a str, a bound object) converts without Python
# code, and anything else is refused by its type.
PASSED_OVER = {"collection 0": "reads the size of a list"}


def passed_over(key):
    table, slot = key.rsplit(" ", 1)
    return key in PASSED_OVER or (table == "generic" and int(slot) < GENERIC_LISTS)




class Fresh:
    """Items made anew; kept here too for a slot on the list, so that Python code it runs shows as
    such, not as a crash."""

    def __init__(self, keep):
        self.kept = [] if keep else None

    def __len__(self):
        return 2

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError(i)
        item = [["x", i], i]
        if self.kept is not None:
            self.kept.append(item)
        if "gc" in armed:
            collect_at_next_allocation()
        return item


FRESH = ("[System.Collections.ArrayList[System.Collections.ArrayList['x', 0], 0], "
         "System.Collections.ArrayList[System.Collections.ArrayList['x', 1], 1]]")

armed = ()
kept = []
alive = []


def collect_at_next_allocation():
    # Lists made now empty the interpreter's free list of lists, so the slot's list is allocated.
    gc.set_threshold(100000)
    kept.clear()
    for _ in range(300):
        kept.append([])
    gc.set_threshold(max(1, gc.get_count()[0] - 150))


def on_collection(phase, info):
    if "gc" in armed:
        busy()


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


class SizedList(list):
    def __len__(self):
        busy()
        return 0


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


def native(data):
    """The address of a native copy of `data`, kept for the child's life."""
    alive.append(ctypes.create_string_buffer(data, len(data)))
    return Address(ctypes.addressof(alive[-1]))


def list_being_made():
    """The item array of a list of one item that .NET is making."""
    items, _, made, _ = standin.call_callback("create_fast_list", None, 1)
    alive.append(made)
    return Address(items)


def on_unraisable(unraisable):
    busy()


Case = namedtuple("Case", "table slot what shape make arms since", defaults=((3, 8),))

# One row per slot: (table, slot, what it does, shape, make, arms[, since]). `shape` is how .NET
# calls the slot (see call_collection_callback in standin/assembly/siapi_collections.cpp), or the
# (table, slot, shape) of the callback that reaches it; `make` answers the call's (a, i, b); `arms`
# what makes its Python code run:
#     "gc": up to 3.11, a collection starts at the slot's first allocation of a tracked object,
#           and a gc callback runs Python code;
#     "import": the first need of a module the slot looks up, through builtins.__import__; such a
#           case runs first in a child of its own.
# `since`: the first version on which the slot runs Python code (the buffer view's reader: no
# Python class can lend a buffer before 3.12). A slot on the product's list runs with both armed.
CASES = [Case(*row) for row in [
    ("read", 0, "str", "ob>i", lambda: (FinalText("x"), 0, None), None),
    ("read", 1, "bool", "o>i", lambda: (Truthy(), 0, None), None),
    ("read", 2, "int", "ob>i", lambda: (Index(), 0, None), None),
    ("read", 3, "float", "ob>i", lambda: (Floaty(), 0, None), None),
    ("read", 4, "Decimal", "ob>i", lambda: (BusyDecimal("1.5"), 0, None), None),
    ("read", 5, "DecimalTuple", "ob>i", lambda: (BusyTuple(0, (1, 5), -1), 0, None), None),
    ("read", 6, "datetime", "ob>i", lambda: (datetime.datetime(2020, 1, 2, tzinfo=BusyZone()), 0, None), None),
    ("read", 7, "date", "ob>i", lambda: (datetime.date(2020, 1, 2), 0, None), "import"),
    ("read", 8, "time", "ob>i", lambda: (datetime.time(3, 4, tzinfo=BusyZone()), 0, None), None),
    ("read", 9, "timedelta", "ob>i", lambda: (datetime.timedelta(days=1), 0, None), "import"),
    ("read", 10, "UUID", "ob>i", lambda: (BusyId(int=5), 0, None), None),
    ("write", 0, ".NET object", "hl>o", lambda: (Address(standin.new_object("Brivex.Diagram.Shape")), 0, None),
     None),
    ("write", 1, "bool", "i>o", lambda: (None, 1, None), None),
    ("write", 2, "int", "i>o", lambda: (None, 123456789, None), None),
    ("write", 3, "unsigned int", "i>o", lambda: (None, 3000000000, None), None),
    ("write", 4, "long long", "n>o", lambda: (None, 1 << 40, None), None),
    ("write", 5, "unsigned long long", "n>o", lambda: (None, 1 << 62, None), None),
    ("write", 6, "double", "d>o", lambda: (None, 12345, None), None),
    ("write", 7, "Decimal", "b>o", lambda: (None, 0, None), "import"),
    ("write", 8, "datetime", "b>o", lambda: (None, 0, None), "import"),
    ("write", 9, "datetime with offset", "b>o", lambda: (None, 0, None), "import"),
    ("write", 10, "timedelta", "n>o", lambda: (None, 0, None), "import"),
    ("write", 11, "timezone", "zone>o", lambda: (None, 0, None), "import"),
    ("write", 12, "UUID", "b>o", lambda: (replaced_uuid_init(), 0, None), None),
    ("write", 13, "char", "i>o", lambda: (None, 0x263A, None), None),
    ("buffer", 0, "record size", ">i", lambda: (None, 0, None), None),
    ("buffer", 1, "empty record", "b>v", lambda: (None, 0, None), None),
    ("buffer", 2, "view", "obb>i", lambda: (Exports(), 0, None), None, (3, 12)),
    ("buffer", 3, "release", "it>view", lambda: (fresh_of(lambda: FinalBytes(b"abc")), 0, None), None),
    ("type object", 0, ".NET object", "hlp>i",
     lambda: (Address(standin.new_object("Brivex.Diagram.Shape")), 0, None), None),
    ("iterator", 0, "next", "ov>i", lambda: (Items(), 0, None), None),
    ("collection", 1, "list size", "o>n", lambda: (SizedList([1]), 0, None), None),
    ("collection", 2, "remove at", "oi>i", lambda: (Pops([1, 2, 3]), 0, None), None),
    ("collection", 3, "clear", "o>i", lambda: ([Finalizes()], 0, None), None),
    ("collection", 4, "sequence length", "o>i", lambda: (Sized(), 0, None), None),
    ("collection", 5, "sequence long length", "o>n", lambda: (Sized(), 0, None), None),
    ("collection", 6, "enumerator", "o>o", lambda: (Sized(), 0, None), None),
    ("collection", 7, "object length", "o>i", lambda: (Sized(), 0, None), None),
    ("collection", 8, "new list", "i>p", lambda: (None, 2, None), "gc"),
    ("collection", 9, "new long list", "n>p", lambda: (None, 2, None), "gc"),
    ("collection", 10, "UTF-16 of a str", "u", lambda: ("a\ud800", 0, None), "gc"),
    ("object list", 0, "item", "oiv>i", lambda: ([Meddles()], 0, None), None),
    ("object list", 1, "set item", "oio>i", lambda: ([Finalizes()], 0, 5), None),
    ("object list", 2, "add", "oit>i", lambda: ((), 0, fresh_of(lambda: FinalText("x"))), None),
    ("object list", 3, "insert", "oiit>i", lambda: ((), 0, fresh_of(lambda: FinalText("x"))), None),
    ("object list", 4, "remove", "oo>i", lambda: ([Compares(), 5], 0, 5), None),
    ("object list", 5, "contains", "oo>i", lambda: ([Compares()], 0, 5), None),
    ("object list", 6, "index of", "oo>i", lambda: ([Compares()], 0, 5), None),
    ("object list", 7, "item of a new list", "pio", lambda: (list_being_made(), 0, FinalText("x")), None),
    ("object list", 8, ".NET list", "hn>o", lambda: (Address(standin.new_list("list", 2)), 0, None), None),
    ("object list", 9, ".NET ArrayList", "hn>o", lambda: (Address(standin.new_list("arraylist", 2)), 0, None),
     None),
    ("object list", 10, ".NET array", "hn>o", lambda: (Address(standin.new_list("array", 2)), 0, None), None),
    ("object sequence", 0, "item", "oiv>i", lambda: (Indexes(), 0, None), None),
    ("object sequence", 1, "contains", "oo>i", lambda: ((Compares(),), 0, 5), None),
    ("object sequence", 2, "index of", "oo>i", lambda: ((Compares(),), 0, 5), None),
    ("raw io", 0, "write", "obi>i", lambda: (Stream(), 1, None), None),
    ("raw io", 1, "write a byte", "oi>i", lambda: (Stream(), 1, None), None),
    ("raw io", 2, "read", "obi>i", lambda: (Stream(), 1, None), None),
    ("raw io", 3, "read a byte", "o>i", lambda: (Stream(), 1, None), None),
    ("raw io", 4, "seek", "oni>n", lambda: (Stream(), 1, None), None),
    ("raw io", 5, "truncate", "on>i", lambda: (Stream(), 1, None), None),
    ("raw io", 6, "flush", "o>i", lambda: (Stream(), 1, None), None),
    ("raw io", 7, "close", "o>v", lambda: (Stream(), 1, None), None),
    ("raw io", 8, "readable", "o>i", lambda: (Stream(), 1, None), None),
    ("raw io", 9, "writable", "o>i", lambda: (Stream(), 1, None), None),
    ("raw io", 10, "seekable", "o>i", lambda: (Stream(), 1, None), None),
    ("raw io", 11, "tell", "o>n", lambda: (Stream(), 1, None), None),
    ("raw io", 12, "length", "o>n", lambda: (Stream(), 1, None), None),
    ("object API", 0, "None", ">o", lambda: (None, 0, None), None),
    ("object API", 1, "take a reference", "o>v", lambda: (Finalizes(), 0, None), None),
    ("object API", 2, "drop a reference", "it>v", lambda: (fresh_of(lambda: FinalText("x")), 0, None), None),
    ("start-up", 0, "raise", "it>v", lambda: (fresh_of(lambda: FinalText("raised")), 0, None), None),
    # Catch-and-clear collects the error the enumerator callback leaves (its text runs Python code).
    ("start-up", 1, "catch and clear", ("collection", 6, "o>o"), lambda: (RaisesOnIter(), 0, None), None),
    ("start-up", 2, "UTF-16 buffer", "pi>u16", lambda: (native("ab".encode("utf-16-le")), 2, None), None),
    ("start-up", 3, "str", "pi>o", lambda: (native("ab".encode("utf-16-le")), 2, None), None),
    ("start-up", 4, "unraisable str", "pi>o", lambda: (native(b"\x00\xd8"), 1, None), None),
    ("start-up", 5, "bytes", "pi>o", lambda: (native(b"abc"), 3, None), None),
]] + [Case("generic", GENERIC_LISTS + index, "sequence reader of %s" % element, "oipb>i",
           lambda: (Indexes(), 0, None), None)
      for index, element in sorted(generic_elements().items())]

BY_KEY = {"%s %d" % (c.table, c.slot): c for c in CASES}


def runs_python_code(case):
    """Whether the Python code of a guarded slot's case runs in the slot on this interpreter: from
    3.12 on, a collection an allocation calls for runs later, in the interpreter's loop."""
    return sys.version_info >= case.since and (case.arms != "gc" or sys.version_info < (3, 12))


def run(key, listed):
    """Runs the case in the middle of a walk: (what .NET read, Python functions started in the slot)."""
    global armed
    case = BY_KEY[key]
    shape = case.shape if isinstance(case.shape, tuple) else (case.table, case.slot, case.shape)
    invoke = (TABLE_NUMBER[shape[0]],) + tuple(shape[1:])
    a, i, b = case.make()
    armed = ("gc", "import") if listed else (case.arms,)
    if "import" in armed:
        builtins.__import__ = busy_import
    standin.count_python_calls(True)
    try:
        made = standin.collection_from_py_between("sequence", Fresh(listed), invoke, a, i, b)
    finally:
        standin.count_python_calls(False)
        armed = ()
        builtins.__import__ = real_import
        gc.set_threshold(*thresholds)
        kept.clear()
    calls = standin.python_calls_between()
    text = standin.list_text(made)
    standin.release(made)
    return text, calls


def main(keys, listed):
    """Runs the cases in turn, each announced before it starts, so that a crash names its case."""
    global thresholds
    thresholds = gc.get_threshold()
    gc.callbacks.append(on_collection)
    sys.unraisablehook = on_unraisable
    for key in keys:
        print("start " + key, flush=True)
        try:
            text, calls = run(key, listed)
        except Exception as e:
            text, calls = "%s: %s" % (type(e).__name__, e), None
        print("@@" + json.dumps([key, text, calls]), flush=True)
