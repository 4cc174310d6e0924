"""Interface bindings: only .NET objects implement an interface; casts and tests take a variant;
reinterpretation is always refused."""
import ctypes

import pytest

import brivex.diagram as m
import helpers
import standin

IFACE = m.IWarningCallback
WRAPPER = "WrpNs_Brivex.WrpNs_Diagram.WrpCs_IWarning_71DACBE7"
convert = helpers.declare("wrpPy_conv_py_to_clr_71E00747_IWarningCallback", ctypes.c_int, helpers.O,
                          ctypes.POINTER(helpers.VariantArg))


def _callback():
    """An IWarningCallback object as .NET hands one out (it owns its handle)."""
    return helpers.wrap(standin.new_object("Brivex.Diagram.IWarningCallback"), IFACE)


def _convert(obj):
    out = helpers.VariantArg(-1, None)
    ok = convert(obj, ctypes.byref(out))
    return ok, out.kind, out.value


def test_interface_type_has_no_constructor_and_no_reinterpretation():
    with pytest.raises(TypeError, match="type has no available constructor"):
        IFACE()
    for value, name in ((None, "NoneType"), (42, "int"), (m.Diagram(), "brivex.diagram.Diagram")):
        with pytest.raises(TypeError) as info:
            IFACE._reinterpret_obj(value)
        assert str(info.value) == "cannot convert from  '%s' to 'brivex.diagram.IWarningCallback'" % name


def test_converter_accepts_none_own_objects_and_assignable_net_objects():
    callback = _callback()
    assert _convert(None) == (1, 0, None)
    standin.log_clear()
    assert _convert(callback) == (1, 0, helpers.handle_of(callback))
    assert standin.log() == []  # its own objects are taken without asking .NET
    # Another .NET object is asked about, and refused when .NET says no.
    d = m.Diagram()
    with pytest.raises(TypeError, match="can't build IWarningCallback value from 'brivex.diagram.Diagram'"):
        _convert(d)
    assert any(e.startswith(WRAPPER + ".btp_IsAssignable") for e in standin.log())


def test_python_object_with_the_method_is_refused():
    class Listener:
        def warning(self, info):
            pass

    with pytest.raises(TypeError, match="can't build IWarningCallback value from 'Listener'"):
        _convert(Listener())


def test_type_level_operations():
    callback = _callback()
    standin.log_clear()
    assert IFACE._is_assignable(3) is False and IFACE._is_assignable(None) is False
    assert IFACE._cast_as(3).status == 0 and IFACE._cast_to(3).value is None
    assert [e for e in standin.log() if e.startswith(WRAPPER)] == []  # none of these asked .NET
    assert IFACE._is_assignable(callback) is True
    cast = IFACE._cast_as(callback)
    assert cast.status == 1 and type(cast.value) is IFACE and cast.value == callback
    # The object travels as a variant: kind and handle.
    assert [e for e in standin.log() if e.startswith(WRAPPER + ".btp_CastAs")][-1].startswith(
        WRAPPER + ".btp_CastAs({0:")
    assert IFACE._is_assignable(m.Diagram()) is False


def test_method_takes_its_parameter_kind():
    callback = _callback()
    standin.log_clear()
    assert callback.warning(None) is None
    assert standin.log()[-1].startswith(WRAPPER + ".call_000_Warning(")
    with pytest.raises(TypeError):
        callback.warning(42)
