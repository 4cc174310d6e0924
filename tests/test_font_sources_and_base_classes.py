"""Font sources as a typed array both ways, classes bound over a base (the interrupt monitor, the font
sources) and their validity chains, and a numeric value cell held by a geometry row."""
import ctypes

import pytest

import brivex.diagram as m
import standin
from conftest import IMPORT_CHAIN

FONT_CONFIGS = "WrpNs_Brivex.WrpNs_Diagram.WrpCs_FontConf_7169B890"
INDIVIDUAL = "WrpNs_Brivex.WrpNs_Diagram.WrpCs_Individu_38698ADC"
SOURCES = m._morvik._generic._ArrayWrapper_487D88D9

_lib = standin.assembly()
_lib.standin_new_typed_array.restype = ctypes.c_void_p
_lib.standin_new_typed_array.argtypes = [ctypes.c_char_p, ctypes.c_void_p]


def net_source_array(items):
    """A new .NET FontSourceBase[] holding the .NET objects of the items."""
    source = standin.collection_from_py("list", list(items))
    try:
        handle = _lib.standin_new_typed_array(b"Brivex.Diagram.FontSourceBase[]", source)
    finally:
        standin.release(source)
    assert handle
    return handle


def entry_calls(entry):
    return [line for line in standin.log() if ("." + entry + "(") in line]


# How each owner is reached: FontConfigs through its static methods, IndividualFontConfigs through
# an instance's.
OWNERS = [
    pytest.param(FONT_CONFIGS, lambda: m.FontConfigs, id="FontConfigs"),
    pytest.param(INDIVIDUAL, m.IndividualFontConfigs, id="IndividualFontConfigs"),
]


@pytest.mark.parametrize("wrapper_type,owner", OWNERS)
def test_font_sources_come_back_as_the_typed_array_of_the_base(wrapper_type, owner):
    configs = owner()
    assert configs.get_font_sources() is None  # a null array
    file_source, folder_source = m.FileFontSource("a.ttf"), m.FolderFontSource(folder_path="fonts", scan_subfolders=True)
    handle = net_source_array([file_source, folder_source])
    try:
        standin.script_result(wrapper_type, "call_000_GetFontSources", "handle %d" % handle)
    finally:
        standin.release(handle)
    sources = configs.get_font_sources()
    assert type(sources) is SOURCES and len(sources) == 2
    # Items arrive as the declared element type, whatever the .NET object is; a cast narrows them.
    assert [type(s) for s in sources] == [m.FontSourceBase, m.FontSourceBase]
    assert sources[0] == file_source and sources[1] == folder_source
    narrowed = m.FolderFontSource._cast_to(sources[1])
    assert narrowed.status != 0 and type(narrowed.value) is m.FolderFontSource
    assert m.FolderFontSource._cast_as(sources[0]).status == 0


@pytest.mark.parametrize("wrapper_type,owner", OWNERS)
def test_font_sources_go_in_as_a_python_list_or_the_typed_array(fresh_log, wrapper_type, owner):
    configs = owner()
    file_source, folder_source = m.FileFontSource("a.ttf"), m.FolderFontSource("fonts", False)
    # Derived sources are taken by their base's converter without asking .NET.
    configs.set_font_sources([file_source, folder_source, None])
    assert standin.generic_last_array() == \
        "[Brivex.Diagram.FileFontSource, Brivex.Diagram.FolderFontSource, None]"
    configs.set_font_sources((folder_source,))
    assert standin.generic_last_array() == "[Brivex.Diagram.FolderFontSource]"
    assert not entry_calls("btp_IsAssignable")
    # An array that .NET handed out goes back as it is, not read item by item.
    handle = net_source_array([folder_source])
    try:
        standin.script_result(wrapper_type, "call_000_GetFontSources", "handle %d" % handle)
    finally:
        standin.release(handle)
    sources = configs.get_font_sources()
    standin.log_clear()
    configs.set_font_sources(sources)
    assert "{0:Brivex.Diagram.FontSourceBase[]#" in entry_calls("call_000_SetFontSources")[0]
    # A bad item is found when .NET reads it; a value that is no sequence never reaches .NET.
    with pytest.raises(TypeError, match="can't build FontSourceBase value from 'int'"):
        configs.set_font_sources([file_source, 5])
    with pytest.raises(TypeError, match="can't build Array value from 'generator'"):
        configs.set_font_sources(s for s in [file_source])
    with pytest.raises(TypeError, match="can't build Array value from 'brivex.diagram.FileFontSource'"):
        configs.set_font_sources(file_source)


def test_interrupt_monitor_is_accepted_where_its_base_is_expected(fresh_log):
    monitor = m.InterruptMonitor()
    assert isinstance(monitor, m.AbstractInterruptMonitor)
    d = m.Diagram()
    standin.log_clear()
    d.interrupt_monitor = monitor
    assert not entry_calls("btp_IsAssignable")  # a subtype passes without asking .NET
    assert "Brivex.Diagram.InterruptMonitor#" in entry_calls("set_InterruptMonitor")[0]
    back = d.interrupt_monitor
    # The getter gives the declared base, without interrupt(); the cast gives the full view.
    assert type(back) is m.AbstractInterruptMonitor and back == monitor
    assert not hasattr(back, "interrupt")
    full = m.InterruptMonitor._cast_to(back)
    assert type(full.value) is m.InterruptMonitor
    assert full.value.interrupt() is None and full.value.is_interruption_requested is False
    # Both go through the monitor's own entry points, the property too (not the base's getter).
    own = [line.split("(", 1)[0].rsplit(".", 1)[-1] for line in standin.log()
           if line.startswith("WrpNs_Brivex.WrpNs_Diagram.WrpCs_Interrup_700AA907.")]
    assert own[-2:] == ["call_000_Interrupt", "get_IsInterruptionRequested"]
    with pytest.raises(AttributeError):
        monitor.is_interruption_requested = True


def test_a_base_that_cannot_bind_makes_its_derived_classes_unusable(run_py):
    code = IMPORT_CHAIN + """
import standin
standin.hide("WrpNs_Brivex.WrpNs_Diagram.WrpCs_Abstract_78292E31", "get_IsInterruptionRequested")
standin.hide("WrpNs_Brivex.WrpNs_Diagram.WrpCs_FontSour_487D88D9", "get_Type")
import brivex.diagram as m
out = {}
for name, make in (("InterruptMonitor", m.InterruptMonitor), ("FileFontSource", lambda: m.FileFontSource("a.ttf")),
                   ("FolderFontSource", lambda: m.FolderFontSource("f", True)),
                   ("FontConfigs", lambda: m.FontConfigs.set_font_folder("f", True)), ("Geom", m.Geom)):
    try:
        make()
        out[name] = None
    except TypeError as e:
        out[name] = chain(e)
print("@@" + json.dumps(out))
"""
    out = run_py(code).json()
    for name, base in (("InterruptMonitor", "WrpCs_Abstract_78292E31"), ("FileFontSource", "WrpCs_FontSour_487D88D9"),
                       ("FolderFontSource", "WrpCs_FontSour_487D88D9")):
        (outer_type, outer), (cause_type, cause) = out[name]
        assert outer_type == cause_type == "TypeError"
        assert outer == "one or more refereced type is not initialized"
        assert base in cause and "not found (error=" in cause, cause
    # Classes that do not depend on the failed bases still work.
    assert out["FontConfigs"] is None and out["Geom"] is None


def test_double_value_cell_round_trip_through_a_row(fresh_log):
    row = m.LineTo()
    cell = m.DoubleValue(2.5, list(m.MeasureConst)[0])
    cell.value = 4.25
    row.x = cell
    back = row.x
    assert type(back) is m.DoubleValue and back == cell and back is not cell
    assert back.value == 4.25 and type(back.value) is float
    before = len(standin.log())
    with pytest.raises(TypeError, match="can't build DoubleValue value from 'float'"):
        row.x = 2.5
    assert len(standin.log()) == before  # refused before .NET is called
    row.x = None
    assert row.x is None


def test_double_value_constructor_overloads():
    unit = list(m.MeasureConst)[0]
    for make in (lambda: m.DoubleValue(), lambda: m.DoubleValue(2.5, unit), lambda: m.DoubleValue(value=2.5, unit=unit)):
        assert type(make()) is m.DoubleValue
    # Neither overload takes these: the error lists both overloads' texts, overload 000 first.
    for args, kwargs, first in (((2.5,), {}, "unit"), ((), {"unit": unit}, "value"),
                                ((3, unit), {}, "numeric argument expected, got 'int'")):
        with pytest.raises(TypeError) as info:
            m.DoubleValue(*args, **kwargs)
        texts = info.value.args[0]
        assert isinstance(texts, list) and len(texts) == 2 and first in texts[0]
        assert "at most 0 arguments" in texts[1] or "keyword" in texts[1]
    # One overload: its own parse error, no list.
    with pytest.raises(TypeError, match="can't build GridDensityValue value from 'int'"):
        m.GridDensity(1)
