"""File format detection: detect_file_format dispatches a stream or a path to its overload, and its
result reports the detected format as members of the two format enumerations."""
import io
import re

import pytest

import brivex.diagram as m
import helpers
import standin
from conftest import CHAIN

pytestmark = pytest.mark.usefixtures("fresh_log", "module_handles_balanced")

UTIL = "WrpNs_Brivex.WrpNs_Diagram.WrpCs_FileForm_3A76DDB2"
INFO = "WrpNs_Brivex.WrpNs_Diagram.WrpCs_FileForm_B8567790"


def calls(wrapper=UTIL):
    """The wrapper type's calls since the log was cleared, .NET objects by their type alone."""
    prefix = wrapper + "."
    return [re.sub(r"#\d+", "", e[len(prefix):]) for e in standin.log() if e.startswith(prefix)]


def _net_stream():
    return helpers.wrap(standin.new_stream(b"data"), m._morvik._interop._StreamWrapper)


# (arguments, the call .NET receives: a Python stream is handed over as the object itself, kind 2)
DISPATCH = [
    (lambda: (("drawing.vsdx",), {}), "call_001_DetectFileFormat('drawing.vsdx')"),
    (lambda: ((), {"file_path": "drawing.vsdx"}), "call_001_DetectFileFormat('drawing.vsdx')"),
    (lambda: ((io.BytesIO(b"PK"),), {}), "call_000_DetectFileFormat({2:<ptr>})"),
    (lambda: ((), {"stream": io.BufferedReader(io.BytesIO(b"PK"))}), "call_000_DetectFileFormat({2:<ptr>})"),
    (lambda: ((None,), {}), "call_000_DetectFileFormat({0:null})"),
    (lambda: ((_net_stream(),), {}), "call_000_DetectFileFormat({0:<stream>})"),
]


@pytest.mark.parametrize("make,received", DISPATCH, ids=["path", "path-keyword", "bytesio", "stream-keyword",
                                                          "none", "net-stream"])
def test_argument_chooses_the_overload(make, received):
    args, kwargs = make()
    standin.log_clear()
    m.FileFormatUtil.detect_file_format(*args, **kwargs)
    if args and type(args[0]) is m._morvik._interop._StreamWrapper:
        # A stream the library returned crosses as its .NET object.
        stream = helpers.handle_of(args[0])
        received = received.replace("<stream>", standin.record_type(stream))
    assert calls() == [received]


def test_result_reports_the_formats():
    standin.script_result(UTIL, "call_001_DetectFileFormat", "object Brivex.Diagram.FileFormatInfo")
    info = m.FileFormatUtil().detect_file_format("drawing.vsdx")  # also through an instance
    assert type(info) is m.FileFormatInfo
    standin.script_result(INFO, "get_FileFormatType", "int %d" % m.FileFormatType.PDF)
    standin.script_result(INFO, "get_LoadFormat", "int %d" % list(m.LoadFileFormat)[1])
    assert info.file_format_type is m.FileFormatType.PDF
    assert info.load_format is list(m.LoadFileFormat)[1]
    # A value that is no member fails as the enumeration fails for it.
    outside = max(m.FileFormatType) + 1000
    with pytest.raises(ValueError) as expected:
        m.FileFormatType(outside)
    standin.script_result(INFO, "get_FileFormatType", "int %d" % outside)
    with pytest.raises(ValueError) as caught:
        info.file_format_type
    assert str(caught.value) == str(expected.value)
    standin.script_result(UTIL, "call_000_DetectFileFormat", "null")
    assert m.FileFormatUtil.detect_file_format(io.BytesIO()) is None


def test_argument_neither_overload_takes():
    with pytest.raises(TypeError) as caught:
        m.FileFormatUtil.detect_file_format(5)
    assert caught.value.args == (["can't build Stream from 'int'", "can't build String from 'int'"],)
    with pytest.raises(TypeError) as caught:
        m.FileFormatUtil.detect_file_format("a.vsdx", "b.vsdx")
    assert isinstance(caught.value.args[0], list) and len(caught.value.args[0]) == 2
    assert calls() == []


@pytest.mark.parametrize("entry,args", [("call_001_DetectFileFormat", ("missing.vsdx",)),
                                        ("call_000_DetectFileFormat", (io.BytesIO(),))])
def test_net_exception_ends_the_call(entry, args):
    standin.script_exception(UTIL, entry, "System.IO.IOException", "cannot read")
    with pytest.raises(RuntimeError) as caught:
        m.FileFormatUtil.detect_file_format(*args)
    assert str(caught.value) == "Proxy error(System.IO.IOException): cannot read"
    assert [c.split("(")[0] for c in calls()] == [entry]  # the other overload is not tried


# A broken table of either class: the utility refuses before looking at its argument; a broken
# result class is met after .NET answered, and the answer's handle is released.
BROKEN = """
import standin
standin.hide(%r, %r)
import brivex.diagram as m
live = standin.live_handles()
standin.script_result(%r, "call_001_DetectFileFormat", "object Brivex.Diagram.FileFormatInfo")
try:
    m.FileFormatUtil.detect_file_format(5)
    out = None
except TypeError as e:
    out = chain(e)
print("@@" + json.dumps([out, [e.split("(")[0] for e in standin.log() if "DetectFileFormat" in e],
                         standin.live_handles() - live]))
"""


def _missing(wrapper, method):
    return ("While initializing the host for the '%s (Assembly=WrpInterop.Brivex.Diagram)' type, an error "
            "occurred - Method '%s' not found (error=-2146233069)" % (wrapper, method))


def test_broken_tables(run_py):
    code = "import json" + CHAIN + BROKEN
    out = run_py(code % (UTIL, "btp_IsAssignable", UTIL)).json()
    assert out == [[["TypeError", _missing(UTIL, "btp_IsAssignable")]], [], 0]
    out = run_py((code % (INFO, "get_LoadFormat", UTIL)).replace("detect_file_format(5)", "detect_file_format('a')")).json()
    assert out == [[["TypeError", _missing(INFO, "get_LoadFormat")]], [UTIL + ".call_001_DetectFileFormat"], 0]
