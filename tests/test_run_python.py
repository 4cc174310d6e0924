"""The shared runner of child interpreters: a child that times out is ended with what it forked."""
import os
import signal
import subprocess
import time

import pytest

from conftest import run_python


def _alive(pid):
    """Whether the process runs: a zombie, ended and not yet reaped by its new parent, does not."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rpartition(")")[2].split()[0] not in ("Z", "X")
    except FileNotFoundError:
        return False


def test_a_timeout_ends_the_processes_the_child_forked(tmp_path):
    # The child forks a grandchild that hangs and waits for it: the timeout ends both, the
    # grandchild included, and still fails the row.
    pid_file = tmp_path / "grandchild"
    code = """
        import os, time
        pid = os.fork()
        if pid == 0:
            time.sleep(600)
            os._exit(0)
        with open(%r, "w") as out:
            out.write(str(pid))
        os.waitpid(pid, 0)
    """ % str(pid_file)
    with pytest.raises(subprocess.TimeoutExpired):
        run_python(code, timeout=3)
    pid = int(pid_file.read_text())
    try:
        deadline = time.monotonic() + 10  # SIGKILL is delivered at once; the kernel may take a moment
        while _alive(pid) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert not _alive(pid)
    finally:
        if _alive(pid):
            os.kill(pid, signal.SIGKILL)
