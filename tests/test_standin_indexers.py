"""The stand-in behaves as .NET where Python code runs inside an entry point: a list's setters and
Insert convert the value before they judge the index (converting a Python list runs Python code
that may shrink the very list), and a stream copy stops at the first error."""
import io

import pytest

import brivex.diagram as m
import standin
from helpers import handle_of, wrap

I = m._morvik._interop
pytestmark = pytest.mark.usefixtures("fresh_log", "module_handles_balanced")

OUT_OF_RANGE = r"^Proxy error\(System.ArgumentOutOfRangeException\): "


class Emptying(str):
    """A str that empties a .NET list while the product converts it: isinstance() reads __class__
    when the real type does not match, and the product's kind tests ask isinstance()."""

    @property
    def __class__(self):
        self.target.clear()
        return str


def emptying(target):
    x = Emptying("x")
    x.target = target
    return x


# (operation on a list of one item whose value empties the list, the error it ends in); the item
# is read through the list callbacks, or the sequence callbacks for a tuple.
CASES = [
    ("set-from-list", lambda w, x: w.__setitem__(0, [x]), IndexError, "^list index out of range$"),
    ("set-from-tuple", lambda w, x: w.__setitem__(0, (x,)), IndexError, "^list index out of range$"),
    ("set-slice", lambda w, x: w.__setitem__(slice(0, 1), [[x]]), RuntimeError, OUT_OF_RANGE),
    ("insert-at-end", lambda w, x: w.insert(1, [x]), RuntimeError, OUT_OF_RANGE),
]


@pytest.mark.parametrize("kind, wrapper", [("list", I._IListWrapper), ("arraylist", I._ArrListWrapper)])
@pytest.mark.parametrize("name, operation, error, text", CASES, ids=[c[0] for c in CASES])
def test_a_list_emptied_while_the_value_is_converted(kind, wrapper, name, operation, error, text):
    w = wrap(standin.new_list(kind, 1), wrapper)
    with pytest.raises(error, match=text):
        operation(w, emptying(w))
    assert standin.list_text(handle_of(w)) == "[]"


class CountingReads(io.RawIOBase):
    def __init__(self, data):
        self.data, self.reads = data, 0

    def readable(self):
        return True

    def readinto(self, b):
        self.reads += 1
        view = memoryview(b)
        n = min(len(view), len(self.data))
        view[:n], self.data = self.data[:n], self.data[n:]
        return n


def test_a_stream_copy_stops_at_a_failed_write():
    # The .NET stream is placed at its size limit, so the first write into it fails.
    target = wrap(standin.new_stream(b""), I._StreamWrapper)
    target.seek(1 << 28)
    source = CountingReads(b"abcdef")
    assert standin.copy_from_py(source, handle_of(target), 2) == -1
    assert source.reads == 1
    assert standin.rawio_error().endswith(
        "RuntimeError: Proxy error(System.OutOfMemoryException): "
        "Insufficient memory to continue the execution of the program.\n")
