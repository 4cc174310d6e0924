"""Version objects of brivex.diagram, and the small C helpers behind import errors and argument checks."""
import ctypes
import os

import pytest

import brivex.diagram as m

VERSION = m.VERSION
THRESHOLD = m._BACKWARD_COMPATIBILITY_THRESHOLD


@pytest.fixture(scope="module")
def lib():
    # PyDLL keeps the interpreter lock and turns an error left set by the function into the exception.
    return ctypes.PyDLL(m.__file__)


# ---- the version objects ------------------------------------------------------------------


@pytest.mark.parametrize(
    "version, text, parts, expected_hash",
    [
        (VERSION, "26.8.0.0", (26, 8, 0, 0), 508613143),
        (THRESHOLD, "22.6.0.0", (22, 6, 0, 0), -310175499),
    ],
    ids=["VERSION", "threshold"],
)
def test_version_object(version, text, parts, expected_hash):
    assert type(version) is m._ModuleVersionType
    assert str(version) == text
    assert type(str(version)) is str
    assert version.view == text
    assert repr(version) == "<brivex.diagram._ModuleVersionType: %s>" % text
    assert (version.major, version.minor, version.patch, version.sub) == parts
    assert all(type(p) is int for p in (version.major, version.minor, version.patch, version.sub))
    assert hash(version) == expected_hash
    assert {version: 1}[version] == 1


def test_version_order():
    assert VERSION > THRESHOLD and VERSION >= THRESHOLD and VERSION != THRESHOLD
    assert THRESHOLD < VERSION and THRESHOLD <= VERSION and not THRESHOLD == VERSION
    assert VERSION == VERSION and VERSION <= VERSION and VERSION >= VERSION
    assert not (VERSION < VERSION or VERSION > VERSION or VERSION != VERSION)
    assert sorted([VERSION, THRESHOLD]) == [THRESHOLD, VERSION]


@pytest.mark.parametrize("other", ["26.8.0.0", (26, 8, 0, 0), 26], ids=["str", "tuple", "int"])
def test_version_does_not_compare_with_other_kinds(other):
    assert (VERSION == other) is False
    assert (VERSION != other) is True
    with pytest.raises(TypeError):
        VERSION < other


def test_sibling_version_is_not_comparable():
    import brivex.mirvane

    other = brivex.mirvane.VERSION
    assert type(other) is not m._ModuleVersionType
    # Both sides answer NotImplemented: == falls back to identity, ordering has no answer.
    assert (VERSION == other) is False
    assert (other == VERSION) is False
    assert (VERSION != other) is True
    with pytest.raises(TypeError):
        VERSION < other
    with pytest.raises(TypeError):
        other < VERSION


def test_version_type_is_closed():
    with pytest.raises(TypeError):
        m._ModuleVersionType()
    with pytest.raises(TypeError):
        type("Sub", (m._ModuleVersionType,), {})


@pytest.mark.parametrize("name", ["major", "minor", "patch", "sub", "view"])
def test_version_attributes_are_read_only(name):
    before = getattr(VERSION, name)
    with pytest.raises(AttributeError):
        setattr(VERSION, name, 1)
    assert getattr(VERSION, name) == before


# ---- argument helpers ---------------------------------------------------------------------


@pytest.fixture(scope="module")
def check_args(lib):
    f = lib.fn_check_args_count_out_of_range
    f.restype = ctypes.c_bool
    f.argtypes = [ctypes.c_ssize_t, ctypes.c_char_p, ctypes.c_ssize_t, ctypes.c_ssize_t]
    return f


@pytest.mark.parametrize(
    "given, name, low, high, message",
    [
        (2, b"pop", 0, 1, "pop() takes at most 1 argument (2 given)"),
        (0, b"pop", 1, 1, "pop() takes exactly 1 argument (0 given)"),
        (3, b"pop", 1, 1, "pop() takes exactly 1 argument (3 given)"),
        (0, b"put", 2, 2, "put() takes exactly 2 arguments (0 given)"),
        (1, b"put", 2, 5, "put() takes at least 2 arguments (1 given)"),
        (6, b"put", 2, 5, "put() takes at most 5 arguments (6 given)"),
        (1, None, 0, 0, "function takes exactly 0 arguments (1 given)"),
        (0, None, 1, 3, "function takes at least 1 argument (0 given)"),
        (4, b"x" * 200, 0, 3, "x" * 150 + "() takes at most 3 arguments (4 given)"),
    ],
)
def test_args_count_out_of_range(check_args, given, name, low, high, message):
    with pytest.raises(TypeError) as info:
        check_args(given, name, low, high)
    assert str(info.value) == message


@pytest.mark.parametrize("given, low, high", [(0, 0, 1), (1, 0, 1), (3, 3, 3), (2, 1, 5)])
def test_args_count_in_range(check_args, given, low, high):
    assert check_args(given, b"pop", low, high) is False


class _Index:
    def __index__(self):
        return 7


@pytest.fixture(scope="module")
def to_ssize(lib):
    f = lib.fn_conv_py_obj_to_ssize_t
    f.restype = ctypes.c_int
    f.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.c_ssize_t)]
    return f


@pytest.mark.parametrize(
    "value, expected",
    [(True, 1), (False, 0), (-5, -5), (2**63 - 1, 2**63 - 1), (-(2**63), -(2**63)), (_Index(), 7)],
    ids=["True", "False", "negative", "max", "min", "__index__"],
)
def test_conv_to_ssize(to_ssize, value, expected):
    out = ctypes.c_ssize_t(12345)
    assert to_ssize(value, ctypes.byref(out)) == 1
    assert out.value == expected


@pytest.mark.parametrize(
    "value, error, message",
    [
        (2**70, OverflowError, None),
        (-(2**63) - 1, OverflowError, None),
        (3.5, TypeError, "argument should be integer or None, not 'float'"),
        (None, TypeError, "argument should be integer or None, not 'NoneType'"),
        ("3", TypeError, "argument should be integer or None, not 'str'"),
    ],
    ids=["2**70", "below-min", "float", "None", "str"],
)
def test_conv_to_ssize_refuses(to_ssize, value, error, message):
    out = ctypes.c_ssize_t(12345)
    with pytest.raises(error) as info:
        to_ssize(value, ctypes.byref(out))
    if message is not None:
        assert str(info.value) == message
    assert out.value == 12345


@pytest.mark.parametrize("args, expected", [((None,), 12345), ((4,), 4), ((None, 4), 12345)])
def test_conv_optional_to_ssize(lib, args, expected):
    f = lib.fn_conv_py_optional_to_ssize_t
    f.restype = ctypes.c_int
    f.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.c_ssize_t)]
    out = ctypes.c_ssize_t(12345)
    assert f(args, ctypes.byref(out)) == 1
    assert out.value == expected
    with pytest.raises(TypeError, match="not 'float'"):
        f((4.5,), ctypes.byref(out))


# ---- error helpers ------------------------------------------------------------------------


def test_chained_error_has_cause_and_context(lib):
    # Raises a TypeError, then an ImportError chained onto it: the one helper that does both.
    f = lib.PyShlErr_EnumTypeInitialization
    f.restype = None
    f.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    with pytest.raises(ImportError) as info:
        f(b"100% not an enum", b"brivex.diagram.Color")
    error = info.value
    assert str(error) == "enum type 'brivex.diagram.Color' is not initialized"
    assert type(error.__cause__) is TypeError
    assert str(error.__cause__) == "100% not an enum"
    assert error.__context__ is error.__cause__
    assert error.__suppress_context__


@pytest.mark.parametrize(
    "name, argtypes, args, message",
    [
        ("PyShlErr_ModulePyInitError", [ctypes.c_char_p, ctypes.c_int], (b"brivex.diagram", -1009),
         "One or more errors occurred while loading the module 'brivex.diagram' (-1009)"),
        ("PyShlErr_CapsuleImportError", [ctypes.c_char_p], (b"brivex.mirvane._C_APIT_Type",),
         "can't import capsule 'brivex.mirvane._C_APIT_Type'"),
        ("PyShlErr_DependencyImportError", [ctypes.c_char_p], (b"brivex.zellom",),
         "Unable to import module dependencies. Cannot import the brivex.zellom module. "
         "The module not found or errors occurred while initializing it."),
        ("PyShlErr_ChainOrFormat", [ctypes.py_object, ctypes.c_char_p], (ImportError, b"50%d done"),
         "50%d done"),
    ],
    ids=["init", "capsule", "dependency", "text-not-format"],
)
def test_plain_error_when_nothing_pending(lib, name, argtypes, args, message):
    f = getattr(lib, name)
    f.restype = None
    f.argtypes = argtypes
    with pytest.raises(ImportError) as info:
        f(*args)
    assert type(info.value) is ImportError
    assert str(info.value) == message
    assert info.value.__cause__ is None and info.value.__context__ is None


# ---- hook folders -------------------------------------------------------------------------


def test_hook_dirs_list(lib):
    f = lib.fn_create_pyinstaller_hook_dirs
    f.restype = ctypes.py_object
    f.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.c_char_p), ctypes.c_ssize_t, ctypes.py_object,
                  ctypes.py_object]
    names = (ctypes.c_char_p * 2)(b"diagram", b"mirvane")
    folder = os.path.join("d", "brivex")
    assert f(folder, names, 2, "__hooks", os.path.join) == [
        os.path.join(folder, "__hooks"),
        os.path.join(folder, "diagram", "__hooks"),
        os.path.join(folder, "mirvane", "__hooks"),
    ]

    calls = []

    def failing_join(*parts):
        calls.append(parts)
        if len(calls) == 2:
            raise KeyError("join")
        return "/".join(parts)

    with pytest.raises(KeyError):
        f(folder, names, 2, "__hooks", failing_join)
    assert len(calls) == 2
