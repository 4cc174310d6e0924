"""The smaller sub-modules: layout options, digital signatures and their iterable-only collection,
the one-call converters with their static overload groups, the print document as a context
manager, and the enumerations of connection points and data connections."""
import datetime
import gc
import re
import uuid

import pytest

import brivex.diagram as m
import helpers
import standin

SIGNATURE = "WrpNs_Brivex.WrpNs_Diagram.WrpNs_DigitalSignatures.WrpCs_DigitalS_569D20EE"
PRINT_DOCUMENT = "WrpNs_Brivex.WrpNs_Diagram.WrpNs_Printing.WrpCs_BrivexDi_8434AF45"
CONVERTERS = {"DiagramConverter": "WrpNs_Brivex.WrpNs_Diagram.WrpNs_LowCode.WrpCs_DiagramC_E1B54F70",
              "PdfConverter": "WrpNs_Brivex.WrpNs_Diagram.WrpNs_LowCode.WrpCs_PdfConve_4EA17BEA"}


def calls(prefix):
    """The stand-in's calls on one .NET wrapper type since the last log_clear, as 'entry(args)'."""
    return [e[len(prefix) + 1:] for e in standin.log() if e.startswith(prefix + ".")]


def entries(prefix):
    return [c.split("(", 1)[0] for c in calls(prefix)]


def ticks(value):
    """A .NET DateTime's ticks for a naive datetime."""
    delta = value - datetime.datetime(1, 1, 1)
    return (delta.days * 86400 + delta.seconds) * 10 ** 7 + delta.microseconds * 10


# ---- autolayout ---------------------------------------------------------------------------------

def test_layout_options_properties_take_their_own_kinds_only():
    al = m.autolayout
    o = al.LayoutOptions()
    o.layout_style = al.LayoutStyle.RADIAL
    o.direction = al.LayoutDirection.DOWN_THEN_LEFT
    o.space_shapes = 0.1
    o.enlarge_page = True
    assert o.layout_style is al.LayoutStyle.RADIAL and o.direction == 7
    assert o.space_shapes == 0.10000000149011612  # the .NET side keeps a 32-bit float
    assert o.enlarge_page is True
    for name, value, message in [
        ("layout_style", 2, "can't build LayoutStyle value from 'int'"),
        ("direction", al.LayoutStyle.RADIAL, "can't build LayoutDirection value from 'LayoutStyle'"),
        ("space_shapes", 1, "numeric argument expected, got 'int'"),
        ("enlarge_page", 1, "can't build bool from 'int'"),
    ]:
        with pytest.raises(TypeError, match="^%s$" % re.escape(message)):
            setattr(o, name, value)
    assert o.layout_style is al.LayoutStyle.RADIAL and o.enlarge_page is True
    with pytest.raises(TypeError):
        al.LayoutOptions(al.LayoutStyle.RADIAL)


def test_layout_options_reach_the_document_layout():
    d = m.Diagram()
    standin.log_clear()
    d.layout(m.autolayout.LayoutOptions())
    d.layout(options=None)
    layouts = [e.split(".call_000_Layout(", 1)[1] for e in standin.log() if ".call_000_Layout(" in e]
    assert "Brivex.Diagram.AutoLayout.LayoutOptions#" in layouts[0] and layouts[1].endswith(", null)")
    with pytest.raises(TypeError, match="^can't build LayoutOptions value from 'int'$"):
        d.layout(1)


# ---- digitalsignatures --------------------------------------------------------------------------

WHEN = datetime.datetime(2020, 1, 2, 3, 4, 5)
SIGNATURE_CONSTRUCTORS = [
    # arguments, keywords, the constructor reached, its arguments as .NET received them
    ((b"abc", "hi", WHEN), {}, "ctor_000_DigitalSignature", "bytes[3], 'hi', %d" % ticks(WHEN)),
    ((), {"certificate": bytearray(b"\x01"), "comments": None, "sign_time": datetime.date(2020, 1, 2)},
     "ctor_000_DigitalSignature", "bytes[1], None, %d" % ticks(datetime.datetime(2020, 1, 2))),
    ((memoryview(b"raw"), "pw", "c", WHEN), {}, "ctor_001_DigitalSignature",
     "bytes[3], 'pw', 'c', %d" % ticks(WHEN)),
    ((b"raw",), {"password": "pw", "comments": "c", "sign_time": WHEN}, "ctor_001_DigitalSignature",
     "bytes[3], 'pw', 'c', %d" % ticks(WHEN)),
]


@pytest.mark.parametrize("args,kwargs,entry,received", SIGNATURE_CONSTRUCTORS,
                         ids=["000", "000-keywords", "001", "001-keywords"])
def test_signature_constructor_chosen_by_argument_kinds(args, kwargs, entry, received):
    standin.log_clear()
    s = m.digitalsignatures.DigitalSignature(*args, **kwargs)
    assert calls(SIGNATURE) == ["%s(%s)" % (entry, received)]
    del s


@pytest.mark.parametrize("args,first,second", [
    ((), "certificate", "raw_data"),
    ((b"c", "text", 5), "can't build DateTime from 'int'", "can't build String from 'int'"),
    ((b"c", "pw", "text", WHEN, 1), "", ""),
])
def test_signature_constructor_failure_lists_both_overloads(args, first, second):
    standin.log_clear()
    with pytest.raises(TypeError) as info:
        m.digitalsignatures.DigitalSignature(*args)
    messages = info.value.args[0]
    assert isinstance(messages, list) and len(messages) == 2
    assert first in messages[0] and second in messages[1]
    assert calls(SIGNATURE) == []


def test_signature_date_time_guid_and_bytes_properties():
    ds = m.digitalsignatures
    s = ds.DigitalSignature(b"c", "", WHEN)
    assert s.certificate is None and s.id == uuid.UUID(int=0)  # nothing stored yet
    s.sign_time = WHEN
    key, provider = uuid.UUID("12345678-9abc-def0-1234-56789abcdef0"), uuid.uuid4()
    s.id, s.provider_id = key, provider
    s.certificate, s.image = b"\x00\xff", bytearray(b"img")
    s.x_ad_es_type = ds.XAdESType.X_AD_ES
    assert s.sign_time == WHEN and type(s.sign_time) is datetime.datetime
    assert (s.id, s.provider_id) == (key, provider)
    assert (s.certificate, s.image) == (bytearray(b"\x00\xff"), bytearray(b"img"))
    assert type(s.certificate) is bytearray
    assert s.x_ad_es_type is ds.XAdESType.X_AD_ES and s.is_valid is False
    s.image = None
    assert s.image is None
    for name, value, message in [
        ("id", str(key), "can't build Guid from 'str'"),
        ("provider_id", key.bytes, "can't build Guid from 'bytes'"),
        ("sign_time", "2020-01-02", "can't build DateTime from 'str'"),
        ("certificate", "text", "can't build byte[] from 'str'"),
        ("x_ad_es_type", 1, "can't build XAdESType value from 'int'"),
    ]:
        with pytest.raises(TypeError, match="^%s$" % re.escape(message)):
            setattr(s, name, value)
    assert s.id == key and s.x_ad_es_type is ds.XAdESType.X_AD_ES
    with pytest.raises(AttributeError):
        s.is_valid = True


def test_signature_collection_is_iterable_and_nothing_more():
    ds = m.digitalsignatures
    c = ds.DigitalSignatureCollection()
    assert list(c) == []
    signatures = [ds.DigitalSignature(b"a", "one", WHEN), ds.DigitalSignature(b"b", "two", WHEN)]
    for s in signatures:
        standin.collection_append(helpers.handle_of(c), helpers.handle_of(s))
    items = list(c)
    assert [type(x) for x in items] == [ds.DigitalSignature, ds.DigitalSignature]
    assert items == signatures and all(a is not b for a, b in zip(items, signatures))
    assert helpers.handle_of(items[0]) != helpers.handle_of(signatures[0])  # each item holds its own handle
    assert vars(ds.DigitalSignatureCollection)["_additional_interfaces"] == {m._morvik._interop._IterableWrapper}
    assert not isinstance(c, m._morvik._interop._ColBaseWrapper)
    for op in (len, lambda x: x[0], lambda x: x[0:1]):
        with pytest.raises(TypeError):
            op(c)
    assert not any(hasattr(c, name) for name in ("count", "append", "extend", "length", "__len__"))
    del items
    gc.collect()


def test_signature_collection_add():
    ds = m.digitalsignatures
    c = ds.DigitalSignatureCollection()
    s = ds.DigitalSignature(b"a", "one", WHEN)
    prefix = "WrpNs_Brivex.WrpNs_Diagram.WrpNs_DigitalSignatures.WrpCs_DigitalS_38BACCE4"
    standin.log_clear()
    assert c.add(s) is None and c.add(digital_signature=None) is None
    added = calls(prefix)
    assert [a.split("(")[0] for a in added] == ["call_000_Add", "call_000_Add"]
    assert "DigitalSignature#" in added[0].split(", ")[1] and added[1].endswith(", null)")
    with pytest.raises(TypeError, match="^can't build DigitalSignature value from 'int'$"):
        c.add(1)


# ---- lowcode ------------------------------------------------------------------------------------

@pytest.fixture(params=sorted(CONVERTERS))
def converter(request):
    return getattr(m.lowcode, request.param), CONVERTERS[request.param]


def test_process_overloads_chosen_by_argument_kinds(converter):
    cls, prefix = converter
    lc = m.lowcode
    load, save, pdf = lc.LowCodeLoadOptions(), lc.LowCodeSaveOptions(), lc.LowCodePdfSaveOptions()
    standin.log_clear()
    assert cls.process("in.vsdx", "out.pdf") is None
    cls.process(template_file="in.vsdx", result_file="out.pdf")
    cls.process(None, None)  # None is a valid string: the first overload, with two null strings
    cls.process(load, save)
    cls.process(save_options=pdf, load_options=load)  # a subclass passes as LowCodeSaveOptions
    cls.process(None, pdf)
    got = calls(prefix)
    assert got[:3] == ["call_000_Process('in.vsdx', 'out.pdf')"] * 2 + ["call_000_Process(None, None)"]
    assert [c.split("(")[0] for c in got[3:]] == ["call_001_Process"] * 3
    assert "LowCodeSaveOptions#" in got[3] and "LowCodePdfSaveOptions#" in got[4]
    assert got[5].startswith("call_001_Process(null, Brivex.Diagram.LowCode.LowCodePdfSaveOptions#")


def test_process_error_list_names_both_overloads(converter):
    cls, prefix = converter
    lc = m.lowcode
    load, save = lc.LowCodeLoadOptions(), lc.LowCodeSaveOptions()
    standin.log_clear()
    for args, kwargs, messages in [
        ((load, "out.pdf"), {}, ["can't build String from 'brivex.diagram.lowcode.LowCodeLoadOptions'",
                                 "can't build LowCodeSaveOptions value from 'str'"]),
        ((save, load), {}, ["can't build String from 'brivex.diagram.lowcode.LowCodeSaveOptions'",
                            "can't build LowCodeLoadOptions value from 'brivex.diagram.lowcode.LowCodeSaveOptions'"]),
        ((), {"load_options": load, "result_file": "out.pdf"}, None),
        (("a", "b", "c"), {}, None),
        ((), {}, None),
    ]:
        with pytest.raises(TypeError) as info:
            cls.process(*args, **kwargs)
        value = info.value.args[0]
        assert isinstance(value, list) and len(value) == 2 and all(isinstance(t, str) for t in value)
        if messages is not None:
            assert value == messages
    assert calls(prefix) == []


def test_process_failure_in_net_is_final_and_the_type_has_no_constructor(converter):
    cls, prefix = converter
    standin.script_exception(prefix, "call_000_Process", "System.IO.FileNotFoundException", "no such file")
    standin.log_clear()
    with pytest.raises(RuntimeError, match="no such file"):
        cls.process("missing.vsdx", "out.pdf")
    assert entries(prefix) == ["call_000_Process"]
    with pytest.raises(TypeError, match="^type has no available constructor$"):
        cls()


def test_pdf_save_options_bind_save_format_again_over_the_base():
    lc = m.lowcode
    o = lc.LowCodePdfSaveOptions()
    assert isinstance(o, lc.LowCodeSaveOptions) and lc.LowCodePdfSaveOptions.__base__ is lc.LowCodeSaveOptions
    standin.log_clear()
    o.output_file = "out.pdf"
    assert o.output_file == "out.pdf" and o.output_stream is None and o.pdf_options is None
    o.save_format
    lc.LowCodeSaveOptions.save_format.__get__(o)
    reached = [e.split("(")[0].split(".WrpCs_")[1] for e in standin.log() if ".WrpCs_LowCode" in e]
    assert reached == ["LowCodeS_C40B7616.set_OutputFile", "LowCodeS_C40B7616.get_OutputFile",
                       "LowCodeS_C40B7616.get_OutputStream", "LowCodeP_EE649B39.get_PdfOptions",
                       "LowCodeP_EE649B39.get_SaveFormat", "LowCodeS_C40B7616.get_SaveFormat"]
    assert [n for n in vars(lc.LowCodePdfSaveOptions) if not n.startswith("_") and n != "get_type"] == [
        "save_format", "pdf_options"]


def test_load_options_stream_takes_streams_only():
    o = m.lowcode.LowCodeLoadOptions()
    o.input_file = None
    o.input_stream = None
    assert o.input_file is None and o.input_stream is None
    with pytest.raises(TypeError, match="^can't build Stream from 'bytes'$"):
        o.input_stream = b"diagram"


# ---- printing -----------------------------------------------------------------------------------

def test_print_document_is_a_context_manager_that_disposes():
    pr = m.printing
    d = m.Diagram()
    standin.log_clear()
    with pr.BrivexDiagramPrintDocument(d) as doc:
        assert type(doc) is pr.BrivexDiagramPrintDocument
        assert [e for e in standin.log() if "Dispose(" in e] == []
    disposed = [e for e in standin.log() if "Dispose(" in e]
    assert len(disposed) == 1 and "(Brivex.Diagram.Printing.BrivexDiagramPrintDocument#" in disposed[0]
    assert calls(PRINT_DOCUMENT)[0].startswith("ctor_000_BrivexDiagramPrintDocument(Brivex.Diagram.Diagram#")
    # An exception in the block propagates after the disposal.
    standin.log_clear()
    with pytest.raises(ValueError):
        with pr.BrivexDiagramPrintDocument(diagram=d):
            raise ValueError("stop")
    assert entries(PRINT_DOCUMENT) == ["ctor_000_BrivexDiagramPrintDocument"]
    assert len([e for e in standin.log() if "ObjectHost.Dispose(" in e]) == 1
    assert not isinstance(doc, m._morvik._interop._IDisposableWrapper)
    assert vars(pr.BrivexDiagramPrintDocument)["_implicit_interfaces"] == {m._morvik._interop._IDisposableWrapper}


@pytest.mark.parametrize("args,kwargs,message", [
    ((), {}, "diagram"),
    ((1,), {}, "^can't build Diagram value from 'int'$"),
    ((None, None), {}, "at most 1"),
])
def test_print_document_constructor_refuses_before_net(args, kwargs, message):
    standin.log_clear()
    with pytest.raises(TypeError, match=message):
        m.printing.BrivexDiagramPrintDocument(*args, **kwargs)
    assert calls(PRINT_DOCUMENT) == []


# ---- what each sub-module holds; manipulation ---------------------------------------------------

# Enumerations first, then classes, each in byte order of the name.
CONTENTS = {
    "autolayout": ["LayoutDirection", "LayoutStyle", "LayoutOptions"],
    "digitalsignatures": ["XAdESType", "DigitalSignature", "DigitalSignatureCollection"],
    "lowcode": ["DiagramConverter", "LowCodeLoadOptions", "LowCodePdfSaveOptions", "LowCodeSaveOptions",
                "PdfConverter"],
    "manipulation": ["ConnectionPointPlace", "DataConnectionType"],
    "printing": ["BrivexDiagramPrintDocument"],
}


@pytest.mark.parametrize("name", sorted(CONTENTS))
def test_submodule_holds_exactly_its_types(name):
    assert [n for n in vars(getattr(m, name)) if not n.startswith("__")] == CONTENTS[name]


def test_connection_enumerations():
    mp = m.manipulation
    assert mp.ConnectionPointPlace(4) is mp.ConnectionPointPlace.CENTER
    assert [(e.name, int(e)) for e in mp.DataConnectionType] == [("SQL", 0), ("QLEDB", 1), ("ODBC", 2),
                                                                 ("UNKNOWN", 3)]


def test_data_connection_type_reaches_refresh_as_its_value():
    rs = m.DataRecordSet()
    standin.log_clear()
    rs.refresh(m.manipulation.DataConnectionType.QLEDB)
    assert [e.rsplit(".", 1)[-1] for e in standin.log() if ".call_001_Refresh(" in e][0].endswith(", 1)")
    with pytest.raises(TypeError) as info:
        rs.refresh(1)
    assert "can't build DataConnectionType value from 'int'" in info.value.args[0]
