"""A host marker that Python code put on a type (a class it made, an attribute of a mutable type
defined in C, an entry written into any type's dictionary) never makes an object pass for a .NET
binding: what it holds where a wrapper keeps its handle never reaches .NET as a handle."""
import abc
import ast
import contextlib
import ctypes
import gc
import os
import select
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


def float_of_bits(word):
    return struct.unpack("d", struct.pack("Q", word))[0]


def own_dict(cls):
    """The type's own dictionary, reached as Python code can reach it on any type: through the
    garbage collector's referents of its mapping proxy. None where it cannot be reached."""
    found = [r for r in gc.get_referents(cls.__dict__) if type(r) is dict]
    return found[0] if len(found) == 1 else None


def can_set_attribute(cls):
    try:
        cls._brivex_clr_probe = None
    except (TypeError, AttributeError):
        return False
    del cls._brivex_clr_probe
    return True


@contextlib.contextmanager
def forged_marker(cls, marker, through):
    """Puts the host marker on a type defined in C, as an attribute or straight into its dictionary."""
    if through == "attribute":
        cls._brivex_clr_host = marker
    else:
        own_dict(cls)["_brivex_clr_host"] = marker
    try:
        yield
    finally:
        if through == "attribute":
            del cls._brivex_clr_host
        else:
            del own_dict(cls)["_brivex_clr_host"]


def c_typed_objects(live_handle):
    """(label, object, how the marker can be put on its type) for types defined in C, each as far
    as this interpreter lets Python code write the marker: a complex (its real part lies where a
    wrapper keeps its handle, here the bits of a live handle), a terminal size (its field count),
    an epoll object (its file descriptor), an AST node, and an object of a sibling module owning a
    .NET handle (a type in the module's own namespace)."""
    shape = helpers.wrap(standin.new_object("Brivex.Diagram.Shape"), m.Shape)
    found = [("complex", complex(float_of_bits(live_handle), 0.0)),
             ("terminal_size", os.terminal_size((80, 24))),
             ("epoll", select.epoll()),
             ("AST", ast.AST()),
             ("sibling", shape.get_type())]
    for label, obj in found:
        cls = type(obj)
        if can_set_attribute(cls):
            yield label, obj, "attribute"
        if own_dict(cls) is not None:
            yield label, obj, "dictionary"


@pytest.mark.parametrize("marker", [None, Ellipsis], ids=["reference", "value"])
def test_a_marker_python_code_put_on_a_c_type_leaves_an_ordinary_python_object(marker, live_shape):
    on = Receivers()
    tried = set()
    for label, obj, through in c_typed_objects(live_shape):
        tried.add(through)
        for name, call in CONVERTERS:
            plain = outcome(call, on, obj)
            with forged_marker(type(obj), marker, through):
                forged = outcome(call, on, obj)
            assert forged == plain, (label, through, name)
            assert not [line for line in forged[1] if "Brivex.Diagram.Shape#" in line], (label, through, name)
    # The sibling's type takes attributes on every interpreter; any type's dictionary is reachable on some.
    assert "attribute" in tried


def test_the_marker_the_module_wrote_is_the_one_that_counts():
    # Python code changing the marker of one of the module's own types changes nothing: a
    # reference type stays one.
    shape = helpers.wrap(standin.new_object("Brivex.Diagram.Shape"), m.Shape)
    gen_handle = helpers.declare("fn_conv_py_obj_to_clr_gen_not_null_handle", ctypes.c_int, helpers.O,
                                 ctypes.POINTER(helpers.VariantArg))
    d = own_dict(m.Shape)
    if d is None:
        pytest.skip("no type's dictionary can be reached from Python code here")
    for forged in (Ellipsis, "anything", UNMARKED):
        if forged is UNMARKED:
            del d["_brivex_clr_host"]
        else:
            d["_brivex_clr_host"] = forged
        try:
            arg = helpers.VariantArg(7, None)
            assert gen_handle(shape, ctypes.byref(arg)) == 1, forged
            assert (arg.kind, arg.value) == (0, helpers.handle_of(shape)), forged
        finally:
            d["_brivex_clr_host"] = None
