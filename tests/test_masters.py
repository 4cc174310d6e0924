"""The masters of a document: the master collection's own members beside its list behaviour, the
master shortcuts and their collection, and the sheet of a page or master."""
import re
import uuid

import pytest

import brivex.diagram as m
import helpers
import standin

pytestmark = pytest.mark.usefixtures("fresh_log", "module_handles_balanced")

NS = "WrpNs_Brivex.WrpNs_Diagram."
MASTERS = NS + "WrpCs_MasterCo_71DDFC84"
SHORTCUT = NS + "WrpCs_MasterSh_E7768520"
SHORTCUTS = NS + "WrpCs_MasterSh_49F1FF5D"
SHEET = NS + "WrpCs_PageShee_D7384A19"


def received(cls):
    """An object as .NET hands it out."""
    return helpers.wrap(standin.new_object("Brivex.Diagram." + cls.__name__), cls)


def calls(wrapper):
    """The calls of the wrapper type's entry points since the log was cleared, objects written
    as <Class>."""
    prefix = wrapper + "."
    return [re.sub(r"Brivex\.Diagram\.(\w+)#\d+", r"<\1>", e[len(prefix):])
            for e in standin.log() if e.startswith(prefix)]


# ---- master collection ---------------------------------------------------------------------------

def test_document_masters_are_a_list_of_masters():
    masters = m.Diagram().masters
    assert type(masters) is m.MasterCollection
    ms = [m.Master() for _ in range(3)]
    masters.extend(ms[:2])
    masters.append(ms[2])
    assert len(masters) == masters.length == 3
    assert [type(x) for x in masters] == [m.Master] * 3 and list(masters) == ms
    assert masters[1] == ms[1] and ms[2] in masters and masters.index(ms[2]) == 2


# (call, the entry point and arguments .NET receives)
OWN_MEMBERS = [
    (lambda c, x: c.index_of(x, 1), "call_000_IndexOf(<MasterCollection>, <Master>, 1)"),
    (lambda c, x: c.index_of(item=x, index=1, count=2), "call_001_IndexOf(<MasterCollection>, <Master>, 1, 2)"),
    (lambda c, x: c.last_index_of(x), "call_000_LastIndexOf(<MasterCollection>, <Master>)"),
    (lambda c, x: c.last_index_of(x, 4), "call_001_LastIndexOf(<MasterCollection>, <Master>, 4)"),
    (lambda c, x: c.last_index_of(x, 4, 2), "call_002_LastIndexOf(<MasterCollection>, <Master>, 4, 2)"),
    (lambda c, x: c.copy_to(None), "call_000_CopyTo(<MasterCollection>, {0:null})"),
    (lambda c, x: c.copy_to(index=1, array=None, array_index=2, count=3),
     "call_001_CopyTo(<MasterCollection>, 1, {0:null}, 2, 3)"),
    (lambda c, x: c.add(master=x), "call_000_Add(<MasterCollection>, <Master>)"),
    (lambda c, x: c.get_master(5), "call_000_GetMaster(<MasterCollection>, 5)"),
    (lambda c, x: c.get_master_by_name(None), "call_000_GetMasterByName(<MasterCollection>, None)"),
    (lambda c, x: c.get_max_rel_id(), "call_000_GetMaxRelID(<MasterCollection>)"),
    (lambda c, x: c.is_exist_rel_id("rId3"), "call_000_IsExistRelId(<MasterCollection>, 'rId3')"),
    (lambda c, x: c.is_exist(name="Box"), "call_000_IsExist(<MasterCollection>, 'Box')"),
    (lambda c, x: c.binary_search(x), "call_000_BinarySearch(<MasterCollection>, <Master>)"),
]


@pytest.mark.parametrize("call,received_call", OWN_MEMBERS, ids=[c[1].split("(")[0] for c in OWN_MEMBERS])
def test_master_collection_member_reaches_its_entry_point(call, received_call):
    masters, master = received(m.MasterCollection), m.Master()
    standin.log_clear()
    call(masters, master)
    assert calls(MASTERS) == [received_call]


def test_master_collection_results():
    masters = received(m.MasterCollection)
    standin.script_result(MASTERS, "call_000_GetMaster", "object Brivex.Diagram.Master")
    assert type(masters.get_master(1)) is m.Master
    standin.script_result(MASTERS, "call_000_GetMasterByName", "null")
    assert masters.get_master_by_name("none") is None
    standin.script_result(MASTERS, "call_000_IsExist", "bool 1")
    assert masters.is_exist("Box") is True
    assert masters.is_exist_rel_id("rId1") is False
    standin.script_result(MASTERS, "call_000_Add", "int 4")
    assert masters.add(m.Master()) == 4
    standin.script_result(MASTERS, "call_000_GetMaxRelID", "int 9")
    assert masters.get_max_rel_id() == 9


def test_master_collection_refusals():
    masters, master = received(m.MasterCollection), m.Master()
    standin.log_clear()
    # No overload of index_of takes the item alone: the list's own index() is that search.
    with pytest.raises(TypeError) as caught:
        masters.index_of(master)
    assert isinstance(caught.value.args[0], list) and len(caught.value.args[0]) == 2
    with pytest.raises(TypeError) as caught:
        masters.last_index_of(item=master, count=2)
    assert isinstance(caught.value.args[0], list) and len(caught.value.args[0]) == 3
    with pytest.raises(TypeError, match="^can't build Master value from 'str'$"):
        masters.add("Box")
    with pytest.raises(TypeError, match="^can't build String from 'int'$"):
        masters.is_exist(3)
    with pytest.raises(TypeError):
        masters.get_max_rel_id(1)
    assert calls(MASTERS) == []


def test_master_collection_properties():
    masters = received(m.MasterCollection)
    shortcuts = masters.master_shortcuts
    assert type(shortcuts) is m.MasterShortcutCollection and masters.master_shortcuts is not shortcuts
    with pytest.raises(AttributeError):
        masters.master_shortcuts = shortcuts
    masters.capacity = 2 ** 31 - 1
    assert masters.capacity == 2 ** 31 - 1
    with pytest.raises(OverflowError, match=r"^value '2147483648' is out of the INT32 range$"):
        masters.capacity = 2 ** 31
    with pytest.raises(TypeError, match="^integer argument expected, got 'bool'$"):
        masters.capacity = True
    with pytest.raises(TypeError):
        del masters.capacity
    assert [c.split("(")[0] for c in calls(MASTERS)] == ["get_MasterShortcuts", "get_MasterShortcuts",
                                                         "set_Capacity", "get_Capacity"]


# ---- master shortcuts ----------------------------------------------------------------------------

def test_master_shortcut_is_made_without_arguments_only():
    shortcut = m.MasterShortcut()
    assert calls(SHORTCUT) == ["ctor_000_MasterShortcut()"]
    with pytest.raises(TypeError):
        m.MasterShortcut(1)
    with pytest.raises(TypeError):
        m.MasterShortcut(name="x")
    assert len(calls(SHORTCUT)) == 1
    assert type(shortcut) is m.MasterShortcut


def test_master_shortcut_properties_cross_by_kind():
    shortcut = m.MasterShortcut()
    handle = helpers.handle_of(shortcut)
    shortcut.icon_size = list(m.IconSizeValue)[1]
    assert shortcut.icon_size is list(m.IconSizeValue)[1]
    shortcut.align_name = list(m.AlignNameValue)[0]
    assert shortcut.align_name is list(m.AlignNameValue)[0]
    shortcut.shortcut_url = "http://example.org/box"
    assert shortcut.shortcut_url == "http://example.org/box"
    shortcut.icon = b"\x00\x01"
    assert shortcut.icon == bytearray(b"\x00\x01")
    assert standin.property_text(handle, "Icon") == "bytes 0001"
    shortcut.id = -5
    assert shortcut.id == -5
    standin.log_clear()
    shortcut.shortcut_url = None
    assert calls(SHORTCUT) == ["set_ShortcutURL(<MasterShortcut>, None)"]
    with pytest.raises(TypeError, match="^can't build IconSizeValue value from 'int'$"):
        shortcut.icon_size = 1
    with pytest.raises(TypeError, match="^can't build String from 'bytes'$"):
        shortcut.shortcut_url = b"http://example.org"
    assert len(calls(SHORTCUT)) == 1


def test_master_shortcut_collection():
    shortcuts = received(m.MasterShortcutCollection)
    items = [m.MasterShortcut(), m.MasterShortcut()]
    shortcuts.extend(items)
    assert len(shortcuts) == shortcuts.length == 2
    assert [type(s) for s in shortcuts] == [m.MasterShortcut] * 2 and shortcuts[0] == items[0]
    standin.log_clear()
    standin.script_result(SHORTCUTS, "call_000_Add", "int 2")
    assert shortcuts.add(master_shortcut=items[0]) == 2
    shortcuts.index_of(items[1], 0, 2)
    assert calls(SHORTCUTS) == ["call_000_Add(<MasterShortcutCollection>, <MasterShortcut>)",
                                "call_001_IndexOf(<MasterShortcutCollection>, <MasterShortcut>, 0, 2)"]
    with pytest.raises(TypeError):
        shortcuts.add(master=items[0])  # the master collection's keyword
    with pytest.raises(TypeError) as caught:
        shortcuts.index_of(items[0])
    assert isinstance(caught.value.args[0], list) and len(caught.value.args[0]) == 2
    with pytest.raises(TypeError, match="^can't build MasterShortcut value from 'brivex.diagram.Master'$"):
        shortcuts.binary_search(m.Master())
    assert len(calls(SHORTCUTS)) == 2


# ---- page sheet ----------------------------------------------------------------------------------

@pytest.mark.parametrize("owner", [m.Page, m.Master])
def test_sheet_of_a_page_or_master(owner):
    sheet = owner().page_sheet
    assert type(sheet) is m.PageSheet
    first, second = sheet.x_form, sheet.x_form
    assert type(first) is m.XForm and first == second and first is not second
    assert type(sheet.layers) is m.LayerCollection
    standin.script_result(SHEET, "get_LineStyle", "object Brivex.Diagram.StyleSheet")
    assert type(sheet.line_style) is m.StyleSheet


def test_sheet_styles_and_identifier():
    sheet = received(m.PageSheet)
    standin.log_clear()
    sheet.fill_style = None
    assert calls(SHEET) == ["set_FillStyle(<PageSheet>, null)"]
    with pytest.raises(TypeError, match="^can't build StyleSheet value from 'brivex.diagram.PageSheet'$"):
        sheet.line_style = sheet
    with pytest.raises(TypeError, match="^can't build StyleSheet value from 'str'$"):
        sheet.text_style = "Normal"
    standin.script_result(SHEET, "get_TextStyle", "null")
    assert sheet.text_style is None
    value = uuid.UUID("00112233-4455-6677-8899-aabbccddeeff")
    sheet.unique_id = value
    assert sheet.unique_id == value
    assert standin.property_text(helpers.handle_of(sheet), "UniqueID") == "bytes " + value.bytes_le.hex()
    with pytest.raises(TypeError, match="^can't build Guid from 'NoneType'$"):
        sheet.unique_id = None


def test_sheet_copy():
    sheet, source = received(m.PageSheet), received(m.PageSheet)
    standin.log_clear()
    sheet.copy(source)
    sheet.copy(source=source)
    sheet.copy(None)
    assert calls(SHEET) == ["call_000_Copy(<PageSheet>, <PageSheet>)"] * 2 + ["call_000_Copy(<PageSheet>, null)"]
    for args, kwargs in (((), {}), ((source, source), {}), ((), {"sheet": source})):
        with pytest.raises(TypeError):
            sheet.copy(*args, **kwargs)
    # Another .NET object is asked about, and refused when .NET says it is no sheet.
    with pytest.raises(TypeError, match="^can't build PageSheet value from 'brivex.diagram.Page'$"):
        sheet.copy(m.Page())
    assert calls(SHEET)[3:] == ["btp_IsAssignable(<Page>)"]
