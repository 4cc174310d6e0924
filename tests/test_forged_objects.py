"""A class made by Python code never passes for a .NET binding by carrying the host marker: what
its instances hold where a wrapper keeps its handle never reaches .NET as a handle."""
import abc
import ctypes
import re
import struct

import pytest

import brivex.diagram as m
import helpers
import standin
from brivex.diagram import properties, saving

pytestmark = pytest.mark.usefixtures("fresh_log")

WORD = ctypes.sizeof(ctypes.c_void_p)
HEAPTYPE = 1 << 9
UNMARKED = object()


def classes(marker):
    """Classes made by Python code and laid out like a wrapper (one word where a wrapper keeps its
    handle), carrying `marker` as the host marker, or no marker for UNMARKED."""
    own = {} if marker is UNMARKED else {"_brivex_clr_host": marker}

    class Slotted:
        __slots__ = ("handle",)
        locals().update(own)

    # A float's value lies where a wrapper keeps its handle, so any bit pattern can be put there.
    class OverFloat(float):
        locals().update(own)

    # Made by calling a metaclass rather than by a class statement.
    made = abc.ABCMeta("Made", (OverFloat,), dict(own))
    return Slotted, OverFloat, made


def instances(marker, live_handle):
    """One instance of each class; the float ones name a live handle that they do not own."""
    slotted, over_float, made = classes(marker)
    first = slotted()
    first.handle = object()
    value = struct.unpack("d", struct.pack("Q", live_handle))[0]
    return [first, over_float(value), made(value)]


@pytest.fixture
def live_shape():
    h = standin.new_object("Brivex.Diagram.Shape")
    yield h
    standin.release(h)


def test_the_forged_layouts_pass_the_size_test(live_shape):
    # What the fix must not rely on: each class is large enough to hold a handle where one is read.
    for obj in instances(None, live_shape):
        assert type(obj).__basicsize__ >= object.__basicsize__ + WORD
        assert vars(type(obj))["_brivex_clr_host"] is None
    assert helpers.handle_of(obj) == live_shape


class Receivers:
    """The objects the calls are made on, made before anything is logged."""

    def __init__(self):
        new = standin.new_object
        self.shape = helpers.wrap(new("Brivex.Diagram.Shape"), m.Shape)
        self.shapes = helpers.wrap(new("Brivex.Diagram.ShapeCollection"), m.ShapeCollection)
        self.property = helpers.wrap(new("Brivex.Diagram.Properties.DocumentProperty"), properties.DocumentProperty)
        self.options = saving.PdfSaveOptions()


def outcome(call, on, obj):
    """What the call does with obj: its error or result, and what reached .NET."""
    standin.log_clear()
    try:
        result = ("returned", call(on, obj))
    except Exception as e:
        result = (type(e).__name__, str(e).replace(type(obj).__name__, "<type>"))
    return result, standin.log()


# Each converter that accepts a .NET-bound object, and the type-level tests.
CONVERTERS = [
    ("object parameter", lambda on, x: setattr(on.property, "value", x)),
    ("class parameter", lambda on, x: on.shapes.un_group(x)),
    ("typed array", lambda on, x: on.shapes.group(x)),
    ("interface parameter", lambda on, x: setattr(on.options, "warning_callback", x)),
    ("class _is_assignable", lambda on, x: m.Shape._is_assignable(x)),
    ("interface _is_assignable", lambda on, x: m.IWarningCallback._is_assignable(x)),
    ("equality", lambda on, x: on.shape == x),
]


@pytest.mark.parametrize("marker", [None, Ellipsis], ids=["reference", "value"])
@pytest.mark.parametrize("name, call", CONVERTERS, ids=[c[0] for c in CONVERTERS])
def test_a_forged_marker_leaves_an_ordinary_python_object(name, call, marker, live_shape):
    on = Receivers()
    forged, plain = instances(marker, live_shape), instances(UNMARKED, live_shape)
    for f, p in zip(forged, plain):
        seen = outcome(call, on, f)
        assert seen == outcome(call, on, p), type(f).__name__
        assert not [line for line in seen[1] if "Brivex.Diagram.Shape#" in line], seen


def test_a_type_another_module_defines_in_c_is_still_recognised_by_the_marker():
    shape = helpers.wrap(standin.new_object("Brivex.Diagram.Shape"), m.Shape)
    net_type = shape.get_type()  # a sibling module's object owning a .NET handle
    sibling = type(net_type)
    assert sibling.__flags__ & HEAPTYPE  # made by PyType_FromSpec at run time, like a class statement's
    sibling._brivex_clr_host = None
    try:
        standin.log_clear()
        assert m.Shape._is_assignable(net_type) is False
        (line,) = standin.log()  # .NET was asked about the object's own handle
        assert re.match(r"^WrpNs_Brivex\.WrpNs_Diagram\.WrpCs_Shape_242040B0\.btp_IsAssignable\(System\.Type#\d+\)$",
                        line)
    finally:
        del sibling._brivex_clr_host
