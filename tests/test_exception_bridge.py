"""Crossing the boundary: .NET exceptions as RuntimeError, Python errors as text for .NET, and the text and bytes builders .NET calls."""
import contextlib
import ctypes
import functools
import re
import sys
import traceback

import pytest

import brivex.diagram as m
import standin

LIB = ctypes.PyDLL(m.__file__)


@contextlib.contextmanager
def unraisable_seen():
    """Collects (exception type, object) of every unraisable report made inside the block."""
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append((u.exc_type, u.object))
    try:
        yield seen
    finally:
        sys.unraisablehook = old


@contextlib.contextmanager
def traceback_unimportable():
    saved = sys.modules.get("traceback")
    sys.modules["traceback"] = None
    try:
        yield
    finally:
        sys.modules["traceback"] = saved


def _raise_bad():
    raise ValueError("bad")


# Raised by C code called from C: no Python frame, so the error carries no traceback.
_raise_without_traceback = functools.partial(int, "x")
NO_TRACEBACK_TEXT = "ValueError: invalid literal for int() with base 10: 'x'"


class _UnprintableError(Exception):
    def __str__(self):
        raise KeyError("no text")


def _raise_unprintable():
    raise _UnprintableError()


# --- .NET exceptions raised into Python -------------------------------------------------------

@pytest.mark.parametrize("first, second, text", [
    ("System.InvalidOperationException", "no way", "Proxy error(System.InvalidOperationException): no way"),
    (None, "no way", "Proxy error(<unknown>): no way"),
    ("System.Exception", None, "Proxy error(System.Exception): <unknown>"),
    (None, None, "Proxy error(<unknown>): <unknown>"),
])
def test_clr_exception_becomes_runtime_error(first, second, text):
    with pytest.raises(RuntimeError) as info:
        standin.raise_(first, second)
    assert str(info.value) == text


# --- Python errors handed to .NET -------------------------------------------------------------

def test_error_with_traceback_reaches_clr_as_full_report():
    assert standin.call_py(_raise_bad) == 0
    # Nothing is left pending: the stand-in's call returned normally, and Python goes on.
    text = standin.last_caught_error()
    try:
        _raise_bad()
    except ValueError as e:
        # The same report without this test's own frame.
        expected = traceback.format_exception(type(e), e, e.__traceback__.tb_next)
    assert text.startswith("Traceback (most recent call last):\n")
    assert text.endswith("".join(expected[1:]))
    assert text.splitlines(True)[-1] == "ValueError: bad\n"


def test_error_without_traceback_is_the_one_line_report():
    assert standin.call_py(_raise_without_traceback) == 0
    assert standin.last_caught_error() == NO_TRACEBACK_TEXT + "\n"


@pytest.mark.parametrize("func, pattern", [
    (_raise_bad, r"ValueError: bad\n<traceback object at 0x[0-9a-fA-F]+>"),
    (_raise_without_traceback, re.escape(NO_TRACEBACK_TEXT)),
])
def test_short_report_when_traceback_module_is_unusable(func, pattern):
    with unraisable_seen() as seen, traceback_unimportable():
        code = standin.call_py(func)
    assert code == 0
    assert re.fullmatch(pattern, standin.last_caught_error())
    # The failed import is reported, not lost and not left pending.
    assert len(seen) == 1
    assert issubclass(seen[0][0], ImportError) and seen[0][1] == "FormatCallbackException"


def test_no_text_when_the_error_cannot_be_printed():
    with unraisable_seen() as seen, traceback_unimportable():
        code = standin.call_py(_raise_unprintable)
    assert code == -1
    # Only the failure of str() is reported; the import failure behind it is dropped.
    assert seen == [(KeyError, "FormatCallbackException")]


# --- the object-API table ---------------------------------------------------------------------

def test_object_api_table_order_and_null_safety():
    table = (ctypes.c_void_p * 3).in_dll(LIB, "m_py_obj_api_callbacks")
    names = ["fn_get_py_none", "fn_xinc_ref", "fn_xdec_ref"]
    # Dropping a reference may run a finalizer in the middle of a walk: .NET is given the function
    # inside the guard of such code, which drops the reference as the function does.
    assert list(table[:2]) == [ctypes.cast(getattr(LIB, n), ctypes.c_void_p).value for n in names[:2]]
    guarded_drop = ctypes.PYFUNCTYPE(None, ctypes.c_void_p)(table[2])

    get_none = LIB.fn_get_py_none
    get_none.restype = ctypes.py_object
    assert get_none() is None
    for name in names[1:]:
        getattr(LIB, name).argtypes = [ctypes.c_void_p]
        getattr(LIB, name)(None)  # a null object is ignored

    obj = object()
    before = sys.getrefcount(obj)
    LIB.fn_xinc_ref(id(obj))
    assert sys.getrefcount(obj) == before + 1
    LIB.fn_xdec_ref(id(obj))
    assert sys.getrefcount(obj) == before
    LIB.fn_xinc_ref(id(obj))
    guarded_drop(id(obj))
    assert sys.getrefcount(obj) == before


# --- text and bytes built for .NET ------------------------------------------------------------

def _builder(name, restype=ctypes.py_object):
    fn = getattr(LIB, name)
    fn.restype = restype
    fn.argtypes = [ctypes.c_char_p, ctypes.c_int]
    return fn


@pytest.mark.parametrize("text", ["", "abc", "\u00e9\u20ac\U0001F600"])
def test_clr_string_decodes_utf16le(text):
    data = text.encode("utf-16-le")
    assert _builder("fn_conv_clr_string_to_py_string")(data, len(data) // 2) == text


def test_clr_string_with_unpaired_surrogate_fails_with_lookup_error():
    data = "a\ud800b".encode("utf-16-le", "surrogatepass")
    with pytest.raises(LookupError):
        _builder("fn_conv_clr_string_to_py_string")(data, 3)
    # The unraisable variant reports the failure and returns null with nothing pending.
    with unraisable_seen() as seen:
        assert _builder("fn_conv_clr_string_to_py_unraisable", ctypes.c_void_p)(data, 3) is None
    assert seen == [(LookupError, "FormatCallbackException")]


def test_clr_bytes_become_bytearray():
    build = _builder("fn_conv_clr_bytes_to_py_bytes")
    result = build(b"a\x00b", 3)
    assert type(result) is bytearray and result == bytearray(b"a\x00b")
    assert build(None, 0) == bytearray()
    with pytest.raises(ValueError, match="negative length"):
        build(b"", -1)
