"""The saving sub-module: what its builder holds, the save-options tree as the document's save and
print take it, the two callback interfaces, the enumerations on their properties (PdfPermissions
as flags) and the signature date read through the two-word DateTime record."""
import enum
import io
import re
from datetime import date, datetime, timedelta

import pytest

import brivex.diagram as m
import helpers
import standin
from conftest import CHAIN

s = m.saving

NS = "WrpNs_Brivex.WrpNs_Diagram.WrpNs_Saving.WrpCs_"
WRAPPERS = {
    "SaveOptions": NS + "SaveOpti_C8188863",
    "RenderingSaveOptions": NS + "Renderin_E2A6D1C9",
    "HTMLSaveOptions": NS + "HTMLSave_9D496F64",
    "SVGSaveOptions": NS + "SVGSaveO_2294B1C5",
    "PrintSaveOptions": NS + "PrintSav_317AA3A7",
    "DiagramSaveOptions": NS + "DiagramS_ADFA63C7",
    "DrawioSaveOptions": NS + "DrawioSa_0EBE6905",
    "TxtSaveOptions": NS + "TxtSaveO_E871B57B",
    "SWFSaveOptions": NS + "SWFSaveO_4A12E26D",
    "XAMLSaveOptions": NS + "XAMLSave_A8AEA285",
    "XPSSaveOptions": NS + "XPSSaveO_7B9A1711",
    "PageSize": NS + "PageSize_27C2C217",
    "IStreamProvider": NS + "IStreamP_B535134A",
    "IPageSavingCallback": NS + "IPageSav_6669D7A0",
    "PageSavingArgs": NS + "PageSavi_E1D7638E",
    "PageStartSavingArgs": NS + "PageStar_917E61AA",
    "PageEndSavingArgs": NS + "PageEndS_862BDA1A",
    "PdfSaveOptions": NS + "PdfSaveO_D2F6F208",
    "PdfDigitalSignatureDetails": NS + "PdfDigit_AF598CDB",
    "PdfEncryptionDetails": NS + "PdfEncry_0E60F90C",
    "ImageSaveOptions": NS + "ImageSav_173B32C1",
    "PdfBookmarkEntry": NS + "PdfBookm_9B90D36F",
}
DIAGRAM = "WrpNs_Brivex.WrpNs_Diagram.WrpCs_Diagram_E655054E"
CHAINED = "one or more refereced type is not initialized"


def _format():
    """A member that save-format parameters take: one of SaveFileFormat once that enumeration is
    bound, until then any enumeration member (the parameter's interim converter takes those)."""
    return list(getattr(m, "SaveFileFormat", m.LoadFileFormat))[0]


def _calls(prefix):
    """The logged calls of one wrapper type, as 'entry(arguments)'."""
    return [e[len(prefix) + 1:] for e in standin.log() if e.startswith(prefix + ".")]


def _entries(prefix):
    return [c.split("(", 1)[0] for c in _calls(prefix)]


def _from_net(name):
    """An object of the saving class as .NET hands one out (it owns its handle)."""
    return helpers.wrap(standin.new_object("Brivex.Diagram.Saving." + name), getattr(s, name))


def _shown(obj):
    """How the call log shows the .NET object behind a wrapper, as a pattern: '<type>#<id>'."""
    return re.escape(standin.record_type(helpers.handle_of(obj))) + r"#\d+"


# --- the builder -------------------------------------------------------------------------------------

ENUMS = ["CompositingQuality", "ImageColorMode", "InterpolationMode", "PaperSizeFormat", "PdfCompliance",
         "PdfDigitalSignatureHashAlgorithm", "PdfEncryptionAlgorithm", "PdfPermissions", "PdfTextCompression",
         "PixelOffsetMode", "SmoothingMode", "TiffCompression"]
# Byte order: upper-case letters before lower-case ones.
CLASSES = ["DiagramSaveOptions", "DrawioSaveOptions", "HTMLSaveOptions", "IPageSavingCallback", "IStreamProvider",
           "ImageSaveOptions", "PageEndSavingArgs", "PageSavingArgs", "PageSize", "PageStartSavingArgs",
           "PdfBookmarkEntry", "PdfDigitalSignatureDetails", "PdfEncryptionDetails", "PdfSaveOptions",
           "PrintSaveOptions", "RenderingSaveOptions", "SVGSaveOptions", "SWFSaveOptions", "SaveOptions",
           "TxtSaveOptions", "XAMLSaveOptions", "XPSSaveOptions"]
BASES = {
    "SaveOptions": object, "RenderingSaveOptions": "SaveOptions", "DiagramSaveOptions": "SaveOptions",
    "DrawioSaveOptions": "SaveOptions", "TxtSaveOptions": "SaveOptions", "SWFSaveOptions": "SaveOptions",
    "XAMLSaveOptions": "SaveOptions", "XPSSaveOptions": "SaveOptions", "HTMLSaveOptions": "RenderingSaveOptions",
    "SVGSaveOptions": "RenderingSaveOptions", "PrintSaveOptions": "RenderingSaveOptions",
    "PdfSaveOptions": "RenderingSaveOptions", "ImageSaveOptions": "RenderingSaveOptions", "PageSize": object,
    "IStreamProvider": object, "IPageSavingCallback": object, "PageSavingArgs": object,
    "PageStartSavingArgs": "PageSavingArgs", "PageEndSavingArgs": "PageSavingArgs",
    "PdfDigitalSignatureDetails": object, "PdfEncryptionDetails": object, "PdfBookmarkEntry": object,
}


def test_module_holds_enumerations_then_classes_in_byte_order():
    assert s.__package__ == "brivex.diagram"
    assert [n for n in vars(s) if not n.startswith("__")] == ENUMS + CLASSES
    for name, base in BASES.items():
        assert getattr(s, name).__base__ is (base if base is object else getattr(s, base)), name
    assert [issubclass(getattr(s, e), enum.IntFlag) for e in ENUMS] == [e == "PdfPermissions" for e in ENUMS]
    assert not any("UNDEFINED" in getattr(s, e).__members__ for e in ENUMS)
    assert [e for e in ENUMS if getattr(s, e).__members__.get("INVALID") == -1] == [
        "CompositingQuality", "InterpolationMode", "PixelOffsetMode", "SmoothingMode"]
    assert [t.name for t in s.TiffCompression] == ["NONE", "RLE", "LZW", "CCITT3", "CCITT4"]


# A hidden entry point breaks its own class and the classes that chain it (their base, directly or
# through another base), and nothing else.
HIDDEN = [
    ("RenderingSaveOptions", "get_EmfRenderSetting",
     {"HTMLSaveOptions", "ImageSaveOptions", "PdfSaveOptions", "PrintSaveOptions", "SVGSaveOptions"}),
    ("SaveOptions", "set_WarningCallback",
     {"DiagramSaveOptions", "DrawioSaveOptions", "HTMLSaveOptions", "ImageSaveOptions", "PdfSaveOptions",
      "PrintSaveOptions", "RenderingSaveOptions", "SVGSaveOptions", "SWFSaveOptions", "TxtSaveOptions",
      "XAMLSaveOptions", "XPSSaveOptions"}),
    ("PageSavingArgs", "get_PageCount", {"PageStartSavingArgs", "PageEndSavingArgs"}),
]


@pytest.mark.parametrize("broken,entry,dependants", HIDDEN, ids=[h[0] for h in HIDDEN])
def test_hidden_entry_point_breaks_exactly_the_class_and_its_dependants(run_py, broken, entry, dependants):
    code = "import json" + CHAIN + """
import standin
standin.hide(%r, %r)
import brivex.diagram as m
s = m.saving
def attempt(call):
    try:
        call()
    except TypeError as e:
        return chain(e)
    return None
out = {name: attempt(getattr(s, name)._type_of) for name in %r}
out["constructed"] = attempt(s.PdfSaveOptions)
out["save"] = attempt(lambda: m.Diagram().save("a.vdx", s.DiagramSaveOptions()))
print("@@" + json.dumps(out))
""" % (WRAPPERS[broken], entry, CLASSES)
    out = run_py(code).json()
    own = out[broken]
    assert len(own) == 1 and own[0][0] == "TypeError"
    assert WRAPPERS[broken] in own[0][1] and "Method '%s' not found" % entry in own[0][1]
    for name in CLASSES:
        if name in dependants:
            assert out[name] == [["TypeError", CHAINED]] + own, name
        elif name != broken:
            assert out[name] is None, name
    # Creating an object runs the same check.
    assert out["constructed"] == out["PdfSaveOptions"] and out["save"] == out["DiagramSaveOptions"]


# --- the save-options tree -----------------------------------------------------------------------------

CONCRETE = [
    (s.PdfSaveOptions, ()), (s.ImageSaveOptions, (_format(),)), (s.HTMLSaveOptions, ()), (s.SVGSaveOptions, ()),
    (s.PrintSaveOptions, ()), (s.DiagramSaveOptions, ()), (s.DrawioSaveOptions, ()), (s.TxtSaveOptions, ()),
    (s.SWFSaveOptions, ()), (s.XAMLSaveOptions, ()), (s.XPSSaveOptions, ()),
]


@pytest.mark.parametrize("cls,args", CONCRETE, ids=[c[0].__name__ for c in CONCRETE])
def test_document_save_takes_every_options_object_of_the_tree(cls, args):
    d = m.Diagram()
    options = cls(*args)
    assert type(options) is cls
    standin.log_clear()
    d.save("out.bin", options)
    d.save(io.BytesIO(), options=options)
    calls = _calls(DIAGRAM)
    assert [c.split("(", 1)[0] for c in calls] == ["call_002_Save", "call_003_Save"]
    assert all(re.search(", %s\\)$" % _shown(options), c) for c in calls)
    # A subclass is taken as it is, without asking .NET.
    assert _calls(WRAPPERS["SaveOptions"]) == []


def test_save_and_print_refuse_what_is_not_theirs():
    d = m.Diagram()
    with pytest.raises(TypeError) as info:
        d.save("out.bin", s.PageSize(1.0, 2.0))
    assert "can't build SaveOptions value from 'brivex.diagram.saving.PageSize'" in info.value.args[0]
    printing = s.PrintSaveOptions()
    standin.log_clear()
    d.print(printing)
    d.print("printer", printing)
    assert _entries(DIAGRAM) == ["call_000_Print", "call_003_Print"]
    # A PDF options object is a .NET object that is no PrintSaveOptions: .NET is asked and says no.
    standin.log_clear()
    with pytest.raises(TypeError) as info:
        d.print(s.PdfSaveOptions())
    assert info.value.args[0][0] == "can't build PrintSaveOptions value from 'brivex.diagram.saving.PdfSaveOptions'"
    assert "btp_IsAssignable" in _entries(WRAPPERS["PrintSaveOptions"])
    assert not [e for e in _entries(DIAGRAM) if "Print" in e]


def test_create_save_options_answers_exactly_save_options():
    standin.script_result(WRAPPERS["SaveOptions"], "call_000_CreateSaveOptions",
                          "object Brivex.Diagram.Saving.PdfSaveOptions")
    fmt = _format()
    standin.log_clear()
    options = s.SaveOptions.create_save_options(save_format=fmt)
    assert _calls(WRAPPERS["SaveOptions"]) == ["call_000_CreateSaveOptions(%d)" % int(fmt)]
    # The object .NET made is a PDF options object; the result keeps the declared type, and the
    # derived class is reached through a cast.
    assert type(options) is s.SaveOptions
    assert standin.record_type(helpers.handle_of(options)) == "Brivex.Diagram.Saving.PdfSaveOptions"
    cast = s.PdfSaveOptions._cast_as(options)
    assert cast.status != 0 and type(cast.value) is s.PdfSaveOptions and cast.value == options
    assert s.ImageSaveOptions._cast_as(options).status == 0
    m.Diagram().save("out.pdf", options)
    # Through an instance as well, whatever its class.
    assert type(s.PdfSaveOptions().create_save_options(fmt)) is s.SaveOptions
    with pytest.raises(TypeError, match="value from 'int'"):
        s.SaveOptions.create_save_options(0)
    with pytest.raises(TypeError):
        s.SaveOptions.create_save_options()


CONSTRUCTIONS = [
    ("PageSize", lambda: s.PageSize(s.PaperSizeFormat.A4), "ctor_000_PageSize(5)"),
    ("PageSize", lambda: s.PageSize(paper_size_format=s.PaperSizeFormat.LETTER), "ctor_000_PageSize(25)"),
    ("PageSize", lambda: s.PageSize(210.0, 297.0), "ctor_001_PageSize(210, 297)"),
    ("PageSize", lambda: s.PageSize(width=0.5, height=1.5), "ctor_001_PageSize(0.5, 1.5)"),
    ("DiagramSaveOptions", lambda: s.DiagramSaveOptions(), "ctor_000_DiagramSaveOptions()"),
    ("DiagramSaveOptions", lambda: s.DiagramSaveOptions(save_format=_format()),
     "ctor_001_DiagramSaveOptions(%d)" % int(_format())),
    ("TxtSaveOptions", lambda: s.TxtSaveOptions(format=_format()), "ctor_001_TxtSaveOptions(%d)" % int(_format())),
    ("ImageSaveOptions", lambda: s.ImageSaveOptions(save_format=_format()),
     "ctor_000_ImageSaveOptions(%d)" % int(_format())),
    ("PdfEncryptionDetails",
     lambda: s.PdfEncryptionDetails(owner_password=None, user_password="u",
                                    encryption_algorithm=s.PdfEncryptionAlgorithm.RC4_128),
     "ctor_000_PdfEncryptionDetails('u', None, 1)"),
    ("PdfBookmarkEntry", lambda: s.PdfBookmarkEntry(), "ctor_000_PdfBookmarkEntry()"),
]


@pytest.mark.parametrize("cls,make,call", CONSTRUCTIONS, ids=[c[2].split("(")[0] + "-%d" % i
                                                              for i, c in enumerate(CONSTRUCTIONS)])
def test_constructor_overloads_and_keywords(cls, make, call):
    standin.log_clear()
    obj = make()
    assert type(obj) is getattr(s, cls) and _calls(WRAPPERS[cls]) == [call]


REFUSED = [
    # Two overloads: the list of both complaints, in overload order.
    (lambda: s.PageSize(210, 297),
     ["function takes at most 1 argument (2 given)", "numeric argument expected, got 'int'"]),
    (lambda: s.PageSize(5), ["can't build PaperSizeFormat value from 'int'", "numeric argument expected, got 'int'"]),
    (lambda: s.TxtSaveOptions(save_format=_format()),
     ["function takes at most 0 keyword arguments (1 given)", "function missing required argument 'format' (pos 1)"]),
    # One constructor: its own complaint.
    (lambda: s.PdfEncryptionDetails("u", "o", 0), "can't build PdfEncryptionAlgorithm value from 'int'"),
    (lambda: s.PdfDigitalSignatureDetails("cert", "r", "l", date(2024, 1, 1),
                                          s.PdfDigitalSignatureHashAlgorithm.SHA1), "can't build byte[] from 'str'"),
    (lambda: s.ImageSaveOptions(), "function missing required argument 'save_format' (pos 1)"),
    (lambda: s.HTMLSaveOptions(1), "function takes at most 0 arguments (1 given)"),
    (lambda: s.SVGSaveOptions(quality=1), "function takes at most 0 keyword arguments (1 given)"),
]


@pytest.mark.parametrize("make,expected", REFUSED, ids=[str(i) for i in range(len(REFUSED))])
def test_constructor_refusals(make, expected):
    with pytest.raises(TypeError) as info:
        make()
    assert info.value.args[0] == expected


# Properties a class declares again go through its own delegates; the others through its bases'.
ROUTES = [
    (lambda: s.HTMLSaveOptions(), "save_format", "HTMLSaveOptions"),
    (lambda: s.SVGSaveOptions(), "save_format", "SaveOptions"),
    (lambda: s.PrintSaveOptions(), "save_format", "SaveOptions"),
    (lambda: s.DiagramSaveOptions(), "save_format", "DiagramSaveOptions"),
    (lambda: s.DrawioSaveOptions(), "save_format", "SaveOptions"),
    (lambda: s.TxtSaveOptions(), "save_format", "SaveOptions"),
    (lambda: s.SWFSaveOptions(), "save_format", "SWFSaveOptions"),
    (lambda: s.XAMLSaveOptions(), "save_format", "XAMLSaveOptions"),
    (lambda: s.XPSSaveOptions(), "save_format", "XPSSaveOptions"),
    (lambda: s.ImageSaveOptions(_format()), "save_format", "ImageSaveOptions"),
    (lambda: s.PdfSaveOptions(), "save_format", "PdfSaveOptions"),
    (lambda: s.PdfSaveOptions(), "bookmark", "PdfSaveOptions"),
    (lambda: s.PdfSaveOptions(), "page_size", "RenderingSaveOptions"),
    (lambda: s.ImageSaveOptions(_format()), "default_font", "SaveOptions"),
    (lambda: s.HTMLSaveOptions(), "shapes", "RenderingSaveOptions"),
    (lambda: _from_net("PageStartSavingArgs"), "page_index", "PageSavingArgs"),
    (lambda: _from_net("PageEndSavingArgs"), "page_count", "PageSavingArgs"),
]


@pytest.mark.parametrize("make,name,owner", ROUTES, ids=["%s-%d" % (r[1], i) for i, r in enumerate(ROUTES)])
def test_property_reaches_the_declaring_class(make, name, owner):
    obj = make()
    standin.log_clear()
    getattr(obj, name)
    calls = [e for e in standin.log() if e.startswith(NS)]
    assert len(calls) == 1
    assert re.match(r"%s\.get_\w+\(%s\)$" % (re.escape(WRAPPERS[owner]), _shown(obj)), calls[0])


def test_members_exist_only_where_declared():
    assert not hasattr(s.XAMLSaveOptions(), "viewer_included") and hasattr(s.SWFSaveOptions(), "viewer_included")
    assert not hasattr(s.SWFSaveOptions(), "export_hidden_page")
    assert [n for n in vars(s.TxtSaveOptions) if not n.startswith("_") and n != "get_type"] == []
    with pytest.raises(AttributeError):
        _from_net("PageStartSavingArgs").page_index = 1


# --- the enumerations on their properties ----------------------------------------------------------

ENUM_PROPERTIES = [
    (lambda: s.ImageSaveOptions(_format()), "image_color_mode", "ImageColorMode", s.ImageColorMode.BLACK_AND_WHITE),
    (lambda: s.ImageSaveOptions(_format()), "tiff_compression", "TiffCompression", s.TiffCompression.LZW),
    (lambda: s.ImageSaveOptions(_format()), "pixel_offset_mode", "PixelOffsetMode", s.PixelOffsetMode.HALF),
    (lambda: s.ImageSaveOptions(_format()), "smoothing_mode", "SmoothingMode", s.SmoothingMode.ANTI_ALIAS),
    (lambda: s.ImageSaveOptions(_format()), "compositing_quality", "CompositingQuality", s.CompositingQuality.INVALID),
    (lambda: s.ImageSaveOptions(_format()), "interpolation_mode", "InterpolationMode",
     s.InterpolationMode.HIGH_QUALITY_BICUBIC),
    (lambda: s.PageSize(1.0, 1.0), "paper_size_format", "PaperSizeFormat", s.PaperSizeFormat.MONARCH),
    (lambda: s.PdfSaveOptions(), "compliance", "Compliance", s.PdfCompliance.PDF_A1B),
    (lambda: s.PdfSaveOptions(), "text_compression", "TextCompression", s.PdfTextCompression.FLATE),
    (lambda: _from_net("PdfDigitalSignatureDetails"), "hash_algorithm", "HashAlgorithm",
     s.PdfDigitalSignatureHashAlgorithm.MD5),
    (lambda: _from_net("PdfEncryptionDetails"), "encryption_algorithm", "EncryptionAlgorithm",
     s.PdfEncryptionAlgorithm.RC4_40),
    (lambda: _from_net("PdfEncryptionDetails"), "permissions", "Permissions", s.PdfPermissions.FILL_IN),
]


@pytest.mark.parametrize("make,name,net,member", ENUM_PROPERTIES, ids=[p[1] for p in ENUM_PROPERTIES])
def test_enumeration_property_crosses_as_its_members(make, name, net, member):
    obj = make()
    setattr(obj, name, member)
    assert standin.property_text(helpers.handle_of(obj), net) == "int %d" % member
    assert getattr(obj, name) is member
    other = s.SmoothingMode.NONE if type(member) is not s.SmoothingMode else s.PixelOffsetMode.NONE
    for value, type_name in ((int(member), "int"), (True, "bool"), (other, type(other).__name__)):
        with pytest.raises(TypeError) as info:
            setattr(obj, name, value)
        assert str(info.value) == "can't build %s value from '%s'" % (type(member).__name__, type_name)


def test_value_without_member_fails_the_getter():
    options = s.ImageSaveOptions(_format())
    standin.set_property(helpers.handle_of(options), "CompositingQuality", "int 7")
    with pytest.raises(ValueError):
        options.compositing_quality


PERMISSIONS_FROM_NET = [
    (20, s.PdfPermissions.PRINTING | s.PdfPermissions.CONTENT_COPY),
    (2052, s.PdfPermissions.HIGH_RESOLUTION_PRINTING),
    (0, s.PdfPermissions.DISALLOW_ALL),
    (65535, s.PdfPermissions.ALLOW_ALL),
]


@pytest.mark.parametrize("value,expected", PERMISSIONS_FROM_NET, ids=[str(p[0]) for p in PERMISSIONS_FROM_NET])
def test_pdf_permissions_from_net(value, expected):
    details = _from_net("PdfEncryptionDetails")
    standin.set_property(helpers.handle_of(details), "Permissions", "int %d" % value)
    got = details.permissions
    assert type(got) is s.PdfPermissions and got == expected == value


def test_pdf_permissions_combination_crosses_as_its_bits():
    P = s.PdfPermissions
    details = _from_net("PdfEncryptionDetails")
    details.permissions = P.PRINTING | P.CONTENT_COPY
    assert standin.property_text(helpers.handle_of(details), "Permissions") == "int 20"
    assert details.permissions == P.PRINTING | P.CONTENT_COPY
    # The high-resolution flag is two bits, printing among them.
    assert P.PRINTING in P.HIGH_RESOLUTION_PRINTING and P.CONTENT_COPY not in P.HIGH_RESOLUTION_PRINTING
    with pytest.raises(TypeError, match="^can't build PdfPermissions value from 'int'$"):
        details.permissions = 20


# --- the two interfaces ----------------------------------------------------------------------------

INTERFACE_PROPERTIES = [
    (lambda: s.HTMLSaveOptions(), "stream_provider", "StreamProvider", "IStreamProvider"),
    (lambda: s.XAMLSaveOptions(), "stream_provider", "StreamProvider", "IStreamProvider"),
    (lambda: s.PdfSaveOptions(), "page_saving_callback", "PageSavingCallback", "IPageSavingCallback"),
]


class _LooksLikeOne:
    """Has every method of both interfaces, but is no .NET object."""

    def init_stream(self, options):
        pass

    def close_stream(self, options):
        pass

    def page_start_saving(self, args):
        pass

    def page_end_saving(self, args):
        pass


@pytest.mark.parametrize("make,name,net,interface", INTERFACE_PROPERTIES,
                         ids=["%s-%s" % (p[3], i) for i, p in enumerate(INTERFACE_PROPERTIES)])
def test_interface_property_takes_only_net_objects(make, name, net, interface):
    options = make()
    handle = helpers.handle_of(options)
    assert getattr(options, name) is None
    implementation = _from_net(interface)
    setattr(options, name, implementation)
    assert standin.property_text(handle, net).startswith("object Brivex.Diagram.Saving.%s#" % interface)
    back = getattr(options, name)
    assert type(back) is getattr(s, interface) and back == implementation
    refused = "can't build %s value from '%%s'" % interface
    for value, type_name in ((_LooksLikeOne(), "_LooksLikeOne"), ("provider", "str"), (object(), "object")):
        with pytest.raises(TypeError) as info:
            setattr(options, name, value)
        assert str(info.value) == refused % type_name
    # Another .NET object is put to .NET, which refuses it.
    standin.log_clear()
    with pytest.raises(TypeError) as info:
        setattr(options, name, m.Diagram())
    assert str(info.value) == refused % "brivex.diagram.Diagram"
    assert _entries(WRAPPERS[interface]) == ["btp_IsAssignable"]
    setattr(options, name, None)
    assert standin.property_text(handle, net) == "null" and getattr(options, name) is None


@pytest.mark.parametrize("interface", ["IStreamProvider", "IPageSavingCallback"])
def test_interface_types_cannot_be_made_in_python(interface):
    cls = getattr(s, interface)
    with pytest.raises(TypeError, match="^type has no available constructor$"):
        cls()
    with pytest.raises(TypeError):
        type("Mine", (cls,), {})
    with pytest.raises(TypeError) as info:
        cls._reinterpret_obj(1)
    assert str(info.value) == "cannot convert from  'int' to 'brivex.diagram.saving.%s'" % interface


def test_page_saving_callback_methods_take_their_argument_classes():
    callback = _from_net("IPageSavingCallback")
    start, end = _from_net("PageStartSavingArgs"), _from_net("PageEndSavingArgs")
    standin.log_clear()
    assert callback.page_start_saving(start) is None
    assert callback.page_end_saving(args=end) is None
    assert callback.page_start_saving(None) is None
    expected = [("PageStartSaving", _shown(start)), ("PageEndSaving", _shown(end)), ("PageStartSaving", "null")]
    calls = _calls(WRAPPERS["IPageSavingCallback"])
    assert len(calls) == len(expected)
    for call, (entry, argument) in zip(calls, expected):
        assert re.match(r"call_000_%s\(%s, %s\)$" % (entry, _shown(callback), argument), call), call
    # Sibling argument classes are not each other's: .NET is asked, and refuses.
    with pytest.raises(TypeError, match="^can't build PageStartSavingArgs value from "
                                        "'brivex.diagram.saving.PageEndSavingArgs'$"):
        callback.page_start_saving(end)
    with pytest.raises(TypeError, match="^can't build PageEndSavingArgs value from 'int'$"):
        callback.page_end_saving(1)


# --- the signature date --------------------------------------------------------------------------------

TICKS = 638448048000000000  # 2024-02-29 12:00
TWO_HOURS = 2 * 3600 * 10 ** 7


def test_signature_date_is_read_through_the_two_word_record():
    when = datetime(2024, 2, 29, 12)
    wrapper = WRAPPERS["PdfDigitalSignatureDetails"]
    standin.log_clear()
    details = s.PdfDigitalSignatureDetails(bytearray(b"\x01\x02"), "why", None, when,
                                           s.PdfDigitalSignatureHashAlgorithm.SHA256)
    assert _calls(wrapper) == ["ctor_000_PdfDigitalSignatureDetails(bytes[2], 'why', None, %d, 1)" % TICKS]
    details.signature_date = when
    assert standin.property_text(helpers.handle_of(details), "SignatureDate") == "int %d" % TICKS
    assert details.signature_date == when and details.signature_date.tzinfo is None
    # A local time carries its offset in the second word, which only the whole record brings back.
    standin.script_result(wrapper, "get_SignatureDate", "datetime %d 2 %d" % (TICKS, TWO_HOURS))
    local = details.signature_date
    assert local.replace(tzinfo=None) == when and local.utcoffset() == timedelta(hours=2)
    standin.script_result(wrapper, "get_SignatureDate", "datetime %d 1" % TICKS)
    assert details.signature_date.utcoffset() == timedelta(0)
    details.signature_date = date(2024, 1, 1)
    assert details.signature_date == datetime(2024, 1, 1)
    with pytest.raises(TypeError, match="^can't build DateTime from 'str'$"):
        details.signature_date = "2024-01-01"


def test_certificate_takes_any_contiguous_buffer():
    details = _from_net("PdfDigitalSignatureDetails")
    assert details.certificate is None
    for value in (b"ab", bytearray(b"ab"), memoryview(b"xaby")[1:3]):
        details.certificate = value
        assert standin.property_text(helpers.handle_of(details), "Certificate") == "bytes 6162"
        assert details.certificate == bytearray(b"ab") and type(details.certificate) is bytearray
    with pytest.raises(TypeError, match="^can't build byte\\[\\] from 'str'$"):
        details.certificate = "ab"
