"""Page settings, cells and rows: load options with the document constructors, the cell classes and
the sheet sections that hand them out, and the typed collections of paragraphs, custom properties,
data rows, validation rules, relation shapes and reviewers."""
import contextlib
import datetime
import io
import re

import pytest

import brivex.diagram as m
import helpers
import standin
# The shared list suite, run here over a collection that Python can create itself.
from test_generic_collections import (  # noqa: F401
    test_assigns_and_deletes, test_concat_repeat_extend, test_methods, test_reads_and_slices_as_a_list)

NS = "WrpNs_Brivex.WrpNs_Diagram."
# The .NET wrapper type of each class whose calls the tests read.
WRAPPER = {name: NS + "WrpCs_" + suffix for name, suffix in (
    ("Diagram", "Diagram_E655054E"), ("LoadOptions", "LoadOpti_255794EF"),
    ("LocalizeFont", "Localize_FB376307"), ("PrintPageOrientation", "PrintPag_E7D45A2D"),
    ("PageLayout", "PageLayo_82E3BCD1"), ("PageProps", "PageProp_46C49E4F"), ("PrintProps", "PrintPro_24D9BACF"),
    ("Misc", "Misc_AF65E356"), ("Protection", "Protecti_387356A4"),
    ("Para", "Para_E91FEA96"), ("ParaCollection", "ParaColl_77C9DCB0"),
    ("Prop", "Prop_A65B3FC2"), ("PropCollection", "PropColl_A88B3009"),
    ("RowCollection", "RowColle_6FA60964"), ("Rule", "Rule_55905958"), ("RuleCollection", "RuleColl_DB5358EB"),
    ("RuleInfo", "RuleInfo_43C82A45"), ("RelationShapeCollection", "Relation_D4B3F0A3"),
    ("Reviewer", "Reviewer_3E4F8CCB"), ("ReviewerCollection", "Reviewer_0047CF36"),
    ("MemoryFontSource", "MemoryFo_B42859D1"), ("Pp", "Pp_8B9FFE70"), ("Margin", "Margin_F5750E84"),
    ("MilestoneHelper", "Mileston_13A602D4"),
)}


@pytest.fixture
def calls():
    """The entry points (with their arguments) the stand-in saw of one .NET wrapper type during the test."""
    standin.log_clear()

    def read(wrapper):
        return [line[len(wrapper) + 1:] for line in standin.log() if line.startswith(wrapper + ".")]
    return read


def entries(lines):
    return [line.split("(", 1)[0] for line in lines]


def from_net(cls):
    """An object of a class that only .NET makes, as a getter would hand it out."""
    return helpers.wrap(standin.new_object("Brivex.Diagram." + cls.__name__), cls)


ANY_FORMAT = list(m.LoadFileFormat)[0]
# Not the first member: a cell that holds nothing reads as the first.
LOCALIZE = list(m.LocalizeFontValue)[1]


# ---- load options ---------------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwds, entry", [
    (("a.vsdx",), {}, "ctor_005_Diagram"),
    ((), {"filename": "a.vsdx"}, "ctor_005_Diagram"),
    ((io.BytesIO(),), {}, "ctor_006_Diagram"),
    ((), {"stream": io.BytesIO()}, "ctor_006_Diagram"),
], ids=["file", "file-keywords", "stream", "stream-keywords"])
def test_document_opens_with_load_options(calls, args, kwds, entry):
    options = m.LoadOptions(ANY_FORMAT)
    standin.log_clear()
    if kwds:
        kwds = dict(kwds, options=options)
    else:
        args = args + (options,)
    m.Diagram(*args, **kwds)
    made = calls(WRAPPER["Diagram"])
    assert entries(made) == [entry]
    assert re.search(r", Brivex\.Diagram\.LoadOptions#\d+\)$", made[0])


def test_document_refuses_other_objects_as_load_options():
    with pytest.raises(TypeError) as info:
        m.Diagram("a.vsdx", m.Row())
    texts = info.value.args[0]
    assert len(texts) == 7
    assert texts[5] == "can't build LoadOptions value from 'brivex.diagram.Row'"


def test_load_options_constructors(calls):
    m.LoadOptions()
    m.LoadOptions(ANY_FORMAT)
    m.LoadOptions(format=ANY_FORMAT)
    assert calls(WRAPPER["LoadOptions"]) == \
        ["ctor_000_LoadOptions()"] + ["ctor_001_LoadOptions(%d)" % int(ANY_FORMAT)] * 2
    with pytest.raises(TypeError) as info:
        m.LoadOptions(5)
    first, second = info.value.args[0]
    assert "argument" in first and second == "can't build LoadFileFormat value from 'int'"


def test_load_options_pages_cross_as_an_array_list(calls):
    options = m.LoadOptions()
    assert options.pages is None  # nothing held on the .NET side
    for value in ([1, 2], (3,), None):
        # The stand-in keeps no Python-side lists; what matters is what it was handed.
        with contextlib.suppress(RuntimeError):
            options.pages = value
    handed = [line.split(", ", 1)[1] for line in calls(WRAPPER["LoadOptions"]) if line.startswith("set_Pages")]
    assert handed == ["{2:<ptr>})", "{3:<ptr>})", "{0:null})"]
    with pytest.raises(TypeError, match="can't build ArrayList value from 'int'"):
        options.pages = 5


def test_load_options_class_properties(calls):
    options = m.LoadOptions()
    for name in ("load_filter", "interrupt_monitor", "font_configs"):
        setattr(options, name, None)
        assert getattr(options, name) is None
    assert [line.split(", ", 1)[1] for line in calls(WRAPPER["LoadOptions"]) if line.startswith("set_")] == \
        ["null)"] * 3
    with pytest.raises(TypeError, match="can't build AbstractInterruptMonitor value from 'int'"):
        options.interrupt_monitor = 1


# ---- cell classes ----------------------------------------------------------------------------------

# Shape A: no clone, read-only ufe; B: clone, read-only ufe; C: clone, writable ufe.
CELLS = [
    ("LocalizeFont", "C"), ("ObjType", "A"), ("ObjectKind", "B"), ("OutputFormat", "B"),
    ("PageLineJumpDirX", "A"), ("PageLineJumpDirY", "A"), ("PlaceDepth", "A"), ("PlaceFlip", "A"),
    ("PlaceStyle", "A"), ("Pos", "C"), ("PreviewScope", "B"), ("PrintPageOrientation", "B"),
    ("ResizeMode", "C"), ("RotationType", "A"), ("RouteStyle", "A"),
]


@pytest.mark.parametrize("name, shape", CELLS, ids=[c[0] for c in CELLS])
def test_cell_class_shapes(calls, name, shape):
    cls = getattr(m, name)
    value = list(getattr(m, name + "Value"))[0]  # each cell holds a member of its own enumeration
    args = (None, value) if name == "PrintPageOrientation" else (value,)
    cell = cls(*args)
    wrapper = standin.log()[0].split(".ctor_", 1)[0]  # as the constructor call names it
    if shape == "C":
        cell.ufe = None
        assert calls(wrapper)[-1].startswith("set_Ufe(")
    else:
        with pytest.raises(AttributeError):
            cell.ufe = None
    if shape == "A":
        assert not hasattr(cell, "clone")
    else:
        with pytest.raises(TypeError):
            cell.clone(1)
        cell.clone()
        assert entries(calls(wrapper))[-1] == "call_000_Clone"
    with pytest.raises(TypeError):
        del cell.value


def test_cell_value_takes_only_its_own_enumeration(calls):
    cell = m.LocalizeFont(LOCALIZE)
    assert calls(WRAPPER["LocalizeFont"]) == ["ctor_000_LocalizeFont(%d)" % int(LOCALIZE)]
    cell.value = LOCALIZE
    assert cell.value is LOCALIZE
    for bad, name in ((int(LOCALIZE), "int"), (m.BOOL.TRUE, "BOOL")):
        with pytest.raises(TypeError, match="can't build LocalizeFontValue value from '%s'" % name):
            m.LocalizeFont(bad)


def test_print_orientation_is_made_for_print_properties(calls):
    pp = from_net(m.PrintProps)
    orientation = list(m.PrintPageOrientationValue)[0]
    standin.log_clear()
    m.PrintPageOrientation(None, orientation)
    m.PrintPageOrientation(value=orientation, pp=pp)
    made = calls(WRAPPER["PrintPageOrientation"])
    assert made[0] == "ctor_000_PrintPageOrientation(null, %d)" % int(orientation)
    assert re.fullmatch(r"ctor_000_PrintPageOrientation\(Brivex\.Diagram\.PrintProps#\d+, %d\)" % int(orientation),
                        made[1])
    with pytest.raises(TypeError, match="can't build PrintProps value from 'brivex.diagram.PageProps'"):
        m.PrintPageOrientation(from_net(m.PageProps), orientation)
    with pytest.raises(TypeError):
        m.PrintPageOrientation(orientation)


# ---- sections of a sheet ---------------------------------------------------------------------------

SECTION_CELLS = [
    # section, property, .NET getter, the exact class of what it reads
    (m.PageLayout, "enable_grid", "get_EnableGrid", m.BoolValue),
    (m.PageLayout, "place_style", "get_PlaceStyle", m.PlaceStyle),
    (m.PageLayout, "page_line_jump_dir_y", "get_PageLineJumpDirY", m.PageLineJumpDirY),
    (m.PageProps, "inhibit_snap", "get_InhibitSnap", m.BoolValue),
    (m.PrintProps, "print_page_orientation", "get_PrintPageOrientation", m.PrintPageOrientation),
    (m.Misc, "obj_type", "get_ObjType", m.ObjType),
    (m.Misc, "calendar", "get_Calendar", m.Calendar),
    (m.Protection, "lock_theme_effects", "get_LockThemeEffects", m.BoolValue),
    (m.Reviewer, "color", "get_Color", m.ColorValue),
]


@pytest.mark.parametrize("section, name, getter, cell", SECTION_CELLS, ids=[s[1] for s in SECTION_CELLS])
def test_section_hands_out_new_cell_objects(section, name, getter, cell):
    obj = m.Reviewer() if section is m.Reviewer else from_net(section)
    first, second = getattr(obj, name), getattr(obj, name)
    assert type(first) is cell and type(second) is cell and first is not second
    for change in (lambda: setattr(obj, name, None), lambda: delattr(obj, name)):
        with pytest.raises(AttributeError):
            change()
    standin.script_result(WRAPPER[section.__name__], getter, "null")
    assert getattr(obj, name) is None


def test_clone_of_a_custom_property_is_always_a_prop():
    # Prop's clone is typed; the other clones hand back whatever object .NET built.
    standin.script_result(WRAPPER["Prop"], "call_000_Clone", "object Brivex.Diagram.Row")
    assert type(m.Prop().clone()) is m.Prop
    standin.script_result(WRAPPER["Para"], "call_000_Clone", "object Brivex.Diagram.Row")
    assert type(m.Para().clone()) is m.Row
    standin.script_result(WRAPPER["PageProps"], "call_000_Clone", "object Brivex.Diagram.Row")
    assert type(from_net(m.PageProps).clone()) is m.Row


def test_paragraph_cells_are_replaced_by_cell_objects(calls):
    para = m.Para()
    font = m.LocalizeFont(LOCALIZE)
    standin.log_clear()
    para.ind_first = None
    para.localize_bullet_font = font
    first, second = calls(WRAPPER["Para"])
    assert re.fullmatch(r"set_IndFirst\(Brivex\.Diagram\.Para#\d+, null\)", first)
    assert re.fullmatch(r"set_LocalizeBulletFont\(Brivex\.Diagram\.Para#\d+, Brivex\.Diagram\.LocalizeFont#\d+\)",
                        second)
    assert type(para.localize_bullet_font) is m.LocalizeFont
    refused = [
        ("flags", m.Bullet(list(m.BulletValue)[0]), TypeError,
         "can't build BoolValue value from 'brivex.diagram.Bullet'"),
        ("localize_bullet_font", m.Pos(list(m.PosValue)[0]), TypeError,
         "can't build LocalizeFont value from 'brivex.diagram.Pos'"),
        ("ix", True, TypeError, "integer argument expected, got 'bool'"),
        ("ix", 2 ** 31, OverflowError, "out of the INT32 range"),
    ]
    standin.log_clear()
    for name, value, error, text in refused:
        with pytest.raises(error, match=text):
            setattr(para, name, value)
    assert calls(WRAPPER["Para"]) == []
    with pytest.raises(TypeError):
        m.Para(1)


# ---- collections -----------------------------------------------------------------------------------

COLLECTIONS = [
    # collection, element, keyword of its own add (None: it has no add)
    (m.ParaCollection, m.Para, "item"),
    (m.PropCollection, m.Prop, "item"),
    (m.RowCollection, m.Row, "row"),
    (m.RuleCollection, m.Rule, "rule"),
    (m.RelationShapeCollection, m.RelationShape, None),
    (m.ReviewerCollection, m.Reviewer, "item"),
]


@pytest.mark.parametrize("cls, element, add_keyword", COLLECTIONS, ids=[c[0].__name__ for c in COLLECTIONS])
def test_collection_own_methods_beside_the_list_rows(calls, cls, element, add_keyword):
    c = from_net(cls)
    item = element()
    wrapper = WRAPPER[cls.__name__]
    standin.log_clear()
    # The generic rows: append adds through the ICollection binding and answers None.
    assert c.append(item) is None
    assert not calls(wrapper) and len(c) == 1 and c.index(item) == 0
    if add_keyword is None:
        assert not hasattr(c, "add")
    else:
        assert c.add(**{add_keyword: item}) == 0 and c.add(None) == 0
        assert entries(calls(wrapper)) == ["call_000_Add"] * 2 and calls(wrapper)[1].endswith(", null)")
        with pytest.raises(TypeError):
            c.add(**{"row" if add_keyword == "item" else "item": item})
    # index_of has no form with the item alone: every overload's error is listed.
    with pytest.raises(TypeError) as info:
        c.index_of(item)
    assert len(info.value.args[0]) == 2
    standin.log_clear()
    c.last_index_of(item)
    c.last_index_of(item, 0)
    c.last_index_of(item=item, index=0, count=1)
    c.index_of(None, 0)
    assert c.copy_to(None) is None
    assert c.copy_to(index=0, array=[item], array_index=0, count=1) is None
    c.binary_search(item=item)
    assert entries(calls(wrapper)) == ["call_000_LastIndexOf", "call_001_LastIndexOf", "call_002_LastIndexOf",
                                       "call_000_IndexOf", "call_000_CopyTo", "call_001_CopyTo",
                                       "call_000_BinarySearch"]
    assert calls(wrapper)[4].endswith(", {0:null})")
    with pytest.raises(TypeError) as info:
        c.copy_to(5)
    assert info.value.args[0][0] == "can't build Array value from 'int'"
    c.capacity = -1
    assert calls(wrapper)[-1].startswith("set_Capacity(") and calls(wrapper)[-1].endswith(", -1)")


def test_paragraph_by_index(calls):
    c = from_net(m.ParaCollection)
    assert type(c.get_para(0)) is m.Para
    assert type(c.get_para(ix=0)) is m.Para
    with pytest.raises(TypeError, match="integer argument expected, got 'bool'"):
        c.get_para(True)


LOOKUPS = [
    # argument, overload reached (None: none parses), what .NET received
    (3, "call_000", "3"),
    ("Name", "call_001", "'Name'"),
    (None, "call_001", "None"),
    (True, None, ["integer argument expected, got 'bool'", "can't build String from 'bool'"]),
    (2.5, None, ["integer argument expected, got 'float'", "can't build String from 'float'"]),
    (2 ** 40, None, ["value '1099511627776' is out of the INT32 range", "can't build String from 'int'"]),
]


@pytest.mark.parametrize("cls, method, element", [
    (m.PropCollection, "GetProp", m.Prop),
    (m.ReviewerCollection, "GetReviewer", m.Reviewer),
], ids=["get_prop", "get_reviewer"])
@pytest.mark.parametrize("arg, overload, received", LOOKUPS, ids=["int", "str", "None", "bool", "float", "wide"])
def test_lookup_by_identifier_or_name(calls, cls, method, element, arg, overload, received):
    c = from_net(cls)
    lookup = getattr(c, "get_" + method[3:].lower())
    wrapper = WRAPPER[cls.__name__]
    standin.log_clear()
    if overload is None:
        with pytest.raises(TypeError) as info:
            lookup(arg)
        assert info.value.args[0] == received
        assert calls(wrapper) == []
        return
    assert type(lookup(arg)) is element
    assert calls(wrapper)[0].startswith("%s_%s(" % (overload, method))
    assert calls(wrapper)[0].endswith(", %s)" % received)
    if isinstance(arg, str):
        assert type(lookup(name=arg)) is element


class RelationShapeKind:
    """RelationShapeCollection: items are RelationShape objects, None is a null item."""
    G = "6A066A85"
    bad = 5
    bad_text = "can't build RelationShape value from 'int'"

    def __init__(self):
        self.pool = [m.RelationShape() for _ in range(6)]

    def new(self):
        return m.RelationShapeCollection()

    def item(self, k):
        return self.pool[k]

    def same(self, a, b):
        return a == b


@pytest.fixture
def kind():
    return RelationShapeKind()


# ---- rows and rules ------------------------------------------------------------------------------

WIDE = [2 ** 40, -2 ** 40, 2 ** 63 - 1]


@pytest.mark.parametrize("cls, name, net", [
    (m.Row, "row_id", "RowID"), (m.Row, "shape_id", "ShapeID"), (m.Row, "page_id", "PageID"),
    (m.Rule, "id", "ID"),
    (m.RuleInfo, "rule_set_id", "RuleSetId"), (m.RuleInfo, "rule_id", "RuleId"),
], ids=["row_id", "shape_id", "page_id", "rule-id", "rule_set_id", "rule_id"])
def test_identifiers_keep_64_bits(cls, name, net):
    obj = cls(1, 2) if cls is m.RuleInfo else cls()
    for value in WIDE:
        setattr(obj, name, value)
        assert standin.property_text(helpers.handle_of(obj), net) == "int %d" % value
        assert getattr(obj, name) == value
    with pytest.raises(TypeError, match="integer argument expected, got 'bool'"):
        setattr(obj, name, True)


def test_rule_info_takes_both_identifiers_in_order(calls):
    m.RuleInfo(7, 9)
    m.RuleInfo(rule_id=9, rule_set_id=7)
    assert calls(WRAPPER["RuleInfo"]) == ["ctor_000_RuleInfo(7, 9)"] * 2
    for args in ((7,), (7, 9.0), (7, 9, 11)):
        with pytest.raises(TypeError):
            m.RuleInfo(*args)
    with pytest.raises(TypeError):
        m.Rule(1)
    assert entries(calls(WRAPPER["RuleInfo"])) == ["ctor_000_RuleInfo"] * 2  # the refused calls reached nothing


def test_rule_properties(calls):
    rule = m.Rule()
    rule.ignored = m.BOOL.TRUE
    assert rule.ignored is m.BOOL.TRUE
    assert standin.property_text(helpers.handle_of(rule), "Ignored") == "int 2"
    with pytest.raises(TypeError, match="can't build BOOL value from 'bool'"):
        rule.ignored = True
    rule.rule_filter = None
    assert rule.rule_filter is None
    rule.description = None
    rule.category = "c\u00e9"
    assert rule.category == "c\u00e9"
    wrapper = WRAPPER["Rule"]
    assert [c.split(", ", 1)[1] for c in calls(wrapper) if c.startswith(("set_RuleFilter", "set_Description"))] == \
        ["null)", "None)"]


# ---- font source, text run, margin and milestone -------------------------------------------------

def test_memory_font_source_borrows_the_buffer_for_the_call(calls):
    data = bytearray(b"font")
    for value in (b"abc", data, memoryview(b"abcde")[1:3], None):
        m.MemoryFontSource(value)
    data.extend(b"++")  # the view was released: the bytearray can be resized at once
    wrapper = WRAPPER["MemoryFontSource"]
    assert calls(wrapper) == ["ctor_000_MemoryFontSource(bytes[3])", "ctor_000_MemoryFontSource(bytes[4])",
                              "ctor_000_MemoryFontSource(bytes[2])", "ctor_000_MemoryFontSource(None)"]
    with pytest.raises(TypeError) as info:
        m.MemoryFontSource("font")
    assert info.value.args == ("can't build byte[] from 'str'",)
    with pytest.raises(BufferError):
        m.MemoryFontSource(memoryview(b"abcdef")[::2])
    with pytest.raises(AttributeError):
        m.MemoryFontSource(b"x").font_data = b"y"
    assert len(calls(wrapper)) == 5


def test_text_run_needs_its_index(calls):
    m.Pp(ix=3)
    assert calls(WRAPPER["Pp"]) == ["ctor_000_Pp(3)"]
    with pytest.raises(TypeError, match="'ix'"):
        m.Pp()


def test_margin_takes_value_then_unit(calls):
    unit = list(m.MeasureConst)[1]
    m.Margin(1.5, unit)
    margin = m.Margin(unit=unit, value=1.5)
    assert calls(WRAPPER["Margin"]) == ["ctor_000_Margin(1.5, %d)" % int(unit)] * 2
    for args, text in (((1, unit), "numeric argument expected, got 'int'"),
                       ((1.5, int(unit)), "can't build MeasureConst value from 'int'")):
        with pytest.raises(TypeError, match=text):
            m.Margin(*args)
    with pytest.raises(TypeError, match="numeric argument expected, got 'int'"):
        margin.value = 2
    margin.value = 2.25
    margin.unit = unit
    assert margin.value == 2.25 and margin.unit is unit


def test_milestone_helper(calls):
    helper = m.MilestoneHelper(None)
    assert helper.refresh_milestone(timeline=None) is None
    wrapper = WRAPPER["MilestoneHelper"]
    assert [c.split(", ", 1)[-1] for c in calls(wrapper)] == ["ctor_000_MilestoneHelper(null)", "null)"]
    when = datetime.datetime(2024, 2, 29, 12, 30)
    helper.milestone_date = when
    assert helper.milestone_date == when
    # A UTC time read back from .NET keeps its zone.
    standin.script_result(wrapper, "get_MilestoneDate", "datetime 638448444000000000 1")
    assert helper.milestone_date.utcoffset() == datetime.timedelta(0)
    with pytest.raises(TypeError):
        helper.refresh_milestone()
