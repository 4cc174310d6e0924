"""A first session with brivex.diagram: make a diagram, set and read properties of several kinds,
walk a collection, handle an error raised on the .NET side, and look at what crossed to .NET.

Run it with scripts/example (every interpreter) or scripts/python 3.12 examples/hello.py. On this
machine .NET is our stand-in, which keeps what it is given but has no document logic; its call log
shows each call that reached it.
"""
import ctypes
import os

import brivex.diagram as diagram


class CallLog:
    """The stand-in's record of every call that reached .NET (only the stand-in keeps one)."""

    def __init__(self):
        folder = os.environ["NETCORE_WRAPPER_ASSEMBLY_DIR_brivex"]
        self.lib = ctypes.PyDLL(os.path.join(folder, "diagram", "WrpInterop.Brivex.Diagram.so"))
        self.lib.standin_log_entry.restype = ctypes.c_char_p
        self.lib.standin_log_entry.argtypes = [ctypes.c_int]

    def take(self):
        """The calls since the last take, oldest first."""
        lines = [self.lib.standin_log_entry(i).decode() for i in range(self.lib.standin_log_size())]
        self.lib.standin_log_clear()
        return lines


log = CallLog()
print("brivex.diagram", diagram.VERSION)
log.take()

with diagram.Diagram() as doc:  # a .NET IDisposable: disposed when the block ends
    # Properties of several kinds: text, 32- and 64-bit integers, an enumeration, bytes.
    doc.key = "first steps"
    doc.doc_lang_id = 1033
    doc.start = 2 ** 40
    doc.metric = diagram.BOOL.TRUE
    doc.vb_project_data = b"\x01\x02\x03"
    print("key:", doc.key, "| language:", doc.doc_lang_id, "| start:", doc.start)
    print("metric:", repr(doc.metric), "| VBA data:", doc.vb_project_data)  # .NET bytes come back as bytearray

    # A read-only property of a class type: the same .NET object each time.
    props = doc.document_props
    props.title = "A diagram made from Python"
    print("title:", doc.document_props.title)

    # A typed collection behaves as a Python list of its element class.
    colors = doc.colors
    for ix in (1, 5, 9):
        entry = diagram.ColorEntry()
        entry.ix = ix
        colors.append(entry)
    print("colour entries:", len(colors), [entry.ix for entry in colors])

    # A .NET exception arrives as a Python exception naming the .NET type.
    try:
        colors.insert(10, diagram.ColorEntry())
    except RuntimeError as e:
        print("refused by .NET:", e)

    # Values .NET cannot take are refused before any call is made.
    try:
        doc.doc_lang_id = 2 ** 40
    except OverflowError as e:
        print("refused in Python:", e)

    calls = log.take()

print("%d calls crossed to .NET; the first ones:" % len(calls))
for line in calls[:8]:
    print("   ", line)
print("the one .NET refused:", [line for line in calls if ".Insert(" in line][-1])
print("leaving the with-block:", log.take()[-1])
