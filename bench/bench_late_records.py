"""Memory left per thread by a finalizer that walks a list as its thread state is cleared (a
context variable's value), against the same finalizer asking only for the thread state's
dictionary, which the interpreter keeps: bytes of the C heap and blocks of the interpreter's
allocator per thread, over many threads, with the records the module keeps afterwards.
Usage: scripts/python 3.X bench/bench_late_records.py [--threads N]"""
import argparse
import contextvars
import ctypes
import gc
import os
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import brivex.diagram as m  # noqa: E402
import standin  # noqa: E402
from helpers import wrap  # noqa: E402


class MallInfo(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=8000)
    threads = parser.parse_args().threads
    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = MallInfo
    get_dict = ctypes.pythonapi.PyThreadState_GetDict
    get_dict.restype = ctypes.c_void_p
    records = ctypes.CDLL(m.__file__).brivex_diagram_records_alive
    records.restype = ctypes.c_ssize_t
    standin.log_enable(False)  # the stand-in's call log grows with every call
    w = wrap(standin.new_list("list", 0), m._morvik._interop._IListWrapper)
    var = contextvars.ContextVar("late")

    def walk():
        w.append([[2.5]])
        del w[-1]

    for name, late in [("walks", walk), ("asks for the dictionary only", get_dict)]:
        class Finalizer:
            def __del__(self):
                late()

        def work():
            var.set(Finalizer())

        def run(n):
            for _ in range(n):
                t = threading.Thread(target=work)
                t.start()
                t.join()
            gc.collect()

        run(200)
        heap, blocks = libc.mallinfo2().uordblks, sys.getallocatedblocks()
        run(threads)
        print("Python %d.%d, a finalizer that %s: %.1f bytes, %.3f blocks per thread; %d records" % (
            sys.version_info[0], sys.version_info[1], name, (libc.mallinfo2().uordblks - heap) / threads,
            (sys.getallocatedblocks() - blocks) / threads, records()))


if __name__ == "__main__":
    main()
