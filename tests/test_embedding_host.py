"""An embedding host with the module: a thread's end against finalization, a second life of the interpreter, interpreters with a GIL of their own."""
import json
import os
import subprocess
import sys
import sysconfig
import textwrap

import pytest

from conftest import STAGE, TESTS, run_python

HOST = os.path.join(STAGE, "fixtures", "embed_host", "embed_host")
LIBPYTHON = os.path.join(sysconfig.get_config_var("LIBDIR"), sysconfig.get_config_var("LDLIBRARY"))
ONCE = "brivex.diagram can be initialised only once per process"


def run_host(*args, env=None, timeout=60):
    """Runs the host on this interpreter's libpython, finding the standard library where this
    interpreter does and the built module and the tests' helpers where the tests do."""
    full_env = dict(os.environ)
    full_env["PYTHONHOME"] = sys.base_prefix
    full_env["PYTHONPATH"] = os.pathsep.join([TESTS] + [p for p in sys.path if p and os.path.isdir(p)])
    full_env.update(env or {})
    proc = subprocess.run([HOST, LIBPYTHON] + [textwrap.dedent(a) for a in args], env=full_env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, errors="replace",
                          timeout=timeout)
    return proc


def said(proc, prefix):
    """The lines for the tests that start with `prefix`, without it."""
    return [line[len(prefix):] for line in proc.stdout.splitlines() if line.startswith(prefix)]


def assert_refused(proc, names):
    """The process ran; the main interpreter's count of items held never went below 0 and ended at
    0, with no .NET object left; every walk of each named interpreter raised a Python error there."""
    assert proc.returncode == 0 and proc.stderr == "", proc.stdout + proc.stderr
    assert json.loads(said(proc, "@@main: ")[0]) == {"lowest": 0, "held": 0, "live": 0}
    isolated = sorted(line.split("\t") for line in said(proc, "@@isolated\t"))
    assert [name for name, *_ in isolated] == sorted(names)
    for name, crossed, raised, silent, error, *_ in isolated:
        assert (crossed, raised, silent) == ("0", "300", "0") and error, (name, crossed, raised, silent, error)


# ---------------------------------------------------------------------------------------------
# A thread's end against finalization. The host holds back for 300 ms the request for a pending call
# that an OS thread makes as it ends (without a thread state): the module has checked that the
# interpreter still takes pending calls, and the main thread finalizes meanwhile. Each thread leaves
# holds behind (a walk another module started), so its end asks for the main interpreter's pending
# release. `wait(ids)` waits until the end of the thread that put its id in `ids` has been held back
# in its request, or has ended without one.
THREAD_END = """
import atexit, os, threading, time
import embed_host
%s
import brivex.diagram as m
import standin

def leave_holds(ids, pause=0):
    ids.append(threading.get_native_id())
    time.sleep(pause)
    standin.collection_from_py("list", [[m.Shape()], [[1.5]]])

def python_thread(pause=0):
    ids = []
    threading.Thread(target=leave_holds, args=(ids, pause)).start()
    return ids

def host_thread():
    ids = []
    assert embed_host.call_on_thread(lambda: leave_holds(ids)) == 0
    return ids

def wait(ids, held=embed_host.requests_held(), time=time, os=os):
    for _ in range(5000):
        if ids and (embed_host.requests_held() > held or not os.path.exists("/proc/self/task/%%d" %% ids[0])):
            return
        time.sleep(0.001)
    raise SystemExit("the thread neither ended nor asked")

%s
"""

# (before the module's import, after it)
THREAD_END_ROWS = {
    # Its OS thread ends as the main code's last step: the interpreter finalizes while the
    # request is held back.
    "a thread that ends as the main code ends": ("", "wait(python_thread())"),
    # The interpreter joins it as it exits, and an exit function waits for its end.
    "a thread joined at exit": ("", "atexit.register(wait, python_thread(pause=0.05))"),
    # An exit function runs one to its end (on a thread of the host: 3.12 on start no thread in
    # one), where 3.8 has made its last pending calls already; registered after the module's import,
    # and before it.
    "a host's thread that an exit function runs": ("", "atexit.register(lambda: wait(host_thread()))"),
    "a host's thread that an exit function registered first runs": (
        "atexit.register(lambda: wait(host_thread()))", ""),
}


@pytest.mark.parametrize("row", sorted(THREAD_END_ROWS))
def test_a_thread_that_ends_as_the_interpreter_finalizes_asks_nothing_of_it(row):
    proc = run_host("lives", THREAD_END % THREAD_END_ROWS[row])
    assert proc.returncode == 0 and proc.stderr == "", proc.stdout + proc.stderr


# ---------------------------------------------------------------------------------------------
# A second life of the interpreter in the process. The first leaves holds behind (walks another
# module started) on the main thread, on a thread that ends (handed over), in an exit function and
# in a finalizer that runs as the interpreter clears its modules, of lists the host watches; the
# second is refused the module and walks all the same, through the stand-in, which keeps the first
# life's callbacks (without ctypes, which 3.12 cannot import in a second life). Under the debug
# allocator, a stale release shows as a crash or an abort; the host reads the watched lists'
# reference counts after each life.
FIRST_LIFE = """
import atexit, threading
import embed_host
import brivex.diagram as m
import standin
from busy_values import join_to_the_end

def leave(name, walk=standin.collection_from_py, watch=embed_host.watch):
    inner = [name]
    middle = [inner]
    watch(inner)
    watch(middle)
    walk("list", [middle])

class WalksLate:
    def __del__(self, leave=leave):
        leave("late")

leave("main")
t = threading.Thread(target=leave, args=("thread",))
t.start()
join_to_the_end(t)
atexit.register(leave, "exit")
leave("last")
late = WalksLate()
"""

# Only modules that 3.12 imports again soundly in a second life: its datetime and ctypes, whose
# static types keep the first life's dictionaries, fail there on their own.
SECOND_LIFE = """
import os, threading
import embed_host
try:
    import brivex.diagram
    print("@@import: done")
except ImportError as e:
    print("@@import:", e)

walks = []

def walk():
    try:
        walks.append(embed_host.walk([[1], [[2]]]))
    except Exception as e:
        walks.append(type(e).__name__)

def busy():
    for _ in range(20000):
        pass

walk()
t = threading.Thread(target=walk)
t.start()
t.join()
while os.path.exists("/proc/self/task/%d" % t.native_id):
    pass
walk()
busy()
print("@@walks:", *walks)
print("@@held:", embed_host.items_held())
"""


def test_a_second_life_of_the_interpreter_touches_nothing_of_the_first():
    proc = run_host("lives", FIRST_LIFE, SECOND_LIFE, env={"PYTHONMALLOC": "debug"})
    assert proc.returncode == 0 and proc.stderr == "", proc.stdout + proc.stderr
    first, second = [counts.split()[1:] for counts in said(proc, "@@life ")]
    assert second == first
    assert said(proc, "@@import: ") == [ONCE]
    # Each walk of the second life crosses, or each is refused with an error of its own.
    walks = said(proc, "@@walks: ")[0].split()
    assert walks == ["True"] * 3 or (len(set(walks)) == 1 and walks[0] not in ("False", "SystemError")), walks
    assert said(proc, "@@held: ") == ["0"]


# ---------------------------------------------------------------------------------------------
# Interpreters with a GIL of their own (3.12 on), made from C on threads of the host, walk beside
# the main interpreter's walks (another module's and the module's own calls, on threads and on the
# main thread, where its pending release runs); one of them is ended on another thread after the
# OS thread it walked on has ended. Each of their walks must be refused with a Python error there,
# and the count of items held never goes below 0 and ends at 0.
OWN_GIL_BEFORE = """
import ctypes, json, threading
import brivex.diagram as m
import standin
from busy_values import busy, join_to_the_end
from helpers import wrap

items_held = ctypes.CDLL(m.__file__).brivex_diagram_items_held
items_held.restype = ctypes.c_ssize_t
w = wrap(standin.new_list("list", 0), m._morvik._interop._IListWrapper)
live = standin.live_handles()
lowest = [0]
stop = threading.Event()

def walk():
    standin.release(standin.collection_from_py("list", [[m.Shape()], [[1.5, "a"]]]))
    w.append([[m.Shape()]])
    del w[-1]
    lowest[0] = min(lowest[0], items_held())

def walks():
    while not stop.is_set():
        walk()

walkers = [threading.Thread(target=walks) for _ in range(2)]
for t in walkers:
    t.start()
"""

OWN_GIL_DURING = """
import embed_host
while not embed_host.isolated_done():
    walk()
stop.set()
for t in walkers:
    join_to_the_end(t)
busy()
print("@@main: " + json.dumps({"lowest": lowest[0], "held": items_held(), "live": standin.live_handles() - live}))
"""


@pytest.mark.skipif(sys.version_info < (3, 12), reason="interpreters with a GIL of their own came in 3.12")
def test_interpreters_with_a_gil_of_their_own_are_refused_their_walks():
    proc = run_host("own-gil", OWN_GIL_BEFORE, OWN_GIL_DURING)
    assert_refused(proc, ["ended on its thread", "ended on another thread"])


# The same from Python code on 3.13, whose isolated interpreters (a GIL of their own) reach the
# stand-in through ctypes: two walk on threads, one destroyed on the thread it walked on, the
# other on another thread after the OS thread it walked on has ended, while the main interpreter
# walks on its main thread and on two others.
ISOLATED_WALKS = """
import json, os, standin
crossed = raised = silent = 0
error = ""
for i in range(300):
    try:
        made = standin.collection_from_py("list", [[i], [[i, "x"]]])
    except Exception as e:
        raised += 1
        error = error or "%s: %s" % (type(e).__name__, e)
        continue
    if made:
        crossed += 1
        standin.release(made)
    else:
        silent += 1
os.write(TOLD, (json.dumps([NAME, crossed, raised, silent, error]) + "\\n").encode())
"""

ISOLATED_FROM_PYTHON = OWN_GIL_BEFORE + """
import os, _interpreters
told = os.pipe()
done = threading.Event()

def run(interp, name):
    assert _interpreters.run_string(interp, "TOLD, NAME = %%d, %%r\\n" %% (told[1], name) + %r) is None

def walk_and_destroy():
    interp = _interpreters.create("isolated")
    run(interp, "destroyed on its thread")
    _interpreters.destroy(interp)

def walk_then_destroy_elsewhere():
    interp = _interpreters.create("isolated")
    t = threading.Thread(target=run, args=(interp, "destroyed on another thread"))
    t.start()
    join_to_the_end(t)
    ender = threading.Thread(target=_interpreters.destroy, args=(interp,))
    ender.start()
    join_to_the_end(ender)

def isolated():
    both = [threading.Thread(target=walk_and_destroy), threading.Thread(target=walk_then_destroy_elsewhere)]
    for t in both:
        t.start()
    for t in both:
        join_to_the_end(t)
    done.set()

threading.Thread(target=isolated).start()
while not done.is_set():
    walk()
stop.set()
for t in walkers:
    join_to_the_end(t)
busy()
os.close(told[1])
for line in os.fdopen(told[0]).read().splitlines():
    print("@@isolated\\t" + "\\t".join(map(str, json.loads(line))))
print("@@main: " + json.dumps({"lowest": lowest[0], "held": items_held(), "live": standin.live_handles() - live}))
""" % ISOLATED_WALKS


@pytest.mark.skipif(sys.version_info < (3, 13), reason="ctypes loads in isolated interpreters from 3.13 on")
def test_isolated_interpreters_of_python_code_are_refused_their_walks():
    result = run_python(ISOLATED_FROM_PYTHON, timeout=60)
    assert_refused(result, ["destroyed on its thread", "destroyed on another thread"])


# Values under interpreters with a GIL of their own made from C (3.12 on): each walks a list of the
# case's values 300 times, and .NET hands back what it read in a list it builds, while the main
# interpreter walks the same values on its main thread and on two others ("beside") or waits
# ("alone"): having walked them first ("main first"), or only once those interpreters have walked
# ("theirs first"), so that nothing the main interpreter's walks keep is at hand for their first
# walks and is for their later ones. Every walk must cross with the main interpreter's answer, and
# the main interpreter's own walks keep it. Without the debug allocator: under it 3.12 itself
# crashes now and then as two such interpreters start at once (in their own imports, before they
# walk), with or without the module.
OWN_GIL_VALUES_SETUP = """
import datetime, decimal, enum, uuid

class Color(enum.IntEnum):
    RED = 7

OWN = (datetime.datetime, datetime.date, datetime.time, datetime.timedelta, datetime.timezone, type(None))

def describe(items, dates_made):
    # What .NET read and the dates it made, each marked where it or its zone is of a datetime class
    # other than those this interpreter's datetime names (3.12's interpreters with a GIL of their
    # own take the pure-Python one, whose reprs are the C types').
    def mark(x):
        foreign = type(x) not in OWN and type(x).__module__ in ("datetime", "_pydatetime")
        zone = type(getattr(x, "tzinfo", None))
        return repr(x) + (" of a foreign class" if foreign else "") + ("" if zone in OWN else " in a foreign zone")
    return [mark(x) for x in items + dates_made]
"""

# The list each interpreter walks, made by the code above.
OWN_GIL_VALUES = {
    "uuid": "[uuid.UUID(int=5), uuid.UUID('12345678-1234-5678-1234-567812345678')]",
    "decimal": "[decimal.Decimal('1.5'), decimal.Decimal(-7)]",
    "decimal tuple": "[decimal.Decimal('2.25').as_tuple()]",
    "enumeration": "[Color.RED]",
    "integers": "list(range(20))",
    # .NET keeps each as its DateTime word, which comes back as an int.
    "dates": "[datetime.datetime(2024, 5, 6, 7, 8, 9, 123456), "
             "datetime.datetime(2024, 5, 6, 7, 8, 9, tzinfo=datetime.timezone.utc), "
             "datetime.datetime(2024, 5, 6, 7, 8, 9, tzinfo=datetime.timezone(datetime.timedelta(hours=-3)))]",
}

OWN_GIL_VALUES_BEFORE = OWN_GIL_VALUES_SETUP + """
import embed_host, json, threading
import brivex.diagram as m
import standin
from busy_values import join_to_the_end

def answer():
    made = standin.collection_from_py("list", %s)
    try:
        return repr(describe(standin.list_items(made), embed_host.date_results()))
    finally:
        standin.release(made)

seen = set()
stop = threading.Event()

def walks():
    while not stop.is_set():
        seen.add(answer())

def first_answer():
    first = answer()
    print("@@main first: " + first)
    for t in walkers:
        t.start()

walkers = [threading.Thread(target=walks) for _ in range(2)] if %r else []
MAIN_FIRST = %r
if MAIN_FIRST:
    first_answer()
"""

OWN_GIL_VALUES_DURING = """
import embed_host, time
if not MAIN_FIRST:
    while not embed_host.isolated_walks():
        time.sleep(0.001)
    first_answer()
while not embed_host.isolated_done():
    if walkers:
        seen.add(answer())
    else:
        time.sleep(0.01)
stop.set()
for t in walkers:
    join_to_the_end(t)
seen.add(answer())
print("@@main seen: " + json.dumps(sorted(seen)))
"""


@pytest.mark.skipif(sys.version_info < (3, 12), reason="interpreters with a GIL of their own came in 3.12")
@pytest.mark.parametrize("main_first", [True, False], ids=["main first", "theirs first"])
@pytest.mark.parametrize("beside", [False, True], ids=["alone", "beside"])
@pytest.mark.parametrize("case", sorted(OWN_GIL_VALUES))
def test_values_under_interpreters_with_a_gil_of_their_own_cross_as_in_the_main_one(case, beside, main_first):
    values = OWN_GIL_VALUES[case]
    proc = run_host("own-gil", OWN_GIL_VALUES_BEFORE % (values, beside, main_first), OWN_GIL_VALUES_DURING,
                    OWN_GIL_VALUES_SETUP, values)
    assert proc.returncode == 0 and proc.stderr == "", proc.stdout + proc.stderr
    [first] = said(proc, "@@main first: ")
    assert json.loads(said(proc, "@@main seen: ")[0]) == [first]
    isolated = sorted(line.split("\t") for line in said(proc, "@@isolated\t"))
    assert len(isolated) == 2
    for name, crossed, raised, silent, error, answer, other_answers in isolated:
        assert (crossed, raised, silent, error, answer, other_answers) == ("300", "0", "0", "", first, "0"), name
