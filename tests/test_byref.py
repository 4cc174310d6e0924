"""By-reference lists, nullable values and version tuples, through the module's exported converters."""
import collections
import ctypes
import sys
import uuid

import pytest

import brivex.diagram

lib = ctypes.PyDLL(brivex.diagram.__file__)


class ByRef(ctypes.Structure):
    _fields_ = [("list", ctypes.c_void_p), ("converter", ctypes.c_void_p), ("out", ctypes.c_void_p)]


class Nullable(ctypes.Structure):
    _fields_ = [("has_value", ctypes.c_int32), ("converter", ctypes.c_void_p), ("out", ctypes.c_void_p)]


class Version(ctypes.Structure):
    _fields_ = [("count", ctypes.c_int32), ("parts", ctypes.c_int32 * 4)]


def _declare(name, argtypes, restype):
    fn = getattr(lib, name)
    fn.argtypes = argtypes
    fn.restype = restype
    return fn


byref_in = _declare("fn_conv_py_parbyref_to_clr_parbyref", [ctypes.py_object, ctypes.POINTER(ByRef)], ctypes.c_int)
byref_out = _declare("fn_push_parbyref_outvalue", [ctypes.py_object, ctypes.py_object], ctypes.c_int)
nullable_in = _declare("fn_conv_py_nullable_to_clr_nullable", [ctypes.py_object, ctypes.POINTER(Nullable)],
                       ctypes.c_int)
version_in = _declare("fn_conv_py_tuple_to_clr_version", [ctypes.py_object, ctypes.POINTER(Version)], ctypes.c_int)
version_out = _declare("fn_conv_clr_version_to_py_tuple", [ctypes.POINTER(Version)], ctypes.py_object)

# A real parameter converter of the module stands for the parameter's type: the Guid one.
GUID_CONVERTER = ctypes.cast(lib.fn_conv_py_uuid_to_clr_guid, ctypes.c_void_p).value
SAMPLE = uuid.UUID("00112233-4455-6677-8899-aabbccddeeff")
UNTOUCHED = b"\xee" * 16


def guid_target():
    out = ctypes.create_string_buffer(UNTOUCHED, 16)
    return out, ctypes.cast(out, ctypes.c_void_p).value


# ---- by reference --------------------------------------------------------------------------

@pytest.mark.parametrize("value, bytes_out", [
    ([], UNTOUCHED),
    ([None], UNTOUCHED),
    ([SAMPLE], SAMPLE.bytes_le),
    ([SAMPLE, "ignored"], SAMPLE.bytes_le),
])
def test_byref_in(value, bytes_out):
    out, address = guid_target()
    ref = ByRef(None, GUID_CONVERTER, address)
    assert byref_in(value, ref) == 1
    assert ref.list == id(value)
    assert out.raw == bytes_out


@pytest.mark.parametrize("value, message", [
    ((SAMPLE,), "^argument should be empty list or list contains default value, not 'tuple'$"),
    (collections.UserList([SAMPLE]), "^argument should be empty list or list contains default value, not 'UserList'$"),
    (type("Sub", (list,), {})([SAMPLE]), "^argument should be empty list or list contains default value, not 'Sub'$"),
    (["not a uuid"], "^can't build Guid from 'str'$"),
])
def test_byref_in_refused(value, message):
    out, address = guid_target()
    with pytest.raises(TypeError, match=message):
        byref_in(value, ByRef(None, GUID_CONVERTER, address))
    assert out.raw == UNTOUCHED


def push(target, value):
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(value))  # the callee takes a reference over
    return byref_out(target, value)


def test_byref_out_takes_the_value_over():
    new, old = object(), object()
    base_new, base_old = sys.getrefcount(new), sys.getrefcount(old)

    empty = []
    assert push(empty, new) == 0
    count = sys.getrefcount(new)
    assert count == base_new + 1 and len(empty) == 1 and empty[0] is new

    filled = [old, "rest"]
    assert push(filled, new) == 0
    count_new, count_old = sys.getrefcount(new), sys.getrefcount(old)
    assert count_new == base_new + 2 and count_old == base_old
    assert filled[0] is new and filled[1] == "rest"

    with pytest.raises(SystemError):
        push((1,), new)
    count = sys.getrefcount(new)
    assert count == base_new + 2  # released on failure too


# ---- nullable ------------------------------------------------------------------------------

def test_nullable():
    out, address = guid_target()
    arg = Nullable(0, GUID_CONVERTER, address)
    assert nullable_in(None, arg) == 1 and arg.has_value == 0 and out.raw == UNTOUCHED
    with pytest.raises(TypeError, match="^can't build Guid from 'str'$"):
        nullable_in("x", arg)
    assert arg.has_value == 0
    assert nullable_in(SAMPLE, arg) == 1 and arg.has_value == 1 and out.raw == SAMPLE.bytes_le


# ---- versions ------------------------------------------------------------------------------

Triple = collections.namedtuple("Triple", "major minor build")


@pytest.mark.parametrize("value, count, parts", [
    (None, -1, []),
    ((1, 2), 2, [1, 2]),
    ((1, 2, 3), 3, [1, 2, 3]),
    ((1, 2, 3, 4), 4, [1, 2, 3, 4]),
    ((0, 2 ** 31 - 1), 2, [0, 2 ** 31 - 1]),
    (Triple(5, 6, 7), 3, [5, 6, 7]),
])
def test_version_both_ways(value, count, parts):
    arg = Version(99)
    assert version_in(value, arg) == 1
    assert arg.count == count and list(arg.parts)[:len(parts)] == parts
    assert version_out(arg) == (None if value is None else tuple(value))


@pytest.mark.parametrize("value, error, message", [
    ((1,), ValueError, r"^a version number tuple must contains at least 2 and at most 4 elements \(1 given\)$"),
    ((1, 2, 3, 4, 5), ValueError,
     r"^a version number tuple must contains at least 2 and at most 4 elements \(5 given\)$"),
    ((1, -2), ValueError, "^an element of a version number tuple must be greater or equal zero, not -2$"),
    ((1, 2.0), ValueError, "^an element of a version number tuple must be integer, not float$"),
    ([1, 2], TypeError, "^a tuple or None is required, not 'list'$"),
    ((1, 2 ** 31), OverflowError, r"^an element of a version number tuple \(2147483648\) is out of the INT32 range$"),
    ((1, 2 ** 64), OverflowError, ""),
])
def test_version_refused(value, error, message):
    with pytest.raises(error, match=message):
        version_in(value, Version())


def test_version_record_out_of_bounds():
    with pytest.raises(SystemError):
        version_out(Version(5))
