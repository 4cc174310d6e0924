"""Items held while .NET walks what it was handed: released by the end of the call, at the latest with the OS thread that held them."""
import datetime
import os
import sys
import threading
import uuid

import pytest

import brivex.diagram as m
import standin
from conftest import STAGE, run_python
from busy_values import BusyId, BusyZone, busy, in_thread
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
    in_thread(lambda: made.append(standin.collection_from_py("list", [[inner]])))
    busy()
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
# its own, as an embedding host would: take_turns runs Python functions under given thread states
# on an OS thread of its own, pooled(n, f) calls f n times on one OS thread under a thread state
# made and deleted for each call; each has ended its OS thread when it returns.
HOST_STATES = """
fixture = ctypes.CDLL(%r)
take = fixture.brivex_take_turns
take.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_void_p)]
pooled = fixture.brivex_pooled_turns
pooled.argtypes = [ctypes.c_int, ctypes.py_object]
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


# The interpreter drops a threading.local value (up to 3.12) and a context variable's value as it
# clears the thread state; their finalizers walk lists there, leaving holds behind. Threads end
# one after another; what each held is given back once its OS thread has ended.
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

from busy_values import busy, in_thread

live = standin.live_handles()
for work in [in_context, in_local, in_both] * 4:
    in_thread(work)
    busy()
print("@@%d" % (standin.live_handles() - live))
"""


def test_what_finalizers_hold_as_a_thread_state_is_cleared_is_given_back():
    result = run_python(LATE_WALKS)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    assert result.json() == 0


# A thread state's dictionary is the thread state's: code that keeps it past the thread's end (a
# list of every object the collector tracks, C code that asked for it) keeps it whole, with the
# reference count it had, and what the thread held is given back all the same once its OS thread
# has ended.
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

from busy_values import busy, in_thread, join_to_the_end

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
join_to_the_end(t)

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


# What can happen to a thread and its walks, one row each. The child leaves holds behind with
# walks no call of this module started (each holding a Shape, named), lets the row happen, runs
# Python code long enough for a pending release, and tells what is still held (by name), the
# records and the .NET objects left beside those of its start; a forked child tells the same of
# itself. A row runs under a timeout of its own: a fork that waits for a lock fails it by name.
LIFE_CYCLE = """
%(before)s
import atexit, contextvars, ctypes, datetime, gc, json, os, sys, threading, time, warnings, _thread
import brivex.diagram as m
import standin
from busy_values import busy, in_thread, join_to_the_end
from helpers import handle_of, wrap

""" + HOST_STATES + """
records = ctypes.CDLL(m.__file__).brivex_diagram_records_alive
records.restype = ctypes.c_ssize_t
api.PyThreadState_GetDict.restype = ctypes.c_void_p
warnings.simplefilter("ignore", DeprecationWarning)  # 3.12 on: the rows fork with threads on purpose

class Gone(float):
    def __del__(self, write=os.write):
        write(1, b"gone\\n")

items, made = {}, []

def hold(name):
    items[name] = [m.Shape()]
    made.append(standin.collection_from_py("list", [[items[name]]]))

def held():
    return sorted(name for name in items if sys.getrefcount(items[name]) > 2)

def report():
    time.sleep(0.01)  # 3.13 shows a forked child's thread that forked its pending calls as it takes the GIL
    busy()
    found = {"held": held(), "records": records() - start[1]}
    for handle in made:
        standin.release(handle)
    made.clear()
    items.clear()
    found["live"] = standin.live_handles() - start[0]
    return found

def in_child(work):
    # What a forked child reports after work, read through a pipe.
    r, wr = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            work()
            found = report()
        except BaseException as e:
            found = repr(e)
        os.write(wr, json.dumps(found).encode())
        os._exit(0)
    os.close(wr)
    told = b""
    while True:
        chunk = os.read(r, 65536)
        if not chunk:
            break
        told += chunk
    os.close(r)
    os.waitpid(pid, 0)
    return json.loads(told)

# What could keep a thread's record, taken out or cleared by Python code: the thread state's
# hook, its dictionary's entries and the dictionary itself, and every thread-local object's values.
def meddle():
    getattr(_thread, "_set_sentinel", lambda: None)()
    state_dict = ctypes.cast(api.PyThreadState_GetDict(), ctypes.py_object).value
    for key in list(state_dict):
        state_dict.pop(key, None)
    state_dict.clear()
    for o in gc.get_objects():
        if isinstance(o, _thread._local):
            vars(o).clear()

w = wrap(standin.new_list("list", 0), m._morvik._interop._IListWrapper)
w.append([[1.5]])  # the main thread's record
start = (standin.live_handles(), records())
result = {}

%(steps)s

result.update(report())
print("@@" + json.dumps(result))
"""

# A walk of a list whose reader (a time zone's utcoffset) drops the list's last other owner: the
# list lives by its hold alone while .NET still reads it.
MID_WALK = """
class Zone(datetime.tzinfo):
    def utcoffset(self, dt):
        del outer[:]
        %s
        return datetime.timedelta(hours=2)

outer = [[datetime.datetime(2020, 1, 2, tzinfo=Zone()), "b", ["c", "d"]]]
inner_at = id(outer[0])

# What Python code that meddles in the middle of the walk may not change, as [before, after]: the
# records, and the references to the list that lives by its hold alone (read at its address).
def unchanged(meddling):
    kept = lambda: [records() - start[1], ctypes.c_ssize_t.from_address(inner_at).value]
    before = kept()
    meddling()
    result["kept while meddling"] = [before, kept()]
"""
# The DateTimeOffset's clock time, in ticks.
WHEN = (datetime.datetime(2020, 1, 2) - datetime.datetime(1, 1, 1)) // datetime.timedelta(microseconds=1) * 10
WALKED = ("[System.Collections.ArrayList[System.Collections.ArrayList[1.5]], System.Collections.ArrayList[System.Collections.ArrayList["
          "%d, 'b', System.Collections.ArrayList['c', 'd']]]]" % WHEN)
WALK_OUTER = """
w.append(outer)
result["walked"] = standin.list_text(handle_of(w))
del w[:]
"""

# Another thread is in the middle of that walk, waiting in its reader, while the main thread runs
# the row's code.
ANOTHER_WALKS = "started, go = threading.Event(), threading.Event()\n" + MID_WALK % "started.set(); go.wait()" + """
walker = threading.Thread(target=lambda: exec(%r))
walker.start()
started.wait()
%%s
go.set()
join_to_the_end(walker)
""" % WALK_OUTER

# Finalizers that the thread state's clear runs (a context variable's value, and up to 3.12 a
# threading.local value's too), walking there and leaving holds behind; "early" runs Python code
# long enough after it for a pending release to come before the OS thread has ended.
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

# Threads in the clear of their thread states, each waiting in a finalizer that walked there, while
# a fork happens; the child walks on its own thread and on one it starts.
IN_THEIR_CLEAR = """
ready, go = threading.Semaphore(0), threading.Event()
var = contextvars.ContextVar("clearing")

class WaitsAsCleared:
    def __init__(self, name):
        self.name = name

    def __del__(self):
        hold(self.name)
        ready.release()
        go.wait()

clearing = [threading.Thread(target=lambda i=i: var.set(WaitsAsCleared("clearing %%d" %% i))) for i in range(3)]
for t in clearing:
    t.start()
for _ in clearing:
    ready.acquire()
hold("main")

def child_work():
    in_thread(hold, "child's thread")
    hold("child")
%s
go.set()
for t in clearing:
    join_to_the_end(t)
"""
CHILD_CLEAN = {"held": [], "records": 0, "live": 0}

# The process exits while daemon threads wait in Python code (not in a call into .NET) holding
# items, each a Gone that tells when it goes.
DAEMONS = """
ready, never = threading.Semaphore(0), threading.Event()

def hold_then_wait():
    standin.release(standin.collection_from_py("list", [[Gone(1.5)], [[m.Shape(), Gone(2.5)]]]))
    ready.release()
    never.wait()

for _ in range(4):
    threading.Thread(target=hold_then_wait, daemon=True).start()
for _ in range(4):
    ready.acquire()
standin.release(standin.collection_from_py("list", [[Gone(3.5)]]))  # the main thread holds some too
"""

# A first import that fails after the host started (its enumerations' module unimportable), then
# one that succeeds.
RETRIED_IMPORT = """
import sys
enum = sys.modules.pop("enum", None)
sys.modules["enum"] = None
try:
    import brivex.diagram
    raise SystemExit("the first import did not fail")
except ImportError:
    pass
del sys.modules["enum"]
if enum is not None:
    sys.modules["enum"] = enum
for name in [name for name in sys.modules if name.startswith("brivex")]:
    del sys.modules[name]
"""

# A legacy sub-interpreter (which reaches the classes without importing the module) runs `code`
# on the thread that calls sub(code); what it says through the pipe `told` is read after.
SUB_INTERPRETER = """
import _testcapi
told = os.pipe()
os.set_blocking(told[0], False)
PROLOGUE = "\\n".join([
    "import os, sys, threading, standin",
    "from busy_values import busy, in_thread",
    "class Gone(float):",
    "    def __del__(self, write=os.write):",
    "        write(%d, b'g')" % told[1],
    "def leave(value):",  # leaves holds behind, and says which .NET list to release
    "    os.write(%d, b'%%d,' %% standin.collection_from_py('list', [[value]]))" % told[1],
])

def sub(code):
    assert _testcapi.run_in_subinterp(PROLOGUE + "\\n" + code) == 0

def what_it_told():
    text = os.read(told[0], 10000).decode()
    made.extend(int(h) for h in text.replace("g", "").split(",") if h)
    return text.count("g")
"""

LIFE_CYCLE_CASES = {
    # What a thread held is given back at the latest at the first pending release after its OS
    # thread ended.
    "its OS thread ends after walks": ("""
in_thread(hold, "a")
in_thread(lambda: [hold("b"), hold("c")])
""", {}),
    "its OS thread ends with finalizers that walk as its thread state is cleared, the release on time": (
        LATE % {"early": False}, {}),
    "its OS thread ends with finalizers that walk as its thread state is cleared, the release early": (
        LATE % {"early": True}, {}),
    # A host's pooled OS thread under a thread state made and deleted for each call: each walk
    # finds the one before it over and lets go of what it held; the thread keeps one record, and
    # the C heap stays flat.
    "its thread state deleted while its OS thread lives on, thousands of times": ("""
class MallInfo(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]
mallinfo = ctypes.CDLL(None).mallinfo2
mallinfo.restype = MallInfo
seen, last, heap = set(), [], []
standin.log_enable(False)  # the stand-in's log of calls grows with each

def turn():
    inner = [m.Shape()]
    standin.release(standin.collection_from_py("list", [[inner]]))
    if last:
        seen.add((records() - start[1], sys.getrefcount(last.pop()) - 1))
    last.append(inner)

def turns(n):
    pooled(n, turn)
    heap.append(mallinfo().uordblks)

# The allocator's figure moves by tens of KB from one thread to the next however the memory is
# used; a hold or a record kept per turn shows over tens of thousands of turns.
turns(500)
for _ in range(3):
    turns(10000)
last.clear()
result["per turn"] = sorted(seen)
result["heap per turn under 8 bytes"] = (heap[3] - heap[1]) / 20000 < 8 or heap
""", {"per turn": [[1, 0]], "heap per turn under 8 bytes": True}),
    # Another thread clears it while its OS thread lives on: only that OS thread lets go of what
    # it held (here as it ends).
    "its thread state cleared on another thread while its OS thread lives on": ("""
s1, s2 = new_state(), new_state()
def after_s1():
    in_thread(end, s1)
    busy()
    result["s1 cleared"] = held()
    hold("b")
take_turns((s1, lambda: hold("a")), (s2, after_s1))
end(s2)
""", {"s1 cleared": ["a"]}),
    "one OS thread under several thread states in turn, and another under one of them": ("""
s1, s2 = new_state(), new_state()
take_turns((s1, lambda: hold("a")), (s2, lambda: hold("b")), (s1, lambda: hold("c")))
take_turns((s2, lambda: hold("d")))
end(s1)
end(s2)
""", {}),
    # Python code that .NET runs in the middle of a walk takes out or clears whatever could keep
    # the record, with a pending release let run there: .NET reads the lists whole, and the
    # records and what the walk holds are as they were.
    "Python code on the walking thread takes out what could keep its record, mid-walk": (
        MID_WALK % "unchanged(lambda: [meddle(), busy()])" + WALK_OUTER,
        {"walked": WALKED, "kept while meddling": [[0, 1]] * 2}),
    # The same by the main thread while another thread is in the middle of a walk (waiting in its
    # reader).
    "Python code on another thread takes out what could keep its record, mid-walk": (ANOTHER_WALKS % """
unchanged(lambda: [meddle(), hold("main"), busy()])
""", {"walked": WALKED, "kept while meddling": [[1, 1]] * 2}),
    # The main thread's pending release runs deep in its stack, below what the main thread held
    # (a walk whose requests found the interpreter's queue of pending calls full, a thread filling
    # it while the walk waited in C code), while another thread is in the middle of a walk: the
    # other thread's walk is not the main thread's, and all the main thread held goes.
    "the main thread's pending release runs deep in its stack while another thread walks": (ANOTHER_WALKS % """
import queue, _testcapi
q = queue.SimpleQueue()

class Waits:
    def __len__(self):
        return 2
    __getitem__ = q.get  # C code: item 0 at once, item 1 once the queue of pending calls is full

def fill():
    while not q.empty():
        time.sleep(0.001)
    while _testcapi._pending_threadfunc(lambda: None):
        pass
    items["main"] = [m.Shape()]
    q.put(items["main"])

q.put(5)
filler = threading.Thread(target=fill)
filler.start()
made.append(standin.collection_from_py("sequence", Waits()))
join_to_the_end(filler)
result["after the walk"] = held()

def deep(n):
    if n == 0:
        standin.release(standin.collection_from_py("list", [[1]]))
        busy()
        return held()
    return list(map(deep, [n - 1]))[0]

result["after a release deep in its stack"] = deep(200)
""", {"walked": WALKED, "after the walk": ["main"], "after a release deep in its stack": []}),
    # A forked child has only the thread that forked: it ends the records of every other thread
    # (those in their clear too) and runs its pending calls on the thread that forked.
    "it forks from the main thread, with threads in their clear": (
        IN_THEIR_CLEAR % 'result["child"] = in_child(child_work)', {"child": CHILD_CLEAN}),
    "it forks from another thread, with threads in their clear": (IN_THEIR_CLEAR % """
def forker():
    result["child"] = in_child(child_work)
in_thread(forker)""", {"child": CHILD_CLEAN}),
    # No other thread holds anything: the thread that forked asks for the child's pending release
    # itself.
    "it forks from another thread, no other thread holding anything": (
        'in_thread(lambda: result.update(child=in_child(lambda: hold("child"))))', {"child": CHILD_CLEAN}),
    # Its start was done once, whatever import was retried: every way to fork works.
    "a retried import, then forks": ("""
import multiprocessing, subprocess
result["child"] = in_child(lambda: hold("child"))
process = multiprocessing.get_context("fork").Process(target=hold, args=("process",))
process.start()
process.join()
result["process"] = process.exitcode
result["subprocess"] = subprocess.run([sys.executable, "-c", "pass"], preexec_fn=lambda: None).returncode
""", {"child": CHILD_CLEAN, "process": 0, "subprocess": 0}, {"before": RETRIED_IMPORT}),
    # The process exits: daemon threads' OS threads never end, so they keep what they hold (a
    # Shape and a Gone each); the main thread's outside holds go with its pending release. (The
    # Gone that .NET took as a number was never held.)
    "the process exits while daemon threads hold items": (DAEMONS, {"records": 4, "live": 4}, {"gone": 5}),
    # Exit functions that walk, on the main thread and on a host's thread that ends there (where
    # 3.12 on start no thread of their own), after the interpreter made its last pending calls
    # (3.8): nothing is asked for, nothing is printed. Told after them (by the exit function
    # registered first): later versions still run pending calls there and give back what they
    # held; on 3.8 it stays held, the host's thread's record handed over, as the process exits.
    "exit functions walk, and one runs a thread that walks": ("""
atexit.register(lambda: print("@@" + json.dumps(report())))
atexit.register(pooled, 1, lambda: hold("host's thread"))
atexit.register(hold, "main")
atexit.register(lambda: w.append([[Gone(6.5), "a"]]))
""", {} if sys.version_info >= (3, 9) else {"held": ["host's thread", "main"], "records": 1, "live": 2},
        {"gone": None}),
}

# Legacy sub-interpreters, whose walks another module starts (through the stand-in here): what one
# holds is let go of only under its own thread states, given back while it lives, and left alone
# once it has ended.
SUB_INTERPRETER_ROWS = {
    # It walks on the main OS thread while a main interpreter's thread walks for the first time
    # and ends: what its first walk held goes with its next walk there; what its last walk held is
    # left when it ends (and its record with them).
    "a legacy sub-interpreter walks beside a thread of the main interpreter, and ends": (SUB_INTERPRETER + """
walk_now, walked = os.pipe(), os.pipe()
def first_walk():
    os.read(walk_now[0], 1)
    hold("main")
    busy()
    os.write(walked[1], b"x")
worker = threading.Thread(target=first_walk)
worker.start()
sub("\\n".join([
    "inner = [Gone(1.5)]",
    "leave(inner)",
    "before = sys.getrefcount(inner)",
    "os.write(%d, b'x')" % walk_now[1],
    "os.read(%d, 1)" % walked[0],
    "busy()",
    "assert sys.getrefcount(inner) == before",
    "del inner",
    "leave(Gone(2.5))",
]))
join_to_the_end(worker)
hold("after")
busy()
result["gone"] = what_it_told()
""", {"gone": 1}),
    # A finalizer of its own walks as it ends: what that holds is left alone.
    "a legacy sub-interpreter's finalizer walks as it ends": (SUB_INTERPRETER + """
sub("\\n".join([
    "class WalksLate:",  # what it needs taken along: the interpreter's modules are gone by then
    "    def __del__(self, walk=standin.assembly().standin_collection_from_py, gone=Gone, write=os.write):",
    "        write(%d, b'%%d,' %% walk(b'list', [[gone(3.5)]]))" % told[1],
    "late = WalksLate()",
]))
hold("after")
busy()
result["gone"] = what_it_told()
""", {"gone": 0}),
    # It runs on a thread of its own; a thread of its own walks and ends while it lives, and the
    # main interpreter's pending release runs meanwhile: what that thread held is given back under
    # the sub-interpreter, at its next walk.
    "a legacy sub-interpreter's thread ends while it lives": (SUB_INTERPRETER + """
go_on, released = os.pipe(), os.pipe()
host = threading.Thread(target=sub, args=("\\n".join([
    "in_thread(leave, Gone(4.5))",
    "os.write(%d, b'x')" % released[1],
    "os.read(%d, 1)" % go_on[0],
    "standin.release(standin.collection_from_py('list', [[1]]))",
]),))
host.start()
os.read(released[0], 1)
hold("main")
busy()
result["before its next walk"] = what_it_told()
os.write(go_on[1], b"x")
join_to_the_end(host)
result["after"] = what_it_told()
""", {"before its next walk": 0, "after": 1}),
}


@pytest.mark.parametrize("case", sorted(LIFE_CYCLE_CASES) + sorted(SUB_INTERPRETER_ROWS))
def test_what_a_thread_held_is_given_back_by_that_thread_or_after_its_end(case):
    steps, expected, *options = {**LIFE_CYCLE_CASES, **SUB_INTERPRETER_ROWS}[case]
    options = options[0] if options else {}
    # Under the debug allocator, which fills freed memory, a hold given back too early shows. It
    # refuses the host's thread states of the rows that make them: on 3.12 and 3.13, deleting
    # through ctypes a thread state that another OS thread used trips its check of the lock with
    # no module loaded.
    env = {}
    if "take_turns(" not in steps and "pooled(" not in steps:
        env["PYTHONMALLOC"] = "debug"
    result = run_python(LIFE_CYCLE % {"steps": steps, "before": options.get("before", "")}, env=env, timeout=60)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    assert result.json() == dict({"held": [], "records": 0, "live": 0}, **expected)
    if "gone" in options:
        gone = result.stdout.split().count("gone")
        assert options["gone"] is None or gone == options["gone"]


# A thread that _thread starts with a C callable as its run calls the module's method with no
# Python frame current; so does a greenlet's (test_held_items_stacks.py). Each form of call that may
# hand .NET a value to walk (a method, a list operation, a property setter, a constructor) is made
# under a frame of the module's own: it answers as it would under any frame, gives back what it
# held, and an error it raises shows no frame of the module's own in its traceback.
NO_FRAME = """
import _thread, ctypes, datetime, functools, json, sys, time
import brivex.diagram as m
import standin
from helpers import handle_of, wrap

items_held = ctypes.CDLL(m.__file__).brivex_diagram_items_held
items_held.restype = ctypes.c_ssize_t
w = wrap(standin.new_list("list", 0), m._morvik._interop._IListWrapper)
caught = []
sys.unraisablehook = lambda u: caught.append(u)

class Fails(datetime.tzinfo):
    def utcoffset(self, dt):
        raise LookupError("no offset")

def nested(zone, name="x"):
    return [[datetime.datetime(2020, 1, 2, tzinfo=zone), m.Shape(), name]]

def text():
    return standin.list_text(handle_of(w))

def in_a_thread(run, *args):
    # A C callable run on a thread of its own, with no Python frame; waits until it has run.
    before = len(caught), text()
    _thread.start_new_thread(functools.partial(run, *args), ())
    deadline = time.monotonic() + 30
    while (len(caught), text()) == before and time.monotonic() < deadline:
        time.sleep(0.001)

found = {}
in_a_thread(w.append, nested(datetime.timezone.utc))
found["appended"] = len(w)
in_a_thread(w.__setitem__, 0, nested(datetime.timezone.utc, "y"))
found["set"] = text().count("'y'")
in_a_thread(w.append, nested(Fails()))
found["error"] = [type(caught[-1].exc_value).__name__, str(caught[-1].exc_value)]
frames, tb = [], caught[-1].exc_traceback
while tb is not None:
    frames.append(tb.tb_frame.f_code.co_filename)
    tb = tb.tb_next
found["module's frame shown"] = "<brivex.diagram>" in frames
found["held"] = items_held()
print("@@" + json.dumps(found))
"""


def test_a_call_made_with_no_python_frame_answers_as_any_other():
    result = run_python(NO_FRAME, env={"PYTHONMALLOC": "debug"}, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.json() == {"appended": 1, "set": 1, "error": ["LookupError", "no offset"], "module's frame shown": False, "held": 0}
