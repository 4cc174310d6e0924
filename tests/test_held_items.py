"""Items held while .NET walks what it was handed: released by the end of the call, at the latest with the thread state that held them."""
import datetime
import os
import sys
import threading
import uuid

import pytest

import brivex.diagram as m
import standin
from conftest import STAGE, run_python
from busy_values import BusyId, BusyZone, busy
from helpers import handle_of, wrap

I = m._morvik._interop

pytestmark = pytest.mark.usefixtures("module_handles_balanced")


def net_list(items=0):
    return wrap(standin.new_list("list", items), I._IListWrapper)


# Each walk hands .NET a nested list: .NET holds the inner list (and the Shape in it) while it
# walks it, and must let go of both once the call is over.
def absent_index(w, inner):
    with pytest.raises(ValueError):
        w.index([inner])


WALKS = {
    "in": lambda w, inner: [inner] in w,
    "count": lambda w, inner: w.count([inner]),
    "index": absent_index,
    "append": lambda w, inner: w.append([inner]),
    "append-tuple": lambda w, inner: w.append(([inner],)),
    "setitem": lambda w, inner: w.__setitem__(0, [inner]),
}


@pytest.mark.parametrize("walk", sorted(WALKS))
def test_a_thread_lets_go_of_what_it_held_when_the_call_returns(walk):
    # Not on the main thread: nothing there but the call itself can release what it held.
    w = net_list(1)
    seen = []

    def work():
        inner = [m.Shape(), 1.5]
        before = sys.getrefcount(inner)
        WALKS[walk](w, inner)
        seen.append(sys.getrefcount(inner) - before)

    for _ in range(10):
        t = threading.Thread(target=work)
        t.start()
        t.join()
    assert seen == [0] * 10


def test_many_short_threads_leave_no_net_object_alive():
    w = net_list()
    live = standin.live_handles()

    def work():
        [[m.Shape()]] in w
        w.append([[m.Shape()]])
        del w[-1]

    threads = [threading.Thread(target=work) for _ in range(50)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(w) == 0 and standin.live_handles() == live


def test_an_outside_walk_is_let_go_at_the_latest_with_its_thread():
    # .NET walking a list for a call this module did not make: the thread's end releases it.
    inner = [m.Shape()]
    before = sys.getrefcount(inner)
    made = []
    t = threading.Thread(target=lambda: made.append(standin.collection_from_py("list", [[inner]])))
    t.start()
    t.join()
    assert sys.getrefcount(inner) == before
    standin.release(made[0])


@pytest.mark.parametrize("value", [datetime.datetime(2020, 1, 2, tzinfo=BusyZone()), BusyId(int=5)],
                         ids=["utcoffset", "bytes_le"])
def test_an_outside_walk_whose_reader_ran_python_code_lets_go_of_what_it_held(value):
    # The release pending after an item may run inside the reader's Python code, where the walk is
    # not over yet: it must still come once the walk is.
    standin.release(standin.collection_from_py("list", []))  # lets go of what earlier walks left
    live = standin.live_handles()
    standin.release(standin.collection_from_py("list", [[m.Act(), value]]))
    busy()
    assert standin.live_handles() == live


# Python code that runs in the middle of a walk (an item's __class__, asked by the variant
# conversion, and a __del__ run by a release) walks other lists on this thread and on another,
# while the list being walked has lost every owner but the hold. Run with the debug allocator,
# which fills freed memory: a hold released too early shows as a crash or a wrong item.
REENTRANT_CHILD = """
import json, sys, threading
import brivex.diagram as m
import standin
from helpers import handle_of, wrap

I = m._morvik._interop
w = wrap(standin.new_list("list", 0), I._IListWrapper)
others = wrap(standin.new_list("list", 0), I._IListWrapper)

made = []

class Walks(float):
    def __init__(self, _=0.0):
        made.append(1)

    def __del__(self):
        others.append([["del"]])

class Meddles(str):
    @property
    def __class__(self):
        del self.outer[:]                 # the inner list now lives by the hold alone
        others.append([["same thread", Walks()]])
        t = threading.Thread(target=lambda: others.append([["other thread"]]))
        t.start()
        t.join()
        return str

outer = []
item = Meddles("a")
item.outer = outer
inner = [item, "b", ["c", Walks()]]
outer.append(inner)
del inner, item
w.append(outer)
print("@@" + json.dumps([standin.list_text(handle_of(w)), standin.list_text(handle_of(others)).split("'"), len(made)]))
"""


def test_python_code_run_during_a_walk_neither_frees_what_is_in_use_nor_keeps_it():
    result = run_python(REENTRANT_CHILD, env={"PYTHONMALLOC": "debug"})
    assert result.returncode == 0, result.stderr
    walked, others, made = result.json()
    assert walked == "[System.Collections.ArrayList[System.Collections.ArrayList['a', 'b', System.Collections.ArrayList['c', 0]]]]"
    # Every walk made in between crossed whole, and every item that was held has gone.
    assert others.count("same thread") == others.count("other thread") == made - 1 > 0
    assert others.count("del") == made


# .NET reads a date or a UUID through a read callback in the middle of a walk, and the reader runs
# Python code (a tzinfo's utcoffset, a subclass's bytes_le) that drops the last owner of the list
# being walked but the hold, long enough for a pending release to run. Each value, read twice,
# owns the only reference to an object whose __del__ tells that everything held has gone.
READ_DURING_WALK_CHILD = """
import datetime, json, uuid
import brivex.diagram as m
import standin
from helpers import handle_of, wrap

I = m._morvik._interop
w = wrap(standin.new_list("list", 0), I._IListWrapper)
outer = []
gone = []

def meddle():
    del outer[:]                              # the inner list now lives by the hold alone
    sum(len(str(i)) for i in range(1000))     # Python code long enough for pending calls to run

class Zone(datetime.tzinfo):
    def utcoffset(self, dt):
        meddle()
        return datetime.timedelta(hours=2)

    def __del__(self):
        gone.append("zone")

class Id(uuid.UUID):
    @property
    def bytes_le(self):
        meddle()
        return uuid.UUID(int=self.int).bytes_le

    def __del__(self):
        gone.append("id")

when = datetime.datetime(2020, 1, 2, 3, 4, 5, 6, tzinfo=Zone())
ident = Id("00112233-4455-6677-8899-aabbccddeeff")
outer.append([when, "b", ident, [when, ident], "c"])
del when, ident
w.append(outer)
print("@@" + json.dumps([standin.list_text(handle_of(w)), bytes(w[0][0][2]).hex(), sorted(gone)]))
"""


def test_python_code_run_by_a_value_reader_during_a_walk_frees_nothing_in_use():
    result = run_python(READ_DURING_WALK_CHILD, env={"PYTHONMALLOC": "debug"})
    assert result.returncode == 0, result.stderr
    walked, guid, gone = result.json()
    # The DateTimeOffset's clock time, in ticks.
    when = (datetime.datetime(2020, 1, 2, 3, 4, 5, 6) - datetime.datetime(1, 1, 1)) // datetime.timedelta(microseconds=1) * 10
    assert walked == ("[System.Collections.ArrayList[System.Collections.ArrayList["
                      "%d, 'b', bytes[16], System.Collections.ArrayList[%d, bytes[16]], 'c']]]" % (when, when))
    assert guid == uuid.UUID("00112233-4455-6677-8899-aabbccddeeff").bytes_le.hex()
    assert gone == ["id", "zone"]


# .NET searches or edits a Python object between handing out an item and reading its value, drops
# a reference, or an item callback's own release runs a finalizer; the Python code that runs
# (__eq__, __len__, __iter__, a finalizer) is long enough for a pending release to run in it. The walked items are
# lists that live by the hold alone, made anew by a sequence; under the debug allocator, a hold
# released too early shows as a crash or a wrong item.
BETWEEN_ITEMS_CHILD = """
import datetime, json
import brivex.diagram
import standin

from busy_values import busy

class Fresh:
    def __len__(self):
        return 2

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError(i)
        return [["x", i], i]

class Compares:
    __hash__ = None

    def __eq__(self, other):
        busy()
        return False

class Finalizes:
    def __del__(self):
        busy()

class Sized:
    def __len__(self):
        busy()
        return 1

    def __iter__(self):
        busy()
        return iter(())

class Subclass(list):
    def pop(self, i=-1):
        busy()
        return list.pop(self, i)

CASES = {
    "olist_contains": lambda: ([Compares()], 0, 5),
    "olist_index_of": lambda: ([Compares()], 0, 5),
    "olist_remove": lambda: ([Compares(), 5], 0, 5),
    "olist_set_item": lambda: ([Finalizes()], 0, 5),
    "remove_at": lambda: (Subclass([1, 2, 3]), 0, None),
    "clear": lambda: ([Finalizes()], 0, None),
    "oseq_contains": lambda: ((Compares(),), 0, 5),
    "oseq_index_of": lambda: ((Compares(),), 0, 5),
    "sequence_longlength": lambda: (Sized(), 0, None),
    "object_length": lambda: (Sized(), 0, None),
    "get_enumerator": lambda: (Sized(), 0, None),
}

walked = {}
for name, make in CASES.items():
    a, i, b = make()
    walked[name] = standin.list_text(standin.collection_from_py_between("sequence", Fresh(), name, a, i, b))

# .NET drops the iterator it was given, whose finalizer runs Python code.
class DroppedIterator:
    def __next__(self):
        raise StopIteration

    def __del__(self):
        busy()

class GivesIterator:
    def __iter__(self):
        return DroppedIterator()

walked["xdec_ref"] = standin.list_text(standin.collection_from_py_between("sequence", Fresh(), "get_enumerator", GivesIterator()))

# An item callback lets go of the list it handed out before, whose item's finalizer runs Python
# code while the list around it, made anew, lives by its hold alone.
outer = []

class Zone(datetime.tzinfo):
    def utcoffset(self, dt):
        if outer:
            outer.pop()[0] = "a"          # the list being read now lives by its hold alone
        return datetime.timedelta(hours=2)

class FinalZone(Zone):
    def __del__(self):
        busy()

class Nested:
    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i >= 1:
            raise IndexError(i)
        outer.append([[datetime.datetime(2020, 1, 2, tzinfo=FinalZone())], "b", "c"])
        return outer[-1]

walked["finalizer"] = standin.list_text(standin.collection_from_py("sequence", Nested()))
print("@@" + json.dumps(walked))
"""


def test_python_code_that_net_runs_between_an_item_and_its_value_frees_nothing_in_use():
    result = run_python(BETWEEN_ITEMS_CHILD, env={"PYTHONMALLOC": "debug"})
    assert result.returncode == 0, result.stderr
    walked = result.json()
    fresh = "[System.Collections.ArrayList[System.Collections.ArrayList['x', 0], 0], " \
            "System.Collections.ArrayList[System.Collections.ArrayList['x', 1], 1]]"
    when = (datetime.datetime(2020, 1, 2) - datetime.datetime(1, 1, 1)) // datetime.timedelta(microseconds=1) * 10
    assert walked == dict({name: fresh for name in walked if name != "finalizer"},
                          finalizer="[System.Collections.ArrayList[System.Collections.ArrayList[%d], 'b', 'c']]" % when)


# The C-API functions through which a child makes, ends and takes turns under thread states of
# its own, as an embedding host would (the helper runs Python functions under given thread states
# on an OS thread of its own, which has ended when take_turns returns).
HOST_STATES = """
take = ctypes.CDLL(%r).brivex_take_turns
take.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_void_p)]
api = ctypes.pythonapi
api.PyInterpreterState_Main.restype = ctypes.c_void_p
api.PyThreadState_New.restype = ctypes.c_void_p
api.PyThreadState_New.argtypes = [ctypes.c_void_p]
api.PyThreadState_Clear.argtypes = [ctypes.c_void_p]
api.PyThreadState_Delete.argtypes = [ctypes.c_void_p]

def new_state():
    return api.PyThreadState_New(api.PyInterpreterState_Main())

def end(state):
    api.PyThreadState_Clear(state)
    api.PyThreadState_Delete(state)

def take_turns(*turns):
    # Each (state, function) in turn, on one new OS thread, which has ended when this returns.
    n = len(turns)
    assert take(n, (ctypes.c_void_p * n)(*[s for s, _ in turns]), (ctypes.c_void_p * n)(*[id(f) for _, f in turns])) == 0
""" % os.path.join(STAGE, "fixtures", "thread_states", "libbrivex_thread_states.so")


# What a thread state holds is given back as the thread state is cleared, on whichever thread that
# happens, and only then: an embedding host may make a thread state on one thread, use it on
# another, clear it on a third after the thread that used it ended, and use one OS thread for
# several thread states in turn. The helper runs Python functions under given thread states on an
# OS thread of its own; each function leaves holds behind with a walk no call of this module
# started, and `held` names the items still held.
THREAD_STATES = """
import ctypes, json, sys, threading
import brivex.diagram as m
import standin
""" + HOST_STATES + """
def end_elsewhere(state):
    t = threading.Thread(target=end, args=(state,))
    t.start()
    t.join()

items, made, seen = {}, [], []

def hold(name):
    def walk():
        items[name] = [m.Shape()]
        made.append(standin.collection_from_py("list", [[items[name]]]))
    return walk

def held(*names):
    seen.append([name for name in names if sys.getrefcount(items[name]) > 2])

from busy_values import busy

api.PyThreadState_GetDict.restype = ctypes.c_void_p
api.Py_IncRef.argtypes = [ctypes.c_void_p]
api.Py_DecRef.argtypes = [ctypes.c_void_p]

%s

for handle in made:
    standin.release(handle)
print("@@" + json.dumps(seen))
"""

# A thread state whose dictionary C code keeps past its end holds "a"; then another is made at
# its address (after what the case adds), walks and ends.
SAME_PLACE = """
kept = []
def hold_and_keep():
    hold("a")()
    kept.append(api.PyThreadState_GetDict())
    api.Py_IncRef(kept[0])
s1 = new_state()
take_turns((s1, hold_and_keep))
end(s1)
spare = []
while len(spare) < 20 and (not spare or spare[-1] != s1):
    spare.append(new_state())
if spare[-1] != s1:
    print("@@" + json.dumps("elsewhere"))
    sys.exit()
s2 = spare.pop()
%s
take_turns((s2, hold("b")))
busy()
held("a", "b")
api.Py_DecRef(kept[0])
held("a", "b")
end(s2)
held("a", "b")
for s in spare:
    end(s)
"""

THREAD_STATE_CASES = {
    # The thread that used it has ended (its storage is gone) when another thread clears it.
    "cleared after its thread ended": ("""
s = new_state()
take_turns((s, hold("a")))
held("a")
end(s)
held("a")
""", [["a"], []]),
    # Cleared by another thread while its thread lives on, which then holds under a new one.
    "cleared while its thread lives on": ("""
s1, s2 = new_state(), new_state()
def after_s1():
    end_elsewhere(s1)
    held("a")
    hold("b")()
take_turns((s1, hold("a")), (s2, after_s1))
held("b")
end_elsewhere(s2)
held("b")
""", [[], ["b"], []]),
    # One OS thread takes two thread states in turn, and a second OS thread takes one of them. (A
    # later walk under the same thread state may have let go of an earlier one's holds.)
    "shared between threads": ("""
s1, s2 = new_state(), new_state()
take_turns((s1, hold("a")), (s2, hold("b")), (s1, hold("c")))
take_turns((s2, hold("d")))
held("c", "d")
end(s1)
held("a", "c", "d")
end(s2)
held("a", "b", "c", "d")
""", [["c", "d"], ["d"], []]),
    # Its dictionary is kept past its end, and with it what it held; a thread state made at its
    # address neither takes that over nor keeps it alive: what the one that went held is given
    # back (as the new one walks, or when the records are checked first), and what the new one
    # holds stays held until it goes.
    "made where one whose dictionary lives on was": (SAME_PLACE % "", [["b"], ["b"], []]),
    "made where one whose dictionary lives on was, the records checked first": (SAME_PLACE % """
t = threading.Thread(target=hold("c"))
t.start()
t.join()
busy()
held("a")
""", [[], ["b"], ["b"], []]),
}


@pytest.mark.parametrize("case", sorted(THREAD_STATE_CASES))
def test_a_thread_state_gives_back_what_it_held_on_whichever_thread_clears_it(case):
    steps, expected = THREAD_STATE_CASES[case]
    # glibc's calloc takes no chunk from the cache of chunks freed last: without it, a thread
    # state made after one was deleted may take the deleted one's place.
    result = run_python(THREAD_STATES % steps, env={"GLIBC_TUNABLES": "glibc.malloc.tcache_count=0"})
    assert result.returncode == 0, result.stderr
    if result.json() == "elsewhere":
        pytest.skip("the allocator made the new thread state elsewhere")
    assert result.json() == expected


# Daemon threads still hold items when the interpreter exits, each waiting in Python code (not in
# a call into .NET): the main thread clears their thread states, and gives the items back.
DAEMONS_AT_EXIT = """
import os, threading
import brivex.diagram as m
import standin

ready = threading.Semaphore(0)
never = threading.Event()

class Gone(float):
    def __del__(self, write=os.write):
        write(1, b"gone\\n")

def hold_then_wait():
    standin.collection_from_py("list", [[Gone(1.5)], [[m.Shape(), Gone(2.5)]]])
    ready.release()
    never.wait()

for _ in range(4):
    threading.Thread(target=hold_then_wait, daemon=True).start()
for _ in range(4):
    ready.acquire()
standin.collection_from_py("list", [[Gone(3.5)]])  # the main thread holds some too
"""


def test_daemon_threads_holding_items_at_exit_give_them_back():
    result = run_python(DAEMONS_AT_EXIT)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    assert result.stdout.split() == ["gone"] * 9


# The interpreter drops a threading.local value (up to 3.12) and a context variable's value after
# it cleared the thread state's dictionary; their finalizers walk lists there, under the thread
# state being cleared, leaving holds behind. Threads end one after another (a thread state made
# later may sit where an earlier one was); what each held is given back once it is gone.
LATE_WALKS = """
import contextvars, sys, threading
import brivex.diagram as m
import standin

var = contextvars.ContextVar("held")
local = threading.local()

class WalksWhenGone:
    def __del__(self):
        standin.release(standin.collection_from_py("list", [[m.Shape()], [[m.Shape()]]]))

def in_context():
    var.set(WalksWhenGone())

def in_local():
    standin.release(standin.collection_from_py("list", [[1]]))  # a record of the thread state first
    local.value = WalksWhenGone()

def in_both():
    in_local()
    in_context()

from busy_values import busy

live = standin.live_handles()
for work in [in_context, in_local, in_both] * 4:
    t = threading.Thread(target=work)
    t.start()
    t.join()
    busy()
print("@@%d" % (standin.live_handles() - live))
"""


def test_what_finalizers_hold_as_a_thread_state_is_cleared_is_given_back():
    result = run_python(LATE_WALKS)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    assert result.json() == 0


# A thread state's dictionary is the thread state's: code that keeps it past the thread's end (a
# list of every object the collector tracks, C code that asked for it) keeps it whole, with the
# reference count it had, and what the thread held is given back all the same once it is gone.
# Each thread walks as its first use of its thread state, whose dictionary the walk makes.
KEPT_DICTIONARY = """
import ctypes, gc, json, sys, threading
import brivex.diagram as m
import standin
from helpers import wrap

api = ctypes.pythonapi
api.PyThreadState_GetDict.restype = ctypes.c_void_p
api.Py_IncRef.argtypes = [ctypes.c_void_p]
api.Py_DecRef.argtypes = [ctypes.c_void_p]

w = wrap(standin.new_list("list", 0), m._morvik._interop._IListWrapper)
inner = [m.Shape()]
before = sys.getrefcount(inner)
live = standin.live_handles()
made = []

def walk():
    w.append([[m.Shape()]])
    del w[-1]

def walk_and_leave_holds():
    walk()
    made.append(standin.collection_from_py("list", [[inner]]))  # a walk no call of this module made

def in_thread(work):
    t = threading.Thread(target=work)
    t.start()
    t.join()

from busy_values import busy

%s

for _ in range(3):
    in_thread(walk)
busy()
result = check()
result["held"] = sys.getrefcount(inner) - before
for handle in made:
    standin.release(handle)
result["live"] = standin.live_handles() - live
print("@@" + json.dumps(result))
"""

KEPT_DICTIONARY_CASES = {
    # The list keeps the dictionary (on 3.13, where the collector tracks it) past the thread's
    # end; iterating it reads every object in it.
    "a list of every object": ("""
ready, done = threading.Event(), threading.Event()
def worker():
    walk_and_leave_holds()
    ready.set()
    done.wait()
t = threading.Thread(target=worker)
t.start()
ready.wait()
snapshot = gc.get_objects()
done.set()
t.join()

def check():
    global snapshot
    kinds = {type(o).__name__ for o in snapshot}
    del snapshot
    return {"read": "dict" in kinds}
""", {"held": 0, "read": True, "live": 0}),
    # C code holds two references of its own to the dictionary of a thread that has ended.
    "C code": ("""
kept = []
def worker():
    walk_and_leave_holds()
    kept.append(api.PyThreadState_GetDict())
    api.Py_IncRef(kept[0])
    api.Py_IncRef(kept[0])
in_thread(worker)

def check():
    count = ctypes.c_ssize_t.from_address(kept[0]).value
    api.Py_DecRef(kept[0])
    api.Py_DecRef(kept[0])
    return {"count": count}
""", {"held": 0, "count": 2, "live": 0}),
}


@pytest.mark.parametrize("case", sorted(KEPT_DICTIONARY_CASES))
def test_a_dictionary_kept_past_its_thread_state_is_left_whole(case):
    steps, expected = KEPT_DICTIONARY_CASES[case]
    result = run_python(KEPT_DICTIONARY % steps, env={"PYTHONMALLOC": "debug"})
    assert result.returncode == 0, result.stderr
    assert result.json() == expected


# A sub-interpreter of an embedding host in which .NET walks lists: its thread state lives on
# after the walks while the main interpreter's records are checked (a thread of the main
# interpreter walks for the first time meanwhile), and gives back what it held as the
# sub-interpreter ends; the main interpreter's pending release still comes afterwards. The two
# interpreters take turns through pipes.
SUB_INTERPRETER_WALK = """
import json, os, threading, _testcapi
import brivex.diagram as m
import standin

live = standin.live_handles()
walk_now, walked = os.pipe(), os.pipe()

def first_walk():
    os.read(walk_now[0], 1)
    standin.release(standin.collection_from_py("list", [[5]]))
    for _ in range(100000):
        pass
    os.write(walked[1], b"x")

worker = threading.Thread(target=first_walk)
worker.start()
code = "\\n".join([
    "import ctypes, os, standin",
    "standin.release(standin.collection_from_py('list', [[1], [[2]]]))",
    "made = standin.collection_from_py('list', [[3]])",  # leaves holds behind
    "os.write(%d, b'x')" % walk_now[1],
    "os.read(%d, 1)" % walked[0],
    "for _ in range(100000): pass",  # time for a pending release
    "get = ctypes.pythonapi.PyThreadState_GetDict",
    "get.restype = ctypes.c_void_p",
    "state_dict = ctypes.cast(get(), ctypes.py_object).value",
    "assert type(state_dict) is dict",
    "standin.release(made)",
])
assert _testcapi.run_in_subinterp(code) == 0
worker.join()
standin.release(standin.collection_from_py("list", [[m.Shape()]]))  # holds left to the pending release
for _ in range(100000):
    pass
print("@@" + json.dumps(standin.live_handles() - live))
"""


def test_a_sub_interpreter_walking_lists_keeps_its_thread_state_whole():
    result = run_python(SUB_INTERPRETER_WALK, env={"PYTHONMALLOC": "debug"})
    assert result.returncode == 0, result.stderr
    assert result.json() == 0


# Each way a thread state's record can end, one row each. The child leaves holds behind with walks
# no call of this module started (each holding a Shape), ends the record the row's way, runs Python
# code long enough for a pending release, and tells what is still held (by name), the .NET objects
# and records left beside those of its start, and, where C code keeps a dictionary, its count.
LIFE_CYCLE = """
import atexit, contextvars, ctypes, gc, json, os, sys, threading, uuid
import brivex.diagram as m
import standin
from busy_values import busy
from helpers import handle_of, wrap

""" + HOST_STATES + """
api.PyThreadState_GetDict.restype = ctypes.c_void_p
api.Py_IncRef.argtypes = [ctypes.c_void_p]
api.Py_DecRef.argtypes = [ctypes.c_void_p]
records = ctypes.CDLL(m.__file__).brivex_diagram_records_alive
records.restype = ctypes.c_ssize_t

def in_thread(work):
    t = threading.Thread(target=work)
    t.start()
    t.join()

items, made, kept = {}, [], []

def hold(name):
    items[name] = [m.Shape()]
    made.append(standin.collection_from_py("list", [[items[name]]]))

def keep_dict():
    kept.append(api.PyThreadState_GetDict())
    api.Py_IncRef(kept[-1])

def held():
    return sorted(name for name in items if sys.getrefcount(items[name]) > 2)

w = wrap(standin.new_list("list", 0), m._morvik._interop._IListWrapper)
w.append([[1.5]])  # the main thread's record
start = (standin.live_handles(), records())
result = {}

%(steps)s

busy()
result.update(held=held(), records=records() - start[1])
result["count"] = [ctypes.c_ssize_t.from_address(d).value for d in kept]
for handle in made:
    standin.release(handle)
made.clear()
items.clear()
result["live"] = standin.live_handles() - start[0]
print("@@" + json.dumps(result))
"""

# A walk of a list whose reader (a time zone's utcoffset) takes the module's entry out of its own
# thread state's dictionary, or clears that dictionary, and drops the list's last other owner: the
# list lives by its hold alone while .NET still reads it.
TAKEN_MID_WALK = """
import datetime
key = "brivex.diagram.held_items"

class Meddles(datetime.tzinfo):
    def utcoffset(self, dt):
        state_dict = ctypes.cast(api.PyThreadState_GetDict(), ctypes.py_object).value
        %s
        del outer[:]
        busy()
        return datetime.timedelta(hours=2)

outer = [[datetime.datetime(2020, 1, 2, tzinfo=Meddles()), "b", ["c", "d"]]]
w.append(outer)
result["walked"] = standin.list_text(handle_of(w))
del w[:]
"""
# The DateTimeOffset's clock time, in ticks.
WHEN = (datetime.datetime(2020, 1, 2) - datetime.datetime(1, 1, 1)) // datetime.timedelta(microseconds=1) * 10
WALKED = ("[System.Collections.ArrayList[System.Collections.ArrayList[1.5]], System.Collections.ArrayList[System.Collections.ArrayList["
          "%d, 'b', System.Collections.ArrayList['c', 'd']]]]" % WHEN)

# A finalizer that the thread state's clear runs (a context variable's value, and up to 3.12 a
# threading.local value's too), walking there and leaving holds behind; "early" runs Python code
# long enough after it for a pending release to come before the thread state has left the
# interpreter's list.
LATE = """
var = contextvars.ContextVar("late")
local = threading.local()

class WalksAsCleared:
    def __init__(self, name, early):
        self.name, self.early = name, early

    def __del__(self):
        hold(self.name)
        if self.early:
            busy()

def work():
    var.set(WalksAsCleared("context", %(early)s))
    local.value = WalksAsCleared("local", %(early)s)

for _ in range(3):
    in_thread(work)
"""

LIFE_CYCLE_CASES = {
    # Its capsule goes with the dictionary as the thread state is cleared: on its own thread as
    # the thread ends, and by a host on another thread, while the thread that used it lives on or
    # after it ended. What it held is given back at once, before any other thread runs.
    "cleared on its own thread": ("""
in_thread(lambda: hold("a"))
result["at once"] = held()
""", {"at once": []}),
    "cleared on another thread while its thread lives on": ("""
s1, s2 = new_state(), new_state()
def after_s1():
    t = threading.Thread(target=end, args=(s1,))
    t.start()
    t.join()
    result["at once"] = held()
take_turns((s1, lambda: hold("a")), (s2, after_s1))
end(s2)
""", {"at once": []}),
    "cleared after its thread ended": ("""
s = new_state()
take_turns((s, lambda: hold("a")))
result["before"] = held()
end(s)
result["at once"] = held()
""", {"before": ["a"], "at once": []}),
    # Other code takes its capsule out (or clears the dictionary) while the thread state walks:
    # what the walk reads stays whole, and goes as the walk ends.
    "capsule taken out in the middle of a walk": (TAKEN_MID_WALK % "state_dict.pop(key, None)", {"walked": WALKED}),
    "dictionary cleared in the middle of a walk": (TAKEN_MID_WALK % "state_dict.clear()", {"walked": WALKED}),
    # Its thread state ends while C code keeps its dictionary: the dictionary keeps its count,
    # and what the thread held is given back all the same.
    "thread state gone while C code keeps its dictionary": ("""
def worker():
    hold("a")
    keep_dict()
    api.Py_IncRef(kept[-1])
in_thread(worker)
for _ in range(200):
    w.append([[2.5]])
    del w[-1]
""", {"count": [2]}),
    "thread state gone while a list of every object keeps its dictionary": ("""
ready, done = threading.Event(), threading.Event()
def worker():
    hold("a")
    api.PyThreadState_GetDict()
    ready.set()
    done.wait()
t = threading.Thread(target=worker)
t.start()
ready.wait()
snapshot = gc.get_objects()
done.set()
t.join()
busy()
del snapshot
""", {}),
    # Made as its thread state was cleared, in a dictionary the clear had left behind or without
    # one: nothing of it stays once the thread has ended.
    "made as its thread state was cleared, the pass on time": (LATE % {"early": False}, {}),
    "made as its thread state was cleared, the pass early": (LATE % {"early": True}, {}),
    # The threading module sets its own hook over the module's (where there is one) in the
    # middle of a thread state's life; the thread state walks again, and ends while C code keeps
    # its dictionary.
    "its hook taken over, then walking again": ("""
import _thread
s = new_state()
def work():
    hold("a")
    keep_dict()
    getattr(_thread, "_set_sentinel", lambda: None)()
    hold("b")
take_turns((s, work))
end(s)
""", {"count": [1]}),
    # A host deletes the thread state that walked last, its dictionary kept by C code, and makes
    # another at its address, which walks before any pending release could run (all under a
    # thread state of its own on an OS thread of its own, while the main thread waits in C code);
    # what the first held goes, what the second holds stays.
    "made where the thread state looked up last was": ("""
spare = []
def first():
    hold("a")
    keep_dict()
def host():
    s1 = new_state()
    take_turns((s1, first))
    end(s1)
    while len(spare) < 20 and (not spare or spare[-1] != s1):
        spare.append(new_state())
    result["same place"] = spare[-1] == s1
    take_turns((spare[-1], lambda: hold("b")))
s0 = new_state()
take_turns((s0, host))
end(s0)
busy()
result["then"] = held()
for s in spare:
    end(s)
""", {"then": ["b"], "count": [1]}),
    # A host deletes a thread state that walked, without the module seeing it go (the threading
    # module's own hook set over the module's), and makes another at its address.
    "displaced by a thread state made at its address": ("""
import _thread
s1 = new_state()
def first():
    hold("a")
    keep_dict()
    getattr(_thread, "_set_sentinel", lambda: None)()  # takes the thread state's hook over (up to 3.12)
take_turns((s1, first))
end(s1)
spare = []
while len(spare) < 20 and (not spare or spare[-1] != s1):
    spare.append(new_state())
result["same place"] = spare[-1] == s1
take_turns((spare[-1], lambda: hold("b")))
busy()
result["b held"] = held() == ["b"] or held()
for s in spare:
    end(s)
""", {"b held": True, "count": [1]}),
}

# The same in a legacy sub-interpreter (which reaches the classes without importing the module):
# while it lives, a thread of the main interpreter walks for the first time; once it ended with
# C code keeping its thread state's dictionary, what it held is given back.
SUB_INTERPRETER_ROWS = {
    "another interpreter's thread state, while it walks and after it ended": ("""
import _testcapi
walk_now, walked, gone = os.pipe(), os.pipe(), os.pipe()
def first_walk():
    os.read(walk_now[0], 1)
    hold("main")
    busy()
    os.write(walked[1], b"x")
worker = threading.Thread(target=first_walk)
worker.start()
code = "\\n".join([
    "import ctypes, os, sys, standin",
    "from busy_values import busy",
    "api = ctypes.pythonapi",
    "api.PyThreadState_GetDict.restype = ctypes.c_void_p",
    "api.Py_IncRef.argtypes = [ctypes.c_void_p]",
    "class Gone(float):",
    "    def __del__(self, write=os.write):",
    "        write(%d, b'g')" % gone[1],
    "inner = [Gone(1.5)]",
    "made = standin.collection_from_py('list', [[inner]])",
    "before = sys.getrefcount(inner)",
    "os.write(%d, b'x')" % walk_now[1],
    "os.read(%d, 1)" % walked[0],
    "busy()",
    "assert sys.getrefcount(inner) == before",
    "standin.release(made)",
    "del inner",
    "os.write(%d, str(standin.collection_from_py('list', [[Gone(2.5)]])).encode())" % gone[1],
    "api.Py_IncRef(api.PyThreadState_GetDict())",
])
assert _testcapi.run_in_subinterp(code) == 0
worker.join()
for _ in range(3):
    busy()  # 3.9 to 3.11 show the main thread a pending call asked for under another interpreter a little later
os.set_blocking(gone[0], False)
told = os.read(gone[0], 100).decode()
made.append(int(told.strip("g")))
""", {}),
}


@pytest.mark.parametrize("case", sorted(LIFE_CYCLE_CASES) + sorted(SUB_INTERPRETER_ROWS))
def test_a_record_ends_by_the_sign_of_the_way_it_ends(case):
    if case in SUB_INTERPRETER_ROWS and sys.version_info >= (3, 12):
        pytest.skip("the main interpreter's pending calls reach a legacy sub-interpreter's records up to 3.11")
    steps, expected = {**LIFE_CYCLE_CASES, **SUB_INTERPRETER_ROWS}[case]
    # Under the debug allocator, which fills freed memory, a hold given back too early shows. It
    # refuses the host's thread states of the rows that make them: on 3.12 and 3.13, deleting
    # through ctypes a thread state that another OS thread used trips its check of the lock with
    # no module loaded.
    env = {"GLIBC_TUNABLES": "glibc.malloc.tcache_count=0"}
    if "take_turns(" not in steps:
        env["PYTHONMALLOC"] = "debug"
    result = run_python(LIFE_CYCLE % {"steps": steps}, env=env)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    got = result.json()
    if got.pop("same place", True) is False:
        pytest.skip("the allocator made the new thread state elsewhere")
    assert got == dict({"held": [], "records": 0, "count": [], "live": 0}, **expected)


# The process exits with records left: daemon threads waiting in Python code, the main thread, and
# an exit function that walks (after the interpreter made its last pending calls). What they held
# is given back as the interpreter clears their thread states, and nothing is printed.
AT_EXIT = DAEMONS_AT_EXIT + """
import atexit
from helpers import wrap

w = wrap(standin.new_list("list", 0), m._morvik._interop._IListWrapper)
atexit.register(lambda: w.append([[Gone(4.5), "a"]]))
"""


def test_records_left_at_exit_give_back_what_they_held_and_print_nothing():
    result = run_python(AT_EXIT)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    assert result.stdout.split() == ["gone"] * 10
