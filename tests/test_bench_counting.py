"""The benchmarks' counted processes: each starts only once the machine has room for it, beside
those of every run on the machine; and the judgement of a count's linearity against its jitter."""
import os
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench"))
import counting  # noqa: E402

# A machine of 32,768 process ids, 1,000 of them in use, and 24 GiB of memory, 20 of them free.
MACHINE = (1000, 32768, 20 << 30, 24 << 30)


@pytest.fixture
def machine(monkeypatch, tmp_path):
    monkeypatch.setattr(counting, "ROOM_FOLDER", str(tmp_path / "room"))
    monkeypatch.setattr(counting, "_machine", lambda: MACHINE)
    return tmp_path


class Waited(Exception):
    pass


def wait_instead(seconds):
    raise Waited()


COUNTS = {
    "the first of a count's samples": lambda folder: counting.process_instruction_samples(
        ["true"], str(folder), {}, 1, 4, 1 << 20),
    "a process counted alone": lambda folder: counting.process_instructions(
        ["true"], str(folder), "alone", {}, str(folder)),
}


@pytest.mark.parametrize("count", sorted(COUNTS))
def test_a_counted_process_waits_for_room_before_it_starts(machine, monkeypatch, count):
    started = []
    monkeypatch.setattr(counting, "_room", lambda threads, memory: False)
    monkeypatch.setattr(counting.time, "sleep", wait_instead)
    monkeypatch.setattr(counting, "quiet_cpus", lambda n: [0] * n)
    monkeypatch.setattr(counting.subprocess, "Popen", lambda *a, **k: started.append(a))
    with pytest.raises(Waited):
        COUNTS[count](machine)
    assert started == []


def test_the_room_left_counts_what_the_processes_of_every_run_may_still_grow_to(machine):
    # Another run's process, told as it started: one thread now, 8,000 to come. Beside it 8,000
    # more threads would take more than half of the process ids.
    other = counting._start_with_room(["sleep", "60"], 8000, 1 << 30)
    try:
        assert not counting._room(8000, 1 << 30)
        assert counting._room(7000, 1 << 30)
    finally:
        counting._end(other)
    assert counting._room(8000, 1 << 30)
    # What a run that was killed left behind, its process gone, counts for nothing and goes.
    stale = os.path.join(counting.ROOM_FOLDER, "%d.room" % other.pid)
    with open(stale, "w") as f:
        f.write("%d 1 8000 %d\n" % (other.pid, 1 << 30))
    assert counting._room(8000, 1 << 30)
    assert not os.path.exists(stale)


def test_a_counted_process_that_ended_counts_for_nothing_before_its_run_waits_for_it(machine):
    # A run waits for its processes only once it has started them all: one that ended meanwhile
    # is a zombie, and must not keep the next from starting.
    ended = counting._start_with_room(["true"], 8000, 1 << 30)
    try:
        for _ in range(10000):
            with open("/proc/%d/stat" % ended.pid) as f:
                if f.read().rpartition(")")[2].split()[0] == "Z":
                    break
            time.sleep(0.001)
        assert counting._room(8000, 1 << 30)
    finally:
        counting._end(ended)


def test_a_process_that_can_never_fit_is_refused_at_once(machine, monkeypatch):
    monkeypatch.setattr(counting.time, "sleep", wait_instead)
    with pytest.raises(SystemExit, match="does not fit"):
        counting._start_with_room(["true"], 20000, 1 << 20)


# Counts of 0, 500 and 1,000 threads, three processes each, every process moved by the machine's
# jitter by up to some hundreds of thousands of instructions, some 1% of what 500 threads add.
LINEARITY = {
    # 0.980: as far off as the jitter the samples show explains.
    "off by the jitter": ([1000000, 1200000, 1100000], [50500000, 50700000, 50600000],
                          [101100000, 100900000, 101300000], True),
    "linear, one sample straying far": ([1000000, 1000100, 1000200], [51000000, 51000100, 59000000],
                                        [101000000, 101000100, 101000200], True),
    # 0.940, far beyond the jitter.
    "not linear": ([1000000, 1200000, 1100000], [49000000, 49100000, 49200000],
                   [100100000, 100000000, 100200000], False),
    # 0.980, where a sample straying far must not pass for jitter.
    "not linear, one sample straying far": ([1000000, 1000100, 1000200], [50500000, 50500100, 59000000],
                                            [101000000, 101000100, 101000200], False),
}


@pytest.mark.parametrize("case", sorted(LINEARITY))
def test_linearity_is_judged_beyond_the_counts_jitter(case):
    *samples, linear = LINEARITY[case]
    c0, c1, c2 = (sorted(s)[1] for s in samples)
    j0, j1, j2 = (counting.median_jitter(s) for s in samples)
    assert counting.same_within(c1 - c0, c2 - c1, 0.01, j0 + 2 * j1 + j2) == linear
