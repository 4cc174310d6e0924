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


def test_every_described_parameter_and_class_is_fed_a_real_value():
    """The driver makes instances .NET takes for their own type (the type-registry key of a
    sub-module's class carries its namespace) and resolves every parameter kind, sub-module types
    included, to values of that kind."""
    result = run_python("""
        import json, sys
        sys.path.insert(0, %r)
        import fuzz
        f = fuzz.Fuzz(1)
        made = {}
        for kind in ("class autolayout.LayoutOptions", "enum saving.PdfCompliance", "array Shape",
                     "interface saving.IStreamProvider"):
            values = [f.of_kind(kind) for _ in range(40)]
            made[kind] = sorted({type(v).__module__ + "." + type(v).__qualname__ for v in values if v is not None})
        print("@@" + json.dumps({"fed": f.fed, "unfed": f.unfed, "made": made}))
        """ % os.path.dirname(FUZZ))
    assert result.returncode == 0, result.stderr
    found = result.json()
    assert found["unfed"] == []
    assert {kind: n for kind, (n, total) in found["fed"].items() if n != total} == {}
    made = found["made"]
    assert "brivex.diagram.autolayout.LayoutOptions" in made["class autolayout.LayoutOptions"]
    assert "brivex.diagram.saving.PdfCompliance" in made["enum saving.PdfCompliance"]
    assert "builtins.list" in made["array Shape"]
    assert "brivex.diagram.saving.IStreamProvider" in made["interface saving.IStreamProvider"]
