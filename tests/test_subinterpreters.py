"""The module lives in the main interpreter, once per process: any other interpreter of an embedding
host is refused at import, whichever imports first, and the main interpreter is sound afterwards; a
host that finalizes the interpreter and starts it again is refused the second start-up. Each case runs
in a new process, whose state (which interpreter tried first) is what the case is about."""
import json
import os
import subprocess
import sys
import sysconfig
import textwrap

import pytest

from conftest import run_python

REFUSED = "brivex.diagram can be imported only in the main interpreter"
ONCE = "brivex.diagram can be initialised only once per process"

# What an interpreter that tries the module reports: the import's outcome, and whether anything of the
# module (its siblings, its entry in sys.modules) was made there.
ATTEMPT = r'''
import json, os, sys
try:
    import brivex.diagram
    outcome = "imported"
except ImportError as e:
    outcome = str(e)
made = sorted(n for n in sys.modules if n.startswith("brivex."))
# One write of one line: interpreters on several threads share the output.
os.write(1, ("@@" + json.dumps([outcome, made]) + "\n").encode())
'''

# The main interpreter's own work with the module after the other interpreters ran (one start-up of
# the .NET runtime): enumeration flags, members as integers, UUIDs, dates and streams, and the same
# objects on a re-import.
MAIN_WORK = r'''
import datetime, enum, io, re, sys, uuid
import brivex.diagram as m
import standin

assert standin.initialize_count() == 1, "the .NET runtime started %d times" % standin.initialize_count()

class Small(enum.IntEnum):
    A = 3

for i in range(2000):
    assert int(m.GlueSettings(i & 0x3f) | m.GlueSettings(1)) == (i & 0x3f) | 1
assert re.RegexFlag(3) | re.I == re.RegexFlag(3)
act, shape, custom = m.Act(), m.Shape(), m.CustomValue()
act.id = Small.A
assert act.id == 3
shape.unique_id = uuid.UUID(int=5)
assert shape.unique_id == uuid.UUID(int=5)
custom.value_date = datetime.datetime(2020, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc)
assert custom.value_date.tzinfo is datetime.timezone.utc
assert type(m.Diagram(io.BytesIO(b""))).__name__ == "Diagram"
assert len(m.MeasureConst) > 0
assert type(m.Diagram().metric) is m.BOOL
module = sys.modules.pop("brivex.diagram")
import brivex.diagram as again
assert again is module and again.Act is m.Act
print("@@main sound", flush=True)
'''


def outcomes(stdout):
    return [json.loads(line[2:]) for line in stdout.splitlines() if line.startswith("@@[")]


def run_host(code):
    result = run_python(code)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "@@main sound" in result.stdout, result.stdout + result.stderr
    return outcomes(result.stdout)


@pytest.mark.parametrize("main_first", [False, True], ids=["sub-interpreters-first", "main-first"])
def test_only_the_main_interpreter_imports(main_first):
    # Two sub-interpreters in turn, each ending before the next starts, before or after the main
    # interpreter imported: each is refused and none makes anything of the module; the main
    # interpreter imports and works afterwards.
    code = r'''
import _testcapi
if %r:
    import brivex.diagram
for _ in range(2):
    assert _testcapi.run_in_subinterp(%r) == 0
exec(%r)
''' % (main_first, ATTEMPT, MAIN_WORK)
    assert run_host(code) == [[REFUSED, []]] * 2


@pytest.mark.parametrize("main_first", [False, True], ids=["sub-interpreters-first", "main-first"])
def test_sub_interpreters_on_threads_are_refused(main_first):
    # Threads that each start a sub-interpreter at once, before the main interpreter imported (from
    # 3.13 on, each sub-interpreter's import runs the init function in the main interpreter first), or
    # while the main interpreter runs enumeration code of its own.
    code = r'''
import _testcapi, threading
codes = []
threads = [threading.Thread(target=lambda: codes.append(_testcapi.run_in_subinterp(%r))) for _ in range(4)]
if %r:
    import brivex.diagram as m
for t in threads:
    t.start()
if %r:
    for i in range(2000):
        m.GlueSettings(i & 0x3f) | m.GlueSettings(1)
for t in threads:
    t.join()
assert codes == [0] * 4, codes
exec(%r)
''' % (ATTEMPT, main_first, main_first, MAIN_WORK)
    assert run_host(code) == [[REFUSED, []]] * 4


def test_a_start_up_running_on_another_thread_is_waited_for():
    # From 3.13 on, sub-interpreters on threads run the init function in the main interpreter, all
    # at once: the first start-up, held up in an import hook, is waited for by the others, which
    # then take its module, so the callbacks are registered once. (Before 3.13 each is refused in
    # its own interpreter, and the start-up runs when the main thread imports.)
    code = r'''
import _testcapi, json, sys, threading, time
import standin
asked = []
class SlowSibling:
    def find_spec(self, name, path=None, target=None):
        if name == "brivex.mirvane" and not asked:
            asked.append(threading.current_thread() is not threading.main_thread())
            time.sleep(0.3)
        return None
sys.meta_path.insert(0, SlowSibling())
barrier = threading.Barrier(4)
codes = []
def attempt():
    barrier.wait()
    codes.append(_testcapi.run_in_subinterp(%r))
threads = [threading.Thread(target=attempt) for _ in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
assert codes == [0] * 4, codes
exec(%r)
calls = [entry.split("(")[0] for entry in standin.log()]
print("@@" + json.dumps(["registered", calls.count("Brivex.Morvik.Interop.ExchangeHost.SetExceptionCallback"), asked]))
''' % (ATTEMPT, MAIN_WORK)
    asked = [sys.version_info >= (3, 13)]  # whether the start-up ran on a sub-interpreter's thread
    assert run_host(code) == [[REFUSED, []]] * 4 + [["registered", 1, asked]]


def test_a_refused_sub_interpreter_running_enumeration_code_leaves_the_main_one_sound():
    # The flag loop that, with the module shared, spoiled the enum module's caches of the main
    # interpreter: the sub-interpreter now has only its own enumerations to run it on.
    loop = ATTEMPT + r'''
import re
for i in range(2000):
    re.RegexFlag(i & 0x3f) | re.I
'''
    code = r'''
import _testcapi
import brivex.diagram
assert _testcapi.run_in_subinterp(%r) == 0
exec(%r)
''' % (loop, MAIN_WORK)
    assert run_host(code) == [[REFUSED, []]]


@pytest.mark.skipif(sys.version_info < (3, 12), reason="the interpreters module with configurations came in 3.12")
@pytest.mark.parametrize("main_first", [False, True], ids=["sub-interpreter-first", "main-first"])
def test_legacy_interpreters_of_the_interpreters_module_are_refused(main_first):
    code = r'''
import sys
if sys.version_info >= (3, 13):
    import _interpreters as interpreters
    def create():
        return interpreters.create("legacy")
    run = interpreters.exec
else:
    import _xxsubinterpreters as interpreters
    def create():
        return interpreters.create(isolated=False)
    run = interpreters.run_string
if %r:
    import brivex.diagram
for _ in range(2):
    interp = create()
    assert run(interp, %r) is None
    interpreters.destroy(interp)
exec(%r)
''' % (main_first, ATTEMPT, MAIN_WORK)
    assert run_host(code) == [[REFUSED, []]] * 2


# An embedding host that runs the interpreter twice in one process: the second start-up is refused
# before anything else is imported, and the host goes on and ends normally.
HOST = r'''
#include <Python.h>
#include <stdio.h>

static int run(const char* code) {
    Py_Initialize();
    int rc = PyRun_SimpleString(code);
    if (Py_FinalizeEx() < 0) rc = -1;
    return rc;
}

int main(int argc, char** argv) {
    if (run(argv[1]) != 0 || run(argv[2]) != 0) return 3;
    printf("host done\n");
    return 0;
}
'''

FIRST_RUN = r'''
import brivex.diagram as m
print("first:", m.Act.__name__, flush=True)
'''

SECOND_RUN = r'''
import sys
try:
    import brivex.diagram
    print("second: imported", flush=True)
except ImportError as e:
    print("second:", e, flush=True)
print("second made:", sorted(n for n in sys.modules if n.startswith("brivex.")), flush=True)
'''


@pytest.fixture(scope="module")
def twice_host(tmp_path_factory):
    folder = tmp_path_factory.mktemp("host")
    source = folder / "host.c"
    source.write_text(HOST)
    exe = folder / "host"
    libdir = sysconfig.get_config_var("LIBDIR")
    library = "python" + sysconfig.get_config_var("LDVERSION")
    subprocess.run(["gcc", str(source), "-o", str(exe), "-I" + sysconfig.get_paths()["include"], "-L" + libdir,
                    "-l" + library, "-Wl,-rpath," + libdir], check=True)
    return exe


def test_a_second_start_up_in_the_process_is_refused(twice_host):
    env = dict(os.environ)
    # The host's interpreter finds the standard library where this one's is, and the built module
    # where the tests find it.
    env["PYTHONHOME"] = sys.base_prefix
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p and os.path.isdir(p))
    proc = subprocess.run([str(twice_host), textwrap.dedent(FIRST_RUN), textwrap.dedent(SECOND_RUN)], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.splitlines() == ["first: Act", "second: " + ONCE, "second made: []", "host done"]


# ---------------------------------------------------------------------------------------------
# Callbacks under interpreters with a GIL of their own (3.13, whose isolated interpreters reach the
# stand-in through ctypes). Each case's values cross in a walk .NET makes of a list, and come back
# in a list .NET builds; the answers must be those the main interpreter gets for the same values,
# under an interpreter that runs alone (after the main interpreter converted them, or before it
# ever did) or on threads beside the main interpreter's own walks of them. The stream case asks the
# stream converter instead. Under the debug allocator, a reference taken or dropped from the wrong
# interpreter shows as a crash or an abort.
OWN_GIL_PROBE = r'''
import ctypes, datetime, decimal, enum, io, json, uuid
import standin

class Color(enum.IntEnum):
    RED = 7

CASES = {
    "uuid": lambda: [uuid.UUID(int=5), uuid.UUID("12345678-1234-5678-1234-567812345678")],
    "decimal": lambda: [decimal.Decimal("1.5"), decimal.Decimal(-7)],
    "decimal tuple": lambda: [decimal.Decimal("2.25").as_tuple()],
    "datetime": lambda: [datetime.datetime(2020, 1, 2, 3, 4, 5)],
    "enumeration": lambda: [Color.RED],
    "integers": lambda: list(range(20)),
}

# Values .NET makes (from a zeroed record), by the write table's slots, and the class each must be of.
RESULTS = {
    "uuid result": (12, lambda: uuid.UUID),
    "decimal result": (7, lambda: decimal.Decimal),
    "datetime result": (8, lambda: datetime.datetime),
}

def answer(case):
    """What .NET read of the case's values, as it hands them back in a list it builds; or the
    error raised."""
    try:
        if case == "stream":
            return stream_answer()
        if case in PARAMETERS:
            return parameter_answer(case)
        if case == "refusal":
            return refusal_answer()
        if case in RESULTS:
            slot, expected = RESULTS[case]
            standin.CALLBACKS[case] = (1, slot, "b>o")
            made, _, value, error = standin.call_callback(case)
            return "%d %r of the class named now: %s %s" % (made, value, type(value) is expected(), error)
        made = standin.collection_from_py("list", CASES[case]())
        if not made:
            return "nothing crossed, no error"
        try:
            return repr([bytes(x).hex() if isinstance(x, bytearray) else x for x in standin.list_items(made)])
        finally:
            standin.release(made)
    except Exception as e:
        return "%s: %s" % (type(e).__name__, e)

# Values read by a parameter's converter, which .NET's typed readers use too: its exported name, the
# size of what it fills, and the value.
PARAMETERS = {
    "uuid parameter": ("fn_conv_py_uuid_to_clr_guid", 16, lambda: uuid.UUID(int=5)),
    "decimal parameter": ("fn_conv_py_decimal_to_clr_decimal", 16, lambda: decimal.Decimal("1.5")),
}

def parameter_answer(case):
    name, size, value = PARAMETERS[case]
    convert = getattr(ctypes.PyDLL(MODULE_FILE), name)
    convert.restype = ctypes.c_int
    convert.argtypes = [ctypes.py_object, ctypes.c_void_p]
    out = ctypes.create_string_buffer(size)
    done = convert(value(), out)
    return "converted %d: %s" % (done, out.raw.hex())

def refusal_answer():
    """.NET's reader of a sequence of Acts given a str: the refusal, whose text (kept for the
    interpreter's own types where the main interpreter words it) names the type."""
    read = ctypes.PyDLL(MODULE_FILE).fn_clbk_pyseq_2D372A74_get_item
    read.restype = ctypes.c_int
    read.argtypes = [ctypes.py_object, ctypes.c_int, ctypes.POINTER(ctypes.c_void_p), ctypes.c_void_p]
    item = ctypes.c_void_p()
    record = ctypes.create_string_buffer(64)
    try:
        return "read %d" % read(("text",), 0, ctypes.byref(item), record)
    except TypeError as e:
        return "refused: %s" % e

def stream_answer():
    convert = ctypes.PyDLL(MODULE_FILE).wrpPye_conv_py_to_clr_stream
    convert.restype = ctypes.c_int
    convert.argtypes = [ctypes.py_object, ctypes.POINTER(standin.VariantArg)]
    out = standin.VariantArg()
    stream = io.BytesIO(b"abc")
    done = convert(stream, ctypes.byref(out))
    return "converted %d, kind %d, the stream itself %s" % (done, out.kind, out.value == id(stream))
'''

OWN_GIL_CASES = ["uuid", "decimal", "decimal tuple", "datetime", "enumeration", "integers", "stream", "uuid result",
                 "decimal result", "datetime result", "uuid parameter", "decimal parameter", "refusal"]

OWN_GIL_MAIN = r'''
import json, os, sys, threading, _interpreters
import brivex.diagram as m
MODULE_FILE = m.__file__
exec(%(probe)r)
CASE, SCENARIO, WALKS = %(case)r, %(scenario)r, %(walks)d
told = os.pipe()

ISOLATED = """
import os, json
MODULE_FILE, CASE, WALKS, NAME, TOLD = %%r, %%r, %%d, %%r, %%d
exec(%%r)
answers = sorted(set(answer(CASE) for _ in range(WALKS)))
os.write(TOLD, (json.dumps([NAME, answers]) + "\\n").encode())
"""

def isolated(name):
    interp = _interpreters.create("isolated")
    code = ISOLATED %% (MODULE_FILE, CASE, WALKS, name, told[1], %(probe)r)
    failed = _interpreters.run_string(interp, code)
    assert failed is None, failed
    _interpreters.destroy(interp)

if SCENARIO == "after the main interpreter":
    before = answer(CASE)
    if %(reload)r:
        import importlib, uuid
        importlib.reload(uuid)
    isolated("alone")
elif SCENARIO == "before the main interpreter":
    isolated("alone")
else:
    stop = threading.Event()
    seen = set()
    def main_walks():
        while not stop.is_set():
            seen.add(answer(CASE))
    walkers = [threading.Thread(target=main_walks) for _ in range(2)]
    others = [threading.Thread(target=isolated, args=("beside %%d" %% i,)) for i in range(4)]
    for t in walkers + others:
        t.start()
    for t in others:
        t.join()
    stop.set()
    for t in walkers:
        t.join()
    print("@@" + json.dumps(["main beside", sorted(seen)]))
os.close(told[1])
sys.stdout.write("".join("@@" + line for line in os.fdopen(told[0]).read().splitlines(True)))
print("@@" + json.dumps(["main", [answer(CASE)]]))
'''


def own_gil_answers(case, scenario, reload=False, walks=200):
    """Each interpreter's answers for the case, {name: [distinct answers]}, with the main
    interpreter's last as "main"."""
    code = OWN_GIL_MAIN % dict(probe=OWN_GIL_PROBE, case=case, scenario=scenario, walks=walks, reload=reload)
    result = run_python(code, env={"PYTHONMALLOC": "debug"}, timeout=120)
    assert result.returncode == 0 and result.stderr == "", result.stdout + result.stderr
    return dict(json.loads(line[2:]) for line in result.stdout.splitlines() if line.startswith("@@"))


@pytest.mark.skipif(sys.version_info < (3, 13), reason="ctypes loads in isolated interpreters from 3.13 on")
@pytest.mark.parametrize("scenario", ["after the main interpreter", "before the main interpreter", "beside the main interpreter"])
@pytest.mark.parametrize("case", OWN_GIL_CASES)
def test_callbacks_under_an_interpreter_with_a_gil_of_its_own_answer_as_the_main_one(case, scenario):
    # A kept refusal text is taken and let go of at each refusal: a race on its count needs more
    # refusals to show than a value's walk needs.
    answers = own_gil_answers(case, scenario, walks=3000 if case == "refusal" else 200)
    [main] = answers.pop("main")
    assert not main.startswith(("nothing crossed", "TypeError", "RuntimeError")), main
    assert answers and all(seen == [main] for seen in answers.values()), (main, answers)


@pytest.mark.skipif(sys.version_info < (3, 13), reason="ctypes loads in isolated interpreters from 3.13 on")
def test_a_uuid_under_an_interpreter_with_a_gil_of_its_own_after_a_reload_of_uuid():
    # One thread, no race: the main interpreter's UUID class is no longer named, and the isolated
    # interpreter's walk must not watch its own in its place.
    answers = own_gil_answers("uuid", "after the main interpreter", reload=True, walks=1)
    assert answers["alone"] == answers["main"], answers
