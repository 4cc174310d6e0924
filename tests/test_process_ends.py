"""A daemon thread the interpreter ends while it runs Python code inside a frame of the module leaves the exit status the program gave; every other end of a thread there ends the process."""
import os
import signal

import pytest

from conftest import STAGE, run_python

# Throws, calls std::terminate, and installs a terminate handler of its own (tests/native/terminate.cpp).
FIXTURE = os.path.join(STAGE, "fixtures", "terminate", "libbrivex_terminate.so")

# The child: a daemon thread enters Python code that a frame of the module called (`work`, one
# row's), says so, and stays there, letting the interpreter lock go again and again; the main
# thread returns once it is inside. Up to 3.13 the interpreter ends that thread with an unwind of
# its stack as soon as it takes the lock back while finalizing. A slowed teardown (a finalizer
# that sleeps as the modules are dropped) makes sure that happens before the process is gone, on
# 3.8 too.
CHILD = """
import ctypes, datetime, io, resource, sys, threading, time, types
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # an abort leaves no core file behind
import brivex.diagram as m
if %r:
    # Another library's handler, installed after the import, must not undo the parking.
    ctypes.CDLL(%r).brivex_set_terminate_handler()
import standin
from helpers import wrap

inside = threading.Event()

def stay():
    inside.set()
    while True:
        time.sleep(0.0005)

class Zone(datetime.tzinfo):
    def utcoffset(self, dt):
        stay()

class Finalized(float):
    def __del__(self):
        stay()

w = wrap(standin.new_list("list", 0), m._morvik._interop._IListWrapper)
%s

class SlowTeardown:
    def __del__(self, sleep=time.sleep):
        sleep(0.05)

if %r:
    # Held by a module of its own, which the teardown drops: the main module's globals live on
    # with the daemon thread's functions.
    held = types.ModuleType("slow_teardown")
    held.slow = SlowTeardown()
    sys.modules["slow_teardown"] = held
    del held
threading.Thread(target=work, daemon=True).start()
assert inside.wait(60)
print("returned")
"""

KINDS = {
    # A value reader .NET calls in the module's own walk: the tzinfo of a datetime in a nested list.
    "value reader": """
def work():
    w.append([[datetime.datetime(2020, 1, 2, tzinfo=Zone()), "b"] * 5])
""",
    # An item callback .NET calls in a walk another module started: the next item of an iterator.
    "item callback": """
def items():
    stay()
    yield 1

def work():
    standin.collection_from_py("iterator", items())
""",
    # A value reader in a walk another module started.
    "other module's walk": """
def work():
    standin.collection_from_py("list", [1, datetime.datetime(2020, 1, 2, tzinfo=Zone())])
""",
    # A finalizer an item callback's release runs: the list the sequence handed out first lives by
    # its hold alone, let go of as .NET asks for the next item.
    "finalizer of an item callback's release": """
class Fresh:
    def __len__(self):
        return 2

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError(i)
        return [Finalized(1.5)]

def work():
    standin.collection_from_py("sequence", Fresh())
""",
    # A finalizer the end of the module's own call runs: the reader dropped the list's other
    # owner, so it lives by its hold alone until the call is over.
    "finalizer of a call's release": """
outer = []

class Dropping(datetime.tzinfo):
    def utcoffset(self, dt):
        outer.clear()
        return datetime.timedelta(hours=2)

def work():
    outer.append([datetime.datetime(2020, 1, 2, tzinfo=Dropping()), Finalized(1.5)])
    w.append(outer)
""",
    # A stream callback: .NET reads a Python stream.
    "stream callback": """
class Slow(io.RawIOBase):
    def readable(self):
        return True

    def readinto(self, b):
        stay()

def work():
    standin.copy_from_py(Slow(), standin.new_stream())
""",
}


@pytest.mark.parametrize("slowed, handler", [(False, False), (True, False), (True, True)],
                         ids=["teardown", "slowed teardown", "slowed teardown, a terminate handler of its own"])
@pytest.mark.parametrize("kind", sorted(KINDS))
def test_a_daemon_thread_inside_the_module_at_exit_leaves_the_status_alone(kind, slowed, handler):
    result = run_python(CHILD % (handler, FIXTURE, KINDS[kind], slowed), timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (0, "returned\n", "")


# The child: Python code that a frame of the module called (the tzinfo a value reader asks) ends
# its thread otherwise than the interpreter does. Such an end is a fault the module must not hide:
# the process ends, in std::terminate and in the terminate handler the process has.
ENDING = """
import ctypes, datetime, resource, sys, threading, time, types
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # an abort leaves no core file behind
fixture = ctypes.CDLL(%(fixture)r)
if %(handler)r == "before":
    fixture.brivex_set_terminate_handler()
import brivex.diagram as m
import standin
from helpers import wrap
if %(handler)r == "after":
    fixture.brivex_set_terminate_handler()

exit_thread = ctypes.CDLL(None).pthread_exit
inside = threading.Event()

class Zone(datetime.tzinfo):
    def utcoffset(self, dt):
        inside.set()
        %(end)s

w = wrap(standin.new_list("list", 0), m._morvik._interop._IListWrapper)
# The first conversion of a datetime imports what it needs, which teardown can no longer.
w.append([[datetime.datetime(2020, 1, 2, tzinfo=datetime.timezone.utc)]])

def work():
    w.append([[datetime.datetime(2020, 1, 2, tzinfo=Zone())]])

class SlowTeardown:
    # Keeps the process from exiting before the thread's end has taken effect, where that end
    # waits for finalization; a process that ends as it should ends this sleep too.
    def __del__(self, sleep=time.sleep):
        sleep(5)

class WalkAtTeardown:
    def __del__(self, work=work):
        work()

# Held by a module of its own, which the teardown drops.
held = types.ModuleType("held_at_teardown")
sys.modules["held_at_teardown"] = held
%(start)s
print("returned")
"""

# A daemon thread in the walk that waits there for finalization to begin, while the main thread
# returns and the teardown waits.
ON_A_DAEMON_THREAD = """
held.slow = SlowTeardown()
t = threading.Thread(target=work, daemon=True)
t.start()
assert inside.wait(60)
"""

# What the child prints on stdout and stderr, and its status: the main thread has returned, then
# the process aborts as the interpreter finalizes.
TERMINATED = ("returned\n", "terminate called without an active exception\n", -signal.SIGABRT)
THROWN = ("returned\n", "terminate called after throwing an instance of 'int'\n", -signal.SIGABRT)
OWN_HANDLER = ("returned\n", "@@terminate handler of its own\n", -signal.SIGABRT)

ENDS = {
    # A C++ exception that meets a noexcept frame of the module while the interpreter finalizes.
    "an exception during teardown": ("fixture.brivex_when_finalizing(0)", ON_A_DAEMON_THREAD, None, THROWN),
    # std::terminate called outright while the interpreter finalizes.
    "std::terminate during teardown": ("fixture.brivex_when_finalizing(1)", ON_A_DAEMON_THREAD, None, TERMINATED),
    # The exception again, where another library's terminate handler is the process's: installed
    # before the module's import, or after it.
    "an exception during teardown, a handler installed before the import": (
        "fixture.brivex_when_finalizing(0)", ON_A_DAEMON_THREAD, "before", OWN_HANDLER),
    "an exception during teardown, a handler installed after the import": (
        "fixture.brivex_when_finalizing(0)", ON_A_DAEMON_THREAD, "after", OWN_HANDLER),
    # pthread_exit on a thread of its own while the interpreter runs: the process ends while the
    # main thread waits for it (and would return after a while).
    "pthread_exit while the interpreter runs": ("exit_thread(None)", """
t = threading.Thread(target=work, daemon=True)
t.start()
assert inside.wait(60)
t.join(10)
""", None, ("",) + TERMINATED[1:]),
    # pthread_exit on the thread that finalizes, in a finalizer that teardown runs: the interpreter
    # never ends that thread, and parking it would leave the process waiting for good.
    "pthread_exit on the finalizing thread": ("exit_thread(None)", """
held.walk = WalkAtTeardown()
""", None, TERMINATED),
}


@pytest.mark.parametrize("end", sorted(ENDS))
def test_any_other_end_of_a_thread_inside_the_module_ends_the_process(end):
    code, start, handler, (stdout, stderr, status) = ENDS[end]
    result = run_python(ENDING % dict(fixture=FIXTURE, handler=handler, end=code, start=start), timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (status, stdout, stderr)
