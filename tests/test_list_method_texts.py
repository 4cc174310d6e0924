"""The list methods' argument errors read as the interpreter's own argument parser words them for
the same formats, which name no function; a failure answer of the unchecked item store names the
entry point as its table binds it."""
import ctypes

import pytest

import brivex.diagram as d
import standin
from helpers import wrap

I = d._morvik._interop
PRODUCT = ctypes.PyDLL(d.__file__)


def parse_error(fmt, converter, args, kwargs=None, keywords=None):
    """(type, text) of the error PyArg_ParseTuple (PyArg_ParseTupleAndKeywords when `keywords` is
    given) raises for `args` and `fmt`, whose "O&" parameter uses the module's `converter`; None
    when the arguments parse."""
    slots = []
    for code in fmt.replace("|", "").replace("O&", "&"):
        if code == "&":
            slots += [ctypes.cast(getattr(PRODUCT, converter), ctypes.c_void_p), ctypes.create_string_buffer(64)]
        elif code == "n":
            slots.append(ctypes.byref(ctypes.c_ssize_t()))
        elif code == "p":
            slots.append(ctypes.byref(ctypes.c_int()))
        else:
            slots.append(ctypes.byref(ctypes.c_void_p()))
    try:
        if keywords is None:
            ctypes.pythonapi.PyArg_ParseTuple(ctypes.py_object(tuple(args)), fmt.encode(), *slots)
        else:
            kwlist = (ctypes.c_char_p * (len(keywords) + 1))(*[k.encode() for k in keywords], None)
            ctypes.pythonapi.PyArg_ParseTupleAndKeywords(ctypes.py_object(tuple(args)),
                                                         ctypes.py_object(kwargs) if kwargs else None,
                                                         fmt.encode(), kwlist, *slots)
    except Exception as error:
        return type(error), str(error)
    return None


# (name, the collection, its item converter, an item it takes): the .NET list wrapper and the typed
# collections of both generic families, with a class element and with the double element.
TARGETS = [
    ("list", lambda: wrap(standin.new_list("list", 3), I._IListWrapper), "fn_conv_py_variant_to_clr_variant", 1),
    ("Act", lambda: wrap(standin.new_object("Brivex.Diagram.ActCollection"), d.ActCollection),
     "wrpPy_conv_py_to_clr_2D0D33A0_Act", None),
    ("Shape", lambda: wrap(standin.new_object("Brivex.Diagram.ShapeCollection"), d.ShapeCollection),
     "wrpPy_conv_py_to_clr_24568091_Shape", None),
    ("double", lambda: d.FloatPointNumCollection(), "fn_conv_py_float_to_clr_double", 1.5),
]

SORT_KEYWORDS = ["key", "reverse"]
X = object()  # stands for the target's item
# (method, format, positional arguments, keyword arguments)
CASES = [
    ("insert", "nO&", (), None),
    ("insert", "nO&", (0,), None),
    ("insert", "nO&", (0, X, 1), None),
    ("index", "O&|nn", (), None),
    ("index", "O&|nn", (X, 0, 1, 2), None),
    ("sort", "|Op", (None, True, 1), None),
    ("sort", "|Op", (), {"bad": 1}),
    ("sort", "|Op", (None,), {"key": None}),
]


@pytest.mark.parametrize("target", TARGETS, ids=[t[0] for t in TARGETS])
@pytest.mark.parametrize("method, fmt, args, kwargs", CASES,
                         ids=["%s%d%s" % (c[0], len(c[2]), "-" + next(iter(c[3])) if c[3] else "") for c in CASES])
def test_argument_errors_read_as_the_interpreters_parser(target, method, fmt, args, kwargs):
    _, make, converter, item = target
    args = tuple(item if a is X else a for a in args)
    keywords = SORT_KEYWORDS if method == "sort" else None
    expected = parse_error(fmt, converter, args, kwargs, keywords)
    assert expected is not None
    with pytest.raises(Exception) as info:
        getattr(make(), method)(*args, **(kwargs or {}))
    assert (info.type, str(info.value)) == expected


# (api, entry point as bound, the list, the items assigned to its slice 0:2)
NOCHECK = [
    (standin.LIST, "SqSetItemNoCheck", lambda: wrap(standin.new_list("list", 3), I._IListWrapper), [7, 8]),
    (standin.ARRAY_LIST, "SqSetItemNoChek", lambda: wrap(standin.new_list("arraylist", 3), I._ArrListWrapper),
     [7, 8]),
    (standin.ARRAY, "SqSetItemNoChek", lambda: wrap(standin.new_list("array", 3), I._ArrayWrapper), [7, 8]),
    ("Brivex.Morvik.Generic.SiApiCntList_1BA766B5", "SqSetItemNoChek", lambda: filled_doubles(), [7.5, 8.5]),
]


def filled_doubles():
    c = d.FloatPointNumCollection()
    c.extend([0.5, 1.5, 2.5])
    return c


@pytest.mark.parametrize("api, entry, make, items", NOCHECK, ids=[n[0].rsplit(".", 1)[1] for n in NOCHECK])
def test_a_failure_answer_of_the_unchecked_store_names_it_as_bound(api, entry, make, items):
    target = make()
    standin.script_answer(api, entry, -1)
    try:
        with pytest.raises(SystemError, match="^the .NET entry point %s failed without an error$" % entry):
            target[0:2] = items
    finally:
        standin.clear_scripted_answers()
    target[0:2] = items
    assert list(target)[:2] == items
