"""What ended threads held, given back at the next hold or release on any thread without waiting for the main thread, and the main thread's pending release asked for where it is needed."""
import os
import subprocess
import sys
import sysconfig

import pytest

from conftest import STAGE, run_python

# The child's counters and walks. A walk that no call of this module made (the stand-in's, as
# another module's would be) leaves its last holds behind: the inner list, and the Shape (a .NET
# object) in it. counts() tells the records, the items held and the .NET objects alive beyond
# those of the start, where the main thread has a record of its own and holds nothing.
PROLOGUE = """
import collections, ctypes, json, os, sys, threading, time
import brivex.diagram as m
import standin
from busy_values import busy, in_thread, join_to_the_end

library = ctypes.CDLL(m.__file__)
records = library.brivex_diagram_records_alive
records.restype = ctypes.c_ssize_t
items_held = library.brivex_diagram_items_held
items_held.restype = ctypes.c_ssize_t
fixture = ctypes.CDLL(%r)
pooled = fixture.brivex_pooled_turns
pooled.argtypes = [ctypes.c_int, ctypes.py_object]
as_thread_ends = fixture.brivex_call_as_thread_ends
as_thread_ends.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
as_thread_ends_in_round = fixture.brivex_call_as_thread_ends_in_round
as_thread_ends_in_round.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int]

def walk():
    standin.release(standin.collection_from_py("list", [[m.Shape()]]))

def counts():
    return [records() - start[0], items_held(), standin.live_handles() - start[1]]

walk()
busy()
start = (records(), standin.live_handles())
""" % os.path.join(STAGE, "fixtures", "thread_states", "libbrivex_thread_states.so")

CLEAN = [0, 0, 0]


def run_child(code, prologue=PROLOGUE):
    # Under the debug allocator, which fills freed memory, a hold given back too early shows.
    result = run_python(prologue + code, env={"PYTHONMALLOC": "debug"}, timeout=60)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    return result.json()


# 4,000 short threads, 4 at a time, each ending with what its walk left held, while the main thread
# waits without running Python code; the walking threads sample the counters as they end their
# walks, the thread that starts them as each one is joined. What each thread handed over as it
# ended is ended by the next walk on any thread, so nothing piles up; what the last ones handed
# over goes with the pending release once the main thread runs Python code again.
SHORT_THREADS = """
peak = [0, 0, 0]

def sample():
    peak[:] = map(max, peak, counts())

def walk_and_sample():
    walk()
    sample()

def start_threads():
    running = collections.deque()
    for _ in range(4000):
        if len(running) == 4:
            running.popleft().join()
            sample()
        t = threading.Thread(target=walk_and_sample)
        t.start()
        running.append(t)
    for t in running:
        join_to_the_end(t)

%s
busy()
print("@@" + json.dumps({"peak": peak, "after": counts()}))
"""

MAIN_THREAD_WAITS = {
    "Event.wait()": """
done = threading.Event()
threading.Thread(target=lambda: (start_threads(), done.set())).start()
done.wait()
""",
    "join()": """
starter = threading.Thread(target=start_threads)
starter.start()
starter.join()
""",
    # A C function that blocks, called through ctypes.
    "a C function": """
r, w = os.pipe()
threading.Thread(target=lambda: (start_threads(), os.write(w, b"x"))).start()
assert ctypes.CDLL(None).read(r, ctypes.create_string_buffer(1), 1) == 1
""",
    # An embedding host's event loop: the main thread waits in C code for the host's OS thread,
    # which runs Python code under a thread state of its own.
    "a host's event loop": """
assert pooled(1, start_threads) == 0
""",
}


@pytest.mark.parametrize("wait", sorted(MAIN_THREAD_WAITS))
def test_what_short_threads_held_piles_up_nowhere_while_the_main_thread_waits(wait):
    found = run_child(SHORT_THREADS % MAIN_THREAD_WAITS[wait])
    assert max(found["peak"]) <= 64, found
    assert found["after"] == CLEAN


# Python code that a host library's thread-specific key destructor runs as the OS thread ends,
# under a thread state made for it (after the module's own destructor has run there), walks and
# leaves holds behind, 200 threads one after another; then 3 more threads walk, and the main
# thread runs Python code long enough for a pending release.
AFTER_ITS_END = """
from helpers import wrap
net = wrap(standin.new_list("list", 0), m._morvik._interop._IListWrapper)

def module_call():
    net.append([[m.Shape()]])
    net.clear()

for _ in range(200):
    assert as_thread_ends_in_round(%s, id(%s), %d) == 0
for _ in range(3):
    in_thread(walk)
busy()
net = None
print("@@" + json.dumps(counts()))
"""

FIRST_WALKS = {
    "it walked before its end": "id(walk)",
    "its first walk": "None",
}


# The late walk, another module's or a call of this module, and the round of destructors it runs
# in: the second, or the C library's last, after which no destructor runs again for a key set anew
# (there, only a call of this module made after the thread's end was seen is seen to end: see the
# README).
@pytest.mark.parametrize("first, late, round", [
    ("it walked before its end", "walk", 2),
    ("its first walk", "walk", 2),
    ("it walked before its end", "module_call", 2),
    ("it walked before its end", "module_call", 4),
], ids=["it walked before its end", "its first walk", "a module call", "a module call in the last round"])
def test_what_a_thread_holds_after_its_end_was_seen_is_given_back(first, late, round):
    assert run_child(AFTER_ITS_END % (FIRST_WALKS[first], late, round)) == CLEAN


# A legacy sub-interpreter on the main OS thread starts a thread of its own that walks and ends,
# leaving its holds: they are given back under the sub-interpreter at its next walk, while it
# lives (the main interpreter's pending release does not run on that thread meanwhile, but on
# 3.8, which runs it under the sub-interpreter, and also gives them back there).
SUB_INTERPRETER_ON_THE_MAIN_THREAD = """
import _testcapi
told = os.pipe()
code = "\\n".join([
    "import json, os, sys, standin",
    "from busy_values import in_thread",
    "inner = [1.5]",
    "before = sys.getrefcount(inner)",
    "made = []",
    "in_thread(lambda: made.append(standin.collection_from_py('list', [[inner]])))",
    "standin.release(standin.collection_from_py('list', [[2.5]]))",
    "os.write(%d, json.dumps(sys.getrefcount(inner) - before).encode())" % told[1],
    "standin.release(made[0])",
])
assert _testcapi.run_in_subinterp(code) == 0
print("@@" + os.read(told[0], 100).decode())
"""


def test_what_a_sub_interpreters_ended_thread_held_is_given_back_at_its_next_walk():
    assert run_child(SUB_INTERPRETER_ON_THE_MAIN_THREAD) == 0


# A legacy sub-interpreter leaves holds behind and ends; right after, before any other walk or a
# pending release, the count of items held is 0 again (what it held is left alone: the count must
# not keep every thread's callbacks off their fast path). It runs on the main OS thread, or on a
# thread of the main interpreter while the main thread waits (read there as it returns); its holds
# are on the OS thread it runs on, or those of a thread of its own that ended, handed over, and
# perhaps set aside by a walk of the main interpreter while the sub-interpreter lived.
SUB_INTERPRETER_ENDS = """
import _testcapi
walked, go_on = os.pipe(), os.pipe()
found = []

def sub(steps):
    code = "\\n".join([
        "import os, standin",
        "from busy_values import in_thread",
        "def leave():",
        "    standin.collection_from_py('list', [[[1.5]]])",
        steps,
    ])
    assert _testcapi.run_in_subinterp(code) == 0
    found.append(items_held())

def on_a_host_thread(steps, meanwhile=lambda: None):
    host = threading.Thread(target=sub, args=(steps,))
    host.start()
    meanwhile()
    host.join()

def main_walks():
    os.read(walked[0], 1)
    walk()
    os.write(go_on[1], b"x")

%s
print("@@" + json.dumps(found))
"""

SUB_INTERPRETER_LEAVES = {
    "on the main OS thread": 'sub("leave()")',
    "on a host thread": 'on_a_host_thread("leave()")',
    "by a thread of its own that ended": 'on_a_host_thread("in_thread(leave)")',
    "by a thread of its own that ended, set aside by a walk of the main interpreter": (
        'on_a_host_thread("in_thread(leave); os.write(%d, b\'x\'); os.read(%d, 1)" % (walked[1], go_on[0]), main_walks)'),
}


@pytest.mark.parametrize("case", sorted(SUB_INTERPRETER_LEAVES))
def test_what_an_ended_sub_interpreter_held_is_no_longer_counted(case):
    assert run_child(SUB_INTERPRETER_ENDS % SUB_INTERPRETER_LEAVES[case]) == [0]


# The main thread walks a sequence whose items come from C code (a queue's get) that another
# thread feeds, so that no Python code runs on the main thread between its callbacks: each finds
# the walk's holds and the pending release not run yet, and it is asked for once, leaving room in
# the interpreter's queue of pending calls (32 of them) for another module's request,
# made once the walk has taken 100 items. Once the walk is over, the release gives back what it
# left as the main thread runs Python code.
ONE_REQUEST = """
import queue, _testcapi
q = queue.SimpleQueue()
room = []

class FromQueue:
    def __len__(self):
        return 101
    __getitem__ = q.get  # C code: item 0 at once, each later one once fed

def feed():
    for i in range(1, 100):
        q.put([i])
    while not q.empty():
        time.sleep(0.001)
    room.append(bool(_testcapi._pending_threadfunc(lambda: None)))
    q.put([100])

q.put([0])
feeder = threading.Thread(target=feed)
feeder.start()
standin.release(standin.collection_from_py("sequence", FromQueue()))
join_to_the_end(feeder)
busy()
print("@@" + json.dumps({"room": room, "after": counts()}))
"""


def test_the_main_threads_walk_asks_for_its_release_once_until_it_runs():
    assert run_child(ONE_REQUEST) == {"room": [True], "after": CLEAN}


# The main thread's walk whose last value's reader (a time zone's utcoffset) runs Python code long
# enough for the pending release to run in the middle of the walk, where it must leave the walk's
# holds: it is asked for again as the reader returns, and gives them back once the walk is over.
RELEASED_MID_WALK = """
import datetime
from busy_values import BusyZone
standin.release(standin.collection_from_py("list", [[m.Act(), datetime.datetime(2020, 1, 2, tzinfo=BusyZone())]]))
busy()
print("@@" + json.dumps(counts()))
"""


def test_a_release_that_ran_in_the_middle_of_the_main_threads_walk_comes_again():
    assert run_child(RELEASED_MID_WALK) == CLEAN


# The module is imported on another thread while the main thread waits and the queue of pending
# calls is full (filled again until it stays full, the main thread in its wait), so that the
# module cannot learn then which thread runs its pending release: the main thread's walks ask for
# it all the same, and it gives back what they left.
UNKNOWN_RUNNER = """
import json, sys, threading, time, _testcapi
from busy_values import busy
imported = threading.Event()
full = []

def import_with_the_queue_full():
    while True:
        while _testcapi._pending_threadfunc(lambda: None):
            pass
        time.sleep(0.05)
        if not _testcapi._pending_threadfunc(lambda: None):
            break
    import brivex.diagram
    full.append(not _testcapi._pending_threadfunc(lambda: None))
    imported.set()

threading.Thread(target=import_with_the_queue_full).start()
imported.wait()
import brivex.diagram as m
import standin
inner = [m.Shape()]
before = sys.getrefcount(inner)
standin.release(standin.collection_from_py("list", [[inner]]))
busy()
print("@@" + json.dumps({"full after the import": full, "held": sys.getrefcount(inner) - before}))
"""


def test_the_main_threads_walks_ask_for_the_release_before_it_is_known_to_run_it():
    assert run_child(UNKNOWN_RUNNER, prologue="") == {"full after the import": [True], "held": 0}


# A host's thread walks in an exit function and ends, leaving holds behind (an inner list whose
# item tells when it goes); a later exit function runs Python code long enough for a pending
# release. Whether registered after the module's import or before it, the exit function runs
# while its thread's end may still ask for the release, which gives back what it held (3.8 makes
# its last pending calls before the exit functions): requests close only as the interpreter is
# torn down, after every exit function, by nothing an exit function can reach.
AT_EXIT = """
import atexit, ctypes, os
from busy_values import busy

class Gone(float):
    def __del__(self, write=os.write):
        write(1, b"gone\\n")

def leave():
    import standin
    standin.collection_from_py("list", [[Gone(1.5)]])
    print("walked", flush=True)

fixture = ctypes.CDLL(%r)
pooled = fixture.brivex_pooled_turns
pooled.argtypes = [ctypes.c_int, ctypes.py_object]
%%s
atexit.register(busy)
atexit.register(pooled, 1, leave)
%%s
""" % os.path.join(STAGE, "fixtures", "thread_states", "libbrivex_thread_states.so")

EXIT_FUNCTIONS = {
    "registered after the module's import": (AT_EXIT % ("import brivex.diagram", ""), 0 if sys.version_info < (3, 9) else 1),
    "registered before it": (AT_EXIT % ("", "import brivex.diagram"), 0 if sys.version_info < (3, 9) else 1),
}


@pytest.mark.parametrize("case", sorted(EXIT_FUNCTIONS))
def test_a_thread_that_ends_in_an_exit_function_asks_for_a_release_only_until_requests_close(case):
    code, gone = EXIT_FUNCTIONS[case]
    result = run_python(code, env={"PYTHONMALLOC": "debug"}, timeout=60)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    assert result.stdout.split() == ["walked"] + ["gone"] * gone


# A thread walks and leaves holds behind, tells the main thread it is done, and its OS thread's end
# is held back for 1 s after Python let go of it (a key's destructor, its key made before the
# module's, runs first): the module's destructor hands its records over and asks for the pending
# release while the main thread, the only other thread, computes pure Python code (the counter
# read without letting go of the interpreter lock, no sleep, no I/O). The release runs there,
# within a few seconds, without the main thread waiting for anything. (The main thread waits for
# an event, not for the join, which from 3.13 on waits for the OS thread's end.)
WHILE_THE_MAIN_THREAD_COMPUTES = """
import ctypes, json, os, threading, time
fixture = ctypes.CDLL(%r)
hold_back = fixture.brivex_hold_back_thread_end
assert hold_back(0) == 0
import brivex.diagram as m
import standin
from busy_values import busy, join_to_the_end
items_held = ctypes.PyDLL(m.__file__).brivex_diagram_items_held
items_held.restype = ctypes.c_ssize_t

def walk():
    standin.release(standin.collection_from_py("list", [[m.Shape()]]))

walk()
busy()
assert items_held() == 0
done = threading.Event()
thread = threading.Thread(target=lambda: (hold_back(1000), walk(), done.set()))
thread.start()
done.wait()
as_it_was_done = items_held()
deadline = time.perf_counter() + 5
while items_held() and time.perf_counter() < deadline:
    for _ in range(1000):
        pass
left = items_held()
join_to_the_end(thread)
print("@@" + json.dumps({"held as it was done": as_it_was_done > 0, "held after": left}))
""" % os.path.join(STAGE, "fixtures", "thread_states", "libbrivex_thread_states.so")


def test_what_an_ended_thread_held_is_given_back_while_the_main_thread_computes():
    assert run_child(WHILE_THE_MAIN_THREAD_COMPUTES, prologue="") == {"held as it was done": True, "held after": 0}


# The main interpreter's eval breaker, read from C built against the interpreter's internal headers
# (3.9 to 3.12 keep one for all its threads).
BREAKER_PROBE = """
#include <patchlevel.h>
#define Py_BUILD_CORE 1
#include <Python.h>
#include <internal/pycore_ceval.h>
#include <internal/pycore_interp.h>
int brivex_main_eval_breaker(void) {
    return _Py_atomic_load_relaxed(&PyInterpreterState_Main()->ceval.eval_breaker);
}
"""

# A thread that may not run pending calls computes pure Python code while the main thread waits for
# it, and another thread's end (held back after its work, as above) asks for the pending release:
# the breaker is not left set for the computing thread, which up to 3.11 would trip it at every
# test, running nothing, until it next let go of the interpreter lock (3.12 computes it again as
# it trips it). The main thread still gives back what was held once it runs again.
BESIDE_ANOTHER_THREAD_THAT_COMPUTES = """
import ctypes, json, os, threading, time
fixture = ctypes.CDLL(%r)
hold_back = fixture.brivex_hold_back_thread_end
assert hold_back(0) == 0
import brivex.diagram as m
import standin
from busy_values import busy, join_to_the_end
items_held = ctypes.PyDLL(m.__file__).brivex_diagram_items_held
items_held.restype = ctypes.c_ssize_t
breaker = ctypes.PyDLL(%%r).brivex_main_eval_breaker

def walk():
    standin.release(standin.collection_from_py("list", [[m.Shape()]]))

walk()
busy()
done = []
found = {}
ended = threading.Thread(target=lambda: (hold_back(100), walk(), done.append(True)))

def compute():
    ended.start()
    while not done:
        pass
    until = time.perf_counter() + 1
    while time.perf_counter() < until:
        for _ in range(1000):
            pass
    found["breaker left set"] = breaker()
    found["its OS thread ended"] = not os.path.exists("/proc/self/task/" + str(ended.native_id))
    found["held"] = items_held()

computing = threading.Thread(target=compute)
computing.start()
computing.join()
join_to_the_end(ended)
busy()
found["held after"] = items_held()
print("@@" + json.dumps(found))
""" % os.path.join(STAGE, "fixtures", "thread_states", "libbrivex_thread_states.so")


@pytest.mark.skipif(sys.version_info < (3, 9), reason="3.8's own requests set its eval breaker for every thread")
@pytest.mark.skipif(sys.version_info >= (3, 13), reason="from 3.13 a request sets the breaker of the main thread alone")
def test_a_request_leaves_no_eval_breaker_set_for_a_thread_that_cannot_serve_it(tmp_path):
    source = tmp_path / "probe.c"
    source.write_text(BREAKER_PROBE)
    probe = str(tmp_path / "probe.so")
    # Built without what a sanitizer run preloads into every process.
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    subprocess.run(["cc", "-shared", "-fPIC", "-I" + sysconfig.get_paths()["include"], str(source), "-o", probe],
                   env=env, check=True)
    assert run_child(BESIDE_ANOTHER_THREAD_THAT_COMPUTES % probe, prologue="") == {
        "breaker left set": 0, "its OS thread ended": True, "held": 1, "held after": 0}


# Which walks a release lets go of, on every interpreter (the rows of other C stacks, which only a
# library that switches them shows, are in test_held_items_stacks.py).
RELEASE_REACH = {
    # On a thread that runs no pending release, 300 walks of another module, each from a frame kept
    # alive (so each walk's tag is new): where no other walk is in progress, each walk's callbacks
    # let go of what the walks before left, whichever walk made it; only the last one's stays.
    "a walk lets go of what the walks that are over left": ("""
frames = []

def walk_keeping_its_frame():
    frames.append(sys._getframe())
    standin.release(standin.assembly().standin_collection_from_py(b"list", [[m.Shape()]]))

def work():
    for _ in range(300):
        walk_keeping_its_frame()
    out.append(items_held())

t = threading.Thread(target=work)
t.start()
join_to_the_end(t)
""", lambda out: out[0] <= 2),
    # A module call made in a reader of another walk lets go of its own items as it goes, though
    # the outer walk is in progress: at its 100th item it holds no more than it did at its 2nd.
    "a walk in another walk's reader lets go of its own items as it goes": ("""
import datetime
w = m._morvik._interop._IListWrapper
from helpers import wrap
net = wrap(standin.new_list("list", 0), w)

class Counts(datetime.tzinfo):
    def utcoffset(self, dt):
        out.append(items_held())
        return datetime.timedelta(0)

class Walks(datetime.tzinfo):
    def utcoffset(self, dt):
        net.append([[datetime.datetime(2020, 1, 2, tzinfo=Counts()), i] for i in range(100)])
        return datetime.timedelta(0)

net.append([[datetime.datetime(2020, 1, 2, tzinfo=Walks())]])
out[:] = [out[1], out[-1]]
net = None
""", lambda out: out[1] == out[0]),
    # Another module's walk made in a reader of a module call leaves its last holds, which the
    # pending release gives back while the reader still runs: the outer walk is in progress, but
    # the inner walk, of the frame the release runs in, is over.
    "the pending release in a reader lets go of what a walk over there left": ("""
import datetime
from helpers import wrap
net = wrap(standin.new_list("list", 0), m._morvik._interop._IListWrapper)

class Walks(datetime.tzinfo):
    def utcoffset(self, dt):
        before = items_held()
        standin.release(standin.assembly().standin_collection_from_py(b"list", [[m.Shape()]]))
        busy()
        out.append(items_held() - before)
        return datetime.timedelta(0)

net.append([[datetime.datetime(2020, 1, 2, tzinfo=Walks())]])
net = None
""", lambda out: out == [0]),
}


@pytest.mark.parametrize("case", sorted(RELEASE_REACH))
def test_a_release_lets_go_of_what_walks_that_are_over_held(case):
    code, holds = RELEASE_REACH[case]
    found = run_child("out = []\n" + code + '\nbusy()\nprint("@@" + json.dumps([out, counts()]))\n')
    assert holds(found[0]) and found[1] == CLEAN, found
