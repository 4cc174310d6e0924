"""The scripts' own options: where they may stand among the arguments, what they build and what
they hand on; and the sanitizer build's choice of interpreter."""
import os
import re
import shutil
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Stand-ins for the build, the interpreter runner and ctest, each writing one line per call to the log.
STUB = """#!/usr/bin/env bash
echo "%s $* build=${BRIVEX_BUILD:-}" >> "%s"
"""


def plain_env():
    """The environment without what a sanitizer run preloads into every process."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


@pytest.fixture
def checkout(tmp_path):
    """A checkout holding the real scripts under test, with the steps they call stubbed, two
    interpreters in the plain build and one in the sanitizer build."""
    root = tmp_path / "root"
    (root / "scripts").mkdir(parents=True)
    for name in ("fuzz", "test", "sanitizer-env"):
        shutil.copy(os.path.join(ROOT, "scripts", name), str(root / "scripts" / name))
    log = tmp_path / "calls.log"
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for path, name in ((root / "scripts" / "build", "build"), (root / "scripts" / "python", "python"),
                       (bin_dir / "ctest", "ctest")):
        path.write_text(STUB % (name, log))
        path.chmod(0o755)
    for folder, lines in (("build", "3.8 /x/python3.8\n3.13 /x/python3.13\n"),
                          ("build-sanitize", "3.13 /x/python3.13\n")):
        (root / folder / "stage").mkdir(parents=True)
        (root / folder / "stage" / "interpreters.txt").write_text(lines)
    env = plain_env()
    env.pop("BRIVEX_BUILD", None)
    env["PATH"] = "%s:%s" % (bin_dir, env["PATH"])

    def run(script, *args, **extra_env):
        proc = subprocess.run([str(root / "scripts" / script)] + list(args), env=dict(env, **extra_env),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
        assert proc.returncode == 0, proc.stdout
        return [line.replace(str(root), "ROOT") for line in log.read_text().splitlines()]
    return run


FUZZ = "python {v} ROOT/tools/fuzz/fuzz.py {args} build={build}"
PYTEST = ("python {v} -m pytest ROOT/tests -q -p no:cacheprovider --basetemp=ROOT/{b}/test-logs/tmp-python{v} "
          "{args} build={build}")


@pytest.mark.parametrize("script, args, expected", [
    ("fuzz", ["--sanitize", "--calls", "5"],
     ["build --sanitize build=ROOT/build-sanitize",
      FUZZ.format(v="3.13", args="--calls 5", build="ROOT/build-sanitize")]),
    ("fuzz", ["--calls", "5", "--sanitize", "--seed", "2"],
     ["build --sanitize build=ROOT/build-sanitize",
      FUZZ.format(v="3.13", args="--calls 5 --seed 2", build="ROOT/build-sanitize")]),
    ("fuzz", ["--calls", "5"],
     ["build  build=", FUZZ.format(v="3.8", args="--calls 5", build=""),
      FUZZ.format(v="3.13", args="--calls 5", build="")]),
    ("test", ["-k", "streams", "--sanitize"],
     ["build --sanitize build=ROOT/build-sanitize",
      PYTEST.format(v="3.13", b="build-sanitize", args="-k streams", build="ROOT/build-sanitize")]),
], ids=["fuzz sanitize first", "fuzz sanitize among others", "fuzz plain", "test sanitize last"])
def test_script_options_stand_anywhere(checkout, script, args, expected):
    calls = [line for line in checkout(script, *args) if not line.startswith("ctest")]
    assert calls == expected


def test_test_sanitize_runs_every_interpreter_the_sanitizer_build_has(checkout, tmp_path):
    """A sanitizer build configured for several interpreters is tested on each of them."""
    (tmp_path / "root" / "build-sanitize" / "stage" / "interpreters.txt").write_text(
        "3.8 /x/python3.8\n3.13 /x/python3.13\n")
    calls = [line for line in checkout("test", "--sanitize", "-k", "x") if not line.startswith("ctest")]
    assert calls[0] == "build --sanitize build=ROOT/build-sanitize"
    assert sorted(calls[1:]) == [PYTEST.format(v=v, b="build-sanitize", args="-k x", build="ROOT/build-sanitize")
                                 for v in ("3.13", "3.8")]


# A run that logs its start and its end, some time apart.
TIMED_STUB = """#!/usr/bin/env bash
echo "start %s $*" >> "%s"
sleep 0.3
echo "end %s" >> "%s"
"""


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_test_runs_at_most_brivex_jobs_runs_and_ctest_jobs_at_once(checkout, tmp_path, jobs):
    """ctest and the run of each interpreter are three runs here; BRIVEX_JOBS caps how many of
    them run side by side, and how many tests ctest runs at once."""
    log = tmp_path / "calls.log"
    for path, name in ((tmp_path / "root" / "scripts" / "python", "python"), (tmp_path / "bin" / "ctest", "ctest")):
        path.write_text(TIMED_STUB % (name, log, name, log))
    calls = checkout("test", BRIVEX_JOBS=jobs)
    running = most = 0
    for line in calls:
        running += 1 if line.startswith("start") else -1 if line.startswith("end") else 0
        most = max(most, running)
    assert most <= int(jobs), calls
    assert "start ctest --output-on-failure -j%s" % jobs in calls
    assert sum(line.startswith("start python") for line in calls) == 2


def test_sanitizer_build_is_made_for_the_newest_interpreter_alone(tmp_path):
    """Unless interpreters are named, its tests run on one; building the others would only cost
    time. Interpreters named on the command line are all built."""
    def configure(folder, *options):
        proc = subprocess.run(["cmake", "-S", ROOT, "-B", str(tmp_path / folder), "-G", "Ninja"] + list(options),
                              env=plain_env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              universal_newlines=True)
        assert proc.returncode == 0, proc.stdout
        return [line.split() for line in (tmp_path / folder / "stage" / "interpreters.txt").read_text().splitlines()]

    def minor(line):
        return int(re.match(r"3\.(\d+)$", line[0]).group(1))

    found = configure("plain")
    (newest,) = configure("sanitize", "-DBRIVEX_SANITIZE=ON")
    assert minor(newest) == max(minor(line) for line in found) and newest in found
    named = [found[0][1], newest[1]] if len(found) > 1 else [newest[1]]
    assert [line[1] for line in configure("named", "-DBRIVEX_SANITIZE=ON", "-DBRIVEX_PYTHONS=" + ";".join(named))] \
        == named
