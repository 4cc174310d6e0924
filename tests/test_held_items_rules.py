"""The rules of held items that only a particular order of events shows: the list of live threads' records, the stack's floor and the recursion limit, interpreters made where an ended one was, and threads ending together with forks between."""
import os

import pytest

from conftest import run_python
from test_held_items import CHILD_CLEAN, LIFE_CYCLE, SUB_INTERPRETER


def life_cycle(steps, env=None, timeout=60):
    """A row of the held items' life cycle (test_held_items.LIFE_CYCLE): its result, after what the
    row did, checked clean (nothing held, no record and no .NET object beyond the start's)."""
    result = run_python(LIFE_CYCLE % {"steps": steps, "before": ""}, env=env, timeout=timeout)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    found = result.json()
    assert {k: found.pop(k) for k in ("held", "records", "live")} == {"held": [], "records": 0, "live": 0}
    return found


# Three threads walk and wait, so that their records are on the list of live threads' records
# together (beside the main thread's, older still), and end in the order middle, oldest, newest:
# each end takes a record out from another place of the list. A forked child then reads the list.
LIVE_LIST_ORDER = """
gates, ready = [threading.Event() for _ in range(3)], threading.Semaphore(0)

def walk_and_wait(i, leave):
    w.append([[m.Shape()]])
    del w[-1]
    if leave:
        hold("thread " + str(i))
    ready.release()
    gates[i].wait()

threads = []
for i in range(3):
    threads.append(threading.Thread(target=walk_and_wait, args=(i, %s)))
    threads[i].start()
    ready.acquire()
for i in (1, 0, 2):
    gates[i].set()
    join_to_the_end(threads[i])
busy()
result["child"] = in_child(lambda: hold("child"))
hold("after")
"""


@pytest.mark.parametrize("leave", [False, True], ids=["holding nothing", "holding items"])
def test_threads_ending_in_any_order_leave_the_list_of_records_whole_for_a_fork(leave):
    found = life_cycle(LIVE_LIST_ORDER % leave)
    assert found == {"child": CHILD_CLEAN}


# Lists nested `depth` deep handed to .NET, on the main thread or on a thread of the given stack
# size, under the given recursion limit (None: the default): what each depth ends in.
NESTING = """
import json, sys, threading
import brivex.diagram as m
import standin
from helpers import wrap

w = wrap(standin.new_list("list", 0), m._morvik._interop._IListWrapper)
stack, limit, depths = %r, %r, %r

def nested(depth):
    value = [1.5]
    for _ in range(depth):
        value = [value]
    return value

def hand_over(out):
    for depth in depths:
        value = nested(depth)
        try:
            w.append(value)
            out.append("crossed")
        except RecursionError:
            out.append("RecursionError")

out = []
if limit is not None:
    sys.setrecursionlimit(limit)
if stack is None:
    hand_over(out)
else:
    threading.stack_size(stack)
    t = threading.Thread(target=hand_over, args=(out,))
    t.start()
    t.join()
print("@@" + json.dumps([out, len(w)]))
"""

NESTING_CASES = {
    # The containers held are the depth of the nesting: beyond the recursion limit, however much
    # stack is left.
    "the main thread, the default recursion limit": (None, None, [900, 1500], ["crossed", "RecursionError"]),
    # Within the recursion limit, a small stack ends the walk before it could run out.
    "a 512 KB thread, the recursion limit above the depth": (
        512 * 1024, 1000000, [50, 5000, 30000, 100000], ["crossed"] + ["RecursionError"] * 3),
}


@pytest.mark.parametrize("case", sorted(NESTING_CASES))
def test_nesting_ends_in_recursion_error_before_the_limit_or_the_stack_is_passed(case):
    stack, limit, depths, expected = NESTING_CASES[case]
    if stack is not None and "libtsan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("ThreadSanitizer tells a thread's stack as larger than the stack the thread runs on")
    result = run_python(NESTING % (stack, limit, depths), timeout=60)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    assert result.json() == [expected, expected.count("crossed")]


# A walk handed .NET from a reader of another walk counts its own nesting: each of the two lies
# within the recursion limit, though together they pass it.
NESTED_IN_A_READER = """
import datetime, json
import brivex.diagram as m
import standin
from helpers import wrap

w = wrap(standin.new_list("list", 0), m._morvik._interop._IListWrapper)
inner = []

def nested(depth, value):
    for _ in range(depth):
        value = [value]
    return value

class Walks(datetime.tzinfo):
    def utcoffset(self, dt):
        if not inner:
            try:
                w.append(nested(%d, 1.5))
                inner.append("crossed")
            except RecursionError:
                inner.append("RecursionError")
        return datetime.timedelta(0)

w.append(nested(%d, datetime.datetime(2020, 1, 2, tzinfo=Walks())))
print("@@" + json.dumps([inner, len(w)]))
"""


@pytest.mark.parametrize("depths, expected", [((700, 400), [["crossed"], 2]), ((1500, 400), [["RecursionError"], 1])],
                         ids=["each within the limit", "the inner one beyond it"])
def test_a_walk_in_another_walks_reader_counts_its_own_nesting(depths, expected):
    result = run_python(NESTED_IN_A_READER % depths, timeout=60)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    assert result.json() == expected


# Legacy sub-interpreters, whose walks another module starts (through the stand-in). In one,
# keep(value) hands .NET a list holding `value` to walk and leaves holds behind; ended(code) runs
# code in a new one, and once it has ended counts the references to each value it kept. Nothing of
# an ended interpreter may be given back: a Gone that goes tells it (3.9 to 3.11 keep what an ended
# interpreter leaves alive for good, with a reference of their own), and so does a value whose
# reference count changed since its interpreter ended ("changed").
ENDED = SUB_INTERPRETER + r"""
kept, counted = os.pipe(), {}
os.set_blocking(kept[0], False)
where = os.pipe()
KEEP = "\n".join([
    "import ctypes",
    "get = getattr(ctypes.pythonapi, 'PyInterpreterState_Get' if sys.version_info >= (3, 9) else '_PyInterpreterState_Get')",
    "get.restype = ctypes.c_void_p",
    "here = get()",
    "os.write(%d, b'%%d,' %% here)" % where[1],
    "def keep(value):",
    "    leave(value)",
    "    os.write(%d, b'%%d,' %% id(value))" % kept[1],
])

def references(address):
    return ctypes.c_ssize_t.from_address(address).value

def ended(code):
    # Runs code in a new sub-interpreter; where that interpreter was.
    sub(KEEP + "\n" + code)
    try:
        text = os.read(kept[0], 10000).decode()
    except BlockingIOError:
        text = ""
    counted.update((int(a), references(int(a))) for a in text.split(",") if a)
    return int(os.read(where[0], 100).decode().rstrip(","))

def changed():
    assert counted, "no interpreter kept a value"
    return len([a for a, n in counted.items() if references(a) != n])

def indented(code):
    return "".join("    " + line + "\n" for line in code.splitlines())

# Sub-interpreters made in turn on the calling thread: the first that is made at the address of
# the one before it (which an ended one's memory often gives) runs `then`, and the turns end; any
# other runs `first`. Whether one was made there.
def in_turn(first, then):
    previous = 0
    for _ in range(20):
        address = ended("if here == %d:\n" % previous + indented(then) + "else:\n" + indented(first))
        if address == previous:
            return True
        previous = address
    return False

WALK = "standin.release(standin.collection_from_py('list', [[1]]))"
"""

SUB_INTERPRETER_CASES = {
    # The ended one's walk left holds in the host thread's record of it, deep in the stack: the new
    # one's walk, above them, finds a record of its own.
    "made at an ended one's address, it walks on the OS thread the ended one walked on": (ENDED + r"""
DEEP = "\n".join([
    "def deep(n):",
    "    if n == 0:",
    "        keep([Gone(1.5) for _ in range(5)])",
    "    else:",
    "        list(map(deep, [n - 1]))",
    "deep(40)",
])
in_thread(lambda: result.update({"made at its address": in_turn(DEEP, WALK)}))
hold("after")
busy()
result["gone"], result["changed"] = what_it_told(), changed()
""", {"made at its address": True, "gone": 0, "changed": 0}),
    # A thread of the ended one walked and ended while it lived, and the main interpreter's pending
    # release saw what it handed over then: the new one's walk settles what waits.
    "made at an ended one's address, it walks after a thread of the ended one handed its record over": (ENDED + r"""
turn, go_on = os.pipe(), os.pipe()
# Its thread is started through _thread: on 3.13 a sub-interpreter's threading module, asked
# on a host's thread, leaves a dummy thread behind whose finalizer fails as a later one ends.
THREAD_WALKS = "\n".join([
    "import _thread, time",
    "started, walked = [], _thread.allocate_lock()",
    "walked.acquire()",
    "def walk():",
    "    started.append(_thread.get_native_id())",
    "    keep([Gone(2.5) for _ in range(5)])",
    "    walked.release()",
    "_thread.start_new_thread(walk, ())",
    "walked.acquire()",
    "while os.path.exists('/proc/self/task/%d' % started[0]):",
    "    time.sleep(0.001)",
    "os.write(%d, b'a')" % turn[1],  # its thread handed its record over
    "os.read(%d, 1)" % go_on[0],
])

def host():
    result["made at its address"] = in_turn(THREAD_WALKS, WALK)
    os.write(turn[1], b"e")

worker = threading.Thread(target=host)
worker.start()
# Each handed-over record is seen by the main interpreter's pending release while its interpreter
# lives; meanwhile the host makes interpreters, the main thread waits in C code, where no pending
# release runs.
while os.read(turn[0], 1) == b"a":
    hold("main")
    busy()
    os.write(go_on[1], b"x")
join_to_the_end(worker)
hold("after")
busy()
result["gone"], result["changed"] = what_it_told(), changed()
""", {"made at its address": True, "gone": 0, "changed": 0}),
    # Its walk on a host's thread leaves holds; it ends, then the host's OS thread ends and hands
    # over the record: the main interpreter's pending release drops it.
    "it ends before the OS thread it walked on": (ENDED + r"""
in_thread(ended, "keep([Gone(3.5) for _ in range(10)])")
hold("after")
busy()
result["gone"], result["changed"] = what_it_told(), changed()
""", {"gone": 0, "changed": 0}),
}


@pytest.mark.parametrize("case", sorted(SUB_INTERPRETER_CASES))
def test_nothing_of_an_ended_interpreter_is_given_back(case):
    steps, expected = SUB_INTERPRETER_CASES[case]
    if "made at its address" in expected and "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("AddressSanitizer's allocator makes no interpreter at an ended one's address")
    found = life_cycle(steps, env={"PYTHONMALLOC": "debug"})
    assert found == expected


# Threads hold items and wait while the main thread forks; the child walks on its one thread only,
# and gives back what the threads it lacks held.
FORK_WITH_HOLDING_THREADS = """
ready, go = threading.Semaphore(0), threading.Event()

def hold_and_wait(i):
    hold("thread " + str(i))
    ready.release()
    go.wait()

threads = [threading.Thread(target=hold_and_wait, args=(i,)) for i in range(3)]
for t in threads:
    t.start()
for _ in threads:
    ready.acquire()

def child_work():
    %s

result["child"] = in_child(child_work)
go.set()
for t in threads:
    join_to_the_end(t)
"""

CHILD_WALKS = {
    "a call of this module, which lets go of what it held": "w.append([[m.Shape()]]); del w[-1]",
    "a walk that leaves holds": 'hold("child")',
}


@pytest.mark.parametrize("walk", sorted(CHILD_WALKS))
def test_a_forked_child_walking_on_its_one_thread_gives_back_what_the_threads_it_lacks_held(walk):
    found = life_cycle(FORK_WITH_HOLDING_THREADS % CHILD_WALKS[walk], env={"PYTHONMALLOC": "debug"})
    assert found == {"child": CHILD_CLEAN}


# Many threads end together: their ends change the list of live threads' records and hand their
# records over, without the interpreter lock, while the main thread's pending release takes what
# was handed over and either the main thread forks (even rounds: the threads of the round before
# end, the main thread forks after a pause that varies, the round's own threads walk after) or
# threads that walk and end at once make their records (odd rounds: a record is made while the one
# made just before goes). Each thread walks twice: a call of this module (which lets go of what it
# held) and a walk that leaves holds, so that its record holds items as it ends.
THREADS_END_TOGETHER = """
ROUNDS, THREADS, CLEAN = %d, %d, %r
sys.setswitchinterval(1e-6)
children = []

def work(begin, end, name):
    begin.wait()
    w.append([[m.Shape()]])
    del w[-1]
    hold(name)
    end.wait()

at_once = threading.Event()
at_once.set()
waiting, end = [], threading.Event()
for r in range(ROUNDS):
    if r %% 2:
        short = [threading.Thread(target=work, args=(at_once, at_once, "%%d.%%d" %% (r, i))) for i in range(THREADS)]
        for t in short:
            t.start()
        busy()
        for t in short:
            join_to_the_end(t)
        continue
    begin, next_end = threading.Event(), threading.Event()
    starting = [threading.Thread(target=work, args=(begin, next_end, "%%d.%%d" %% (r, i))) for i in range(THREADS)]
    for t in starting:
        t.start()
    end.set()
    for _ in range(r %% 11 * 30):
        pass
    children.append(in_child(lambda: hold("child")))
    begin.set()
    busy()
    for t in waiting:
        join_to_the_end(t)
    waiting, end = starting, next_end
end.set()
for t in waiting:
    join_to_the_end(t)
result["children"] = [c for c in children if c != CLEAN] or len(children)
"""


def test_threads_that_end_together_with_forks_between_leave_every_record_found():
    found = life_cycle(THREADS_END_TOGETHER % (200, 32, CHILD_CLEAN), timeout=120)
    assert found == {"children": 100}
