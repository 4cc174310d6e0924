"""Typed collections: list behaviour over a class element and over double, the collection-only forms,
typed arrays handed to .NET, typed iterators."""
import ctypes

import pytest

import brivex.diagram as d
import helpers
import standin

LIST = "Brivex.Morvik.Generic.SiApiCntList_"
COLLECTION = "Brivex.Morvik.Generic.SiApiCntCollection_"


class ActKind:
    """ActCollection: items are Act objects, None is a null item."""
    G = "2D372A74"
    bad = 5
    bad_text = "can't build Act value from 'int'"

    def __init__(self):
        self.pool = [d.Act() for _ in range(6)]

    def new(self):
        return helpers.wrap(standin.new_object("Brivex.Diagram.ActCollection"), d.ActCollection)

    def item(self, k):
        return self.pool[k]

    def same(self, a, b):
        return a == b


class ShapeKind(ActKind):
    """ShapeCollection: items are Shape objects."""
    G = "242040B0"
    bad_text = "can't build Shape value from 'int'"

    def __init__(self):
        self.pool = [d.Shape() for _ in range(6)]

    def new(self):
        return helpers.wrap(standin.new_object("Brivex.Diagram.ShapeCollection"), d.ShapeCollection)


class TabsKind(ActKind):
    """TabsCollection: items are themselves collections (TabCollection), which Python cannot create."""
    G = "BABD7827"
    bad_text = "can't build TabCollection value from 'int'"

    def __init__(self):
        self.pool = [helpers.wrap(standin.new_object("Brivex.Diagram.TabCollection"), d.TabCollection)
                     for _ in range(6)]

    def new(self):
        return helpers.wrap(standin.new_object("Brivex.Diagram.TabsCollection"), d.TabsCollection)


class MoveToKind(ActKind):
    """MoveToCollection, a geometry-row collection: items are MoveTo rows, a class with a base."""
    G = "09B50D00"
    bad_text = "can't build MoveTo value from 'int'"

    def __init__(self):
        self.pool = [d.MoveTo() for _ in range(6)]

    def new(self):
        return helpers.wrap(standin.new_object("Brivex.Diagram.MoveToCollection"), d.MoveToCollection)


class DoubleKind:
    """FloatPointNumCollection: items are floats; an int is refused."""
    G = "1BA766B5"
    bad = 1
    bad_text = "numeric argument expected, got 'int'"

    def new(self):
        return d.FloatPointNumCollection()

    def item(self, k):
        return float(k) + 0.5

    def same(self, a, b):
        return a == b


class GradientStopKind(ActKind):
    """GradientStopCollection: items are GradientStop objects, None is a null item."""
    G = "0D5EC630"
    bad_text = "can't build GradientStop value from 'int'"

    def __init__(self):
        self.pool = [d.GradientStop() for _ in range(6)]

    def new(self):
        return helpers.wrap(standin.new_object("Brivex.Diagram.GradientStopCollection"), d.GradientStopCollection)


@pytest.fixture(params=[ActKind, ShapeKind, TabsKind, MoveToKind, GradientStopKind, DoubleKind],
                ids=["Act", "Shape", "TabCollection", "MoveTo", "GradientStop", "double"])
def kind(request):
    return request.param()


def filled(kind, n):
    c = kind.new()
    c.extend([kind.item(k) for k in range(n)])
    return c


def calls(entry):
    return [line for line in standin.log() if ("." + entry + "(") in line]


def test_reads_and_slices_as_a_list(kind):
    c = filled(kind, 4)
    assert len(c) == c.length == 4
    assert kind.same(c[-1], kind.item(3)) and kind.same(c[True], kind.item(1))
    whole = c[:]
    assert type(whole) is list and len(whole) == 4
    assert [kind.same(x, kind.item(k)) for k, x in zip((3, 2, 1, 0), c[::-1])] == [True] * 4
    assert c[5:2] == [] and c[10:20] == [] and len(c[0:1:2 ** 40]) == 1
    with pytest.raises(IndexError, match="list index out of range"):
        c[4]
    with pytest.raises(OverflowError, match=r"the index \(2147483648\) is out of the INT32 range"):
        c[2 ** 31]
    with pytest.raises(TypeError, match="list indices must be integers or slices, not float"):
        c[1.0]
    with pytest.raises(ValueError):
        c[::0]


def test_assigns_and_deletes(kind):
    c = filled(kind, 6)
    c[0] = kind.item(5)
    assert kind.same(c[0], kind.item(5))
    c[::2] = (kind.item(1), kind.item(2), kind.item(3))
    assert [kind.same(c[k], kind.item(v)) for k, v in ((0, 1), (2, 2), (4, 3))] == [True] * 3
    with pytest.raises(OverflowError):
        c[2 ** 31] = "x"  # the index is tested before the value
    with pytest.raises(TypeError, match=kind.bad_text):
        c[1] = kind.bad
    with pytest.raises(ValueError, match="attempt to assign sequence of size 3 to extended slice of size 2"):
        c[0:2] = [kind.item(0)] * 3
    for rhs in (iter([kind.item(0)] * 2), (x for x in [kind.item(0)] * 2), 5):
        with pytest.raises(TypeError, match="must assign iterable to extended slice"):
            c[0:2] = rhs
    # A failing item leaves the items set before it.
    with pytest.raises(TypeError, match=kind.bad_text):
        c[0:2] = [kind.item(4), kind.bad]
    assert kind.same(c[0], kind.item(4))
    del c[0]
    assert len(c) == 5
    with pytest.raises(IndexError, match="list index out of range"):
        del c[5]


@pytest.mark.parametrize("key, triple", [
    (slice(1, 6, 2), "5, 3, -2"), (slice(5, 1, -2), "5, 2, -2"), (slice(None, None, -1), "9, 10, -1"),
    (slice(None), "9, 10, -1"), (slice(5, 2), "4, 0, -1"), (slice(0, 0), "0, 0, -1"),
])
def test_slice_deletion_is_one_call(fresh_log, key, triple):
    kind = DoubleKind()
    c = filled(kind, 10)
    standin.log_clear()
    del c[key]
    removes = calls("MpRemoveItems")
    assert len(removes) == 1 and removes[0].endswith(", %s)" % triple)


def test_methods(kind):
    c = filled(kind, 3)
    c.insert(0, kind.item(4))
    assert kind.same(c[0], kind.item(4))
    assert c.index(kind.item(1)) == 2 and c.count(kind.item(1)) == 1
    assert c.contains(kind.item(2)) is True and (kind.item(5) in c) is False
    with pytest.raises(ValueError, match="value is not in list"):
        c.index(kind.item(5))
    with pytest.raises(TypeError, match=kind.bad_text):
        c.count(kind.bad)
    with pytest.raises(TypeError, match=kind.bad_text):
        kind.bad in c
    with pytest.raises(OverflowError):
        c.insert(2 ** 31, kind.item(0))
    c.remove(kind.item(4))
    with pytest.raises(ValueError, match=r"list.remove\(x\): x not in list"):
        c.remove(kind.item(4))
    assert kind.same(c.pop(), kind.item(2))
    c.reverse()
    assert kind.same(c[0], kind.item(1))
    with pytest.raises(ValueError, match="custom sorting key is not supported"):
        c.sort(key=len)
    copy = c.copy()
    assert type(copy) is list and len(copy) == 2
    c.clear()
    assert len(c) == 0 and c.copy() == []
    with pytest.raises(IndexError, match="pop from empty list"):
        c.pop()


def test_pop_and_index_pass_their_flags(fresh_log):
    c = filled(DoubleKind(), 3)
    standin.log_clear()
    c.pop()
    c.pop(None)
    c.index(1.5)
    c.index(1.5, 0)
    c.index(1.5, 0, 1)
    pops = [line.split("(", 1)[1] for line in calls("Pop")]
    assert [p.split(", ", 1)[1] for p in pops] == ["0, 0)", "1, 0)"]
    flags = [line.split(", ")[1:5] for line in calls("IndexBy")]
    assert [(f[0], f[2]) for f in flags] == [("0", "0"), ("1", "0"), ("1", "1")]
    with pytest.raises(OverflowError, match=r"\(2147483648\)"):
        c.pop(2 ** 31)


def test_concat_repeat_extend(kind):
    c = filled(kind, 2)
    joined = c + [1, "x"]
    assert type(joined) is list and joined[2:] == [1, "x"]  # the operand is not converted
    for bad in (5, None):
        with pytest.raises(ValueError, match="argument must be iterable or sequence"):
            c + bad
        with pytest.raises(ValueError, match="argument must be iterable or sequence"):
            c.extend(bad)
    tripled = c * 3
    assert len(tripled) == 6 and tripled[0] is tripled[2] is tripled[4]
    assert 3 * c == tripled and c * 0 == [] and c * -3 == []
    same = c
    c += [kind.item(3)]
    assert c is same and len(c) == 3
    c *= 2
    assert c is same and len(c) == 6
    with pytest.raises(OverflowError, match=r"the value of 'count' \(2147483648\) is out of the INT32 range"):
        c *= 2 ** 31
    # Extension adds item by item: what came before a failing item stays.
    with pytest.raises(TypeError, match=kind.bad_text):
        c.extend([kind.item(4), kind.bad, kind.item(5)])
    assert len(c) == 7
    c.extend(x for x in [kind.item(0)])
    assert len(c) == 8


def test_extend_offers_a_net_collection_whole_first(fresh_log):
    kind = DoubleKind()
    c, other = filled(kind, 1), filled(kind, 2)
    standin.log_clear()
    c.extend(other)
    assert len(calls("SqInplaceConcat")) == 1 and len(calls("Add")) == 0 and len(c) == 3
    standin.decline_bulk(helpers.handle_of(c))
    c.extend(c)  # read by position: only the items present at the start are added
    assert len(c) == 6


# The collection-only forms of each element: concatenation, repetition, copy, extension and the
# in-place forms of a collection read by its count and its enumeration alone and changed through the
# collection table alone. No slot or method row holds them; they are exported under their names.

def collection_form(kind, name, second):
    return helpers.declare("wrpPygn_bltp_%s_icol_%s" % (kind.G, name), helpers.O, helpers.O, second)


@pytest.fixture(params=[ActKind, DoubleKind], ids=["Act", "double"])
def col_kind(request):
    return request.param()


def net_calls(prefix):
    return [line for line in standin.log() if line.startswith(prefix)]


def test_collection_forms_concatenate_and_repeat_from_the_enumeration(col_kind, fresh_log):
    kind = col_kind
    concat = collection_form(kind, "sq_concat", helpers.O)
    repeat = collection_form(kind, "sq_repeat", ctypes.c_ssize_t)
    copy = collection_form(kind, "copy", helpers.O)
    c = filled(kind, 2)
    x, operand = object(), [object(), "y"]
    standin.log_clear()
    joined = concat(c, operand)
    assert type(joined) is list and len(joined) == 4 and joined[2] is operand[0] and joined[3] == "y"
    assert kind.same(joined[0], kind.item(0)) and kind.same(joined[1], kind.item(1))
    # One count, one enumeration, no item read by position.
    assert len(calls("SqLength")) == 1 and len(calls("GetEnumerator")) == 1 and net_calls(LIST) == []
    assert len(operand) == 2 and len(c) == 2

    class Items(list):
        pass

    for other, tail in ((Items([x]), [x]), ((), []), ("ab", ["a", "b"]), ({x}, [x]), ((v for v in [x, "y"]), [x, "y"])):
        assert concat(c, other)[2:] == tail  # the operand's items are not converted
    for bad in (5, None):
        standin.log_clear()
        with pytest.raises(ValueError, match="^argument must be iterable or sequence$"):
            concat(c, bad)
        assert len(calls("SqLength")) == 1 and calls("GetEnumerator") == []

    tripled = repeat(c, 3)
    assert len(tripled) == 6 and tripled[0] is tripled[2] is tripled[4] and tripled[1] is tripled[3] is tripled[5]
    assert kind.same(tripled[0], kind.item(0)) and kind.same(tripled[1], kind.item(1))
    assert repeat(c, 0) == [] and repeat(c, -2) == []
    once = copy(c, None)
    assert type(once) is list and once == repeat(c, 1) and len(once) == 2
    assert copy(kind.new(), None) == []


# The stand-in's surplus item is a null, which only a class element can hold.
@pytest.mark.parametrize("make, skew", [(ActKind, 1), (ActKind, -1), (DoubleKind, -1)],
                         ids=["Act-one-more", "Act-one-fewer", "double-one-fewer"])
def test_collection_forms_hold_the_enumeration_to_the_count(make, skew):
    kind = make()
    concat = collection_form(kind, "sq_concat", helpers.O)
    repeat = collection_form(kind, "sq_repeat", ctypes.c_ssize_t)
    copy = collection_form(kind, "copy", helpers.O)
    c = filled(kind, 2)
    standin.set_enumeration_skew(helpers.handle_of(c), skew)
    for op in (lambda: concat(c, [1]), lambda: concat(c, iter([1])), lambda: repeat(c, 2), lambda: repeat(c, 1),
               lambda: copy(c, None)):
        with pytest.raises(ValueError, match="^argument must be iterable or sequence$"):
            op()
    assert repeat(c, 0) == []  # nothing to repeat: no item is read
    if skew > 0:
        empty = kind.new()
        standin.set_enumeration_skew(helpers.handle_of(empty), skew)
        with pytest.raises(ValueError, match="^argument must be iterable or sequence$"):
            concat(empty, [])


@pytest.mark.parametrize("form, second, argument", [("sq_concat", helpers.O, [1]), ("sq_concat", helpers.O, iter([1])),
                                                    ("sq_repeat", ctypes.c_ssize_t, 2), ("copy", helpers.O, None)],
                         ids=["concat", "concat-iterator", "repeat", "copy"])
def test_collection_forms_keep_the_error_of_an_enumeration_that_raises(col_kind, form, second, argument):
    kind = col_kind
    c = filled(kind, 2)
    standin.script_exception("Brivex.Morvik.Generic.SiApiEnumerator_" + kind.G, "MoveNext",
                             "System.InvalidOperationException", "moved")
    with pytest.raises(RuntimeError, match=r"^Proxy error\(System.InvalidOperationException\): moved$"):
        collection_form(kind, form, second)(c, argument)


def test_collection_extend_adds_item_by_item_through_the_collection_table(col_kind, fresh_log):
    kind = col_kind
    extend = collection_form(kind, "extend", helpers.O)
    iconcat = collection_form(kind, "sq_inplace_concat", helpers.O)
    c = kind.new()
    standin.log_clear()
    for empty in ([], (), ""):
        assert extend(c, empty) is None
    assert standin.log() == []
    for bad in (None, 5):
        with pytest.raises(ValueError, match="^argument must be iterable or sequence$"):
            extend(c, bad)
    with pytest.raises(TypeError, match=kind.bad_text.replace("'int'", "'str'")):
        extend(c, "xy")
    assert len(c) == 0
    # A failing item leaves the items added before it.
    with pytest.raises(TypeError, match=kind.bad_text):
        extend(c, [kind.item(0), kind.item(1), kind.bad, kind.item(2)])
    assert len(c) == 2
    adds = calls("Add")
    assert len(adds) == 2 and net_calls(COLLECTION + kind.G + ".Add(") == adds and net_calls(LIST) == []
    assert extend(c, {kind.item(3): "value"}) is None  # a dictionary gives its keys
    assert iconcat(c, (v for v in [kind.item(4)])) is c
    assert [kind.same(c[j], kind.item(k)) for j, k in enumerate((0, 1, 3, 4))] == [True] * 4 and len(c) == 4


def test_collection_extend_with_none_follows_the_element():
    act, number = ActKind(), DoubleKind()
    c = filled(act, 1)
    collection_form(act, "extend", helpers.O)(c, [None])
    assert len(c) == 2 and c[1] is None
    with pytest.raises(TypeError, match="^numeric argument expected, got 'NoneType'$"):
        collection_form(number, "extend", helpers.O)(number.new(), [None])


def test_collection_extend_offers_a_net_collection_whole_first(fresh_log):
    kind = DoubleKind()
    extend = collection_form(kind, "extend", helpers.O)
    iconcat = collection_form(kind, "sq_inplace_concat", helpers.O)
    c, other = filled(kind, 1), filled(kind, 2)
    standin.log_clear()
    assert extend(c, other) is None
    assert [x for x in c] == [0.5, 0.5, 1.5] and calls("Add") == []
    assert net_calls(COLLECTION + kind.G + ".SqInplaceConcat(") == calls("SqInplaceConcat") != []
    standin.decline_bulk(helpers.handle_of(c))
    standin.log_clear()
    # Declined: read by position, only the items present at the start are added, one by one.
    assert iconcat(c, c) is c
    assert len(c) == 6 and len(calls("SqInplaceConcat")) == 1 and len(net_calls(COLLECTION + kind.G + ".Add(")) == 3


def test_collection_inplace_repeat_passes_every_int32_count(fresh_log):
    kind = DoubleKind()
    irepeat = collection_form(kind, "sq_inplace_repeat", ctypes.c_ssize_t)
    api = COLLECTION + kind.G
    c = filled(kind, 2)
    assert irepeat(c, 2) is c and [x for x in c] == [0.5, 1.5, 0.5, 1.5]
    standin.log_clear()
    for n in (2 ** 31, -2 ** 31 - 1):
        with pytest.raises(OverflowError, match=r"^the value of 'count' \(%d\) is out of the INT32 range$" % n):
            irepeat(c, n)
    assert standin.log() == []
    for n in (2 ** 31 - 1, -2 ** 31, 0):
        standin.script_answer(api, "SqInplaceRepeat", 0)  # answered at once, the items left alone
        assert irepeat(c, n) is c
    assert [line.rsplit(", ", 1)[1] for line in net_calls(api + ".SqInplaceRepeat(")] == [
        "2147483647)", "-2147483648)", "0)"]
    standin.script_exception(api, "SqInplaceRepeat", "System.OutOfMemoryException", "too many")
    with pytest.raises(RuntimeError, match=r"Proxy error\(System.OutOfMemoryException\): too many"):
        irepeat(c, 3)


def test_iteration_yields_element_objects():
    act, number = ActKind(), DoubleKind()
    c = filled(act, 2)
    c.append(None)
    it = iter(c)
    assert type(it).__name__ == "_IterWrapper_2D372A74"
    assert type(it).__module__ == "brivex.diagram._morvik._generic"
    assert iter(it) is it
    items = list(it)
    assert [type(x) for x in items] == [d.Act, d.Act, type(None)] and items[0] == act.item(0)
    assert next(it, "end") == "end"
    floats = filled(number, 2)
    first, second = iter(floats), iter(floats)
    assert next(first) == 0.5 and list(second) == [0.5, 1.5] and list(first) == [1.5]
    with pytest.raises(TypeError, match="type has no available constructor"):
        type(first)()


def test_typed_array_arguments():
    c = filled(ActKind(), 1)
    a = d.Act()
    c.copy_to([a, None])
    assert standin.generic_last_array() == "[Brivex.Diagram.Act, None]"
    c.copy_to((a,))
    assert standin.generic_last_array() == "[Brivex.Diagram.Act]"
    c.copy_to(None)
    assert standin.generic_last_array() == "[]"
    # A list item that does not convert surfaces as the element converter's error.
    with pytest.raises(TypeError, match="can't build Act value from 'int'"):
        c.copy_to([a, 5])
    # The overloads' parse errors are reported together; the array converter's is among them.
    with pytest.raises(TypeError, match="can't build Array value from 'generator'"):
        c.copy_to(x for x in [a])
    with pytest.raises(TypeError, match=r"can't build Array value from 'brivex\.diagram\.ActCollection'"):
        c.copy_to(c)  # a .NET collection is judged by .NET, never read as a sequence
    numbers = filled(DoubleKind(), 1)
    numbers.copy_to([1.5, 2.5])
    assert standin.generic_last_array() == "[1.5, 2.5]"
    with pytest.raises(TypeError, match="numeric argument expected, got 'int'"):
        numbers.copy_to([1])


def test_generic_module_holds_the_bound_iterator_types():
    generic = d._morvik._generic
    names = [n for n in vars(generic) if n.startswith("_IterWrapper_")]
    assert {"_IterWrapper_2D372A74", "_IterWrapper_1BA766B5", "_IterWrapper_CBE911FC"} <= set(names)
    t = generic._IterWrapper_2D372A74
    assert t.__dict__["_brivex_clr_host"] is None and t.__dict__["_brivex_clr_castable_obj"] is None
    assert {x.__name__ for x in t.__dict__["_implicit_interfaces"]} == {"_IDisposableWrapper", "_IterWrapper"}
