"""Memory an idle thread that walked a list once keeps while it lives, against a bare idle thread
that did nothing: bytes of the C heap and blocks of the interpreter's allocator per thread, over
many threads alive at once, with the records the module keeps meanwhile.
Usage: scripts/python 3.X bench/bench_idle_memory.py [--threads N]"""
import argparse
import ctypes
import gc
import os
import statistics
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import brivex.diagram as m  # noqa: E402
import standin  # noqa: E402
from helpers import wrap  # noqa: E402
from bench_late_records import MallInfo  # noqa: E402

# What an idle thread that walked once may keep more than a bare one, where a goal bounds it:
# (bytes of the C heap, blocks of the interpreter's allocator).
GOALS = {(3, 13): (990, 3.5)}
ROUNDS = 3


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=2000)
    threads = parser.parse_args().threads
    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = MallInfo
    records = ctypes.CDLL(m.__file__).brivex_diagram_records_alive
    records.restype = ctypes.c_ssize_t
    standin.log_enable(False)  # the stand-in's call log grows with every call
    w = wrap(standin.new_list("list", 0), m._morvik._interop._IListWrapper)

    # Both kinds run the same function, so that their frames while they wait are the same.
    def idle(walks, ready, go):
        if walks:
            w.append([[1.5]])
            del w[-1]
        ready.release()
        go.wait()

    def alive(n, walks):
        """What n idle threads of the kind hold while they wait: (bytes, blocks, records)."""
        ready, go = threading.Semaphore(0), threading.Event()
        gc.collect()
        heap, blocks = libc.mallinfo2().uordblks, sys.getallocatedblocks()
        old = threading.stack_size(256 * 1024)  # their stacks are mapped, in neither figure
        try:
            started = [threading.Thread(target=idle, args=(walks, ready, go), daemon=True) for _ in range(n)]
            for t in started:
                t.start()
        finally:
            threading.stack_size(old)
        for _ in started:
            ready.acquire()
        gc.collect()
        held = (libc.mallinfo2().uordblks - heap, sys.getallocatedblocks() - blocks, records())
        go.set()
        for t in started:
            t.join()
        return held

    # Whatever the first threads and the first walks make once is made before anything is measured.
    alive(200, True)
    alive(200, False)
    # Where the allocator puts the threads' chunks moves the heap figure by some tens of bytes from
    # one set of threads to the next: the figure is the median of ROUNDS pairs.
    found = []
    gc.disable()  # a collection between the two of a pair would free what the other did not
    for _ in range(ROUNDS):
        bare = alive(threads, False)
        walked = alive(threads, True)
        found.append(((walked[0] - bare[0]) / threads, (walked[1] - bare[1]) / threads))
    gc.enable()
    heap, blocks = statistics.median(h for h, _ in found), statistics.median(b for _, b in found)
    goal = GOALS.get(sys.version_info[:2])
    verdict = "" if goal is None else "; goal <=%g bytes, <=%g blocks: %s" % (
        goal[0], goal[1], "ok" if heap <= goal[0] and blocks <= goal[1] else "MISSED")
    print("Python %d.%d, an idle thread that walked once keeps %.1f bytes of C heap and %.3f blocks more than a "
          "bare one (%d threads of each alive at once, the median of %d pairs; %d records beside them, %d beside the bare ones)%s" % (
              sys.version_info[0], sys.version_info[1], heap, blocks, threads, ROUNDS, walked[2], bare[2], verdict))


if __name__ == "__main__":
    main()
