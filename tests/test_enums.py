"""Enumeration bindings: every described enumeration against the module and against the enum module's own
functional form, flag values across the boundary, pickling, and the family's behaviour on AlignNameValue, BOOL and GlueSettings."""
import ctypes
import enum
import gc
import json
import os
import pickle
import re
import subprocess
import sys

import pytest

from conftest import IMPORT_CHAIN
from helpers import handle_of, mark_as_binding

import brivex.diagram as m
import standin

LIB = ctypes.PyDLL(m.__file__)
API = ctypes.pythonapi
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINDGEN = os.path.join(REPO, "tools", "bindgen", "bindgen.py")


sys.path.insert(0, os.path.join(REPO, "tools", "bindgen"))
from descriptions import load_all  # noqa: E402

MODEL = load_all(os.path.join(REPO, "bindings"))
DESCRIPTIONS = MODEL.enums  # the sub-modules' included
OPERATIONS = ["_type_of", "_cast_to", "_cast_from", "_reinterpret_obj", "_as_uni_enum", "_cast_as",
              "_is_assignable", "get_type"]

ALIGN_WRAPPER = "WrpNs_Brivex.WrpNs_Diagram.WrpCs_AlignNam_9259BBCC"
BOOL_WRAPPER = "WrpNs_Brivex.WrpNs_Diagram.WrpCs_BOOL_BD9F2C56"


def enum_type(desc):
    return getattr(getattr(m, desc["module"]) if "module" in desc else m, desc["name"])


def wrapper_of(desc):
    spaces = ".".join("WrpNs_" + part for part in MODEL.namespace(desc).split("."))
    return "%s.WrpCs_%s_%s" % (spaces, desc["name"][:8], desc["net_hash"])


def converters(name):
    """The two converters of an enumeration, called as the class bindings call them."""
    desc = next(d for d in DESCRIPTIONS if d["name"] == name)
    to_clr = getattr(LIB, "wrpPy_conv_py_to_clr_%s_%s" % (desc["hash"], name))
    to_clr.restype, to_clr.argtypes = ctypes.c_int, [ctypes.py_object, ctypes.POINTER(ctypes.c_int)]
    to_py = getattr(LIB, "wrpPy_conv_clr_to_py_%s_%s" % (desc["hash"], name))
    to_py.restype, to_py.argtypes = ctypes.py_object, [ctypes.c_int]

    def py_to_clr(obj):
        out = ctypes.c_int(-7)  # untouched on failure
        ok = to_clr(obj, ctypes.byref(out))
        assert ok == 1
        return out.value

    return py_to_clr, to_py


@pytest.fixture(autouse=True)
def fresh_log():
    standin.log_clear()
    yield


def clr_calls():
    return [line for line in standin.log() if ".btp_" in line]


# --- .NET objects to hand over ------------------------------------------------------------------
# No class binding is needed to hold a handle: a heap type with the shared slots and the host
# marker is what the family's handle conversions recognise (None: reference type, Ellipsis: value type).

class _Slot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("pfunc", ctypes.c_void_p)]


class _TypeTemplate(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("basicsize", ctypes.c_int), ("itemsize", ctypes.c_int),
                ("flags", ctypes.c_uint), ("slots", ctypes.POINTER(_Slot))]


_keep_alive = []


def _holder_type(name, family, marker):
    Py_tp_dealloc, Py_tp_new = 52, 65
    slots = (_Slot * 3)((Py_tp_dealloc, ctypes.cast(getattr(LIB, family + "_tp_dealloc"), ctypes.c_void_p).value),
                        (Py_tp_new, ctypes.cast(API.PyType_GenericNew, ctypes.c_void_p).value))
    template = _TypeTemplate(name.encode(), object.__basicsize__ + ctypes.sizeof(ctypes.c_void_p), 0, 0, slots)
    _keep_alive.extend([slots, template])
    make = API.PyType_FromSpec
    make.restype, make.argtypes = ctypes.py_object, [ctypes.POINTER(_TypeTemplate)]
    return mark_as_binding(make(ctypes.byref(template)), value_type=marker is Ellipsis)


RefHolder = _holder_type("test_enums.RefHolder", "wrapClrObject", None)
ValueHolder = _holder_type("test_enums.ValueHolder", "wrapClrStruct", Ellipsis)
_wrap = LIB.fn_conv_clr_clsobj_to_py_clsobj
_wrap.restype, _wrap.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.py_object]


def net_object(type_name, holder=RefHolder):
    """A Python object owning a new .NET object of that type (a boxed enumeration value holds 0)."""
    return _wrap(standin.new_object(type_name), holder)


# --- every described enumeration ----------------------------------------------------------------

@pytest.mark.parametrize("desc", DESCRIPTIONS, ids=[d["name"] for d in DESCRIPTIONS])
def test_described_enumeration_is_bound(desc):
    name = desc["name"]
    E = enum_type(desc)
    assert E.__name__ == name
    qualified = "%s.%s" % (desc["module"], name) if "module" in desc else name
    assert (E.__module__, E.__qualname__) == ("brivex.diagram", qualified)
    base = enum.IntFlag if desc.get("flag") else enum.IntEnum
    assert issubclass(E, base) and (desc.get("flag") or not issubclass(E, enum.IntFlag))
    assert [(n, int(v)) for n, v in E.__members__.items()] == list(desc["members"])
    # The marker and the operations follow the enum module's own entries, in this order.
    assert list(E.__dict__)[-9:] == ["_brivex_clr_castable_obj"] + OPERATIONS
    assert E.__dict__["_brivex_clr_castable_obj"] is Ellipsis
    # Both converters exist and cross every member both ways.
    to_clr, to_py = converters(name)
    for member in E.__members__.values():
        assert to_clr(member) == int(member)
        assert to_py(int(member)) is member
    # Its own .NET wrapper type answers.
    assert standin.object_text(E._type_of().handle) == MODEL.net_name(desc)
    assert clr_calls() == [wrapper_of(desc) + ".btp_TypeOf(<ptr>)"]


# What the binding adds to the type's dictionary; everything else is the enum module's.
OWN_ENTRIES = {"_brivex_clr_castable_obj", "_missing_"} | set(OPERATIONS)


def functional_twin(E):
    """The same enumeration made by the enum module's functional form."""
    base = enum.IntFlag if issubclass(E, enum.IntFlag) else enum.IntEnum
    pairs = tuple((name, int(member)) for name, member in E.__members__.items())
    return base(E.__name__, pairs, module=E.__module__, qualname=E.__qualname__)


def comparable(value, owner):
    """An entry of a type's (or a member's) dictionary in a form that compares across twin types."""
    if value is owner:
        return "<owner>"
    if isinstance(value, owner):
        return ("member", value._name_, int(value))
    if isinstance(value, dict):
        return {k: comparable(v, owner) for k, v in value.items()}
    if isinstance(value, list):
        return [comparable(v, owner) for v in value]
    if getattr(value, "__self__", None) is owner:          # a class method bound to the type
        return ("bound", value.__func__)
    if isinstance(value, staticmethod):
        return ("static", value.__func__)
    return value


@pytest.mark.parametrize("desc", DESCRIPTIONS, ids=[d["name"] for d in DESCRIPTIONS])
def test_type_is_the_one_the_functional_form_makes(desc):
    E = enum_type(desc)
    F = functional_twin(E)
    assert type(E) is type(F) and E.__mro__[1:] == F.__mro__[1:]
    assert (E.__name__, E.__qualname__, E.__module__, E.__doc__) == (F.__name__, F.__qualname__, F.__module__, F.__doc__)
    entries = {k: v for k, v in E.__dict__.items() if k not in OWN_ENTRIES}
    assert list(entries) == list(F.__dict__)    # in the same order, too
    # Combinations made by earlier tests are cached by value beside the members.
    entries["_value2member_map_"] = {k: v for k, v in E._value2member_map_.items() if v._name_ in E.__members__}
    for key, value in F.__dict__.items():
        assert comparable(entries[key], E) == comparable(value, F), key
    for name, twin in F.__members__.items():
        member = E[name]
        assert comparable(vars(member), E) == comparable(vars(twin), F)
        assert (repr(member), str(member), format(member), hash(member)) == (repr(twin), str(twin), format(twin), hash(twin))
        assert E(int(member)) is member and getattr(E, name) is member


@pytest.mark.parametrize("member", [
    m.SaveFileFormat.PDF, m.BOOL.TRUE, m.GlueSettings.UNDEFINED, m.WindowStateValue.MAXIMIZED,
    m.StyleValue.BOLD | m.StyleValue.UNDERLINE, m.GlueSettings.DISABLED | m.GlueSettings.UNDEFINED,
], ids=["IntEnum", "BOOL", "flag UNDEFINED", "flag bit 30", "flag multi-bit combination", "flag negative combination"])
def test_member_pickles_and_loads_back(member):
    E = type(member)
    assert E.__module__ == "brivex.diagram" and E.__qualname__ == E.__name__
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        loaded = pickle.loads(pickle.dumps(member, protocol))
        assert type(loaded) is E and int(loaded) == int(member)
        assert loaded is member or member._name_ is None or member._name_ not in E.__members__


@pytest.mark.parametrize("member", [m.saving.PdfPermissions.PRINTING, m.vba.VbaModuleType.CLASS],
                         ids=["sub-module IntFlag", "sub-module IntEnum"])
def test_sub_module_member_pickles_and_loads_back(member):
    # Sub-modules are attributes of the root module, not entries of sys.modules: pickle reaches
    # their types from the root module by qualified name, which the default protocol (4) and later
    # ones write.
    E = type(member)
    sub = [name for name in ("saving", "vba") if getattr(getattr(m, name), E.__name__, None) is E][0]
    assert (E.__module__, E.__qualname__) == ("brivex.diagram", sub + "." + E.__name__)
    for protocol in [None] + list(range(4, pickle.HIGHEST_PROTOCOL + 1)):
        assert pickle.loads(pickle.dumps(member, protocol)) is member


# --- flag values cross whole ----------------------------------------------------------------------
# Up to 3.10 IntFlag keeps any integer; from 3.11 on it folds negative values into the bits its
# members use, which would lose bit 31 of values that .NET holds.

FLAGS = [d for d in DESCRIPTIONS if d.get("flag")]
INT32_MIN = -2 ** 31


def flag_values(desc):
    values = {0, 1, 1 << 30, INT32_MIN, -1, 2 ** 31 - 1, INT32_MIN | 1, INT32_MIN | 1 << 30}
    for _, value in desc["members"]:
        values.update((value, value | INT32_MIN, ~value))
    return sorted(values)


@pytest.mark.parametrize("desc", FLAGS, ids=[d["name"] for d in FLAGS])
def test_every_int32_flag_value_crosses_unchanged(desc):
    name = desc["name"]
    E = enum_type(desc)
    net_name = MODEL.net_name(desc)
    to_clr, to_py = converters(name)
    holder = net_object(net_name)
    for value in flag_values(desc):
        member = to_py(value)                                   # the converter the class bindings use
        assert type(member) is E and int(member) == value, value
        assert E(value) is member and to_clr(member) == value
        boxed = member._as_uni_enum()                           # Python to .NET ...
        assert standin.object_text(boxed.handle) == "%s(%d)" % (net_name, value)
        assert int(E._reinterpret_obj(boxed)) == value          # ... and back
        standin.set_property(handle_of(holder), "set_value__", "int %d" % value)   # the boxed value
        assert int(E._cast_to(holder).value) == value and int(E._cast_as(holder).value) == value
        assert int(pickle.loads(pickle.dumps(member))) == value
    # Every member is still listed, in definition order, whatever the interpreter iterates.
    assert [(n, int(v)) for n, v in E.__members__.items()] == list(desc["members"])


def test_flag_property_keeps_bit_31():
    d = m.DataRecordSet()
    for value in (INT32_MIN | 8, -1, 1 << 30, 0):
        standin.set_property(handle_of(d), "Options", "int %d" % value)
        read = d.options
        assert type(read) is m.OptionsValue and int(read) == value
        d.options = read
        assert standin.property_text(handle_of(d), "Options") == "int %d" % value


def test_combining_flag_members_keeps_the_value():
    G = m.GlueSettings
    assert int(G.DISABLED | G.UNDEFINED) == -2147450880
    assert int(~G.GUIDES) == -2 and int(G(-1) & G.DISABLED) == 32768
    assert G.UNDEFINED in G(-2147450880) and G.DISABLED in G(-2147450880)
    S = m.StyleValue
    assert int(S.BOLD | S.ITALIC) == 51 and int(S.BOLD | S.UNDERLINE) == 21 and S(17) is S.BOLD
    W = m.WindowStateValue
    assert int(W.DOCKED_LEFT | W.ACTIVE) == 67108865 and int(W.MAXIMIZED | W.UNDEFINED) == -1073741824


def test_members_as_the_tables_give_them():
    assert [(n, int(v)) for n, v in m.AlignNameValue.__members__.items()] == [
        ("ALIGN_TEXT_LEFT", 1), ("ALIGN_TEXT_CENTER", 2), ("ALIGN_TEXT_RIGHT", 3), ("UNDEFINED", -2147483648)]
    assert [(n, int(v)) for n, v in m.BOOL.__members__.items()] == [("UNDEFINED", 0), ("FALSE", 1), ("TRUE", 2)]
    assert m.BOOL.FALSE == True and m.BOOL.UNDEFINED == False  # noqa: E712  (they are their integers)
    assert list(m.FileFormatType)[21:24] == [m.FileFormatType.XLSB, m.FileFormatType.UNKNOWN, m.FileFormatType.PDF]
    assert m.FileFormatType(255) is m.FileFormatType.UNKNOWN
    assert m.CountryCode["LATIN_AMERIC"] == 3 and "LATIN_AMERICA" not in m.CountryCode.__members__
    assert [(x.name, int(x)) for x in list(m.MeasureConst)[:3]] == [("AC", 36), ("C", 54), ("C_D", 52)]
    names = list(m.LinePatternValue.__members__)
    assert names[names.index("SHORT_DASH_DOUBLE_DOT") + 1] == "CUSTOM_MASTER" and m.LinePatternValue.CUSTOM_MASTER == 254
    assert list(m.LoadDataFilterOptions)[0] is m.LoadDataFilterOptions.ALL and m.LoadDataFilterOptions.ALL == 2147483647
    assert m.FromPartValue.CONTROL_POINT == 100 and m.BevelLightingTypeValue.UNDEFINED == 27
    assert m.GlueSettings.DISABLED == 32768 and m.GlueSettingsValue.GLUE_IS_DISABLED == 32768
    combined = m.LoadDataFilterOptions.VBA | m.LoadDataFilterOptions.FONT
    assert type(combined) is int and combined == 10


def test_second_group_as_the_tables_give_them():
    values = lambda E: [int(v) for v in E.__members__.values()]  # noqa: E731
    assert values(m.OptionsValue) == [1, 4, 2, 16, 8, -2147483648]          # definition order, not value order
    assert values(m.StyleValue) == [17, 34, 4, 8, -2147483648]              # multi-bit members kept as they are
    assert list(m.WindowStateValue.__members__)[:3] == ["RESTORED", "MAXIMIZED", "MINIMIZED"]
    assert m.WindowStateValue.DOUBLEING == 16 and 512 not in values(m.WindowStateValue)
    assert m.RotationTypeValue(7) is m.RotationTypeValue.UNDEFINED and m.ShapePlaceStyleValue.UNDEFINED == 28
    assert len(m.PresetCameraType) == 62 and m.PresetCameraType.PERSPECTIVE_RIGHT == 61
    assert (m.PageLineJumpDirYValue.DEFAULTLEFT, m.ShapePlowCodeValue.NOMOVE_SHAPE, m.PresetThemeValue.WHISP) == (0, 1, 38)
    assert list(m.SaveFileFormat)[-1] is m.SaveFileFormat(25) is m.SaveFileFormat.DRAWIO
    assert type(m.SnapExtensions.ENDPOINT | m.SnapExtensions.MIDPOINT) is m.SnapExtensions
    assert type(m.SnapExtensionsValue.SNAP_TO_END_POINT_EXTENSION | m.SnapExtensionsValue.SNAP_TO_MID_POINT_EXTENSION) is int
    assert converters("ObjectType")[0](m.ObjectType.LINKED_OBJECT | m.ObjectType.CONTROL) == 1280
    for call in (lambda: m.RotationTypeValue(-2147483648), lambda: m.PresetColorMatricsValue(0),
                 lambda: m.RulerDensityValue(0), lambda: m.WindowTypeValue(0), lambda: m.WarningType(-2147483648),
                 lambda: m.RemoveHiddenInfoItem(6), lambda: m.ToPartValue(5)):
        with pytest.raises(ValueError):
            call()


@pytest.mark.parametrize("call", [
    lambda: m.AlignNameValue(0), lambda: m.IconSizeValue(0), lambda: m.ConnectedShapesFlags(-2147483648),
    lambda: m.LoadDataFilterOptions(3),  # an IntEnum, whatever its values look like
], ids=["AlignNameValue", "IconSizeValue", "ConnectedShapesFlags", "LoadDataFilterOptions"])
def test_value_without_member_is_the_enum_modules_error(call):
    with pytest.raises(ValueError):
        call()


# --- descriptors and their call rules -----------------------------------------------------------

A = m.AlignNameValue


@pytest.mark.parametrize("call, message", [
    (lambda: type(A.UNDEFINED).get_type(), "unbound method get_type() needs a 'self' argument"),
    (lambda: A._as_uni_enum(), "unbound method _as_uni_enum() needs a 'self' argument"),
    (lambda: A._cast_from(3), "descriptor '_cast_from' for 'AlignNameValue' objects doesn't apply to a 'int' object"),
    (lambda: A.get_type(m.BOOL.TRUE),
     "descriptor 'get_type' for 'AlignNameValue' objects doesn't apply to a 'BOOL' object"),
    (lambda: A._type_of(1), "_type_of() takes no arguments (1 given)"),
    (lambda: A.UNDEFINED.get_type(1), "get_type() takes no arguments (1 given)"),
    (lambda: A._cast_to(), "_cast_to() takes exactly one argument (0 given)"),
    (lambda: A._is_assignable(1, 2), "_is_assignable() takes exactly one argument (2 given)"),
    (lambda: A.UNDEFINED._cast_from(), "_cast_from() takes exactly one argument (0 given)"),
    (lambda: A._cast_as(obj=None), "_cast_as() takes exactly one argument (0 given)"),
    (lambda: A._reinterpret_obj(None, obj=None), "_reinterpret_obj() takes no keyword arguments"),
])
def test_call_rules_refuse_before_the_operation_runs(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert clr_calls() == []


def test_operations_reach_through_members_and_the_type_alike():
    assert A.UNDEFINED._type_of().handle != 0                # a static operation read from a member
    assert A.get_type(A.ALIGN_TEXT_LEFT).handle != 0        # an instance operation from the type
    assert A.UNDEFINED._cast_from(object()).status == 0
    assert clr_calls() == [ALIGN_WRAPPER + ".btp_TypeOf(<ptr>)", ALIGN_WRAPPER + ".btp_GetType(1, <ptr>)"]


# --- type-level operations against the .NET wrapper type ----------------------------------------

def test_type_objects_and_boxed_values():
    t = A._type_of()
    assert type(t).__name__ == "NetType" and standin.object_text(t.handle) == "Brivex.Diagram.AlignNameValue"
    assert standin.object_text(A.UNDEFINED.get_type().handle) == "Brivex.Diagram.AlignNameValue"
    boxed = A.ALIGN_TEXT_CENTER._as_uni_enum()
    assert standin.object_text(boxed.handle) == "Brivex.Diagram.AlignNameValue(2)"
    assert A._reinterpret_obj(boxed) is A.ALIGN_TEXT_CENTER
    flags = m.GlueSettings.GUIDES | m.GlueSettings.HANDLES
    assert m.GlueSettings._reinterpret_obj(flags._as_uni_enum()) == flags
    calls = clr_calls()
    assert calls[:3] == [ALIGN_WRAPPER + ".btp_TypeOf(<ptr>)", ALIGN_WRAPPER + ".btp_GetType(-2147483648, <ptr>)",
                         ALIGN_WRAPPER + ".btp_AsUniEnum(2, <ptr>)"]
    assert re.fullmatch(re.escape(ALIGN_WRAPPER) + r"\.btp_ReInterpretObj\(Brivex\.Diagram\.AlignNameValue#\d+, <ptr>\)",
                        calls[3])
    assert calls[4].endswith(".btp_AsUniEnum(3, <ptr>)")


def test_reinterpret_wants_a_net_object():
    with pytest.raises(TypeError) as info:
        A._reinterpret_obj(5)
    assert str(info.value) == "_reinterpret_obj() expects a .Net Object argument, got a int object"
    assert clr_calls() == []
    with pytest.raises(RuntimeError, match=r"InvalidCastException.*'System\.Type' to type 'Brivex\.Diagram\.BOOL'"):
        m.BOOL._reinterpret_obj(m.BOOL._type_of())


@pytest.mark.parametrize("call", [
    lambda: A._cast_to(3), lambda: A._cast_to("x"), lambda: A._cast_to(A.ALIGN_TEXT_LEFT),
    lambda: A._cast_as(None), lambda: A._cast_as(3), lambda: m.BOOL._cast_as(net_object("Brivex.Diagram.BOOL", ValueHolder)),
], ids=["int", "str", "member", "as None", "as int", "as value object"])
def test_what_is_no_net_object_casts_nothing_without_a_call(call):
    result = call()
    assert (result.status, result.value) == (0, None)
    assert clr_calls() == []


def test_is_assignable_without_a_net_reference_object_is_false_without_a_call():
    assert A._is_assignable(3) is False
    assert A._is_assignable(None) is False
    assert m.BOOL._is_assignable(net_object("Brivex.Diagram.BOOL", ValueHolder)) is False
    assert clr_calls() == []


def test_casts_of_net_objects():
    boxed, other = net_object("Brivex.Diagram.BOOL"), net_object("Test.Enums.Shape")
    result = m.BOOL._cast_to(None)                  # None does reach .NET, as a null of kind 0
    assert (result.status, result.value) == (0, None)
    result = m.BOOL._cast_to(boxed)
    assert result.status == 1 and result.value is m.BOOL.UNDEFINED
    result = m.BOOL._cast_to(net_object("Brivex.Diagram.BOOL", ValueHolder))
    assert result.status == 1 and result.value is m.BOOL.UNDEFINED
    result = m.BOOL._cast_as(boxed)
    assert result.status == 1 and result.value is m.BOOL.UNDEFINED
    result = m.BOOL._cast_as(other)
    assert (result.status, result.value) == (0, None)
    assert m.BOOL._is_assignable(boxed) is True and m.BOOL._is_assignable(other) is False
    with pytest.raises(RuntimeError, match="InvalidCastException"):
        m.BOOL._cast_to(other)
    calls = clr_calls()
    assert calls[0] == BOOL_WRAPPER + ".btp_CastTo({0:null}, <ptr>)"
    assert re.fullmatch(re.escape(BOOL_WRAPPER) + r"\.btp_CastTo\(\{1:Brivex\.Diagram\.BOOL#\d+\}, <ptr>\)", calls[2])
    assert [c.split("(")[0].rsplit(".", 1)[1] for c in calls] == [
        "btp_CastTo", "btp_CastTo", "btp_CastTo", "btp_CastAs", "btp_CastAs", "btp_IsAssignable", "btp_IsAssignable",
        "btp_CastTo"]


def test_cast_to_a_value_without_member_is_the_enum_modules_error():
    # The stand-in's boxed value holds 0; AlignNameValue has no member 0.
    with pytest.raises(ValueError):
        A._cast_to(net_object("Brivex.Diagram.AlignNameValue"))


@pytest.mark.parametrize("method, call", [
    ("btp_TypeOf", lambda o: m.BOOL._type_of()),
    ("btp_CastTo", lambda o: m.BOOL._cast_to(o)),
    ("btp_ReInterpretObj", lambda o: m.BOOL._reinterpret_obj(m.BOOL.TRUE._as_uni_enum())),
    ("btp_AsUniEnum", lambda o: m.BOOL.TRUE._as_uni_enum()),
    ("btp_CastAs", lambda o: m.BOOL._cast_as(o)),
    ("btp_IsAssignable", lambda o: m.BOOL._is_assignable(o)),   # its answer is not taken with an error pending
    ("btp_GetType", lambda o: m.BOOL.TRUE.get_type()),
])
def test_net_exception_in_an_entry_point_is_raised(method, call):
    boxed = net_object("Brivex.Diagram.BOOL")
    standin.script_exception(BOOL_WRAPPER, method, "System.ArgumentException", "scripted")
    with pytest.raises(RuntimeError) as info:
        call(boxed)
    assert str(info.value) == "Proxy error(System.ArgumentException): scripted"


def test_cast_from_answers_nothing_without_a_call():
    for member in (A.UNDEFINED, m.BOOL.TRUE, m.GlueSettings.GUIDES):
        result = member._cast_from(net_object("Brivex.Diagram.BOOL"))
        assert (result.status, result.value) == (0, None)
    assert clr_calls() == []


def test_flag_composite_outside_int32_is_refused_not_cut():
    # Only an IntFlag can hold such a value; its low 32 bits would be a different flag set.
    wide = m.GlueSettings(1 << 40 | 1)
    with pytest.raises(OverflowError):
        wide.get_type()
    with pytest.raises(OverflowError):
        converters("GlueSettings")[0](wide)
    assert clr_calls() == []


# --- converters ---------------------------------------------------------------------------------

@pytest.mark.parametrize("name, obj, value", [
    ("AlignNameValue", A.ALIGN_TEXT_CENTER, 2),
    ("AlignNameValue", A.UNDEFINED, -2147483648),
    ("BOOL", m.BOOL.UNDEFINED, 0),
    ("BOOL", m.BOOL.TRUE, 2),
    ("GlueSettings", m.GlueSettings.GUIDES | m.GlueSettings.HANDLES, 3),
    ("GlueSettings", m.GlueSettings.NONE, 0),
    ("GlueSettings", m.GlueSettings.UNDEFINED, -2147483648),
])
def test_member_reaches_net_as_its_int32(name, obj, value):
    assert converters(name)[0](obj) == value


def test_bound_members_are_taken_by_integer_parameters():
    to_int32 = LIB.fn_conv_py_long_to_clr_int32
    to_int32.restype, to_int32.argtypes = ctypes.c_int, [ctypes.py_object, ctypes.POINTER(ctypes.c_int)]
    for member in (A.UNDEFINED, m.BOOL.TRUE, m.GlueSettings.GUIDES | m.GlueSettings.HANDLES):
        out = ctypes.c_int()
        assert to_int32(member, ctypes.byref(out)) == 1 and out.value == int(member)


@pytest.mark.parametrize("name, obj, shown", [
    ("AlignNameValue", 2, "int"),
    ("AlignNameValue", None, "NoneType"),
    ("AlignNameValue", m.AlignmentValue.LEFT, "AlignmentValue"),
    ("BOOL", True, "bool"),
    ("BOOL", m.LoadDataFilterOptions.ALL, "LoadDataFilterOptions"),
    ("GlueSettings", 3, "int"),
    ("GlueSettings", m.GlueSettingsValue.GLUE_TO_GUIDES, "GlueSettingsValue"),
    ("ConLineJumpDirYValue", m.ConLineJumpDirXValue.PAGE_DEFAULT, "ConLineJumpDirXValue"),
])
def test_anything_but_an_own_member_is_refused(name, obj, shown):
    desc = next(d for d in DESCRIPTIONS if d["name"] == name)
    to_clr = getattr(LIB, "wrpPy_conv_py_to_clr_%s_%s" % (desc["hash"], name))
    to_clr.restype, to_clr.argtypes = ctypes.c_int, [ctypes.py_object, ctypes.POINTER(ctypes.c_int)]
    out = ctypes.c_int(-7)
    with pytest.raises(TypeError) as info:
        to_clr(obj, ctypes.byref(out))
    assert str(info.value) == "can't build %s value from '%s'" % (name, shown)
    assert out.value == -7


def test_value_from_net_becomes_the_member():
    _, align = converters("AlignNameValue")
    assert align(2) is A.ALIGN_TEXT_CENTER
    for missing in (0, 7):
        with pytest.raises(ValueError):
            align(missing)
    _, boolean = converters("BOOL")
    assert [boolean(v) for v in (0, 1, 2)] == [m.BOOL.UNDEFINED, m.BOOL.FALSE, m.BOOL.TRUE]
    _, glue = converters("GlueSettings")
    combined = glue(3)
    assert type(combined) is m.GlueSettings and combined == m.GlueSettings.GUIDES | m.GlueSettings.HANDLES
    _, bevel = converters("BevelLightingTypeValue")
    assert bevel(27) is m.BevelLightingTypeValue.UNDEFINED
    with pytest.raises(ValueError):
        bevel(-2147483648)
    assert clr_calls() == []


class _AnswersFalse(dict):
    """A value map whose lookups the enum module makes through __getitem__."""
    def __getitem__(self, value):
        return m.BOOL.FALSE


@pytest.mark.parametrize("value_map, value, expected", [
    (dict, 2, ValueError),                      # a map without the value: the type's own refusal
    (lambda: _AnswersFalse({2: m.BOOL.TRUE}), 2, "FALSE"),   # not a plain dict: its own lookup decides
    (lambda: {2: m.BOOL.FALSE}, 2, "FALSE"),    # whatever the map holds is the answer
], ids=["empty map", "dict subclass", "replaced entry"])
def test_value_from_net_is_what_the_type_answers(monkeypatch, value_map, value, expected):
    _, to_py = converters("BOOL")
    monkeypatch.setattr(m.BOOL, "_value2member_map_", value_map())
    if expected is ValueError:
        for call in (lambda: m.BOOL(value), lambda: to_py(value)):
            with pytest.raises(ValueError):
                call()
    else:
        assert to_py(value) is m.BOOL(value) is getattr(m.BOOL, expected)


def test_flag_missing_survives_an_entry_removed_while_it_reads(run_py):
    # A negative value no member holds is made by the type's _missing_, which reads every entry of
    # _member_map_; reading one that is no int runs its __index__, which here takes it out of the map.
    code = """
import json
import brivex.diagram as m
G = m.GlueSettings
class Leaving:
    def __index__(self):
        G._member_map_.popitem()     # the entry's key has no other reference
        return 1
G._member_map_["".join(["LEAV", "ING"])] = Leaving()
value = -2147483647
member = G(value)
print("@@" + json.dumps([type(member) is G, int(member)]))
"""
    assert run_py(code).json() == [True, -2147483647]


# --- lifetime, laziness and failures (fresh processes) ------------------------------------------

def test_missing_entry_point_fails_exactly_that_enumerations_operations(run_py):
    # Hidden after the import: binding happens on first use, so import bound nothing yet.
    code = '''
import json, ctypes, standin
import brivex.diagram as m
standin.hide("%s", "btp_GetType")
standin.log_clear()
A = m.AlignNameValue
calls = dict(
    _type_of=lambda: A._type_of(), _cast_to=lambda: A._cast_to(None), _reinterpret_obj=lambda: A._reinterpret_obj(5),
    _as_uni_enum=lambda: A.UNDEFINED._as_uni_enum(), _cast_as=lambda: A._cast_as(None),
    _is_assignable=lambda: A._is_assignable(None), get_type=lambda: A.UNDEFINED.get_type())
out = {}
for name, call in calls.items():
    texts = []
    for _ in range(2):
        try:
            call()
            texts.append(None)
        except TypeError as e:
            texts.append(str(e))
    out[name] = texts
r = A.UNDEFINED._cast_from(1)
out["_cast_from"] = [r.status, r.value]
lib = ctypes.PyDLL(m.__file__)
f = lib.wrpPy_conv_clr_to_py_92FFA233_AlignNameValue
f.restype, f.argtypes = ctypes.py_object, [ctypes.c_int]
out["converted"] = f(3) is A.ALIGN_TEXT_RIGHT
out["other"] = m.BOOL.TRUE.get_type() is not None
out["log"] = standin.log()
print("@@" + json.dumps(out))
''' % ALIGN_WRAPPER
    out = run_py(code).json()
    message = ("While initializing the host for the '%s (Assembly=WrpInterop.Brivex.Diagram)' type, an error "
               "occurred - Method 'btp_GetType' not found (error=" % ALIGN_WRAPPER)
    for name in OPERATIONS:
        if name == "_cast_from":
            continue
        first, second = out[name]
        assert first == second and first.startswith(message) and re.fullmatch(r"-?\d+\)", first[len(message):]), name
    assert out["_cast_from"] == [0, None] and out["converted"] and out["other"]
    assert out["log"] == [BOOL_WRAPPER + ".btp_GetType(2, <ptr>)"]


def test_deleting_the_module_attribute_leaves_the_converters_working(run_py):
    code = '''
import ctypes, json
import brivex.diagram as m
lib = ctypes.PyDLL(m.__file__)
to_py = lib.wrpPy_conv_clr_to_py_92FFA233_AlignNameValue
to_py.restype, to_py.argtypes = ctypes.py_object, [ctypes.c_int]
to_clr = lib.wrpPy_conv_py_to_clr_92FFA233_AlignNameValue
to_clr.restype, to_clr.argtypes = ctypes.c_int, [ctypes.py_object, ctypes.POINTER(ctypes.c_int)]
before = id(m.AlignNameValue)
del m.AlignNameValue
member = to_py(2)
out = ctypes.c_int()
print("@@" + json.dumps([id(type(member)) == before, member.name, to_clr(member, ctypes.byref(out)), out.value]))
'''
    assert run_py(code).json() == [True, "ALIGN_TEXT_CENTER", 1, 2]


def test_failed_initialiser_fails_the_import_and_clears_the_type(run_py):
    # Modules the import reads are loaded first, so only the enumerations meet the replaced base.
    code = IMPORT_CHAIN + '''
import ctypes, enum, importlib.util
import uuid, decimal, datetime, io, pathlib, traceback, weakref, os
real = enum.IntEnum
# Only AlignNameValue meets the replacement: the sub-modules' enumerations are built before it.
def refuse(name, members):
    if name != "AlignNameValue":
        return real(name, members)
    raise LookupError("refused " + name)
def not_a_type(name, members):
    return 42 if name == "AlignNameValue" else real(name, members)
out = []
for replacement in (refuse, not_a_type):
    enum.IntEnum = replacement
    out.append(attempt())
enum.IntEnum = real
lib = ctypes.PyDLL(importlib.util.find_spec("brivex.diagram").origin)
to_clr = lib.wrpPy_conv_py_to_clr_92FFA233_AlignNameValue
to_clr.restype, to_clr.argtypes = ctypes.c_int, [ctypes.py_object, ctypes.POINTER(ctypes.c_int)]
to_py = lib.wrpPy_conv_clr_to_py_92FFA233_AlignNameValue
to_py.restype, to_py.argtypes = ctypes.py_object, [ctypes.c_int]
for call in (lambda: to_clr(1, ctypes.byref(ctypes.c_int())), lambda: to_py(1)):
    try:
        call()
    except Exception as e:
        out.append(type(e).__name__)
out.append(attempt())
import brivex.diagram as m
out.append(to_py(2) is m.AlignNameValue.ALIGN_TEXT_CENTER)
print("@@" + json.dumps(out))
'''
    refused, not_a_type, cleared_to_clr, cleared_to_py, again, works = run_py(code).json()
    outer = [["ImportError", "One or more errors occurred while loading the module 'brivex.diagram' (-1006)"],
             ["ImportError", "Type initialization internal error (-1013) <brivex.diagram.AlignNameValue>"]]
    assert refused == outer + [["LookupError", "refused AlignNameValue"]]
    assert not_a_type[:3] == outer + [["ImportError", "Type initialization internal error (-1021) <AlignNameValue>"]]
    assert (cleared_to_clr, cleared_to_py) == ("TypeError", "SystemError")
    assert again is None and works is True


# --- the description checks -----------------------------------------------------------------------

GOOD = {
    "kind": "enum", "name": "Sample", "hash": "0123ABCD", "net_hash": "89ABCDEF", "converters": "both",
    "members": [("FIRST_ONE", 0), ("SECOND2", 1), ("UNDEFINED", -2147483648)],
}


@pytest.mark.parametrize("change, message", [
    (dict(hash="0123abcd"), "'hash' must be 8 upper-case hexadecimal digits"),
    (dict(net_hash="89ABCDE"), "'net_hash' must be 8 upper-case hexadecimal digits"),
    (dict(members=[("FirstOne", 0), ("UNDEFINED", -2147483648)]), "member name 'FirstOne' is not UPPER_SNAKE_CASE"),
    (dict(members=[("FIRST__ONE", 0), ("UNDEFINED", -2147483648)]), "member name 'FIRST__ONE' is not UPPER_SNAKE_CASE"),
    (dict(members=[("BIG", 2147483648), ("UNDEFINED", -2147483648)]), "value 2147483648 is not a 32-bit signed integer"),
    (dict(members=[("YES", True), ("UNDEFINED", -2147483648)]), "value True is not a 32-bit signed integer"),
    (dict(members=[("A", 0), ("A", 1), ("UNDEFINED", -2147483648)]), "member A is listed twice"),
    (dict(members=[("A", 0), ("B", 0), ("UNDEFINED", -2147483648)]), "member B repeats the value 0"),
    (dict(members=[("A", 0), ("B", 1)]), "do not end with UNDEFINED = -2147483648"),
    (dict(departures=["no_undefined"]), "declares 'no_undefined' but has an UNDEFINED member"),
    (dict(converters="some"), "'converters' must be one of both, py_to_clr, clr_to_py, none"),
    (dict(count=4), "'count' says 4 members, 'members' lists 3"),
    (dict(base="IntFlag"), "unknown keys base"),
    (dict(module="nowhere"), "no sub-module 'nowhere' is described"),
    (dict(name="Other"), "is not among the root enumerations"),
], ids=lambda v: v if isinstance(v, str) else None)
def test_wrong_description_is_rejected_with_its_fault(tmp_path, change, message):
    desc = dict(GOOD, **change)
    (tmp_path / "enums").mkdir()
    (tmp_path / "enums" / ("%s.desc" % desc["name"])).write_text(repr(desc))
    (tmp_path / "root_types.desc").write_text(repr({"kind": "root_types", "classes": [], "enums": ["Sample"]}))
    proc = subprocess.run([sys.executable, BINDGEN, "--bindings", str(tmp_path), "--out", str(tmp_path / "out"),
                           "--list"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    assert proc.returncode == 1
    assert message in proc.stderr and ("%s.desc" % desc["name"]) in proc.stderr


def test_good_description_gives_both_sides(tmp_path):
    (tmp_path / "enums").mkdir()
    (tmp_path / "enums" / "Sample.desc").write_text(repr(dict(GOOD, flag=True, departures=[])))
    proc = subprocess.run([sys.executable, BINDGEN, "--bindings", str(tmp_path), "--out", str(tmp_path / "out")],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    assert proc.returncode == 0, proc.stderr
    product = (tmp_path / "out" / "product" / "enums" / "Sample.cpp").read_text()
    assert '"WrpNs_Brivex.WrpNs_Diagram.WrpCs_Sample_89ABCDEF"' in product
    assert ".flag = true," in product and '{"UNDEFINED", -2147483648},' in product
    assert '.module = "brivex.diagram",' in product
    for declaration in ('PyObject* wrpPy_eypi_0123ABCD_Sample()',
                        'int wrpPy_conv_py_to_clr_0123ABCD_Sample(PyObject* obj, int* value)',
                        'PyObject* wrpPy_conv_clr_to_py_0123ABCD_Sample(int value)'):
        assert 'extern "C" %s noexcept' % declaration in product
    standin_side = (tmp_path / "out" / "standin" / "enums" / "Sample.cpp").read_text()
    assert '"Brivex.Diagram.Sample"' in standin_side


def test_sub_module_enumeration_is_found_from_the_root_module(tmp_path):
    (tmp_path / "saving").mkdir()
    (tmp_path / "saving" / "saving.desc").write_text(repr({
        "kind": "submodule", "name": "saving", "hash": "E7A2C1D5", "namespace": "Brivex.Diagram.Saving"}))
    (tmp_path / "saving" / "Sample.desc").write_text(repr(dict(GOOD, module="saving")))
    (tmp_path / "root_types.desc").write_text(repr({"kind": "root_types", "classes": [], "enums": []}))
    proc = subprocess.run([sys.executable, BINDGEN, "--bindings", str(tmp_path), "--out", str(tmp_path / "out")],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    assert proc.returncode == 0, proc.stderr
    product = (tmp_path / "out" / "product" / "enums" / "saving" / "Sample.cpp").read_text()
    assert '.module = "brivex.diagram",' in product and '.qualname = "saving.Sample",' in product
    assert '"WrpNs_Brivex.WrpNs_Diagram.WrpNs_Saving.WrpCs_Sample_89ABCDEF"' in product
