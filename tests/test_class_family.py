"""The class-binding family at work: construction and overload dispatch, properties of every kind,
static members, context managers, casts, converters and a binding that cannot bind."""
import io
import os
import sys

import pytest

import brivex.diagram as m
import standin
from conftest import construct_with_entry_point_hidden

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tools", "bindgen"))
from descriptions import load_all  # noqa: E402

DIAGRAM = "WrpNs_Brivex.WrpNs_Diagram.WrpCs_Diagram_E655054E"


@pytest.fixture
def calls():
    """The stand-in's calls made during the test, as 'method(args)' of each type."""
    standin.log_clear()

    def read(prefix=""):
        return [e.split(".", 3)[-1] if e.startswith("WrpNs_") else e for e in standin.log() if e.startswith(prefix)]
    return read


def _entry(line):
    return line.split("(", 1)[0].rsplit(".", 1)[-1]


CONSTRUCTORS = [
    ((), "ctor_000_Diagram"),
    (("a.vsdx",), "ctor_001_Diagram"),
    ((io.BytesIO(),), "ctor_002_Diagram"),
    (("a.vsdx", m.LoadFileFormat(list(m.LoadFileFormat)[0])), "ctor_003_Diagram"),
    ((io.BytesIO(), m.LoadFileFormat(list(m.LoadFileFormat)[0])), "ctor_004_Diagram"),
]


@pytest.mark.parametrize("args,entry", CONSTRUCTORS, ids=[c[1] for c in CONSTRUCTORS])
def test_diagram_constructor_chosen_by_argument_kinds(calls, args, entry):
    d = m.Diagram(*args)
    assert [_entry(c) for c in calls(DIAGRAM)] == [entry]
    del d


def test_constructor_keywords_and_failure_list(calls):
    m.Diagram(filename="x.vsdx")
    assert _entry(calls(DIAGRAM)[-1]) == "ctor_001_Diagram"
    with pytest.raises(TypeError) as info:
        m.Diagram(1)
    messages = info.value.args[0]
    assert isinstance(messages, list) and len(messages) == 7
    assert messages[1] == "can't build String from 'int'"


@pytest.mark.parametrize("args,entry", [
    (("out.vsdx", m.SaveFileFormat.VSDX), "call_000_Save"),
    ((io.BytesIO(), m.SaveFileFormat.PDF), "call_001_Save"),
])
def test_save_dispatch(calls, args, entry):
    d = m.Diagram()
    d.save(*args)
    assert _entry(calls(DIAGRAM)[-1]) == entry


def test_add_shape_third_overload_and_error_list(calls):
    d = m.Diagram()
    assert d.add_shape(1.0, 2.0, 3.0, 4.0, "m", 1) == 0
    assert _entry(calls(DIAGRAM)[-1]) == "call_002_AddShape"
    d.add_shape(1.0, 2.0, "m", 1)
    assert _entry(calls(DIAGRAM)[-1]) == "call_001_AddShape"
    with pytest.raises(TypeError) as info:
        d.add_shape(1, 2.0, "m", 1)  # Double refuses an int: no overload parses
    assert len(info.value.args[0]) == 3
    assert _entry(calls(DIAGRAM)[-1]) == "call_001_AddShape"  # nothing more reached .NET


def test_with_disposes_and_returns_self(calls):
    with m.Diagram() as d:
        assert type(d) is m.Diagram
    assert any(c.startswith("Brivex.Morvik.Interop.ObjectHost.Dispose(") for c in calls())


def test_metric_is_bool_enumeration():
    d = m.Diagram()
    assert d.metric is m.BOOL(0)
    d.metric = m.BOOL.TRUE
    assert d.metric is m.BOOL.TRUE
    for bad in (True, 2):
        with pytest.raises(TypeError, match="can't build BOOL value from '%s'" % type(bad).__name__):
            d.metric = bad


def test_static_export_takes_no_handle(calls):
    m.Diagram.export("a.vsdx", "b.vdw")
    m.Diagram.export("a.vsdx", io.BytesIO())
    assert [_entry(c) for c in calls(DIAGRAM)] == ["call_000_Export", "call_001_Export"]
    assert calls(DIAGRAM)[0].endswith("('a.vsdx', 'b.vdw')")


ROUND_TRIPS = [
    # class, property, value, what .NET stored
    (m.Act, "id", 2 ** 31 - 1, "int 2147483647"),
    (m.Act, "name", "caf\u00e9 \U0001F600", None),
    (m.Diagram, "start", -2 ** 63, "int -9223372036854775808"),
    (m.Diagram, "vb_project_data", bytearray(b"\x00\xff"), "bytes 00ff"),
    (m.ArrowSize, "is_themed", True, "bool 1"),
    (m.AutoSpaceOptions, "distance_in_vertical", 2.5, "double 2.5"),
]


@pytest.mark.parametrize("cls,name,value,stored", ROUND_TRIPS, ids=[r[1] for r in ROUND_TRIPS])
def test_property_round_trip(cls, name, value, stored):
    obj = _new(cls)
    setattr(obj, name, value)
    assert getattr(obj, name) == value
    assert type(getattr(obj, name)) is type(value)
    with pytest.raises(TypeError):
        delattr(obj, name)
    assert getattr(obj, name) == value


def _new(cls):
    return cls(list(m.ArrowSizeValue)[0]) if cls is m.ArrowSize else cls()


@pytest.mark.parametrize("cls,name,value", [
    (m.Act, "id", True), (m.Act, "id", 1.0), (m.Act, "id", 2 ** 31), (m.Act, "name", 5),
    (m.ArrowSize, "is_themed", 1), (m.AutoSpaceOptions, "distance_in_vertical", 2),
])
def test_property_refuses_wrong_kinds(cls, name, value):
    obj = _new(cls)
    with pytest.raises((TypeError, OverflowError)):
        setattr(obj, name, value)


def test_read_only_class_property_gives_equal_objects():
    a = m.Act()
    with pytest.raises(AttributeError):
        a.menu = None
    d = m.Diagram()
    assert d.colors == d.colors and d.colors is not d.colors
    assert type(d.colors) is m.ColorEntryCollection


def test_static_fields_read_on_class_and_instance():
    assert isinstance(m.BuildVersionInfo.__dict__["ASSEMBLY_VERSION"], m._FieldDescrType)
    value = m.BuildVersionInfo.ASSEMBLY_VERSION
    assert value == ""
    with pytest.raises((AttributeError, TypeError)):
        m.BuildVersionInfo.ASSEMBLY_VERSION = "x"


def test_subclass_converter_of_interrupt_monitor():
    d = m.Diagram()
    d.interrupt_monitor = None
    assert d.interrupt_monitor is None
    with pytest.raises(TypeError, match="can't build AbstractInterruptMonitor value from 'brivex.diagram.Act'"):
        d.interrupt_monitor = m.Act()
    with pytest.raises(TypeError, match="can't build AbstractInterruptMonitor value from 'int'"):
        d.interrupt_monitor = 1


def test_casts_and_assignability():
    arc = m.ArcTo()
    assert m.Coordinate._is_assignable(arc) is True
    assert m.Act._is_assignable(arc) is False
    assert m.Act._is_assignable(5) is False
    result = m.Coordinate._cast_as(arc)
    assert result.status == 1 and type(result.value) is m.Coordinate and result.value == arc
    refused = m.Act._cast_as(arc)
    assert refused.status == 0
    assert m.Act._cast_to(5).status == 0
    assert m.Act()._cast_from(None).status == 0
    assert m.Act().get_type() is not None


def test_enumeration_members_cross_both_ways(calls):
    member = list(m.AlignmentValue)[-1]
    a = m.Alignment(member)
    # The garbage collector may release earlier tests' objects meanwhile: only the constructor counts.
    assert [c for c in calls() if c.startswith("ctor_")][0].endswith("(%d)" % int(member))
    a.value = member
    assert a.value is member
    with pytest.raises(TypeError, match="can't build AlignmentValue value from 'int'"):
        m.Alignment(int(member))
    with pytest.raises(TypeError, match="can't build AlignmentValue value from 'BOOL'"):
        a.value = m.BOOL.TRUE


def test_scripted_dotnet_exception_surfaces(calls):
    a = m.Act()
    standin.script_exception("WrpNs_Brivex.WrpNs_Diagram.WrpCs_Act_2D372A74", "get_ID", "System.IO.IOException", "boom")
    with pytest.raises(RuntimeError, match=r"Proxy error\(System.IO.IOException\): boom"):
        a.id


def test_hidden_entry_point_makes_only_that_class_unusable():
    net_hash = load_all(os.path.join(REPO, "bindings")).types()["Coordinate"]["net_hash"]
    coordinate, arc_to, act = construct_with_entry_point_hidden(
        "WrpNs_Brivex.WrpNs_Diagram.WrpCs_Coordina_%s" % net_hash, "get_IX", ["m.Coordinate", "m.ArcTo", "m.Act"])
    missing = "Method 'get_IX' not found"
    assert missing in coordinate[0]
    assert arc_to[0] == "one or more refereced type is not initialized" and missing in arc_to[1]
    assert act is None
