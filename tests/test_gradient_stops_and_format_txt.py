"""Gradient stops and formatted text: the stop list's own add, and Cp as a kind of FormatTxt."""
import pytest

import brivex.diagram as m
import helpers
import standin
from conftest import construct_with_entry_point_hidden

STOP_LIST = "WrpNs_Brivex.WrpNs_Diagram.WrpCs_Gradient_13ADCE77"
FORMAT_TXT = "WrpNs_Brivex.WrpNs_Diagram.WrpCs_FormatTx_00BEC0D8"

# The stop list's add takes its position as a DoubleValue cell, which is bound with the other
# value cells.
needs_double_value = pytest.mark.skipif(not hasattr(m, "DoubleValue"), reason="DoubleValue is not bound")


def _new(cls):
    """An object of a class that has no constructor, as .NET would hand it out."""
    return helpers.wrap(standin.new_object("Brivex.Diagram." + cls.__name__), cls)


def _entries(type_name, entry):
    return [line.split("(", 1)[1] for line in standin.log() if line.startswith("%s.%s(" % (type_name, entry))]


@needs_double_value
def test_stop_list_add_takes_a_position_and_a_colour_cell(fresh_log):
    stops = _new(m.GradientStopCollection)
    position, color = m.DoubleValue(), m.ColorValue("red", list(m.MeasureConst)[0])
    assert stops.add(position, color) is None
    assert stops.add(color=color, position=position) is None
    adds = _entries(STOP_LIST, "call_000_Add")
    # The position goes first and the colour second, whatever order the keywords came in.
    assert len(adds) == 2 and adds[0] == adds[1]
    _, first, second = adds[0].rstrip(")").split(", ")
    assert first.startswith("Brivex.Diagram.DoubleValue#") and second.startswith("Brivex.Diagram.ColorValue#")
    with pytest.raises(TypeError) as info:
        stops.add(0.5, color)
    assert info.value.args == ("can't build DoubleValue value from 'float'",)
    with pytest.raises(TypeError):
        stops.add(position)  # the colour is required
    assert len(_entries(STOP_LIST, "call_000_Add")) == 2


def test_cp_is_a_format_txt(fresh_log):
    assert m.Cp.__base__ is m.FormatTxt
    cp = m.Cp(3)
    texts = _new(m.FormatTxtCollection)
    standin.log_clear()
    # Taken where a FormatTxt is expected by the subtype test alone, without asking .NET.
    assert texts.add(cp) == 0
    texts.append(cp)
    assert not any("btp_IsAssignable" in line for line in standin.log())
    assert m.FormatTxt._is_assignable(cp) is True
    # The base's own value reads the Cp's handle through the base's table.
    standin.set_property(helpers.handle_of(cp), "Value", "str abc")
    standin.log_clear()
    assert m.FormatTxt.value.__get__(cp) == "abc"
    assert len(_entries(FORMAT_TXT, "get_Value")) == 1
    # Handed back as the declared element type, and narrowed by a cast.
    item = texts[0]
    assert type(item) is m.FormatTxt and item == cp
    narrowed = m.Cp._cast_as(item)
    assert narrowed.status != 0 and type(narrowed.value) is m.Cp


def test_hidden_format_txt_entry_point_leaves_its_subclasses_unusable():
    base, cp, fld, unrelated = construct_with_entry_point_hidden(
        FORMAT_TXT, "get_Value", ["m.FormatTxt", "lambda: m.Cp(0)", "lambda: m.Fld(0, None)", "m.GradientStop"])
    missing = "Method 'get_Value' not found"
    assert missing in base[0] and FORMAT_TXT in base[0] and base[1] is None
    for derived in (cp, fld):
        assert derived[0] == "one or more refereced type is not initialized" and missing in derived[1]
    assert unrelated is None
