"""The fuzz driver: a short fixed-seed round over every bound type, and what it counts as a failure."""
import os
import subprocess
import sys

from conftest import TESTS, run_python

FUZZ = os.path.join(os.path.dirname(TESTS), "tools", "fuzz", "fuzz.py")


def test_a_short_fixed_seed_round_finds_nothing():
    proc = subprocess.run([sys.executable, FUZZ, "--calls", "4000", "--seed", "1"], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=600)
    out = proc.stdout.decode("utf-8", "replace")
    assert proc.returncode == 0, out
    assert ", 0 problems" in out


def test_system_errors_and_live_handles_fail_a_run():
    result = run_python("""
        import json, sys
        sys.path.insert(0, %r)
        import fuzz
        import standin

        def raises():
            try:
                raise SystemError("planted")
            except SystemError as e:
                raise ValueError("on top") from e

        kept = []
        f = fuzz.Fuzz(3)
        f.targets = [("raises", raises), ("keeps a handle", lambda: kept.append(standin.new_object("X")))]
        summary = f.run(20)
        for handle in kept:
            standin.release(handle)
        print("@@" + json.dumps(summary))
        """ % os.path.dirname(FUZZ))
    assert result.returncode == 0, result.stderr
    summary = result.json()
    assert {f["target"] for f in summary["failures"]} == {"raises"}
    assert summary["failures"][0]["error"] == "SystemError: planted"
    assert summary["handles_left"] == summary["counts"]["ok"] > 0  # one per call that kept one
