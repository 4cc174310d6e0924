"""Keys and bounds whose __index__ changes the .NET list they index: the list is measured after they
ran, as a Python list is, and a value handed to .NET is never one whose handle they released."""
import pytest

import brivex.diagram as m
import standin
from helpers import wrap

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
