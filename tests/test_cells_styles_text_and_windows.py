"""Cells, formula records, style sheets, text items, windows and the time-line helper: what these
classes add to the class-binding family (overload choice, base relations, their own kinds)."""
import datetime

import pytest

import brivex.diagram as m
import standin

UNIT = list(m.MeasureConst)[0]


@pytest.fixture
def calls():
    """The entry points the stand-in saw during the test, as 'Type.entry(args)' with the namespace cut."""
    standin.log_clear()

    def read(wrapper=""):
        return [e.split(".", 2)[-1] for e in standin.log() if e.startswith("WrpNs_") and wrapper in e]
    return read


def _entry(line):
    return line.split("(", 1)[0].rsplit(".", 1)[-1]


OVERLOADS = [
    # class, args, keywords, the constructor entry point it reaches
    ("StrValue", ("a",), {}, "ctor_000_StrValue"),
    ("StrValue", (None,), {}, "ctor_000_StrValue"),
    ("StrValue", ("a", None), {}, "ctor_001_StrValue"),        # None is a null ufe: 002 is never reached
    ("StrValue", ("a",), {"ufe": None}, "ctor_001_StrValue"),
    ("StrValue", ("a", UNIT), {}, "ctor_002_StrValue"),        # 001 refuses the member, 002 takes it
    ("StrValue", ("a",), {"unit": UNIT}, "ctor_002_StrValue"),
    ("Str2Value", ("a",), {}, "ctor_000_Str2Value"),
    ("Str2Value", (), {"value": "a", "ufev": None}, "ctor_001_Str2Value"),
    ("UnitFormulaErr", (), {}, "ctor_001_UnitFormulaErr"),
    ("UnitFormulaErr", (), {"unit": UNIT, "f": "x", "err": None}, "ctor_000_UnitFormulaErr"),
    ("SolutionXML", (), {}, "ctor_001_SolutionXML"),
    ("SolutionXML", ("n", "<x/>"), {}, "ctor_000_SolutionXML"),
]


@pytest.mark.parametrize("name,args,kwargs,entry", OVERLOADS,
                         ids=["%s-%s" % (o[0], o[3][5:8]) + "-%d" % i for i, o in enumerate(OVERLOADS)])
def test_constructor_overload_chosen(calls, name, args, kwargs, entry):
    getattr(m, name)(*args, **kwargs)
    assert [_entry(c) for c in calls() if "ctor_" in c] == [entry]


@pytest.mark.parametrize("name,args,texts", [
    ("StrValue", (), ["function missing required argument 'value' (pos 1)"] * 3),
    ("Str2Value", (), ["function missing required argument 'value' (pos 1)"] * 2),
    ("Str2Value", ("a", UNIT), [None, "can't build UnitFormulaErrV value from 'MeasureConst'"]),
    ("StrValue", (5,), ["can't build String from 'int'"] * 3),
    ("UnitFormulaErr", (1, "f", "e"), ["can't build MeasureConst value from 'int'", None]),
    ("SolutionXML", ("n",), [None, None]),
])
def test_no_overload_parses_lists_every_complaint(calls, name, args, texts):
    with pytest.raises(TypeError) as info:
        getattr(m, name)(*args)
    complaints = info.value.args[0]
    assert isinstance(complaints, list) and len(complaints) == len(texts)
    for got, expected in zip(complaints, texts):
        assert isinstance(got, str) and (expected is None or got == expected)
    assert not [c for c in calls() if "ctor_" in c]


def test_str2_value_round_trips_through_its_base(calls):
    cell = m.Str2Value("a")
    assert isinstance(cell, m.StrValue)
    for text in ("caf\u00e9", "", None):
        cell.value = text
        assert cell.value == text
    # value is StrValue's property: it runs StrValue's entry points on the Str2Value's handle.
    assert all("WrpCs_StrValue_" in c for c in calls() if "_Value(" in c)
    ufev = m.UnitFormulaErrV(UNIT, "f", "e", "v")
    cell.ufev = ufev
    assert type(cell.ufev) is m.UnitFormulaErrV and cell.ufev == ufev
    cell.ufe = ufev                                    # a UnitFormulaErrV is a UnitFormulaErr
    assert type(cell.ufe) is m.UnitFormulaErr and cell.ufe == ufev
    with pytest.raises(TypeError, match="can't build UnitFormulaErrV value from 'brivex.diagram.UnitFormulaErr'"):
        cell.ufev = m.UnitFormulaErr()
    assert cell.ufev == ufev
    cell.ufev = None
    assert cell.ufev is None
    # A Str2Value goes wherever a StrValue is taken.
    char = m.Char()
    char.font_name = cell
    assert type(char.font_name) is m.StrValue and char.font_name == cell


def test_formula_record_subclass_reads_base_fields_through_base_table(calls):
    ufev = m.UnitFormulaErrV(UNIT, "f", "e", "v")
    ufev.f = "=1+1"
    ufev.v = "2"
    ufev.unit = UNIT
    assert (ufev.f, ufev.v, ufev.unit) == ("=1+1", "2", UNIT)
    entries = {_entry(c): c for c in calls()}
    assert "WrpCs_UnitForm_AEAEFB0F" in entries["set_F"] and "WrpCs_UnitForm_B8F38CAD" in entries["set_V"]
    ufev.clone()
    assert "WrpCs_UnitForm_B8F38CAD" in [c for c in calls() if "call_000_Clone" in c][-1]


def test_style_sheet_links_take_their_own_kind(calls):
    sheet, other = m.StyleSheet(), m.StyleSheet()
    sheet.line_style = sheet
    sheet.fill_style = other
    assert type(sheet.line_style) is m.StyleSheet and sheet.line_style == sheet
    assert sheet.fill_style == other and sheet.fill_style != sheet
    sheet.text_style = None
    assert sheet.text_style is None
    setters = [c for c in calls() if "set_" in c]
    for bad, name in ((1, "int"), (m.Act(), "brivex.diagram.Act")):
        with pytest.raises(TypeError, match="can't build StyleSheet value from '%s'" % name):
            sheet.fill_style = bad
    assert [c for c in calls() if "set_" in c] == setters
    assert type(sheet.text_block) is m.TextBlock and type(sheet.style_prop) is m.StyleProp
    with pytest.raises(TypeError, match="type has no available constructor"):
        m.StyleProp()
    with pytest.raises(AttributeError):
        sheet.line = None


@pytest.mark.skipif(m.Tp.__base__ is object, reason="FormatTxt has no binding in this build yet")
def test_text_items_are_format_txt():
    assert issubclass(m.Tp, m.FormatTxt) and issubclass(m.Txt, m.FormatTxt)
    assert isinstance(m.Txt("x"), m.FormatTxt)


def test_text_items_constructors(calls):
    m.Tp(ix=-1)
    m.Txt(None)
    assert calls() == ["WrpCs_Tp_8F011131.ctor_000_Tp(-1)", "WrpCs_Txt_DBE4B640.ctor_000_Txt(None)"]
    for bad in (True, "1"):
        with pytest.raises(TypeError, match="integer argument expected"):
            m.Tp(bad)
    with pytest.raises(TypeError):
        m.Text(1)
    item = m.Txt("x")
    item.text = "y"
    assert item.text == "y"
    with pytest.raises(AttributeError):
        item.value = 1


WINDOW_KINDS = [
    # property, value, the error (None: accepted and read back)
    ("window_width", 2 ** 31, None),
    ("window_height", -2 ** 40, None),
    ("window_left", 2 ** 31, OverflowError),
    ("id", 2 ** 31, OverflowError),
    ("stencil_group_pos", True, TypeError),
    ("view_scale", 2, TypeError),
    ("view_center_y", 2.5, None),
    ("show_rulers", True, TypeError),
    ("read_only", m.BOOL.TRUE, None),
    ("document", None, None),
    ("stencil_group", 1, TypeError),
    ("page", None, None),
    ("master", 1, TypeError),
]


@pytest.mark.parametrize("name,value,error", WINDOW_KINDS, ids=["%s-%r" % (w[0], w[1]) for w in WINDOW_KINDS])
def test_window_property_kinds(calls, name, value, error):
    window = m.Window()
    if error is None:
        setattr(window, name, value)
        assert getattr(window, name) == value
    else:
        with pytest.raises(error):
            setattr(window, name, value)
        assert not [c for c in calls() if "set_" in c]


def test_window_snap_angles_is_read_only_and_rule_set_id_is_int64():
    with pytest.raises(AttributeError):
        m.Window().snap_angles = None
    rules = m.RuleSet()
    rules.id = 2 ** 40
    assert rules.id == 2 ** 40


def test_time_line_helper_static_date_functions(calls):
    start = datetime.date(2024, 1, 3)
    on_class = m.TimeLineHelper.get_week_end(start, 1)
    by_keyword = m.TimeLineHelper.get_week_end(week_start=1, start_date=start)
    helper = m.TimeLineHelper(None)
    on_instance = helper.get_week_end(start, 1)
    assert all(type(r) is datetime.datetime for r in (on_class, by_keyword, on_instance))
    assert isinstance(m.TimeLineHelper.get_double_string_from_date_time(date_time=start), str)
    ticks = "638398368000000000"
    week_ends = [c for c in calls() if "GetWeekEnd" in c]
    # Static delegates take no instance handle: the date's ticks come first.
    assert len(week_ends) == 3 and all(c.endswith("(%s, 1, <ptr>)" % ticks) for c in week_ends)
    assert [c for c in calls() if "GetDoubleString" in c][0].endswith("(%s)" % ticks)
    with pytest.raises(TypeError, match="can't build DateTime from 'str'"):
        m.TimeLineHelper.get_week_end("2024-01-03", 1)
    with pytest.raises(OverflowError):
        m.TimeLineHelper.get_week_end(start, 2 ** 31)
    helper.time_period_finish = start
    assert helper.time_period_finish == datetime.datetime(2024, 1, 3)
