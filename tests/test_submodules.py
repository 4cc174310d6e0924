"""The sub-modules: what their builders put in them, and the collection shapes they bring (a
collection that is only iterable, with item access of its own)."""
import gc
import operator

import pytest

import brivex.diagram as m
import helpers
import standin

SUBMODULES = ["activexcontrols", "autolayout", "digitalsignatures", "lowcode", "manipulation", "printing",
              "properties", "saving", "vba"]
NAMESPACES = {"activexcontrols": "ActiveXControls", "autolayout": "AutoLayout",
              "digitalsignatures": "DigitalSignatures", "lowcode": "LowCode", "manipulation": "Manipulation",
              "printing": "Printing", "properties": "Properties", "saving": "Saving", "vba": "Vba"}
type_of_handle = helpers.declare("get_py_type_object_by_obj", helpers.P, helpers.P, helpers.P)


@pytest.mark.parametrize("name", SUBMODULES)
def test_submodule_holds_its_types_registered_under_its_namespace(name):
    sub = getattr(m, name)
    assert sub.__name__ == "brivex.diagram." + name and sub.__package__ == "brivex.diagram"
    public = [n for n in vars(sub) if not n.startswith("__")]
    # Types are added in byte order of their names, enumerations first.
    enums = [n for n in public if not hasattr(getattr(sub, n), "_brivex_clr_host")]
    classes = [n for n in public if n not in enums]
    assert public == enums + classes
    assert enums == sorted(enums) and classes == sorted(classes)
    for n in classes:
        cls = getattr(sub, n)
        assert cls.__module__ == "brivex.diagram." + name and vars(cls)["_brivex_clr_host"] is None
        handle = standin.new_object("Brivex.Diagram.%s.%s" % (NAMESPACES[name], n))
        try:
            assert type_of_handle(handle, None) == id(cls)
        finally:
            standin.release(handle)


def _collection(items):
    """A DocumentPropertyCollection as .NET hands one out, holding one new property per item (None: a null item)."""
    props = m.properties
    c = helpers.wrap(standin.new_object("Brivex.Diagram.Properties.DocumentPropertyCollection"),
                     props.DocumentPropertyCollection)
    for item in items:
        h = standin.new_object("Brivex.Diagram.Properties.DocumentProperty") if item else None
        standin.collection_append(helpers.handle_of(c), h)
        if h:
            standin.release(h)
    return c


def test_iterable_collection_with_its_own_item_access():
    props = m.properties
    assert vars(props.DocumentPropertyCollection)["_additional_interfaces"] == {m._morvik._interop._IterableWrapper}
    c = _collection([True, None, True])
    first = c[0]
    assert type(first) is props.DocumentProperty and first == c[0] and first is not c[0]
    assert c[1] is None
    assert [type(x) for x in c] == [props.DocumentProperty, type(None), props.DocumentProperty]
    standin.log_clear()
    for index in (3, -1):  # a negative index reaches .NET unchanged: no length to add
        with pytest.raises(IndexError, match="^list index out of range$"):
            c[index]
    assert [e.split("(", 1)[1] for e in standin.log() if ".btp_SqGetItem(" in e][-1].startswith(
        "Brivex.Diagram.Properties.DocumentPropertyCollection#")
    with pytest.raises(OverflowError, match=r"the index \(2147483648\) is out of the INT32 range"):
        c[2**31]
    # Nothing of a list beyond item access and iteration.
    for op in (len, lambda x: x[0:1], lambda x: operator.setitem(x, 0, None), lambda x: operator.delitem(x, 0)):
        with pytest.raises(TypeError):
            op(c)
    assert list(_collection([])) == []
    del first, c
    gc.collect()


def test_item_access_surfaces_a_net_exception():
    c = _collection([True])
    standin.script_exception("WrpNs_Brivex.WrpNs_Diagram.WrpNs_Properties.WrpCs_Document_B2C31F71", "btp_SqGetItem",
                             "System.InvalidOperationException", "busy")
    with pytest.raises(RuntimeError, match="busy"):
        c[0]
    assert type(c[0]) is m.properties.DocumentProperty


def test_collection_over_the_common_base_keeps_its_own_members():
    vba = m.vba
    c = helpers.wrap(standin.new_list("colbase", 2), vba.VbaModuleCollection)
    assert isinstance(c, m._morvik._interop._ColBaseWrapper)
    assert vars(vba.VbaModuleCollection)["_implicit_interfaces"] == {
        m._morvik._interop._IListWrapper, m._morvik._interop._IColWrapper, m._morvik._interop._IterableWrapper}
    rows = [n for n in vars(vba.VbaModuleCollection) if not n.startswith("_")]
    assert rows[:13] == ["append", "insert", "extend", "remove", "pop", "clear", "index", "count", "contains",
                         "sort", "reverse", "copy", "add"]
    standin.log_clear()
    assert c.add(None) == 0 and c.add(type=vba.VbaModuleType.CLASS, name="Module1") == 0
    entries = [e.split("WrpCs_VbaModul_7198777E.", 1)[1] for e in standin.log() if "WrpCs_VbaModul_7198777E" in e]
    assert [e.split("(")[0] for e in entries] == ["call_000_Add", "call_001_Add"]
    assert entries[0].endswith(", null)") and entries[1].endswith(", 2, 'Module1')")
    with pytest.raises(TypeError) as info:
        c.add(2, "Module1")  # a plain int is no VbaModuleType
    assert info.value.args[0][1] == "can't build VbaModuleType value from 'int'"
    assert list(c) == [0, 1] and c[-1] == 1
