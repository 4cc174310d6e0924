"""Shared fixtures: where the build put things, and running Python code in a fresh process."""
import gc
import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))
STAGE = os.environ.get("BRIVEX_STAGE", "")
RUNTIME_ROOT = os.environ.get("NETCORE_WRAPPER_NETCORE_DIR_brivex", "")
ASSEMBLY_ROOT = os.environ.get("NETCORE_WRAPPER_ASSEMBLY_DIR_brivex", "")
RUNTIME_DIR = os.path.join(RUNTIME_ROOT, "netcore8.0")
WRAPPER = os.path.join(RUNTIME_DIR, "libbrivex.embed.coreclrwrap.so")
CORECLR = os.path.join(RUNTIME_DIR, "libcoreclr.so")
ASSEMBLY = os.path.join(ASSEMBLY_ROOT, "diagram", "WrpInterop.Brivex.Diagram.so")

# Code for a child process: chain(e) gives the exception chain by __cause__ as [type, text] pairs.
CHAIN = textwrap.dedent(
    """
    def chain(e):
        out = []
        while e is not None:
            out.append([type(e).__name__, str(e)])
            e = e.__cause__
        return out
    """
)

# Imports brivex.diagram and reports the exception chain (type, text) by __cause__, as JSON.
IMPORT_CHAIN = "\nimport json, sys" + CHAIN + textwrap.dedent(
    """
    def attempt():
        try:
            import brivex.diagram
        except BaseException as e:
            return chain(e)
        return None
    """
)


class Result:
    def __init__(self, proc):
        self.returncode = proc.returncode
        # Decoded by hand: trace lines end in "\r\n", which must reach the tests unchanged.
        self.stdout = proc.stdout.decode("utf-8", "replace")
        self.stderr = proc.stderr.decode("utf-8", "replace")

    def json(self):
        lines = [l for l in self.stdout.splitlines() if l.startswith("@@")]
        assert lines, "no result line in output:\n%s\n%s" % (self.stdout, self.stderr)
        return json.loads(lines[-1][2:])


def run_python(code, env=None, unset=(), cwd=None, timeout=120):
    """Runs `code` in a new interpreter of the same version; `env` adds or replaces variables. A
    child still running after `timeout` seconds is ended with every process it started, and fails
    the test that ran it (subprocess.TimeoutExpired)."""
    full_env = dict(os.environ)
    for name in unset:
        full_env.pop(name, None)
    # The tests' own helpers (the stand-in's control module) are importable in the child too.
    full_env["PYTHONPATH"] = TESTS + os.pathsep + full_env.get("PYTHONPATH", "")
    full_env.update(env or {})
    # A session of its own makes the child the leader of a process group that the processes it
    # forks belong to, so that ending the group ends them too: a forked child that hangs (and
    # holds the output pipes) is not left behind when the row fails.
    with subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=full_env, cwd=cwd or TESTS,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True) as proc:
        try:
            stdout, stderr = proc.communicate(timeout=timeout)
        except BaseException:  # the timeout, or the run interrupted
            _end_process_group(proc)
            raise
    return Result(subprocess.CompletedProcess(proc.args, proc.returncode, stdout, stderr))


def _end_process_group(proc):
    """Kills every process of the group `proc` leads, then waits for `proc`: until it is waited
    for, its pid names that group and no other process."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass  # none of its processes is left
    proc.wait()


@pytest.fixture
def run_py():
    return run_python


def construct_with_entry_point_hidden(wrapper_type, method, makers):
    """In a new interpreter whose .NET side lacks `method` of `wrapper_type`, calls each of
    `makers` (expressions over the module as `m`): None for one that constructs, else its
    TypeError's text and its cause's text (None without a cause)."""
    code = """
import json
import standin
standin.hide(%r, %r)
import brivex.diagram as m
out = []
for make in (%s,):
    try:
        make()
        out.append(None)
    except TypeError as e:
        out.append([str(e), str(e.__cause__) if e.__cause__ else None])
print("@@" + json.dumps(out))
""" % (wrapper_type, method, ", ".join(makers))
    return run_python(code).json()


def collect_left_behind(start):
    """Collects the reference cycles a test left holding .NET handles, so that they are released now and
    not during a later test. A full collection walks every object the run keeps alive, which costs more
    than most tests: it runs only when the test ends with other handles than it started with, after the
    youngest generation, where the test's own cycles mostly still are, has not sufficed."""
    import standin

    if standin.live_handles() != start:
        gc.collect(0)
        if standin.live_handles() != start:
            gc.collect()


@pytest.fixture
def fresh_log():
    """The stand-in's call log starts empty; cycles the test left holding handles are collected after it."""
    import standin

    standin.log_clear()
    start = standin.live_handles()
    yield
    collect_left_behind(start)


@pytest.fixture(scope="module")
def module_handles_balanced():
    """The module's tests together end with the handles they started with."""
    import standin

    gc.collect()  # objects an earlier module left in reference cycles are not this module's
    start = standin.live_handles()
    yield
    gc.collect()
    assert standin.live_handles() == start


@pytest.fixture(scope="session", autouse=True)
def no_handle_leaks():
    """Every .NET handle the module received during the run has been released at the end."""
    import brivex.diagram  # noqa: F401  (the stand-in counts from the module's start)
    import standin

    start = standin.live_handles()
    # What exists before the first test (the module, the test modules, pytest's collected tests) lives
    # to the end of the run: frozen, it is left out of every collection until then, so that the
    # collections around each test walk only what the tests made.
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()
    gc.collect()
    assert standin.live_handles() == start, "live .NET handles: %d at start, %d at end" % (
        start, standin.live_handles())
