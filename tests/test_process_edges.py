"""The process's edges resting on what the module alone owns: a thread's end against finalization
with the atexit module's entries removed or the module replaced, a full table of exit functions at
import, a legacy sub-interpreter's exit functions run early or cleared, and the texts of a refused hold."""
import sys

import pytest

from conftest import run_python
from test_embedding_host import OWN_GIL_BEFORE, OWN_GIL_DURING, THREAD_END, THREAD_END_ROWS, run_host, said

# Ways Python code keeps an exit function of the atexit module from running, each as code run
# before the module's import and code run right after it. The row's own exit functions registered
# before the import are kept in `mine` and registered again where the atexit list is emptied.
SPOILERS = {
    "atexit._clear()": ("", "atexit._clear()\nfor f in mine:\n    atexit.register(f)"),
    "atexit.unregister of every builtin it holds": ("", """
import gc
for f in gc.get_objects():
    if type(f) is type(len) and f not in mine:
        atexit.unregister(f)
"""),
    "the atexit module replaced before the import": ("""
import sys, types
sys.modules["atexit"] = types.SimpleNamespace(register=lambda f, *args, **kwargs: f)
""", 'sys.modules["atexit"] = atexit'),
}


@pytest.mark.parametrize("spoiler", sorted(SPOILERS))
@pytest.mark.parametrize("row", sorted(THREAD_END_ROWS))
def test_a_thread_end_asks_nothing_of_a_finalized_interpreter_whatever_atexit_holds(row, spoiler):
    before, after = THREAD_END_ROWS[row]
    spoil_before, spoil_after = SPOILERS[spoiler]
    before = "mine = []\n" + before.replace("atexit.register(", "mine.append(") + "\n" + \
        "for f in mine:\n    atexit.register(f)\n" + spoil_before
    proc = run_host("lives", THREAD_END % (before, spoil_after + "\n" + after))
    assert proc.returncode == 0 and proc.stderr == "", proc.stdout + proc.stderr


# ---------------------------------------------------------------------------------------------
# The interpreter's table of exit functions (Py_AtExit, 32 of them) filled by the host before the
# import (a C function of the C library, called again as the process exits): the import fails with
# a clear ImportError before anything of the start-up is made (no sibling module imported, the .NET
# runtime not started), and a later import in the same process fails the same way.
FULL_EXIT_TABLE = """
import ctypes, json, sys
import standin
at_exit = ctypes.pythonapi.Py_AtExit
at_exit.argtypes = [ctypes.c_void_p]
harmless = ctypes.cast(ctypes.CDLL(None).getpid, ctypes.c_void_p)
filled = 0
while at_exit(harmless) == 0:
    filled += 1
outcomes = []
for _ in range(2):
    try:
        import brivex.diagram
        outcomes.append("imported")
    except ImportError as e:
        outcomes.append(str(e))
made = sorted(n for n in sys.modules if n.startswith("brivex."))
print("@@" + json.dumps({"filled": filled > 0, "outcomes": outcomes, "made": made,
                         "started": standin.initialize_count()}))
"""

FULL = "brivex.diagram cannot watch the end of the interpreter: its table of exit functions (Py_AtExit) is full"


def test_a_full_table_of_exit_functions_fails_the_import_clearly_and_starts_nothing():
    result = run_python(FULL_EXIT_TABLE)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    assert result.json() == {"filled": True, "outcomes": [FULL, FULL], "made": [], "started": 0}


# ---------------------------------------------------------------------------------------------
# A legacy sub-interpreter whose atexit module Python code runs early or clears. Its walks are
# another module's (the stand-in's), which leave their holds behind: the inner list the sub-
# interpreter watches by its reference count, on its own OS thread or on a thread of its own that
# ends (handed over). counts() tells the records, the items held and the .NET objects alive beyond
# those of the start (the main thread has a record of its own and holds nothing).
SUB_PROLOGUE = """
import ctypes, json, os, sys, _testcapi
import brivex.diagram as m
import standin
from busy_values import busy

library = ctypes.CDLL(m.__file__)
records = library.brivex_diagram_records_alive
records.restype = ctypes.c_ssize_t
items_held = library.brivex_diagram_items_held
items_held.restype = ctypes.c_ssize_t

def walk():
    standin.release(standin.collection_from_py("list", [[m.Shape()]]))

def counts():
    return [records() - start[0], items_held(), standin.live_handles() - start[1]]

walk()
busy()
start = (records(), standin.live_handles())
told = os.pipe()

def sub(steps):
    code = "\\n".join([
        "import atexit, json, os, sys, standin",
        "from busy_values import in_thread",
        "inner = [1.5]",
        "before = sys.getrefcount(inner)",
        "def leave():",
        "    standin.release(standin.collection_from_py('list', [[inner]]))",
        "def walk():",
        "    standin.release(standin.collection_from_py('list', [[2.5]]))",
        steps,
    ])
    assert _testcapi.run_in_subinterp(code) == 0

def report(**found):
    print("@@" + json.dumps(found))
"""

# Exit functions run early, while the sub-interpreter lives: what its walks left is given back by
# its next walk (the reference count of the inner list as it was), and once more left and not given
# back, its end is still told as it ends (nothing counted right after).
RUN_EARLY = SUB_PROLOGUE + """
sub("\\n".join([
    "%s",
    "atexit._run_exitfuncs()",
    "walk()",
    "os.write(%%d, json.dumps(sys.getrefcount(inner) - before).encode())" %% told[1],
    "leave()",
]))
after_end = items_held()
report(leaked=json.loads(os.read(told[0], 100)), after_end=after_end)
"""

# Exit functions cleared: what it left (on its OS thread, or handed over by its own thread as it
# ended) is found by the main interpreter's next walks once the sub-interpreter has ended.
CLEARED = SUB_PROLOGUE + """
sub("%s\\natexit._clear()")
walk()
busy()
walk()
busy()
report(after=counts())
"""

LEFT = {
    "on its OS thread": "leave()",
    "by a thread of its own that ended": "in_thread(leave)",
}


@pytest.mark.parametrize("left", sorted(LEFT))
def test_a_sub_interpreters_exit_functions_run_early_let_go_of_nothing(left):
    result = run_python(RUN_EARLY % LEFT[left], env={"PYTHONMALLOC": "debug"}, timeout=60)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    assert result.json() == {"leaked": 0, "after_end": 0}


@pytest.mark.parametrize("left", sorted(LEFT))
def test_a_sub_interpreters_end_is_found_with_its_exit_functions_cleared(left):
    result = run_python(CLEARED % LEFT[left], env={"PYTHONMALLOC": "debug"}, timeout=60)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    assert result.json() == {"after": [0, 0, 0]}


# ---------------------------------------------------------------------------------------------
# The texts of a hold refused: in a later life of the interpreter (the host finalizes it and
# initialises it again; the stand-in keeps the first life's callbacks), and under an interpreter
# with a GIL of its own (3.12 on).
LATER_LIFE = (
    "import brivex.diagram\n",
    """
import embed_host
try:
    embed_host.walk([[1], [[2]]])
    print("@@walk: crossed")
except Exception as e:
    print("@@walk: %s: %s" % (type(e).__name__, e))
""")


def test_a_hold_refused_in_a_later_life_says_why():
    proc = run_host("lives", *LATER_LIFE)
    assert proc.returncode == 0 and proc.stderr == "", proc.stdout + proc.stderr
    assert said(proc, "@@walk: ") == [
        "RuntimeError: brivex.diagram cannot hold an item for .NET after the interpreter that imported it was finalized"]


@pytest.mark.skipif(sys.version_info < (3, 12), reason="interpreters with a GIL of their own came in 3.12")
def test_a_hold_refused_under_an_interpreter_with_its_own_gil_says_why():
    proc = run_host("own-gil", OWN_GIL_BEFORE, OWN_GIL_DURING)
    assert proc.returncode == 0 and proc.stderr == "", proc.stdout + proc.stderr
    errors = {line.split("\t")[4] for line in said(proc, "@@isolated\t")}  # name, crossed, raised, silent, error
    assert errors == {"brivex.diagram cannot hold an item for .NET under an interpreter that may have its own GIL"}
