"""The Python list protocol of the .NET list, array-list, collection-base and array wrappers."""
import pytest

import brivex.diagram as m
import standin
from helpers import handle_of, wrap

I = m._morvik._interop
pytestmark = pytest.mark.usefixtures("fresh_log", "module_handles_balanced")


class Kind:
    def __init__(self, name, wrapper, api, length_api, set_nocheck, resizable):
        self.name, self.wrapper, self.api, self.length_api = name, wrapper, api, length_api
        self.set_nocheck, self.resizable = set_nocheck, resizable

    def __repr__(self):
        return self.name


LIST = Kind("list", I._IListWrapper, standin.LIST, standin.COLLECTION, "SqSetItemNoCheck", True)
COLBASE = Kind("colbase", I._ColBaseWrapper, standin.LIST, standin.COLLECTION, "SqSetItemNoCheck", True)
ARRAYLIST = Kind("arraylist", I._ArrListWrapper, standin.ARRAY_LIST, standin.ARRAY_LIST, "SqSetItemNoChek", True)
ARRAY = Kind("array", I._ArrayWrapper, standin.ARRAY, standin.ARRAY, "SqSetItemNoChek", False)
# A bound collection class whose list behaviour is the collection base's own.
VBA = Kind("vba-modules", m.vba.VbaModuleCollection, standin.LIST, standin.COLLECTION, "SqSetItemNoCheck", True)
VBA.source = "colbase"
ALL = [LIST, COLBASE, ARRAYLIST, ARRAY, VBA]
RESIZABLE = [LIST, COLBASE, ARRAYLIST, VBA]


def make(kind, items=5):
    return wrap(standin.new_list(getattr(kind, "source", kind.name), items), kind.wrapper)


def net(obj):
    """The .NET items of a wrapper, as .NET holds them."""
    return standin.list_text(handle_of(obj))


def calls(api, method):
    """Arguments after the handle of each logged call of api.method, as text."""
    prefix = "%s.%s(" % (api, method)
    return [tuple(line[len(prefix):-1].split(", ")[1:]) for line in standin.log() if line.startswith(prefix)]


def ints(*values):
    return tuple(str(v) for v in values)


# --- reading -------------------------------------------------------------------------------------

@pytest.mark.parametrize("kind", ALL)
def test_index_reads_count_negative_indexes_from_the_end_once(kind):
    w = make(kind)
    assert (w[0], w[4], w[-1], w[-5], w[True]) == (0, 4, 4, 0, 1)
    assert len(w) == 5 and w.length == 5
    standin.log_clear()
    for key in (5, -6):
        with pytest.raises(IndexError, match="^list index out of range$"):
            w[key]
    # -(length + 1) reaches .NET as -1: the index is adjusted once, and .NET judges it.
    assert calls(kind.api, "SqGetItem") == [ints(5), ints(-1)]
    assert calls(kind.length_api, "SqLength") == [(), ()]


@pytest.mark.parametrize("kind", ALL)
def test_indexes_beyond_32_bits_are_refused_before_net(kind):
    w = make(kind)
    big = 2 ** 40
    operations = [lambda: w[big], lambda: w.__setitem__(big, 1), lambda: w[-big]]
    if kind.resizable:
        operations += [lambda: w.insert(big, 1), lambda: w.pop(big), lambda: w.__delitem__(big)]
    for op in operations:
        with pytest.raises(OverflowError, match=r"^the index \((-?\d+)\) is out of the INT32 range$") as e:
            op()
        assert str(e.value).split("(")[1].split(")")[0] in (str(big), str(-big + 5))
    with pytest.raises(OverflowError, match=r"the index \(%d\)" % big):
        w.index(0, big)
    with pytest.raises(OverflowError, match=r"the index \(%d\)" % -big):
        w.index(0, 0, -big)
    with pytest.raises(IndexError, match="cannot fit 'int' into an index-sized integer"):
        w[10 ** 30]
    assert not [line for line in standin.log() if "SqGetItem(" in line or "Insert(" in line or "Pop(" in line]
    assert net(w) == "[0, 1, 2, 3, 4]"


@pytest.mark.parametrize("kind", ALL)
@pytest.mark.parametrize("key", [1.0, "1", None, (1,)])
def test_keys_other_than_integers_and_slices_are_refused(kind, key):
    w = make(kind)
    message = "^list indices must be integers or slices, not %s$" % type(key).__name__
    with pytest.raises(TypeError, match=message):
        w[key]
    with pytest.raises(TypeError, match=message):
        w[key] = 1


@pytest.mark.parametrize("kind", ALL)
@pytest.mark.parametrize("key", [slice(None), slice(1, 4), slice(None, None, -1), slice(4, 0, -2), slice(-2, None),
                                 slice(5, 5), slice(10, 20), slice(3, 1), slice(0, 5, 2 ** 40)])
def test_slice_reads_match_a_python_list(kind, key):
    w = make(kind)
    standin.log_clear()
    result = w[key]
    assert type(result) is list and result == list(range(5))[key]
    assert [int(a[0]) for a in calls(kind.api, "SqGetItemNoCheck")] == list(range(5))[key]


# --- assigning -----------------------------------------------------------------------------------

@pytest.mark.parametrize("kind", ALL)
def test_item_assignment_stores_every_value_kind(kind):
    w = make(kind)
    w[0], w[1], w[2], w[3], w[-1] = "text", 2.5, True, None, -7
    assert [w[i] for i in range(5)] == ["text", 2.5, True, None, -7]
    assert net(w) == "['text', 2.5, True, None, -7]"
    with pytest.raises(IndexError, match="^list index out of range$"):
        w[5] = 1


@pytest.mark.parametrize("kind", ALL)
def test_slice_assignment_needs_exactly_the_slice_size(kind):
    w = make(kind)
    w[1:3] = [10, 20]
    assert calls(kind.api, kind.set_nocheck) == [("1", "{6:<ptr>}"), ("2", "{6:<ptr>}")]
    w[::2] = (7, 8, 9)
    w[3:4] = range(40, 41)
    assert net(w) == "[7, 10, 8, 40, 9]"
    for key, value, sizes in [(slice(1, 3), [1], (1, 2)), (slice(1, 3), (1, 2, 3), (3, 2)),
                              (slice(0, 5, 2), range(2), (2, 3)), (slice(1, 1), [1], (1, 0))]:
        with pytest.raises(ValueError, match="^attempt to assign sequence of size %d to extended slice of size %d$"
                           % sizes):
            w[key] = value
    for value in (5, iter([1, 2]), {1: 2, 3: 4}):
        with pytest.raises(TypeError, match="^must assign iterable to extended slice$"):
            w[0:2] = value
    assert net(w) == "[7, 10, 8, 40, 9]"


@pytest.mark.parametrize("kind", ALL)
def test_slice_assignment_from_a_net_list_is_offered_whole_first(kind):
    w = make(kind)
    source = make(LIST, [50, 60])
    standin.log_clear()
    w[0:4:2] = source
    (offer,) = calls(kind.api, "MpSetItems")
    assert offer[0].startswith("{0:System.Collections.Generic.List`1") and offer[1:] == ints(0, 2, 2)
    assert calls(kind.api, kind.set_nocheck) == []
    assert net(w) == "[50, 1, 60, 3, 4]"

    # .NET declining the whole sequence leaves the items to be stored one by one.
    standin.decline_bulk(handle_of(w))
    standin.log_clear()
    w[3:5] = make(LIST, [70, 80])
    assert len(calls(kind.api, "MpSetItems")) == 1
    assert [a[0] for a in calls(kind.api, kind.set_nocheck)] == ["3", "4"]
    assert net(w) == "[50, 1, 60, 70, 80]"


# --- deleting ------------------------------------------------------------------------------------

# (kind, length, slice, the MpRemoveItems triple): a list passes the highest index of the range,
# an ArrayList the lowest of a contiguous range.
DELETIONS = [
    (LIST, 5, slice(None, None, 2), (4, 3, -2)),
    (LIST, 5, slice(5, 5), (4, 0, -1)),
    (LIST, 6, slice(2, 5), (4, 3, -1)),
    (LIST, 6, slice(0, 6, 2), (4, 3, -2)),
    (LIST, 5, slice(None, None, -1), (4, 5, -1)),
    (LIST, 5, slice(0, 1, 2 ** 40), (0, 1, -1)),
    (COLBASE, 5, slice(None, None, 2), (4, 3, -2)),
    (ARRAYLIST, 6, slice(2, 5), (2, 3, -1)),
    (ARRAYLIST, 6, slice(0, 6, 2), (4, 3, -2)),
    (ARRAYLIST, 5, slice(None, None, -1), (0, 5, -1)),
    (ARRAYLIST, 5, slice(5, 5), (5, 0, -1)),
    (ARRAYLIST, 5, slice(None), (0, 5, -1)),
    (ARRAYLIST, 5, slice(4, 0, -2), (4, 2, -2)),
    (ARRAYLIST, 5, slice(4, 3, -2 ** 40), (4, 1, -1)),
]


@pytest.mark.parametrize("kind, length, key, triple", DELETIONS)
def test_slice_deletion_is_one_call_from_the_top_down(kind, length, key, triple):
    w = make(kind, length)
    standin.log_clear()
    del w[key]
    assert calls(kind.api, "MpRemoveItems") == [ints(*triple)]
    expected = list(range(length))
    del expected[key]
    assert net(w) == str(expected)


@pytest.mark.parametrize("kind", RESIZABLE)
def test_item_deletion_goes_through_remove_at(kind):
    w = make(kind)
    del w[-1]
    del w[0]
    assert calls(kind.api, "RemoveAt") == [ints(4), ints(0)]
    with pytest.raises(IndexError, match="^list index out of range$"):
        del w[3]
    assert net(w) == "[1, 2, 3]"


def test_array_refuses_every_removal_and_keeps_its_items():
    a = make(ARRAY)
    for key in (0, -1, slice(1, 3), slice(None)):
        with pytest.raises(ValueError, match="^elements removing not supported$"):
            del a[key]
    # The index conversion of the interpreter comes first.
    with pytest.raises(IndexError, match="cannot fit"):
        del a[10 ** 30]
    for name in ("append", "insert", "extend", "remove", "pop", "clear"):
        assert not hasattr(a, name)
    assert net(a) == "[0, 1, 2, 3, 4]"
    assert not calls(ARRAY.api, "MpRemoveItems")


def test_in_place_operators_rebind_an_array_to_a_new_list():
    a = original = make(ARRAY, 2)
    a += [9]
    assert type(a) is list and a == [0, 1, 9]
    b = original
    b *= 2
    assert b == [0, 1, 0, 1]
    assert net(original) == "[0, 1]"


# --- repetition and concatenation ----------------------------------------------------------------

@pytest.mark.parametrize("kind", ALL)
def test_repetition_stores_each_item_object_once_per_copy(kind):
    w = make(kind)
    w[0] = "shared"
    r = w * 3
    assert r == ["shared", 1, 2, 3, 4] * 3
    assert r[0] is r[5] is r[10]
    assert 2 * w == list(w) * 2
    assert w.copy() == list(w) and type(w.copy()) is list


@pytest.mark.parametrize("kind", ALL)
@pytest.mark.parametrize("count", [0, -3])
def test_repetition_by_nothing_reads_no_item(kind, count):
    w = make(kind)
    standin.log_clear()
    assert w * count == []
    assert not calls(kind.api, "SqGetItemNoCheck")


@pytest.mark.parametrize("kind", ALL)
@pytest.mark.parametrize("other, tail", [(lambda: (5, 6), [5, 6]), (lambda: [5], [5]), (lambda: range(7, 9), [7, 8]),
                                         (lambda: "ab", ["a", "b"]), (lambda: iter([1, 2]), [1, 2]),
                                         (lambda: {3: 0}, [3]), (lambda: (), [])])
def test_concatenation_with_sequences_and_iterables(kind, other, tail):
    w = make(kind, 2)
    assert w + other() == [0, 1] + tail


@pytest.mark.parametrize("kind", ALL)
def test_concatenation_with_a_non_iterable_is_refused(kind):
    w = make(kind, 2)
    for other in (5, 1.5, None):
        with pytest.raises(ValueError, match="^argument must be iterable or sequence$"):
            w + other


@pytest.mark.parametrize("kind", ALL)
def test_concatenation_with_another_net_list(kind):
    assert make(kind, 2) + make(ARRAYLIST, [7]) == [0, 1, 7]


# --- growing -------------------------------------------------------------------------------------

@pytest.mark.parametrize("kind", RESIZABLE)
def test_extend_appends_item_by_item_and_presizes_only_an_array_list(kind):
    w = make(kind, 1)
    w.extend([1, 2])
    w.extend(range(3, 6))
    w.extend(x for x in (6, 7))
    w.extend("ab")
    assert net(w) == "[0, 1, 2, 3, 4, 5, 6, 7, 'a', 'b']"
    assert len(calls(kind.api, "Add")) == 9
    expected = [ints(2), ints(3), ints(2)] if kind is ARRAYLIST else []
    assert calls(kind.api, "EnsureCapacity") == expected
    assert standin.list_capacity(handle_of(w)) == (10 if kind is ARRAYLIST else 0)


@pytest.mark.parametrize("kind", RESIZABLE)
def test_extend_refuses_what_is_neither_iterable_nor_a_sequence(kind):
    w = make(kind, 1)
    with pytest.raises(ValueError, match="^argument must be iterable or sequence$"):
        w.extend(5)


@pytest.mark.parametrize("kind", RESIZABLE)
def test_extend_keeps_what_was_appended_before_a_failure(kind):
    def items():
        yield 1
        raise KeyError("broken")

    w = make(kind, 0)
    with pytest.raises(KeyError):
        w.extend(items())
    assert net(w) == "[1]"


@pytest.mark.parametrize("kind", RESIZABLE)
def test_extend_and_plus_equals_offer_a_net_list_whole_first(kind):
    w = make(kind, 1)
    other = make(LIST, [8, 9])
    standin.log_clear()
    w += other
    assert isinstance(w, kind.wrapper)
    assert len(calls(kind.api, "SqInplaceConcat")) == 1 and not calls(kind.api, "Add")
    assert net(w) == "[0, 8, 9]"

    standin.decline_bulk(handle_of(w))
    standin.log_clear()
    same = w
    w += other
    assert w is same
    assert len(calls(kind.api, "SqInplaceConcat")) == 1 and len(calls(kind.api, "Add")) == 2
    assert net(w) == "[0, 8, 9, 8, 9]"


@pytest.mark.parametrize("kind", RESIZABLE)
def test_plus_equals_with_a_python_list_appends_one_by_one(kind):
    w = original = make(kind, 1)
    w += [1, 2]
    assert w is original
    assert len(calls(kind.api, "Add")) == 2 and not calls(kind.api, "SqInplaceConcat")


@pytest.mark.parametrize("kind", RESIZABLE)
def test_in_place_repetition_happens_in_net(kind):
    w = original = make(kind, 2)
    w *= 3
    assert w is original and net(w) == "[0, 1, 0, 1, 0, 1]"
    w *= -1
    assert net(w) == "[]"
    assert calls(kind.api, "SqInplaceRepeat") == [ints(3), ints(-1)]
    with pytest.raises(OverflowError, match=r"^the value of 'count' \(%d\) is out of the INT32 range$" % 2 ** 40):
        w *= 2 ** 40


@pytest.mark.parametrize("kind", RESIZABLE)
def test_append_insert_remove_and_clear(kind):
    w = make(kind, 3)
    w.append("x")
    w.insert(0, "first")
    w.remove(1)
    assert net(w) == "['first', 0, 2, 'x']"
    with pytest.raises(ValueError, match=r"^list.remove\(x\): x not in list$"):
        w.remove(99)
    # insert passes a negative index unchanged; .NET judges it.
    with pytest.raises(RuntimeError, match="ArgumentOutOfRangeException"):
        w.insert(-1, "z")
    assert calls(kind.api, "Insert")[-1][0] == "-1"
    w.clear()
    assert len(w) == 0


# --- pop, index, count, sort ---------------------------------------------------------------------

@pytest.mark.parametrize("kind", RESIZABLE)
def test_pop_passes_whether_an_index_was_given(kind):
    w = make(kind)
    assert (w.pop(), w.pop(None), w.pop(1), w.pop(-1)) == (4, 0, 2, 3)
    assert calls(kind.api, "Pop") == [ints(0, 0), ints(1, 0), ints(1, 1), ints(1, -1)]
    with pytest.raises(IndexError, match="^pop index out of range$"):
        w.pop(10)
    w.pop()
    with pytest.raises(IndexError, match="^pop from empty list$"):
        w.pop()
    with pytest.raises(TypeError, match=r"pop\(\) takes at most 1 argument \(2 given\)"):
        w.pop(1, 2)
    with pytest.raises(TypeError, match="integer or None"):
        w.pop("a")


@pytest.mark.parametrize("kind", ALL)
def test_index_passes_which_bounds_were_given(kind):
    w = make(kind)
    assert (w.index(3), w.index(3, 1), w.index(3, -3, 4)) == (3, 3, 3)
    assert calls(kind.api, "IndexBy") == [("0", "0", "0", "0", "{6:<ptr>}"), ("1", "1", "0", "0", "{6:<ptr>}"),
                                          ("1", "-3", "1", "4", "{6:<ptr>}")]
    for args in [(9,), (3, 4), (3, 0, 3)]:
        with pytest.raises(ValueError, match="^value is not in list$"):
            w.index(*args)


@pytest.mark.parametrize("kind", ALL)
def test_membership_and_count(kind):
    w = make(kind, [1, 2, 2, 3])
    assert (2 in w, 9 in w, 9 not in w, w.contains(3), w.contains("3")) == (True, False, True, True, False)
    assert (w.count(2), w.count(9)) == (2, 0)


@pytest.mark.parametrize("kind", ALL)
def test_sort_and_reverse(kind):
    w = make(kind, [3, 1, 2])
    w.sort()
    assert net(w) == "[1, 2, 3]"
    w.sort(key=None, reverse=1)
    assert net(w) == "[3, 2, 1]"
    w.reverse()
    assert net(w) == "[1, 2, 3]"
    assert calls(kind.api, "Sort") == [ints(0), ints(1)]
    for key in (len, lambda x: x, 0):
        with pytest.raises(ValueError, match="^custom sorting key is not supported$"):
            w.sort(key=key)
    w[0] = "a"
    with pytest.raises(RuntimeError, match="Failed to compare two elements"):
        w.sort()


# --- values .NET builds and reads ----------------------------------------------------------------

def test_python_lists_and_tuples_become_net_lists_and_come_back_as_wrappers():
    w = make(ARRAYLIST, 0)
    w.append([1, "two", [3]])
    w.append((4.5, None))
    assert net(w) == "[System.Collections.ArrayList[1, 'two', System.Collections.ArrayList[3]], " \
                     "System.Object[][4.5, None]]"
    inner, array = w[0], w[1]
    assert type(inner) is I._ArrListWrapper and type(inner[2]) is I._ArrListWrapper
    assert type(array) is I._ArrayWrapper and list(array) == [4.5, None]
    assert list(inner) == [1, "two", inner[2]] and list(inner[2]) == [3]


def test_net_builds_python_lists_in_place():
    w = make(LIST, [5, 6])
    w[1] = "x"
    assert standin.list_items(handle_of(w)) == [5, "x"]


@pytest.mark.parametrize("kind", ALL)
def test_a_net_exception_in_an_entry_point_surfaces_once(kind):
    w = make(kind)
    standin.script_exception(kind.api, "SqGetItem", "System.InvalidOperationException", "busy")
    with pytest.raises(RuntimeError, match=r"System.InvalidOperationException\): busy"):
        w[0]
    assert w[0] == 0
    standin.script_exception(kind.length_api, "SqLength", "System.InvalidOperationException", "gone")
    with pytest.raises(RuntimeError, match="gone"):
        len(w)
