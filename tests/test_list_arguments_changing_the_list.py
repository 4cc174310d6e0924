"""Keys, bounds and operands whose Python code (__index__, __len__, __getitem__, __iter__) changes the
.NET list they act on: the list is measured after that code ran, as a Python list is, and a value
handed to .NET is never one whose handle they released."""
import gc
import operator
import sys

import pytest

import brivex.diagram as m
import standin
from helpers import O, declare, wrap

I = m._morvik._interop

pytestmark = pytest.mark.usefixtures("fresh_log", "module_handles_balanced")


class Kind:
    def __init__(self, name, new, item):
        self.name, self.new, self.item = name, new, item

    def __repr__(self):
        return self.name


KINDS = [
    Kind("list", lambda: wrap(standin.new_list("list", 0), I._IListWrapper), int),
    # Its contiguous deletions name the lowest index of the range.
    Kind("arraylist", lambda: wrap(standin.new_list("arraylist", 0), I._ArrListWrapper), int),
    Kind("double", m.FloatPointNumCollection, float),
    Kind("colbase", lambda: wrap(standin.new_list("colbase", 0), I._ColBaseWrapper), int),
]


class Bound:
    """An index whose __index__ first changes the list, then answers `value`."""

    def __init__(self, value, change):
        self.value, self.change = value, change

    def __index__(self):
        self.change()
        return self.value


# Each case runs on a list of items 0, 1, 2: `b(value, change)` makes a bound whose __index__
# changes that list ("grow" by five items, "clear", "pop2"); `v(k, ...)` makes its items.
CASES = {
    "read-from-a-start-that-empties": lambda lst, b, v: lst[b(0, "clear"):2],
    "read-from-a-start-that-grows": lambda lst, b, v: lst[b(1, "grow"):],
    "read-to-a-stop-that-shrinks": lambda lst, b, v: lst[0:b(3, "pop2")],
    "read-backwards-from-a-start-that-shrinks": lambda lst, b, v: lst[b(2, "pop2")::-1],
    "read-last-after-growing": lambda lst, b, v: lst[b(-1, "grow")],
    "read-last-after-shrinking": lambda lst, b, v: lst[b(-1, "pop2")],
    "assign-from-a-start-that-grows": lambda lst, b, v: lst.__setitem__(slice(b(7, "grow"), None), v(9)),
    "assign-from-a-start-that-empties": lambda lst, b, v: lst.__setitem__(slice(b(0, "clear"), 2), v()),
    "assign-backwards-after-shrinking": lambda lst, b, v: lst.__setitem__(slice(b(2, "pop2"), None, -1), v(7)),
    # .NET would be sent positions past the end, were the list measured before the bound ran.
    "assign-backwards-too-many-after-shrinking":
        lambda lst, b, v: lst.__setitem__(slice(b(2, "pop2"), None, -1), v(7, 8, 9)),
    "assign-last-after-growing": lambda lst, b, v: lst.__setitem__(b(-1, "grow"), v(9)[0]),
    "delete-from-a-start-that-grows": lambda lst, b, v: lst.__delitem__(slice(b(1, "grow"), None)),
    "delete-from-a-start-that-empties": lambda lst, b, v: lst.__delitem__(slice(b(0, "clear"), 2)),
    "delete-every-other-after-shrinking": lambda lst, b, v: lst.__delitem__(slice(b(0, "pop2"), None, 2)),
    "delete-last-after-growing": lambda lst, b, v: lst.__delitem__(b(-1, "grow")),
}


def outcome(lst, item, case):
    changes = {
        "grow": lambda: lst.extend([item(k) for k in range(10, 15)]),
        "clear": lst.clear,
        "pop2": lambda: (lst.pop(), lst.pop()),
    }
    try:
        result = ("done", CASES[case](lst, lambda value, change: Bound(value, changes[change]),
                                      lambda *ks: [item(k) for k in ks]))
    except Exception as e:  # compared with what a Python list raises
        result = (type(e).__name__, str(e))
    return result, list(lst)


@pytest.mark.parametrize("case", sorted(CASES))
@pytest.mark.parametrize("kind", KINDS)
def test_a_key_that_changes_the_list_acts_as_on_a_python_list(kind, case):
    w = kind.new()
    w.extend([kind.item(k) for k in range(3)])
    expected = outcome([kind.item(k) for k in range(3)], kind.item, case)
    assert outcome(w, kind.item, case) == expected


def act_collection():
    return wrap(standin.new_object("Brivex.Diagram.ActCollection"), m.ActCollection)


@pytest.mark.parametrize("changing", ["start", "stop"])
@pytest.mark.parametrize("new", [KINDS[0].new, act_collection], ids=["list", "Act"])
def test_index_searches_for_what_the_value_holds_once_the_bounds_ran(new, changing):
    w = new()
    w.append(m.Act())
    x = m.Act()

    def renew_x():
        x.__init__()  # releases the handle x was converted with
        w.append(m.Act())  # a new object, which may be given that handle again
        w.append(x)

    bounds = (Bound(0, renew_x),) if changing == "start" else (0, Bound(3, renew_x))
    assert w.index(x, *bounds) == 2


# --- operands whose own Python code changes the list ----------------------------------------------

class Operand:
    """A sized sequence of `items` whose __len__ or __getitem__ first changes a list, once."""

    def __init__(self, items, at, change):
        self.items, self.at, self.change = items, at, change

    def _run(self, where):
        if self.at == where:
            self.at = None
            self.change()

    def __len__(self):
        self._run("len")
        return len(self.items)

    def __getitem__(self, i):
        self._run("getitem")
        return self.items[i]


def iterated(items, at, change):
    """An iterable without a length, whose iteration first changes a list."""
    def generate():
        change()
        yield from items
    return generate()


class Acts:
    """The k-th Act of a test, the same object each time it is asked for."""

    def __init__(self):
        self.pool = {}

    def __call__(self, k):
        if k not in self.pool:
            self.pool[k] = m.Act()
        return self.pool[k]


ACTS = Kind("Act", lambda: wrap(standin.new_object("Brivex.Diagram.ActCollection"), m.ActCollection), None)
OPERAND_KINDS = KINDS + [ACTS]

# Each case is (operation, its form on a Python list when it differs, make, at, change): it runs on a
# list of items 0 to 3, with an operand of items 20 and 21 made by `make` (Operand, or `iterated`)
# whose code at `at` changes the list ("clear", "pop2", "grow" by items 10 to 14).
# The Python list's reference form is the same operation on the operand's items taken first
# (`list(operand)`), which runs the same code; the operation itself then runs no Python code.
OPERAND_CASES = {
    "concatenate-after-len-clears": (operator.add, operator.add, Operand, "len", "clear"),
    "concatenate-after-len-shortens": (operator.add, operator.add, Operand, "len", "pop2"),
    "concatenate-after-len-grows": (operator.add, operator.add, Operand, "len", "grow"),
    "concatenate-after-getitem-clears": (operator.add, operator.add, Operand, "getitem", "clear"),
    "concatenate-after-iteration-clears": (operator.add, operator.add, iterated, None, "clear"),
    "assign-last-two-after-len-shortens":
        (lambda w, o: w.__setitem__(slice(-2, None), o), None, Operand, "len", "pop2"),
    "assign-last-two-after-getitem-shortens":
        (lambda w, o: w.__setitem__(slice(-2, None), o), None, Operand, "getitem", "pop2"),
    "assign-every-other-after-len-shortens":
        (lambda w, o: w.__setitem__(slice(None, None, 2), o), None, Operand, "len", "pop2"),
    "assign-backwards-after-len-grows":
        (lambda w, o: w.__setitem__(slice(None, None, -2), o), None, Operand, "len", "grow"),
    "extend-after-getitem-clears": (lambda w, o: w.extend(o), None, Operand, "getitem", "clear"),
    "add-in-place-after-len-clears": (operator.iadd, None, Operand, "len", "clear"),
}


def operand_outcome(lst, item, case, reference):
    operation, reference_operation, make, at, change = OPERAND_CASES[case]
    changes = {
        "grow": lambda: lst.extend([item(k) for k in range(10, 15)]),
        "clear": lst.clear,
        "pop2": lambda: (lst.pop(), lst.pop()),
    }
    operand = make([item(20), item(21)], at, changes[change])
    try:
        if reference:
            result = (reference_operation or operation)(lst, list(operand))
        else:
            result = operation(lst, operand)
        result = ("done", None if result is lst else result)
    except Exception as e:  # compared with what a Python list raises
        result = (type(e).__name__, str(e))
    return result, list(lst)


@pytest.mark.parametrize("case", sorted(OPERAND_CASES))
@pytest.mark.parametrize("kind", OPERAND_KINDS, ids=repr)
def test_an_operand_that_changes_the_list_acts_as_on_a_python_list(kind, case):
    item = kind.item or Acts()
    w = kind.new()
    w.extend([item(k) for k in range(4)])
    expected = operand_outcome([item(k) for k in range(4)], item, case, reference=True)
    assert operand_outcome(w, item, case, reference=False) == expected


@pytest.mark.parametrize("kind", OPERAND_KINDS, ids=repr)
def test_a_slice_the_operand_emptied_still_takes_exactly_its_size(kind):
    # A slice assignment never changes the list's length: the slice 0:2 of the list that the
    # operand's __len__ emptied holds no item, so two are refused (a Python list would insert them).
    item = kind.item or Acts()
    w = kind.new()
    w.extend([item(k) for k in range(4)])
    with pytest.raises(ValueError, match="^attempt to assign sequence of size 2 to extended slice of size 0$"):
        w[0:2] = Operand([item(20), item(21)], "len", w.clear)
    assert list(w) == []


@pytest.mark.parametrize("at", ["len", "getitem"])
def test_a_collection_form_concatenates_what_the_operand_left(at):
    # The collection-only form reads the collection through its count and its enumeration.
    item = Acts()
    c = ACTS.new()
    c.extend([item(k) for k in range(4)])
    concat = declare("wrpPygn_bltp_2D372A74_icol_sq_concat", O, O, O)  # ActCollection's element
    joined = concat(c, Operand([item(20), item(21)], at, lambda: (c.pop(), c.pop())))
    assert joined == [item(0), item(1), item(20), item(21)]


# --- exact lists that change under the operation ---------------------------------------------------

class ChangingStr(str):
    """A str whose conversion (the reading of its __class__) first changes a list, once."""
    change = None

    @property
    def __class__(self):
        change, self.change = self.change, None
        if change is not None:
            change()
        return str


VARIANT_KINDS = [k for k in KINDS if k.item is int]  # the wrappers that convert any Python value


@pytest.mark.parametrize("change", ["clear", "pop"])
@pytest.mark.parametrize("operation", [lambda w, o: w.__setitem__(slice(0, 2), o), lambda w, o: w.extend(o)],
                         ids=["assign", "extend"])
@pytest.mark.parametrize("kind", VARIANT_KINDS, ids=repr)
def test_an_item_that_changes_its_own_list_leaves_the_others_taken(kind, operation, change):
    # The list's items are taken before the first is converted, as a Python list takes them.
    def outcome(target):
        first = ChangingStr("that")
        operand = [first, 21]
        first.change = getattr(operand, change)
        operation(target, operand)
        return list(target)

    w = kind.new()
    w.extend(range(4))
    assert outcome(w) == outcome(list(range(4)))


class Finalized:
    """Garbage whose finalizer changes a list when the collector finds it, and records in what
    phase of the test that happened."""

    def __init__(self, change, record):
        self.change, self.record, self.me = change, record, self

    def __del__(self):
        self.record["seen"] = phase[0]
        self.change()


phase = [None]  # what the test is doing, seen by a finalizer

FINALIZED_OPERATIONS = {
    "concatenate": lambda w, o: w + o,
    "extend": lambda w, o: w.extend(o),
    "assign": lambda w, o: w.__setitem__(slice(0, 3), o),
}


def collected_inside(operation, w, operand, change):
    """operation(w, operand) with the collector made to run in the first object it allocates, and
    a reference cycle waiting whose finalizer changes the operand; (outcome, finalizer's record)."""
    threshold, enabled = gc.get_threshold(), gc.isenabled()
    gc.disable()
    gc.collect()
    record = {"seen": None}
    Finalized(lambda: change(operand), record)  # at once garbage, as a cycle
    # The interpreter hands out lists freed earlier without allocating; those are all taken first,
    # so that the operation's own lists are new allocations, which the collector counts.
    held = [[] for _ in range(200)]
    gc.set_threshold(1)
    gc.enable()
    phase[0] = "operation"
    try:
        result = ("done", operation(w, operand))
    except ValueError as e:
        result = ("ValueError", str(e))
    finally:
        phase[0] = None
        gc.set_threshold(*threshold)
        (gc.enable if enabled else gc.disable)()
    del held
    gc.collect()
    return result, record["seen"]


CHANGES = {
    "clear": list.clear,
    "shorten": lambda o: o.__delitem__(slice(1, None)),
    "grow": lambda o: o.extend(list(o)),
}


@pytest.mark.parametrize("change", sorted(CHANGES))
@pytest.mark.parametrize("operation", sorted(FINALIZED_OPERATIONS))
@pytest.mark.parametrize("kind", OPERAND_KINDS, ids=repr)
def test_an_operand_a_finalizer_changes_is_read_as_the_finalizer_left_it(kind, operation, change):
    # A collector run in the middle of the operation's own allocations runs the finalizer; the
    # operation takes the operand as it is once the allocation is done, never a stale size of it.
    item = kind.item or Acts()
    operate = FINALIZED_OPERATIONS[operation]

    def fresh():
        w = kind.new()
        w.extend([item(k) for k in range(4)])
        return w

    def reference(operand):
        w = fresh()
        try:
            return ("done", operate(w, operand)), list(w)
        except ValueError as e:
            return ("ValueError", str(e)), list(w)

    original = [item(k) for k in (20, 21, 22)]
    left = list(original)
    CHANGES[change](left)
    w = fresh()
    result, seen = collected_inside(operate, w, list(original), CHANGES[change])
    outcome = (result, list(w))
    if sys.version_info < (3, 12):
        # The collector runs inside the allocation itself.
        assert seen == "operation"
        assert outcome == reference(left)
    else:
        # The collector waits for a point between two bytecodes, before or after the operation.
        assert outcome in (reference(original), reference(left))


@pytest.mark.parametrize("change", sorted(CHANGES))
def test_a_collection_concatenates_an_operand_a_finalizer_changes_as_it_left_it(change):
    # A collection without indexes reads its own items through its enumeration.
    w = wrap(standin.new_list("collection", 2), I._IColWrapper)
    original = [20.5, 21.5, 22.5]
    left = list(original)
    CHANGES[change](left)
    result, seen = collected_inside(operator.add, w, list(original), CHANGES[change])
    if sys.version_info < (3, 12):
        assert (seen, result) == ("operation", ("done", [0, 1] + left))
    else:
        assert result in (("done", [0, 1] + original), ("done", [0, 1] + left))
