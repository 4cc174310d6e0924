"""A daemon thread the interpreter ends while it runs Python code inside a frame of the module leaves the exit status the program gave."""
import pytest

from conftest import run_python

# The child: a daemon thread enters Python code that a frame of the module called (`work`, one
# row's), says so, and stays there, letting the interpreter lock go again and again; the main
# thread returns once it is inside. Up to 3.13 the interpreter ends that thread with an unwind of
# its stack as soon as it takes the lock back while finalizing. A slowed teardown (a finalizer
# that sleeps as the modules are dropped) makes sure that happens before the process is gone, on
# 3.8 too.
CHILD = """
import datetime, io, resource, sys, threading, time, types
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # an abort leaves no core file behind
import brivex.diagram as m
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


@pytest.mark.parametrize("slowed", [False, True], ids=["teardown", "slowed teardown"])
@pytest.mark.parametrize("kind", sorted(KINDS))
def test_a_daemon_thread_inside_the_module_at_exit_leaves_the_status_alone(kind, slowed):
    result = run_python(CHILD % (KINDS[kind], slowed), timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (0, "returned\n", "")
