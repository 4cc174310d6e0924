"""A shape's ActiveX control read through the shape's property: it arrives as the declared
ActiveXControl whatever control .NET holds, the concrete class is reached by a cast, and a control
class that cannot be used fails the read without keeping the handle."""
import pytest

import brivex.diagram as m
import helpers
import standin
from conftest import CHAIN

pytestmark = pytest.mark.usefixtures("fresh_log", "module_handles_balanced")

ax = m.activexcontrols
SHAPE = "WrpNs_Brivex.WrpNs_Diagram.WrpCs_Shape_242040B0"
NS = "Brivex.Diagram.ActiveXControls."


@pytest.mark.parametrize("held", ["CheckBoxActiveXControl", "ScrollBarActiveXControl", "ActiveXControl"])
def test_control_arrives_as_the_declared_type(held):
    shape = m.Shape()
    standin.script_result(SHAPE, "get_ActiveXControl", "object " + NS + held)
    control = shape.active_x_control
    assert type(control) is ax.ActiveXControl
    assert standin.record_type(helpers.handle_of(control)) == NS + held
    concrete = getattr(ax, held)
    cast = concrete._cast_to(control)
    assert cast.status != 0 and type(cast.value) is concrete and cast.value == control


def test_shape_without_control():
    shape = m.Shape()
    standin.script_result(SHAPE, "get_ActiveXControl", "null")
    assert shape.active_x_control is None
    with pytest.raises(AttributeError):
        shape.active_x_control = None


BROKEN_BASE = """
import standin
standin.hide("WrpNs_Brivex.WrpNs_Diagram.WrpNs_ActiveXControls.WrpCs_ActiveXC_53B2F764", "get_Data")
import brivex.diagram as m
shape = m.Shape()
live = standin.live_handles()
standin.script_result(%r, "get_ActiveXControl", "object Brivex.Diagram.ActiveXControls.CheckBoxActiveXControl")
try:
    shape.active_x_control
    out = None
except TypeError as e:
    out = chain(e)
print("@@" + json.dumps([out, standin.live_handles() - live]))
""" % SHAPE


def test_control_class_that_cannot_be_used_fails_the_read(run_py):
    out, leaked = run_py("import json" + CHAIN + BROKEN_BASE).json()
    assert out == [
        ["TypeError", "one or more refereced type is not initialized"],
        ["TypeError", "While initializing the host for the 'WrpNs_Brivex.WrpNs_Diagram.WrpNs_ActiveXControls."
                      "WrpCs_ActiveXC_53B2F764 (Assembly=WrpInterop.Brivex.Diagram)' type, an error occurred - "
                      "Method 'get_Data' not found (error=-2146233069)"]]
    assert leaked == 0
