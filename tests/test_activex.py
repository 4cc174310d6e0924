"""The ActiveX controls sub-module: its four-level class tree, the Python type a control arrives
with, property kinds and enumerations crossing to .NET, and what a broken table does down the tree."""
import sys

import pytest

import brivex.diagram as m
import helpers
import standin
from conftest import IMPORT_CHAIN

ax = m.activexcontrols
NS = "Brivex.Diagram.ActiveXControls."
WRAPPERS = "WrpNs_Brivex.WrpNs_Diagram.WrpNs_ActiveXControls."
BASE = WRAPPERS + "WrpCs_ActiveXC_53B2F764"
CONTROL = WRAPPERS + "WrpCs_ActiveXC_B60C0853"

TREE = {
    "ActiveXControlBase": None,
    "ActiveXControl": "ActiveXControlBase",
    "CheckBoxActiveXControl": "ActiveXControl",
    "ComboBoxActiveXControl": "ActiveXControl",
    "CommandButtonActiveXControl": "ActiveXControl",
    "ImageActiveXControl": "ActiveXControl",
    "LabelActiveXControl": "ActiveXControl",
    "ListBoxActiveXControl": "ActiveXControl",
    "RadioButtonActiveXControl": "ToggleButtonActiveXControl",
    "ScrollBarActiveXControl": "SpinButtonActiveXControl",
    "SpinButtonActiveXControl": "ActiveXControl",
    "TextBoxActiveXControl": "ActiveXControl",
    "ToggleButtonActiveXControl": "ActiveXControl",
    "UnknownControl": "ActiveXControl",
}


def control(name, as_type=None):
    """A new .NET control of the class `name`, wrapped as `as_type` (default: its own class)."""
    return helpers.wrap(standin.new_object(NS + name), getattr(ax, as_type or name))


def calls(prefix=WRAPPERS):
    """The stand-in's calls since the last clear, as 'WrpCs_<type>.<entry>(args)'."""
    return [e[len(WRAPPERS):] for e in standin.log() if e.startswith(prefix)]


def test_module_holds_its_types_without_interface_marks():
    public = [n for n in vars(ax) if not n.startswith("__")]
    classes = [n for n in public if isinstance(getattr(ax, n), type) and "_brivex_clr_host" in vars(getattr(ax, n))]
    assert sorted(classes) == sorted(TREE) and len(public) == 31
    assert ax.__doc__ is None and not hasattr(ax, "__path__")
    for n in classes:
        d = vars(getattr(ax, n))
        assert d["_brivex_clr_host"] is None and d["_brivex_clr_castable_obj"] is None
        assert "_additional_interfaces" not in d and "_implicit_interfaces" not in d


@pytest.mark.parametrize("name", sorted(TREE))
def test_class_tree_and_no_constructor(name):
    cls = getattr(ax, name)
    expected = [name]
    while TREE[expected[-1]]:
        expected.append(TREE[expected[-1]])
    assert [c.__name__ for c in cls.__mro__] == expected + ["object"]
    with pytest.raises(TypeError, match="^type has no available constructor$"):
        cls()


def test_derived_control_is_accepted_where_a_base_is_expected():
    combo = control("ComboBoxActiveXControl")
    assert isinstance(combo, ax.ActiveXControl) and isinstance(combo, ax.ActiveXControlBase)
    assert ax.ActiveXControlBase._is_assignable(combo) and ax.ActiveXControl._is_assignable(combo)
    up = ax.ActiveXControl._cast_as(combo)
    assert up.status != 0 and type(up.value) is ax.ActiveXControl and up.value == combo
    # Inherited properties run through the declaring class's table with the derived object's handle.
    standin.log_clear()
    combo.width = 2.5
    assert combo.width == 2.5 and combo.is_enabled is False
    scroll = control("ScrollBarActiveXControl")
    scroll.min = -3
    assert scroll.min == -3
    entries = [c.split("(")[0] for c in calls()]
    assert entries == ["WrpCs_ActiveXC_53B2F764.set_Width", "WrpCs_ActiveXC_53B2F764.get_Width",
                       "WrpCs_ActiveXC_B60C0853.get_IsEnabled", "WrpCs_SpinButt_CCEF477A.set_Min",
                       "WrpCs_SpinButt_CCEF477A.get_Min"]
    assert all("ComboBoxActiveXControl#" in c for c in calls()[:3])
    assert all("ScrollBarActiveXControl#" in c for c in calls()[3:])
    # A sibling class is no base: the cast answers nothing.
    assert ax.CheckBoxActiveXControl._cast_as(combo).status == 0
    assert not ax.SpinButtonActiveXControl._is_assignable(combo)


@pytest.mark.parametrize("name,attr,wrapper", [
    ("ComboBoxActiveXControl", "type", "WrpCs_ComboBox_57D2AD59.get_Type"),
    ("ActiveXControl", "type", "WrpCs_ActiveXC_53B2F764.get_Type"),
    ("ImageActiveXControl", "is_auto_size", "WrpCs_ImageAct_21641E91.get_IsAutoSize"),
    ("ActiveXControl", "is_auto_size", "WrpCs_ActiveXC_B60C0853.get_IsAutoSize"),
    ("UnknownControl", "data", "WrpCs_UnknownC_1AD9B401.get_Data"),
    ("ActiveXControl", "data", "WrpCs_ActiveXC_B60C0853.get_Data"),
    ("RadioButtonActiveXControl", "caption", "WrpCs_ToggleBu_526C7D6F.get_Caption"),
    ("RadioButtonActiveXControl", "type", "WrpCs_RadioBut_F97BDCA2.get_Type"),
])
def test_redeclared_property_hides_the_inherited_one(name, attr, wrapper):
    """A property a derived class declares again calls its own entry point; the base's object the base's."""
    obj = control(name)
    standin.log_clear()
    getattr(obj, attr)
    assert [c.split("(")[0] for c in calls()] == [wrapper]


def test_control_type_follows_how_it_is_converted():
    # The converter of a member declared as ActiveXControl (a shape's control) gives exactly that
    # type, whatever .NET holds; the concrete class is reached through its casts.
    declared = helpers.declare("wrpPy_conv_clr_to_py_96C354D9_ActiveXControl", helpers.O, helpers.P)
    assert declared(None) is None
    got = declared(standin.new_object(NS + "CheckBoxActiveXControl"))
    assert type(got) is ax.ActiveXControl
    assert not isinstance(got, ax.CheckBoxActiveXControl)
    for cast in (ax.CheckBoxActiveXControl._cast_to, ax.CheckBoxActiveXControl._cast_as):
        result = cast(got)
        assert result.status != 0 and type(result.value) is ax.CheckBoxActiveXControl and result.value == got
    # An object .NET hands over undeclared gets the type registered for its run-time .NET type.
    holder = control("UnknownControl")
    for name in ("ComboBoxActiveXControl", "RadioButtonActiveXControl", "UnknownControl"):
        standin.script_result(WRAPPERS + "WrpCs_UnknownC_1AD9B401", "get_Data", "object " + NS + name)
        assert type(holder.data) is getattr(ax, name)
    standin.script_result(WRAPPERS + "WrpCs_UnknownC_1AD9B401", "call_000_GetRelationshipData",
                          "object " + NS + "ScrollBarActiveXControl")
    assert type(holder.get_relationship_data("rId1")) is ax.ScrollBarActiveXControl


# (class, property, its .NET name, value, what .NET stores, a refused value, its error)
KINDS = [
    ("ActiveXControlBase", "width", "Width", 3.0, "double 3",
     3, "numeric argument expected, got 'int'"),
    ("ActiveXControlBase", "fore_ole_color", "ForeOleColor", -16777216, "int -16777216",
     0xFF000000, "value '4278190080' is out of the INT32 range"),
    ("ActiveXControlBase", "mouse_icon", "MouseIcon", bytearray(b"\x01\xff"), "bytes 01ff",
     "x", "can't build byte[] from 'str'"),
    ("ActiveXControlBase", "mouse_pointer", "MousePointer", ax.ControlMousePointerType.CUSTOM, "int 99",
     0, "can't build ControlMousePointerType value from 'int'"),
    ("ActiveXControl", "is_locked", "IsLocked", True, "bool 1",
     1, "can't build bool from 'int'"),
    ("ActiveXControl", "ime_mode", "IMEMode", ax.InputMethodEditorMode.HANZI, "int 12",
     12, "can't build InputMethodEditorMode value from 'int'"),
    ("CheckBoxActiveXControl", "accelerator", "Accelerator", "K", "int 75",
     "ab", "string must contain one UTF-16 code unit"),
    ("CheckBoxActiveXControl", "value", "Value", ax.CheckValueType.MIXED, "int 2",
     "1", "can't build CheckValueType value from 'str'"),
    ("ComboBoxActiveXControl", "value", "Value", "abc", "str abc",
     1, "can't build String from 'int'"),
    ("ComboBoxActiveXControl", "column_widths", "ColumnWidths", 12.5, "double 12.5",
     12, "numeric argument expected, got 'int'"),
    ("ComboBoxActiveXControl", "border_style", "BorderStyle", ax.ControlBorderType.SINGLE, "int 1",
     ax.ControlMatchEntryType.NONE, "can't build ControlBorderType value from 'ControlMatchEntryType'"),
    ("ImageActiveXControl", "picture_alignment", "PictureAlignment", ax.ControlPictureAlignmentType.BOTTOM_RIGHT,
     "int 4", ax.ControlCaptionAlignmentType.LEFT,
     "can't build ControlPictureAlignmentType value from 'ControlCaptionAlignmentType'"),
    ("ImageActiveXControl", "picture_size_mode", "PictureSizeMode", ax.ControlPictureSizeMode.ZOOM, "int 3",
     ax.ControlScrollBarType.NONE, "can't build ControlPictureSizeMode value from 'ControlScrollBarType'"),
    ("ListBoxActiveXControl", "list_width", "ListWidth", 100.0, "double 100",
     100, "numeric argument expected, got 'int'"),
    ("ScrollBarActiveXControl", "max", "Max", -2 ** 31, "int -2147483648",
     True, "integer argument expected, got 'bool'"),
    ("SpinButtonActiveXControl", "orientation", "Orientation", ax.ControlScrollOrientation.AUTO, "int 3",
     1, "can't build ControlScrollOrientation value from 'int'"),
    ("TextBoxActiveXControl", "password_char", "PasswordChar", "*", "int 42",
     None, "can't build Char from 'NoneType'"),
    ("TextBoxActiveXControl", "tab_key_behavior", "TabKeyBehavior", False, "bool 0",
     0, "can't build bool from 'int'"),
    ("TextBoxActiveXControl", "show_drop_button_type_when", "ShowDropButtonTypeWhen", ax.ShowDropButtonType.ALWAYS,
     "int 2", 2, "can't build ShowDropButtonType value from 'int'"),
]


@pytest.mark.parametrize("name,attr,net,value,stored,bad,message", KINDS, ids=["%s.%s" % k[:2] for k in KINDS])
def test_property_kinds_cross_both_ways(name, attr, net, value, stored, bad, message):
    obj = control(name)
    setattr(obj, attr, value)
    assert standin.property_text(helpers.handle_of(obj), net) == stored
    back = getattr(obj, attr)
    assert back == value and type(back) is type(value)
    standin.log_clear()
    with pytest.raises((TypeError, OverflowError)) as info:
        setattr(obj, attr, bad)
    assert str(info.value) == message
    assert not [c for c in calls() if ".set_" in c]  # refused before .NET
    assert getattr(obj, attr) == value


def test_enumeration_round_trip_and_values_outside_the_members():
    box = control("CheckBoxActiveXControl")
    assert box.value is ax.CheckValueType.UN_CHECKED  # .NET's default 0
    standin.log_clear()
    box.value = ax.CheckValueType.MIXED
    assert [c.split("#")[0] + c.split(",")[-1] for c in calls()] == [
        "WrpCs_CheckBox_ADBE3325.set_Value(Brivex.Diagram.ActiveXControls.CheckBoxActiveXControl 2)"]
    assert box.value is ax.CheckValueType.MIXED and box.is_checked is False  # two separate properties
    unknown = control("UnknownControl")
    standin.script_result(WRAPPERS + "WrpCs_UnknownC_1AD9B401", "get_PersistenceType", "int 3")
    assert unknown.persistence_type is ax.ActiveXPersistenceType.STREAM_INIT
    standin.script_result(WRAPPERS + "WrpCs_UnknownC_1AD9B401", "get_PersistenceType", "int 4")
    with pytest.raises(ValueError):
        unknown.persistence_type
    for attr in ("type", "persistence_type", "data"):
        with pytest.raises(AttributeError):
            setattr(unknown, attr, None)


@pytest.mark.parametrize("enum,members", [
    ("ControlScrollOrientation", [("AUTO", 3), ("VERTICAL", 0), ("HORIZONTAL", 1)]),
    ("ControlPictureSizeMode", [("CLIP", 0), ("STRETCH", 1), ("ZOOM", 3)]),
    ("ControlSpecialEffectType", [("FLAT", 0), ("RAISED", 1), ("SUNKEN", 2), ("ETCHED", 3), ("BUMP", 6)]),
    ("CheckValueType", [("UN_CHECKED", 0), ("CHECKED", 1), ("MIXED", 2)]),
])
def test_enumerations_keep_their_order_and_gaps(enum, members):
    assert [(e.name, e.value) for e in getattr(ax, enum)] == members


def test_enumeration_sizes_and_ends():
    ends = {e: (len(getattr(ax, e)), list(getattr(ax, e))[-1].name) for e in
            ("ControlType", "InputMethodEditorMode", "ControlMousePointerType", "ControlPicturePositionType")}
    assert ends == {"ControlType": (12, "UNKNOWN"), "InputMethodEditorMode": (13, "HANZI"),
                    "ControlMousePointerType": (15, "CUSTOM"), "ControlPicturePositionType": (13, "CENTER")}
    assert ax.ControlType.LABEL == 7 and ax.ControlPicturePositionType(262148) is ax.ControlPicturePositionType.CENTER
    for enum in vars(ax).values():
        if isinstance(enum, type) and issubclass(enum, int):
            assert "UNDEFINED" not in enum.__members__


def test_type_level_descriptors_are_held_by_the_type_alone():
    """Each enumeration type keeps its eight operations in its dictionary and nowhere else: the
    initialiser releases its own reference, here as for the root module's enumerations."""
    alone = {"x": object()}
    held_once = sys.getrefcount(alone["x"])
    ops = ["_type_of", "_cast_to", "_cast_from", "_reinterpret_obj", "_as_uni_enum", "_cast_as", "_is_assignable",
           "get_type"]
    for enum in (ax.ControlType, ax.ActiveXPersistenceType, m.BOOL):
        d = vars(enum)
        assert [n for n in d if n in ops] == ops
        assert [sys.getrefcount(d[n]) for n in ops] == [held_once] * len(ops), enum.__name__


def test_relationship_data_takes_one_string():
    unknown = control("UnknownControl")
    standin.log_clear()
    unknown.get_relationship_data("rId1")
    unknown.get_relationship_data(rel_id=None)
    assert [c.rsplit(", ", 1)[1] for c in calls()] == ["'rId1')", "None)"]  # None: a null string
    standin.log_clear()
    with pytest.raises(TypeError, match="^can't build String from 'int'$"):
        unknown.get_relationship_data(5)
    for args, kwargs in (((), {}), (("a", "b"), {}), ((), {"rid": "a"})):
        with pytest.raises(TypeError):
            unknown.get_relationship_data(*args, **kwargs)
    assert calls() == []


def test_broken_table_breaks_every_class_below_it(run_py):
    code = IMPORT_CHAIN + """
import standin
standin.hide("%s", "get_Min")
import brivex.diagram as m
ax = m.activexcontrols
out = {}
for name in ("ActiveXControlBase", "ActiveXControl", "SpinButtonActiveXControl", "ScrollBarActiveXControl"):
    try:
        getattr(ax, name)._type_of()
        out[name] = None
    except TypeError as e:
        out[name] = chain(e)
print("@@" + json.dumps(out))
""" % (WRAPPERS + "WrpCs_SpinButt_CCEF477A")
    out = run_py(code).json()
    assert out["ActiveXControlBase"] is None and out["ActiveXControl"] is None
    own = out["SpinButtonActiveXControl"]
    assert len(own) == 1 and "WrpCs_SpinButt_CCEF477A" in own[0][1] and "Method 'get_Min' not found" in own[0][1]
    assert out["ScrollBarActiveXControl"] == [["TypeError", "one or more refereced type is not initialized"]] + own


def test_failed_enumeration_fails_the_import_before_any_class_is_registered(run_py):
    code = IMPORT_CHAIN + """
import ctypes, enum, importlib.util
real = enum.IntEnum
def refuse_control_type(name, members):
    if name == "ControlType":
        raise LookupError("refused " + name)
    return real(name, members)
enum.IntEnum = refuse_control_type
failed = attempt()
enum.IntEnum = real
lib = ctypes.PyDLL(importlib.util.find_spec("brivex.diagram").origin)
address = ctypes.addressof(ctypes.c_char.in_dll(lib, "wrpPy_tyds_0D12F1B5_CheckBoxActiveXControl"))
check_box = ctypes.cast(address, ctypes.py_object).value
state = [check_box.__name__, bool(check_box.__flags__ & (1 << 12)), "_brivex_clr_host" in vars(check_box)]
print("@@" + json.dumps([failed, state, attempt()]))
"""
    failed, state, again = run_py(code).json()
    assert failed == [
        ["ImportError", "One or more errors occurred while loading the module 'brivex.diagram' (-1006)"],
        ["ImportError", "Type initialization internal error (-1013) <brivex.diagram.activexcontrols.ControlType>"],
        ["LookupError", "refused ControlType"]]
    # Classes are readied before the enumerations are made, and marked only after all of them were
    # added; a later import completes the module.
    assert state == ["CheckBoxActiveXControl", True, False]
    assert again is None
