"""Typed arrays of the _generic sub-module, the collection-only extension forms, typed iterators' type-level methods and the generic callback table."""
import ctypes
import os
import sys

import pytest

import brivex.diagram as d
import helpers
import standin
from conftest import IMPORT_CHAIN

generic = d._morvik._generic
STRINGS = generic._ArrayWrapper_CBE911FC
INT64S = generic._ArrayWrapper_E7C32114
STRING_ARRAY = "Brivex.Morvik.Generic.SiApiArray_CBE911FC"

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tools", "bindgen"))
from descriptions import load_all  # noqa: E402

MODEL = load_all(os.path.join(REPO, "bindings"))
_lib = standin.assembly()
_lib.standin_new_typed_array.restype = ctypes.c_void_p
_lib.standin_new_typed_array.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
_lib.standin_generic_callback.restype = ctypes.c_void_p
_lib.standin_generic_callback.argtypes = [ctypes.c_int]


def typed_array(net_type, items):
    """A new .NET array of that type holding the items, wrapped as the given typed array type."""
    source = standin.collection_from_py("list", list(items))
    try:
        handle = _lib.standin_new_typed_array(net_type.encode(), source)
    finally:
        standin.release(source)
    assert handle
    return helpers.wrap(handle, {"System.String[]": STRINGS, "System.Int64[]": INT64S}[net_type])


def _descriptions():
    """The generic element descriptions; "bound" tells whether the generator emits the element (a
    value element, or one whose class is described)."""
    types = MODEL.types()
    out = []
    for desc in MODEL.generic:
        desc = dict(desc, bound=desc.get("value", False) or types.get(desc["element"], {}).get("kind") == "class")
        out.append(desc)
    return out


def calls(entry):
    return [line for line in standin.log() if ("." + entry + "(") in line]


class StrKind:
    net_type = "System.String[]"
    values = ["d", "b", "a", "c"]
    other = "z"
    bad_text = "can't build String from 'int'"
    bad = 5


class Int64Kind:
    net_type = "System.Int64[]"
    values = [4, 2, 1, 3]
    other = 2 ** 40
    bad_text = "integer argument expected, got 'bool'"
    bad = True


@pytest.fixture(params=[StrKind, Int64Kind], ids=["str", "Int64"])
def kind(request):
    return request.param()


def test_module_holds_the_types_in_their_places():
    places = []
    for x in _descriptions():
        if x["bound"]:
            places.append((x["iterator_position"], "_IterWrapper_" + x["hash"]))
            if "array_position" in x:
                places.append((x["array_position"], "_ArrayWrapper_" + x["hash"]))
    names = [n for n in vars(generic) if n.startswith(("_IterWrapper_", "_ArrayWrapper_"))]
    assert names == [name for _, name in sorted(places)]
    assert {"_ArrayWrapper_CBE911FC", "_ArrayWrapper_E7C32114"} <= set(names)
    for t in (STRINGS, INT64S):
        assert t.__module__ == "brivex.diagram._morvik._generic"
        assert t.__base__ is d._morvik._interop._ArrayWrapper
        assert t.__dict__["_brivex_clr_host"] is None and t.__dict__["_brivex_clr_castable_obj"] is None
        for mark in ("_additional_interfaces", "_implicit_interfaces"):
            assert {x.__name__ for x in t.__dict__[mark]} == {"_IListWrapper", "_IColWrapper", "_IterableWrapper"}
        with pytest.raises(TypeError, match="type has no available constructor"):
            t()
        with pytest.raises(TypeError):
            type("Sub", (t,), {})


def test_reads_as_a_list_of_fixed_length(kind):
    v = kind.values
    a = typed_array(kind.net_type, v)
    assert isinstance(a, d._morvik._interop._ArrayWrapper)
    assert len(a) == a.length == 4 and bool(typed_array(kind.net_type, [])) is False
    assert a[0] == v[0] and a[-1] == v[-1] and a[True] == v[1]
    assert a[::-1] == v[::-1] and a[1:3] == v[1:3] and a[5:1] == []
    assert a + ["x", 1] == v + ["x", 1] and a + "ab" == v + ["a", "b"] and a + {None: 0} == v + [None]
    tripled = a * 3
    assert tripled == v * 3 and tripled[0] is tripled[4] and 2 * a == v * 2 and a * -1 == [] and a.copy() == v
    it = iter(a)
    assert type(it) is getattr(generic, "_IterWrapper_" + type(a).__name__[-8:])
    assert list(it) == v and list(a) == v
    with pytest.raises(IndexError, match="list index out of range"):
        a[4]
    with pytest.raises(OverflowError, match=r"the index \(2147483648\) is out of the INT32 range"):
        a[2 ** 31]
    with pytest.raises(TypeError, match="list indices must be integers or slices, not str"):
        a["x"]
    with pytest.raises(ValueError, match="argument must be iterable or sequence"):
        a + 5


def test_writes_in_place_but_never_resizes(kind):
    v = list(kind.values)
    a = typed_array(kind.net_type, v)
    a[0] = kind.other
    a[-1] = v[0]
    v[0], v[-1] = kind.other, v[0]
    assert list(a) == v
    a[::-1] = list(a)
    v.reverse()
    assert list(a) == v
    with pytest.raises(IndexError, match="list index out of range"):
        a[4] = v[0]
    with pytest.raises(OverflowError, match=r"the index \(2147483648\) is out of the INT32 range"):
        a[2 ** 31] = v[0]
    with pytest.raises(TypeError, match=kind.bad_text):
        a[0] = kind.bad
    # A failing item leaves the positions before it written.
    with pytest.raises(TypeError, match=kind.bad_text):
        a[0:2] = (v[3], kind.bad)
    assert a[0] == v[3]
    for key in (0, slice(0, 1), slice(None)):
        with pytest.raises(ValueError, match="elements removing not supported"):
            del a[key]
    with pytest.raises(TypeError, match="list indices must be integers or slices, not str"):
        del a["x"]
    with pytest.raises(ValueError, match="attempt to assign sequence of size 1 to extended slice of size 2"):
        a[0:2] = [v[0]]
    for rhs in (5, {1, 2}, iter(v[:2])):
        with pytest.raises(TypeError, match="must assign iterable to extended slice"):
            a[0:2] = rhs
    assert len(a) == 4
    for name in ("append", "extend", "insert", "pop", "remove", "clear"):
        assert not hasattr(a, name)
    # Without in-place slots, += builds a new list and leaves the array as it was.
    b = a
    b += [v[0]]
    assert type(b) is list and len(a) == 4


def test_methods(kind, fresh_log):
    v = kind.values
    a = typed_array(kind.net_type, v)
    assert a.index(v[2]) == 2 and a.count(v[2]) == 1
    assert a.contains(v[1]) is True and (kind.other in a) is False
    with pytest.raises(TypeError, match=kind.bad_text):
        kind.bad in a
    with pytest.raises(ValueError, match="value is not in list"):
        a.index(kind.other)
    with pytest.raises(OverflowError, match=r"the index \(2147483648\) is out of the INT32 range"):
        a.index(v[0], 2 ** 31)
    with pytest.raises(TypeError):
        a.index(v[0], start=1)
    standin.log_clear()
    a.index(v[2], 1)
    a.index(v[2], 1, 3)
    assert [line.split(", ")[1:5] for line in calls("IndexBy")] == [["1", "1", "0", "0"], ["1", "1", "1", "3"]]
    assert a.sort() is None and list(a) == sorted(v)
    a.sort(reverse="yes")
    assert list(a) == sorted(v, reverse=True)
    a.sort(key=None)
    with pytest.raises(ValueError, match="custom sorting key is not supported"):
        a.sort(key=len)
    assert a.reverse() is None and list(a) == sorted(v, reverse=True)


def test_slice_assignment_offers_another_array_whole_first(fresh_log):
    a, b = typed_array("System.String[]", "abc"), typed_array("System.String[]", "xyz")
    standin.log_clear()
    a[:] = b
    assert list(a) == ["x", "y", "z"] and len(calls("MpSetItems")) == 1 and calls("SqSetItemNoChek") == []
    standin.decline_bulk(helpers.handle_of(a))
    c = typed_array("System.String[]", "pqr")
    a[:] = c
    assert list(a) == ["p", "q", "r"] and len(calls("SqSetItemNoChek")) == 3
    a[0] = None
    assert a[0] is None


def test_type_level_methods_of_an_array():
    a, n = typed_array("System.String[]", "ab"), typed_array("System.Int64[]", [1])
    net_type = STRINGS._type_of()
    assert standin.object_text(helpers.handle_of(net_type)) == "System.String[]"
    for result in (STRINGS._cast_to(42), STRINGS._cast_as(None), STRINGS._cast_as(42), a._cast_from(n)):
        assert result.status == 0 and result.value is None
    cast = STRINGS._cast_to(a)
    assert cast.status == 1 and type(cast.value) is STRINGS and cast.value == a
    assert STRINGS._cast_as(n).value is None
    assert STRINGS._is_assignable(a) is True and STRINGS._is_assignable(n) is False
    assert STRINGS._is_assignable(None) is False and STRINGS._is_assignable("x") is False
    assert STRINGS._reinterpret_obj(net_type) is None  # a .NET Type object is no string array
    with pytest.raises(TypeError, match="_reinterpret_obj\\(\\) expects a .Net Object argument, got a int object"):
        STRINGS._reinterpret_obj(42)


def test_string_array_converter(fresh_log):
    convert = helpers.declare("wrpPygn_conv_py_to_clr_array_CBE911FC", ctypes.c_int, helpers.O,
                              ctypes.POINTER(helpers.VariantArg))
    a = typed_array("System.String[]", "ab")

    def run(obj):
        out = helpers.VariantArg(-1, None)
        assert convert(obj, ctypes.byref(out)) == 1
        return out.kind, out.value

    standin.log_clear()
    assert run(None) == (0, None)
    assert run(a) == (0, helpers.handle_of(a))
    assert standin.log() == []  # its own array type is taken without asking .NET
    empty = []
    assert run(empty) == (2, id(empty))
    for seq in (("a",), range(2), bytearray(b"x")):
        assert run(seq)[0] == 3
    # A str or bytes is never split into one-item-per-character arrays.
    for obj, name in (("ab", "str"), (b"x", "bytes"), ({}, "dict"), (set(), "set"),
                      ((x for x in "a"), "generator"), (5, "int"),
                      (typed_array("System.Int64[]", [1]), "brivex.diagram._morvik._generic._ArrayWrapper_E7C32114")):
        with pytest.raises(TypeError, match="can't build Array value from '%s'" % name):
            run(obj)


def test_typed_iterator_type_level_methods(fresh_log):
    it = iter(typed_array("System.String[]", "ab"))
    t = type(it)
    assert t._type_of() is not None
    standin.log_clear()
    for result in (t._cast_to(42), t._cast_as(None), t._cast_as(42), it._cast_from(it)):
        assert result.status == 0 and result.value is None
    assert t._is_assignable(None) is False and t._is_assignable("x") is False
    assert standin.log() == []  # none of these reached .NET
    cast = t._cast_to(it)
    assert cast.status == 1 and type(cast.value) is t
    assert t._cast_to(None).value is None and calls("btp_CastTo")[-1].endswith("({0:null})")
    assert t._is_assignable(it) is True
    with pytest.raises(TypeError, match="cannot convert from  'int' to "
                                        "'brivex.diagram._morvik._generic._IterWrapper_CBE911FC'"):
        t._reinterpret_obj(42)
    with it as entered:
        assert entered is it
    assert standin.disposed(helpers.handle_of(it))


@pytest.fixture
def numbers():
    c = d.FloatPointNumCollection()
    c.extend([0.5, 1.5])
    return c


def _collection_form(name, *argtypes):
    return helpers.declare("wrpPygn_bltp_1BA766B5_icol_" + name, helpers.O, helpers.O, *argtypes)


def test_collection_only_forms_change_through_the_collection_table(numbers, fresh_log):
    extend = _collection_form("extend", helpers.O)
    concat = _collection_form("sq_inplace_concat", helpers.O)
    repeat = _collection_form("sq_inplace_repeat", ctypes.c_ssize_t)
    other = d.FloatPointNumCollection()
    other.append(4.5)
    standin.log_clear()
    assert extend(numbers, [2.5]) is None
    assert concat(numbers, (3.5,)) is numbers
    assert extend(numbers, other) is None  # offered whole to .NET, which takes it
    assert list(numbers) == [0.5, 1.5, 2.5, 3.5, 4.5]
    assert repeat(numbers, 2) is numbers and len(numbers) == 10
    touched = {line.split("(")[0].rsplit(".", 1)[0].rsplit(".", 1)[1] for line in standin.log()
               if "SiApiCnt" in line}
    assert touched == {"SiApiCntCollection_1BA766B5"}
    assert len(calls("Add")) == 2 and len(calls("SqInplaceConcat")) == 1 and len(calls("SqInplaceRepeat")) == 1
    with pytest.raises(TypeError, match="numeric argument expected, got 'int'"):
        extend(numbers, [5.5, 1])
    assert len(numbers) == 11  # the item before the failing one stays
    for bad in (None, 5):
        with pytest.raises(ValueError, match="argument must be iterable or sequence"):
            concat(numbers, bad)
    for count in (2 ** 31, -2 ** 31 - 1):
        with pytest.raises(OverflowError, match=r"the value of 'count' \(%d\) is out of the INT32 range" % count):
            repeat(numbers, count)


def test_generic_callback_table_order_and_null_places():
    with_readers = sorted((x for x in _descriptions() if "callback_index" in x), key=lambda x: x["callback_index"])
    # The class elements by name regardless of case, then double and string: .NET's order.
    classes = [x["element"] for x in with_readers if not x.get("value")]
    assert [x["callback_index"] for x in with_readers] == list(range(60))
    assert classes == sorted(classes, key=str.lower) and [x["element"] for x in with_readers[58:]] == ["double", "string"]
    assert all(x["bound"] for x in with_readers)  # every element is bound: no place of the table stays empty

    def address(name):
        return ctypes.cast(getattr(helpers.LIB, name), ctypes.c_void_p).value

    for x in with_readers:
        k, g = x["callback_index"], x["hash"]
        want_list = address("fn_clbk_pylist_%s_get_item" % g) if x["bound"] else None
        want_seq = address("fn_clbk_pyseq_%s_get_item" % g) if x["bound"] else None
        assert (_lib.standin_generic_callback(k), _lib.standin_generic_callback(60 + k)) == (want_list, want_seq), \
            x["element"]
    assert not hasattr(helpers.LIB, "fn_clbk_pylist_E7C32114_get_item")


def test_hidden_entry_points_make_bindings_unusable(run_py):
    code = IMPORT_CHAIN + """
import standin, helpers
standin.hide("Brivex.Morvik.Generic.SiApiCntCollection_1BA766B5", "SqContains")
standin.hide("Brivex.Morvik.Generic.SiApiEnumerable_CBE911FC", "GetEnumerator")
standin.hide("Brivex.Morvik.Generic.SiApiArray_E7C32114", "btp_CastAs")
import brivex.diagram as d
generic = d._morvik._generic
out = []
for attempt in (d.FloatPointNumCollection, d.FloatPointNumCollection,
                lambda: helpers.wrap(standin.new_object("Brivex.Diagram.ActCollection"), d.ActCollection),
                generic._ArrayWrapper_CBE911FC._type_of, generic._ArrayWrapper_E7C32114._type_of):
    try:
        attempt()
        out.append(None)
    except TypeError as e:
        out.append(chain(e))
print("@@" + json.dumps(out))
"""
    collection, again, act, strings, int64s = run_py(code).json()
    missing = ("While initializing the host for the 'Brivex.Morvik.Generic.SiApiCntCollection_1BA766B5 "
               "(Assembly=WrpInterop.Brivex.Diagram)' type, an error occurred - Method 'SqContains' not found")
    assert collection[0] == ["TypeError", "one or more refereced type is not initialized"]
    assert collection[1][0] == "TypeError" and collection[1][1].startswith(missing) and len(collection) == 2
    assert again == collection and act is None
    assert strings[0][1] == "one or more refereced type is not initialized"
    assert "'Brivex.Morvik.Generic.SiApiEnumerable_CBE911FC " in strings[1][1] and "'GetEnumerator'" in strings[1][1]
    # Its own table failing raises the missing-method error alone.
    assert len(int64s) == 1 and "SiApiArray_E7C32114" in int64s[0][1] and "'btp_CastAs'" in int64s[0][1]
