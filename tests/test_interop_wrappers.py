"""Interop wrappers beyond the list protocol: disposables, iterators, collections, converters, type-level operations, the collection callbacks and failed bindings."""
import ctypes
import gc
import re
import sys
import weakref

import pytest

import brivex.diagram as m
import standin
from conftest import CHAIN
from helpers import LIB, O, P, VariantArg, declare, handle_of, wrap

I = m._morvik._interop
pytestmark = pytest.mark.usefixtures("fresh_log", "module_handles_balanced")

_net_object = ctypes.PYFUNCTYPE(O, P)(P.in_dll(LIB, "wrpPyl_convcaps_clr_to_py_359C4ED8_Object").value)


def make(kind, wrapper, items=3):
    return wrap(standin.new_list(kind, items), wrapper)


def calls(api, method):
    prefix = "%s.%s(" % (api, method)
    return [line[len(prefix):-1] for line in standin.log() if line.startswith(prefix)]


def net_object(kind, items=0):
    """A .NET object as the sibling module's plain object wrapper (not one of ours)."""
    return _net_object(standin.new_list(kind, items))


# --- the module -----------------------------------------------------------------------------------

WRAPPERS = ["_IDisposableWrapper", "_IterWrapper", "_IterableWrapper", "_IColWrapper", "_IListWrapper",
            "_RoColBaseWrapper", "_ColBaseWrapper", "_ArrayWrapper", "_ArrListWrapper", "_StreamWrapper"]
INTERFACES = {
    "_IColWrapper": {"_IterableWrapper"},
    "_IListWrapper": {"_IterableWrapper", "_IColWrapper"},
    "_RoColBaseWrapper": {"_IterableWrapper", "_IColWrapper"},
    "_ColBaseWrapper": {"_IterableWrapper", "_IColWrapper", "_IListWrapper"},
    "_ArrayWrapper": {"_IterableWrapper", "_IColWrapper", "_IListWrapper"},
    "_ArrListWrapper": {"_IterableWrapper", "_IColWrapper", "_IListWrapper"},
    "_StreamWrapper": {"_IDisposableWrapper"},
}


def test_the_module_holds_the_eleven_types_marked_for_the_runtime():
    public = {k: v for k, v in vars(I).items() if not k.startswith("__")}
    assert set(public) == set(WRAPPERS) | {"_ShlBufferView"}
    assert all(isinstance(v, type) for v in public.values())
    for name in WRAPPERS:
        own = vars(getattr(I, name))
        assert own["_brivex_clr_host"] is None and own["_brivex_clr_castable_obj"] is None, name
        expected = {getattr(I, n) for n in INTERFACES.get(name, ())}
        for key in ("_additional_interfaces", "_implicit_interfaces"):
            assert own.get(key, set()) == expected, (name, key)
            assert (key in own) == bool(expected)
    assert not {"_brivex_clr_host", "_additional_interfaces"} & set(vars(I._ShlBufferView))


@pytest.mark.parametrize("name", WRAPPERS)
def test_wrapper_types_are_final_and_show_the_default_repr(name):
    wrapper = getattr(I, name)
    with pytest.raises(TypeError):
        type("Sub", (wrapper,), {})
    if name != "_StreamWrapper":
        obj = make("list", wrapper, 0)
        assert repr(obj).startswith("<brivex.diagram._morvik._interop.%s object at 0x" % name)


# --- disposables ---------------------------------------------------------------------------------

def test_with_binds_the_wrapper_and_disposes_once_on_leaving():
    d = make("resource", I._IDisposableWrapper)
    with d as target:
        assert target is d
        assert not standin.disposed(handle_of(d))
    assert standin.disposed(handle_of(d))
    assert len(calls(standin.OBJECT_HOST, "Dispose")) == 1


def test_an_error_in_the_block_propagates_unchanged_after_dispose():
    d = make("resource", I._IDisposableWrapper)
    error = KeyError("inner")
    with pytest.raises(KeyError) as caught:
        with d:
            raise error
    assert caught.value is error
    assert standin.disposed(handle_of(d))


def test_an_error_of_dispose_is_raised_from_exit():
    d = make("resource", I._IDisposableWrapper)
    standin.script_exception(standin.OBJECT_HOST, "Dispose", "System.ObjectDisposedException", "twice")
    with pytest.raises(RuntimeError, match="ObjectDisposedException.*twice"):
        with d:
            pass


# --- iterators and iterables ---------------------------------------------------------------------

def test_iterating_a_net_list_walks_a_net_enumerator_to_its_end():
    w = make("arraylist", I._ArrListWrapper, 3)
    it = iter(w)
    assert type(it) is I._IterWrapper and iter(it) is it
    assert list(it) == [0, 1, 2]
    for _ in range(2):
        with pytest.raises(StopIteration) as stop:
            next(it)
        assert stop.value.value is None
    assert len(calls(standin.ENUMERATOR, "MoveNext")) == 6
    # Each iteration asks .NET for a new enumerator.
    assert list(w) == list(w) == [0, 1, 2]


def test_enumerator_and_enumerable_failures_surface_as_net_errors():
    w = make("enumerable", I._IterableWrapper, 2)
    assert list(w) == [0, 1]
    standin.script_exception(standin.ENUMERABLE, "GetEnumerator", "System.InvalidOperationException", "no walk")
    with pytest.raises(RuntimeError, match="no walk"):
        iter(w)
    it = iter(w)
    standin.script_exception(standin.ENUMERATOR, "MoveNext", "System.InvalidOperationException", "moved")
    with pytest.raises(RuntimeError, match="moved"):
        next(it)


def test_cast_to_and_cast_as_reach_their_own_entry_points():
    w = make("enumerable", I._IterableWrapper, 0)
    resource = make("resource", I._IDisposableWrapper)
    cast = I._IterableWrapper._cast_to(w)
    assert cast.status == 1 and type(cast.value) is I._IterableWrapper and cast.value is not w
    with pytest.raises(RuntimeError, match="InvalidCastException"):
        I._IterableWrapper._cast_to(resource)
    result = I._IterableWrapper._cast_as(resource)
    assert (result.status, result.value) == (1, None)
    assert len(calls(standin.ENUMERABLE, "btp_CastTo")) == 2 and len(calls(standin.ENUMERABLE, "btp_CastAs")) == 1


# --- read-only collections -----------------------------------------------------------------------

@pytest.mark.parametrize("kind, wrapper", [("collection", I._IColWrapper), ("rocolbase", I._RoColBaseWrapper)])
def test_a_collection_is_sized_searchable_and_copied_through_its_enumerator(kind, wrapper):
    c = make(kind, wrapper, [4, 5, 5])
    assert (len(c), c.length, 5 in c, 9 in c, c.count(5), c.contains(4)) == (3, 3, True, False, 2, True)
    assert (c * 2, c + (1,), c + iter([2]), c.copy(), c * 0) == ([4, 5, 5] * 2, [4, 5, 5, 1], [4, 5, 5, 2], [4, 5, 5], [])
    with pytest.raises(TypeError):
        c[0]
    with pytest.raises(ValueError, match="^argument must be iterable or sequence$"):
        c + 1


@pytest.mark.parametrize("skew", [-1, 1])
@pytest.mark.parametrize("operation", [lambda c: c * 2, lambda c: c + [1], lambda c: c.copy()])
def test_an_enumeration_that_disagrees_with_the_length_is_refused(skew, operation):
    c = make("collection", I._IColWrapper, 3)
    standin.set_enumeration_skew(handle_of(c), skew)
    with pytest.raises(ValueError, match="^argument must be iterable or sequence$"):
        operation(c)


COLLECTIONS = [("collection", I._IColWrapper), ("rocolbase", I._RoColBaseWrapper)]
# Every form that reads the collection through its enumeration.
ENUMERATING = [lambda c: c + [1], lambda c: c + iter([1]), lambda c: c + range(1), lambda c: c * 2, lambda c: c.copy()]
ENUMERATING_IDS = ["concat", "concat-iterator", "concat-sequence", "repeat", "copy"]


@pytest.mark.parametrize("operation", ENUMERATING, ids=ENUMERATING_IDS)
@pytest.mark.parametrize("kind, wrapper", COLLECTIONS)
def test_an_enumeration_that_raises_keeps_its_error(kind, wrapper, operation):
    c = make(kind, wrapper, 3)
    standin.script_exception(standin.ENUMERATOR, "MoveNext", "System.InvalidOperationException", "moved")
    with pytest.raises(RuntimeError, match=r"^Proxy error\(System.InvalidOperationException\): moved$"):
        operation(c)


@pytest.mark.parametrize("operation", ENUMERATING, ids=ENUMERATING_IDS)
@pytest.mark.parametrize("kind, wrapper", COLLECTIONS)
def test_a_memory_failure_anywhere_in_an_enumerating_form_stays_a_memory_error(kind, wrapper, operation):
    import _testcapi

    c = make(kind, wrapper, [10 ** 6 + k for k in range(4)])  # items the interpreter must allocate
    failures = 0
    for k in range(60):  # the k-th allocation of the operation fails
        _testcapi.set_nomemory(k, k + 1)
        try:
            operation(c)
        except MemoryError:
            failures += 1
        finally:
            _testcapi.remove_mem_hooks()
    assert failures > 0
# --- converters ----------------------------------------------------------------------------------

def convert(name, obj):
    out = VariantArg(-1, None)
    declare("wrpPye_conv_py_to_clr_" + name, ctypes.c_int, O, ctypes.POINTER(VariantArg))(obj, ctypes.byref(out))
    return out.kind, out.value


class ListLike(list):
    pass


def generator():
    yield 1


# (converter, object factory, expected kind: 2 and 3 carry the object itself)
PYTHON_ACCEPTED = [
    ("iter", lambda: generator(), 2), ("iter", lambda: iter([1]), 2),
    ("iterable", lambda: [1], 2), ("iterable", lambda: "ab", 2), ("iterable", lambda: {1: 2}, 2),
    ("icollection", lambda: [1], 2), ("icollection", lambda: {1: 2}, 2), ("icollection", lambda: (1,), 2),
    ("ilist", lambda: [1], 2), ("ilist", lambda: ListLike(), 2), ("ilist", lambda: (1,), 3),
    ("ilist", lambda: range(2), 3),
    ("arrlist", lambda: [1, 2], 2), ("arrlist", lambda: (1, 2), 3), ("arrlist", lambda: range(3), 3),
    ("array", lambda: ListLike(), 2), ("colbase", lambda: (1,), 3), ("rocolbase", lambda: [1], 2),
]


@pytest.mark.parametrize("name, factory, kind", PYTHON_ACCEPTED)
def test_python_objects_pass_unchanged_for_net_to_read(name, factory, kind):
    obj = factory()
    assert convert(name, obj) == (kind, id(obj))
    assert convert(name, None) == (0, None)


REFUSED = [
    ("idisposable", lambda: 5, "IDisposable", "int"),
    ("iter", lambda: [1], "IEnumerator", "list"),
    ("iterable", lambda: 5, "IEnumerable", "int"),
    ("icollection", lambda: generator(), "List", "generator"),
    ("ilist", lambda: {1}, "List", "set"),
    ("arrlist", lambda: {1}, "ArrayList", "set"),
    ("arrlist", lambda: iter([1]), "ArrayList", "list_iterator"),
    ("array", lambda: 1.5, "Array", "float"),
    ("colbase", lambda: iter(()), "CollectionBase", "tuple_iterator"),
    ("rocolbase", lambda: 5, "ReadOnlyCollectionBase", "int"),
]


@pytest.mark.parametrize("name, factory, what, type_name", REFUSED)
def test_converters_refuse_what_net_cannot_read(name, factory, what, type_name):
    with pytest.raises(TypeError, match="^can't build %s value from '%s'$" % (what, type_name)):
        convert(name, factory())


# (converter, .NET kind, wrapper, accepted)
NET_OBJECTS = [
    ("idisposable", "resource", I._IDisposableWrapper, True),
    ("idisposable", "arraylist", I._ArrListWrapper, False),
    ("ilist", "arraylist", I._ArrListWrapper, True),
    ("ilist", "collection", I._IColWrapper, False),
    ("icollection", "rocolbase", I._RoColBaseWrapper, True),
    ("iterable", "collection", I._IColWrapper, True),
    ("arrlist", "arraylist", I._ArrListWrapper, True),
    ("arrlist", "list", I._IListWrapper, False),
    ("array", "array", I._ArrayWrapper, True),
    ("colbase", "colbase", I._ColBaseWrapper, True),
    ("colbase", "list", I._IListWrapper, False),
    ("rocolbase", "colbase", I._ColBaseWrapper, False),
]


@pytest.mark.parametrize("name, kind, wrapper, accepted", NET_OBJECTS)
def test_net_objects_are_accepted_when_net_finds_them_assignable(name, kind, wrapper, accepted):
    obj = make(kind, wrapper)
    if accepted:
        assert convert(name, obj) == (0, handle_of(obj))
    else:
        type_name = re.escape("%s.%s" % (type(obj).__module__, type(obj).__name__))
        with pytest.raises(TypeError, match="^can't build .* value from '%s'$" % type_name):
            convert(name, obj)


def test_the_own_type_and_declared_interfaces_pass_without_asking_net():
    al = make("arraylist", I._ArrListWrapper)
    for name in ("arrlist", "ilist", "icollection", "iterable"):
        assert convert(name, al) == (0, handle_of(al))
    assert not [line for line in standin.log() if "btp_IsAssignable" in line]


# --- type-level operations -----------------------------------------------------------------------

# (wrapper, .NET type it stands for, a .NET kind assignable to it, a kind that is not, class form)
TYPES = [
    (I._IDisposableWrapper, "System.IDisposable", "resource", "list", False),
    (I._IterWrapper, "System.Collections.IEnumerator", None, "list", False),
    (I._IterableWrapper, "System.Collections.IEnumerable", "enumerable", "resource", False),
    (I._IColWrapper, "System.Collections.ICollection", "collection", "enumerable", False),
    (I._IListWrapper, "System.Collections.IList", "list", "collection", False),
    (I._RoColBaseWrapper, "System.Collections.ReadOnlyCollectionBase", "rocolbase", "colbase", True),
    (I._ColBaseWrapper, "System.Collections.CollectionBase", "colbase", "list", True),
    (I._ArrayWrapper, "System.Array", "array", "arraylist", True),
    (I._ArrListWrapper, "System.Collections.ArrayList", "arraylist", "array", True),
]


@pytest.mark.parametrize("wrapper, net_type, good, bad, class_form", TYPES)
def test_type_level_operations(wrapper, net_type, good, bad, class_form):
    net_type_object = wrapper._type_of()
    assert standin.object_text(net_type_object.handle) == net_type
    for value in (None, 5):
        assert wrapper._is_assignable(value) is False
    no_cast = wrapper._cast_to(5)
    assert (no_cast.status, no_cast.value) == (0, None)
    null_cast = wrapper._cast_to(None)
    assert (null_cast.status, null_cast.value) == (1, None)
    other = make(bad, I._IDisposableWrapper if bad == "resource" else I._IListWrapper)
    assert wrapper._is_assignable(other) is False
    if good is not None:
        obj = make(good, wrapper)
        assert wrapper._is_assignable(obj) is True
        cast = wrapper._cast_as(obj)
        assert cast.status == 1 and type(cast.value) is wrapper and cast.value == obj
        from_ = obj._cast_from(12)
        assert (from_.status, from_.value) == (0, None)
    with pytest.raises(TypeError, match="^type has no available constructor$"):
        wrapper()
    if class_form:
        with pytest.raises(TypeError, match=r"^_reinterpret_obj\(\) expects a .Net Object argument, got a int object$"):
            wrapper._reinterpret_obj(5)
    else:
        target = re.escape("brivex.diagram._morvik._interop." + wrapper.__name__)
        with pytest.raises(TypeError, match=r"^cannot convert from  'int' to '%s'$" % target):
            wrapper._reinterpret_obj(5)


@pytest.mark.parametrize("wrapper, kind, expected", [
    (I._ArrayWrapper, "array", True), (I._ArrayWrapper, "arraylist", False),
    (I._ColBaseWrapper, "colbase", True), (I._RoColBaseWrapper, "rocolbase", True), (I._ArrListWrapper, "list", False),
])
def test_reinterpret_gives_the_wrapper_itself_or_none(wrapper, kind, expected):
    obj = net_object(kind, 2)
    result = wrapper._reinterpret_obj(obj)
    if expected:
        assert type(result) is wrapper and len(result) == 2
    else:
        assert result is None


# --- .NET reading Python objects -----------------------------------------------------------------

def test_net_reads_python_lists_sequences_iterators_and_iterables():
    def read(how, obj):
        handle = standin.collection_from_py(how, obj)
        try:
            return standin.list_text(handle)
        finally:
            standin.release(handle)

    assert read("list", [1, "a", None, 2.5, True, [7]]) == "[1, 'a', None, 2.5, True, System.Collections.ArrayList[7]]"
    assert read("sequence", range(3)) == read("sequence", (0, 1, 2)) == "[0, 1, 2]"
    assert read("iterator", (x * x for x in range(4))) == "[0, 1, 4, 9]"
    assert read("iterable", "ab") == "['a', 'b']"
    assert read("list", []) == read("iterable", ()) == "[]"


def test_a_python_error_while_net_reads_stays_the_error():
    def broken():
        yield 1
        raise KeyError("broken")

    with pytest.raises(KeyError):
        standin.collection_from_py("iterator", broken())
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        standin.collection_from_py("iterable", 5)


class Counted(float):
    """A float that can be watched: each instance computed by the sequence below is fresh."""


class Computed:
    def __init__(self, n):
        self.n = n
        self.made = []

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        if i >= self.n:
            raise IndexError(i)
        item = Counted(i)
        self.made.append(weakref.ref(item))
        return item


def test_each_value_net_reads_is_released_exactly_once():
    kept = int("1000000000000007")  # a fresh object, shared by nothing else
    for how, source in [("iterator", lambda: iter([kept] * 3)), ("iterable", lambda: [kept] * 3),
                        ("list", lambda: [kept] * 3), ("sequence", lambda: (kept,) * 3)]:
        before = sys.getrefcount(kept)
        standin.release(standin.collection_from_py(how, source()))
        assert sys.getrefcount(kept) == before, how

    computed = Computed(3)
    standin.release(standin.collection_from_py("sequence", computed))
    # A computed item lives until .NET has read it, which is over once the next item is read.
    standin.release(standin.collection_from_py("sequence", (1.5,)))
    gc.collect()
    assert [ref() for ref in computed.made] == [None, None, None]


# --- the callbacks, called as .NET calls them -----------------------------------------------------

def last_line(text):
    return text.strip().splitlines()[-1] if text else ""


def test_iterator_callback_answers_item_end_or_failure():
    it = iter(["x"])
    answer, variant, item, error = standin.call_callback("iter_next", it)
    assert (answer, variant.kind, item, error) == (0, 3, "x", "")
    answer, _, item, error = standin.call_callback("iter_next", it)
    assert (answer, item, error) == (1, None, "")

    def failing():
        raise ValueError("stop here")
        yield

    answer, _, item, error = standin.call_callback("iter_next", failing())
    assert (answer, item, last_line(error)) == (2, None, "ValueError: stop here")


class HugeLength:
    def __len__(self):
        return 2 ** 31

    def __getitem__(self, i):
        raise IndexError(i)


class BrokenLength:
    def __len__(self):
        raise KeyError("no length")

    def __getitem__(self, i):
        return i


def test_length_callbacks_range_test_32_bits_and_never_pass_a_failure_for_a_length():
    assert standin.call_callback("list_length", [1, 2])[0] == 2
    assert standin.call_callback("sequence_length", (1,))[0] == 1
    for name in ("sequence_length", "object_length"):
        answer, _, _, error = standin.call_callback(name, HugeLength())
        assert answer == -1
        assert last_line(error) == "OverflowError: the value of 'length' (2147483648) is out of the INT32 range"
    assert standin.call_callback("sequence_longlength", HugeLength())[0] == 2 ** 31
    answer, _, _, error = standin.call_callback("sequence_length", BrokenLength())
    assert (answer, last_line(error)) == (-1, "KeyError: 'no length'")
    answer, _, _, error = standin.call_callback("oseq_contains", BrokenLength(), b=1)
    assert (answer, last_line(error)) == (-1, "KeyError: 'no length'")
    answer, _, _, error = standin.call_callback("oseq_index_of", BrokenLength(), b=1)
    assert (answer, last_line(error)) == (-2, "KeyError: 'no length'")


def test_remove_at_and_clear_call_the_objects_own_methods():
    values = [1, 2, 3]
    assert standin.call_callback("remove_at", values, 1)[0] == 0 and values == [1, 3]
    answer, _, _, error = standin.call_callback("remove_at", values, 5)
    assert (answer, last_line(error)) == (-2, "IndexError: pop index out of range")
    answer, _, _, error = standin.call_callback("remove_at", (1,), 0)
    assert answer == -1 and "AttributeError" in last_line(error)
    assert standin.call_callback("clear", values)[0] == 0 and values == []
    assert standin.call_callback("clear", (1,))[0] == -1


def test_get_enumerator_hands_net_a_python_iterator():
    answer, _, it, error = standin.call_callback("get_enumerator", [4, 5])
    assert (answer, list(it), error) == (1, [4, 5], "")
    answer, _, it, error = standin.call_callback("get_enumerator", 5)
    assert (answer, it) == (0, None) and "not iterable" in error


def test_fast_lists_are_filled_in_place():
    items, _, made, _ = standin.call_callback("create_fast_list", i=2)
    for i, value in enumerate(["a", 7]):
        standin.call_callback("olist_set_fast_item", standin.Address(items), i, value)
    assert made == ["a", 7]
    items, _, empty, error = standin.call_callback("create_fast_longlist", i=0)
    assert empty == [] and error == ""


class _Item:
    pass


@pytest.mark.parametrize("name", ["create_fast_list", "create_fast_longlist"])
def test_a_list_net_fills_is_out_of_the_collectors_sight_until_filled(name):
    # Python code the collector runs (a gc callback) must not find the list while a slot is still
    # empty: indexing one crashes. Filled, the list is tracked again, so a cycle through it goes.
    item = _Item()
    gone = weakref.ref(item)
    items, _, made, _ = standin.call_callback(name, i=3)
    found = []

    def look(phase, info):
        if phase == "start":
            found.append(any(o is made for o in gc.get_objects()))

    gc.callbacks.append(look)
    try:
        for i, value in enumerate([item, made, 7]):
            gc.collect()
            standin.call_callback("olist_set_fast_item", standin.Address(items), i, value)
        gc.collect()
    finally:
        gc.callbacks.remove(look)
    assert found == [False, False, False, True]
    assert made[0] is item and made[1] is made and made[2] == 7
    del item, made
    gc.collect()
    assert gone() is None


@pytest.mark.parametrize("text, units", [("abc", 3), ("", 0), ("a\U0001F600", 3)])
def test_unicode_bytes_are_utf16_code_units(text, units):
    answer, view, data, error = standin.call_callback("get_unicode_bytes", text)
    assert (answer, view.kind, error) == (1, units, "")
    assert ctypes.string_at(view.value, 2 * units) == text.encode("utf-16-le")
    assert isinstance(data, bytes)


def test_unicode_bytes_refuse_what_is_no_string():
    answer, _, data, error = standin.call_callback("get_unicode_bytes", 5)
    assert (answer, data, last_line(error)) == (0, None, "TypeError: can't build Char from 'int'")


def unique():
    return object()


def test_list_callbacks_consume_each_value_once():
    values = [10, "x"]
    answer, variant, _, _ = standin.call_callback("olist_get_item", values, 1)
    assert (answer, variant.kind) == (0, 3)
    for index in (2, -1):
        answer, _, _, error = standin.call_callback("olist_get_item", values, index)
        assert (answer, last_line(error)) == (-2, "IndexError: list index out of range")

    # Reference counts are read into locals first: the assertions keep their operands alive.
    value = unique()
    base = sys.getrefcount(value)
    answer, _, _, error = standin.call_callback("olist_set_item", values, 5, value)
    count = sys.getrefcount(value)
    assert (answer, last_line(error), count) == (-2, "IndexError: list assignment index out of range", base)
    assert standin.call_callback("olist_set_item", values, 0, value)[0] == 0
    count = sys.getrefcount(value)
    assert values[0] is value and count == base + 1
    assert standin.call_callback("olist_add", values, b=value)[0] == 3
    assert standin.call_callback("olist_insert", values, 100, value)[0] == 0
    count = sys.getrefcount(value)
    assert values == [value, "x", value, value] and count == base + 3

    other = unique()
    other_base = sys.getrefcount(other)
    answer, _, _, error = standin.call_callback("olist_contains", values, b=other)
    assert (answer, error) == (0, "")
    answer, _, _, error = standin.call_callback("olist_index_of", values, b=other)
    assert (answer, error) == (-1, "")
    answer, _, _, error = standin.call_callback("olist_remove", values, b=other)
    assert answer == -1 and last_line(error).startswith("ValueError")
    assert standin.call_callback("olist_index_of", values, b="x")[0] == 1
    assert standin.call_callback("olist_contains", values, b="x")[0] == 1
    assert standin.call_callback("olist_remove", values, b="x")[0] == 0
    count = sys.getrefcount(other)
    assert values == [value, value, value] and count == other_base


class FarIndex(list):
    def index(self, value):
        return 2 ** 31


def test_positions_beyond_32_bits_are_refused():
    answer, _, _, error = standin.call_callback("olist_index_of", FarIndex(), b=1)
    assert (answer, last_line(error)) == (-2, "OverflowError: the index (2147483648) is out of the INT32 range")


class Incomparable:
    def __eq__(self, other):
        raise ArithmeticError("no comparing")


def test_sequence_callbacks():
    answer, variant, _, _ = standin.call_callback("oseq_get_item", ("a", 2), 1)
    assert (answer, variant.kind) == (0, 6)
    answer, _, _, error = standin.call_callback("oseq_get_item", ("a",), 3)
    assert (answer, last_line(error)) == (-2, "IndexError: tuple index out of range")
    assert standin.call_callback("oseq_contains", range(5), b=3)[0] == 1
    assert standin.call_callback("oseq_contains", range(5), b=9)[:4:3] == (0, "")
    assert standin.call_callback("oseq_index_of", range(5), b=3)[0] == 3
    assert standin.call_callback("oseq_index_of", (), b=3)[:4:3] == (-1, "")
    answer, _, _, error = standin.call_callback("oseq_index_of", (Incomparable(),), b=1)
    assert (answer, last_line(error)) == (-2, "ArithmeticError: no comparing")
    answer, _, _, error = standin.call_callback("oseq_contains", (Incomparable(),), b=1)
    assert (answer, last_line(error)) == (-1, "ArithmeticError: no comparing")


@pytest.mark.parametrize("name, kind, wrapper", [("write_clr_ilist", "list", I._IListWrapper),
                                                 ("write_clr_arrlist", "arraylist", I._ArrListWrapper),
                                                 ("write_clr_array", "array", I._ArrayWrapper)])
def test_net_hands_handles_over_as_wrappers(name, kind, wrapper):
    handle = standin.new_list(kind, 2)
    answer, _, obj, _ = standin.call_callback(name, standin.Address(handle))
    assert answer == 1 and type(obj) is wrapper and handle_of(obj) == handle and list(obj) == [0, 1]
    assert standin.call_callback(name, standin.Address(0))[:3:2] == (1, None)


# --- failed bindings -----------------------------------------------------------------------------

PROBE = """
import json
import standin
for api, method in {hidden}:
    standin.hide(api, method)
import brivex.diagram as m
I = m._morvik._interop
""" + CHAIN + """report = {{}}
for name in ("_IDisposableWrapper", "_IterWrapper", "_IterableWrapper", "_IColWrapper", "_IListWrapper",
             "_RoColBaseWrapper", "_ColBaseWrapper", "_ArrayWrapper", "_ArrListWrapper"):
    results = []
    for attempt in range(2):
        try:
            getattr(I, name)._type_of()
            results.append(None)
        except TypeError as e:
            results.append(chain(e))
    report[name] = results
start = standin.live_handles()
try:
    standin.call_callback("write_clr_array", standin.Address(standin.new_list("array", 1)))
except Exception:
    pass
report["handles"] = standin.live_handles() - start
print("@@" + json.dumps(report))
"""

CHAINED = "one or more refereced type is not initialized"
COLLECTIONS = ["_IColWrapper", "_IListWrapper", "_RoColBaseWrapper", "_ColBaseWrapper", "_ArrayWrapper",
               "_ArrListWrapper"]


def probe(run_py, *hidden):
    return run_py(PROBE.format(hidden=repr(list(hidden)))).json()


def test_a_missing_enumerable_entry_point_disables_exactly_the_types_that_iterate(run_py):
    report = probe(run_py, (standin.ENUMERABLE, "GetEnumerator"))
    missing = report["_IterableWrapper"][0]
    assert len(missing) == 1 and "'GetEnumerator'" in missing[0][1] and "SiApiEnumerable" in missing[0][1]
    assert report["_IterableWrapper"][1] == missing
    for name in COLLECTIONS:
        assert report[name] == [[["TypeError", CHAINED]] + missing] * 2, name
    assert report["_IterWrapper"] == report["_IDisposableWrapper"] == [None, None]
    # A handle that cannot be wrapped is released at once.
    assert report["handles"] == 0


def test_a_missing_list_entry_point_spares_the_read_only_collections(run_py):
    report = probe(run_py, (standin.LIST, "Pop"))
    own = report["_IListWrapper"][0]
    assert len(own) == 1 and "'Pop'" in own[0][1]
    assert report["_ColBaseWrapper"][0] == [["TypeError", CHAINED]] + own
    for name in ("_IColWrapper", "_RoColBaseWrapper", "_ArrayWrapper", "_ArrListWrapper", "_IterableWrapper"):
        assert report[name] == [None, None], name


@pytest.mark.parametrize("api, method, wrapper", [
    (standin.COLLECTION_BASE, "CreateInstanceFromPyList", "_ColBaseWrapper"),
    (standin.ARRAY, "CreateInstanceFromPySequence", "_ArrayWrapper"),
    (standin.DISPOSABLE, "btp_CastTo", "_IDisposableWrapper"),
])
def test_the_first_missing_entry_point_in_binding_order_is_reported(run_py, api, method, wrapper):
    # "btp_IsAssignable" is hidden too: it fills an earlier slot but is bound later.
    hidden = [(api, method)] + ([(api, "btp_IsAssignable")] if api != standin.DISPOSABLE else [(api, "btp_CastAs")])
    report = probe(run_py, *hidden)
    (error,) = report[wrapper][0]
    assert "'%s'" % method in error[1]
