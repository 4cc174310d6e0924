"""The interface sets in a binding type's dictionary ("_additional_interfaces", "_implicit_interfaces")
are there for Python code to read. What a converter takes without asking .NET, and the type a .NET
object comes back as, follow the interfaces the module gave the type as it made it: adding to,
removing from or replacing the members of a set, or the dictionary entry itself, changes neither.
A set written under any other key is the caller's own, and is read from the dictionary as it is now."""
import contextlib
import ctypes
import gc
import re
import sys

import pytest

import brivex.diagram as m
import helpers
import standin
from brivex.diagram import saving

pytestmark = pytest.mark.usefixtures("fresh_log")

I = m._morvik._interop
KEYS = ("_additional_interfaces", "_implicit_interfaces")
SAVE_OPTIONS = "WrpNs_Brivex.WrpNs_Diagram.WrpNs_Saving.WrpCs_SaveOpti_C8188863"


def own_dict(cls):
    """The type's own dictionary, as Python code reaches it: through the garbage collector's
    referents of its mapping proxy. None where it cannot be reached."""
    found = [r for r in gc.get_referents(cls.__dict__) if type(r) is dict]
    return found[0] if len(found) == 1 else None


class SetOfItsOwn(set):
    pass


# Each edit, applied to both sets of a type: (set, dictionary, key, interface at stake).
EDITS = {
    "add": lambda s, d, key, ifc: s.add(ifc),
    "remove": lambda s, d, key, ifc: s.discard(ifc),
    "clear": lambda s, d, key, ifc: s.clear(),
    "replace the members": lambda s, d, key, ifc: (s.clear(), s.update({ifc, I._IListWrapper})),
    "swap the members": lambda s, d, key, ifc: (lambda new: (s.clear(), s.update(new)))(set(s) ^ {ifc}),
    "a new entry with it": lambda s, d, key, ifc: d.__setitem__(key, {ifc}),
    "a new entry without it": lambda s, d, key, ifc: d.__setitem__(key, set(s) - {ifc}),
    "a set subclass with it": lambda s, d, key, ifc: d.__setitem__(key, SetOfItsOwn({ifc})),
    "no entry": lambda s, d, key, ifc: d.pop(key, None),
}


@contextlib.contextmanager
def edited(cls, edit, interface):
    """Both interface sets of cls as `edit` leaves them; put back as they were afterwards."""
    d = own_dict(cls)
    kept = {key: (d[key], set(d[key])) for key in KEYS}
    try:
        for key in KEYS:
            EDITS[edit](d[key] if key in d else set(), d, key, interface)
        ctypes.pythonapi.PyType_Modified(ctypes.py_object(cls))
        yield
    finally:
        for key, (entry, members) in kept.items():
            entry.clear()
            entry.update(members)
            d[key] = entry
        ctypes.pythonapi.PyType_Modified(ctypes.py_object(cls))


def declare(name, restype, *argtypes):
    """The module's function `name` with this signature, as a function object of this file's own
    (other test files declare the same functions with their own record types)."""
    fn = helpers.LIB[name]
    fn.restype, fn.argtypes = restype, list(argtypes)
    return fn


def converter(name):
    return declare(name, ctypes.c_int, helpers.O, ctypes.POINTER(helpers.VariantArg))


def converted(name, obj):
    """What the converter makes of obj: the variant it fills, or its error."""
    out = helpers.VariantArg(-1, None)
    try:
        ok = converter(name)(obj, ctypes.byref(out))
    except Exception as e:
        return type(e).__name__, str(e)
    return ok, out.kind, out.value == helpers.handle_of(obj)


def new(cls, net_name):
    return helpers.wrap(standin.new_object(net_name), cls)


def typed_iterator():
    pages = new(m.PageCollection, "Brivex.Diagram.PageCollection")
    pages.append(m.Page())
    return iter(pages)


class OutArg(ctypes.Structure):
    _fields_ = [("handle", ctypes.c_void_p), ("type_id", ctypes.c_int64)]


# A type identifier no .NET type of the stand-in has: the registry remembers what it found for it.
OWN_TYPE_ID = -0x1F5E7


def interface_result(interface):
    """The type a new .NET ActCollection comes back as where `interface` is the declared result."""
    wrap = declare("fn_conv_clr_ifcimpl_to_py_ifcimpl", helpers.O, ctypes.POINTER(OutArg), helpers.O)
    arg = OutArg(standin.new_object("Brivex.Diagram.ActCollection"), OWN_TYPE_ID)
    return type(wrap(ctypes.byref(arg), interface)).__name__


def warning_callback_read_back():
    options = saving.PdfSaveOptions()
    standin.script_result(SAVE_OPTIONS, "get_WarningCallback", "object Brivex.Diagram.ActCollection")
    return type(options.warning_callback).__name__


def warning_callback_set(acts):
    options = saving.PdfSaveOptions()
    try:
        options.warning_callback = acts
    except TypeError as e:
        return str(e)
    return "stored"


# (label, the type whose sets are edited, the interface at stake, what the object is, the call).
# Each call's answer and the calls that reached .NET are its outcome. A result's case makes its
# object by making one result: the registry then knows the .NET type, and asks no more.
CASES = [
    ("interface parameter, not an interface of the type", m.ActCollection, m.IWarningCallback,
     lambda: new(m.ActCollection, "Brivex.Diagram.ActCollection"), warning_callback_set),
    ("ICollection converter, an interface of the type", m.ActCollection, I._IColWrapper,
     lambda: new(m.ActCollection, "Brivex.Diagram.ActCollection"),
     lambda obj: converted("wrpPye_conv_py_to_clr_icollection", obj)),
    ("IEnumerable converter, an interface of the type", m.ActCollection, I._IterableWrapper,
     lambda: new(m.ActCollection, "Brivex.Diagram.ActCollection"),
     lambda obj: converted("wrpPye_conv_py_to_clr_iterable", obj)),
    ("IList converter, not an interface of the type", m.ActCollection, I._IListWrapper,
     lambda: new(m.ActCollection, "Brivex.Diagram.ActCollection"),
     lambda obj: converted("wrpPye_conv_py_to_clr_ilist", obj)),
    ("IDisposable converter, an interface of the type", m.Diagram, I._IDisposableWrapper,
     m.Diagram, lambda obj: converted("wrpPye_conv_py_to_clr_idisposable", obj)),
    ("IDisposable converter, not an interface of the type", m.ActCollection, I._IDisposableWrapper,
     lambda: new(m.ActCollection, "Brivex.Diagram.ActCollection"),
     lambda obj: converted("wrpPye_conv_py_to_clr_idisposable", obj)),
    ("IEnumerator converter, an interface of a typed iterator", type(typed_iterator()), I._IterWrapper,
     typed_iterator, lambda obj: converted("wrpPye_conv_py_to_clr_iter", obj)),
    ("IDisposable converter, an interface of an interop type", I._StreamWrapper, I._IDisposableWrapper,
     lambda: helpers.wrap(standin.new_stream(b"abc"), I._StreamWrapper),
     lambda obj: converted("wrpPye_conv_py_to_clr_idisposable", obj)),
    ("interface result, not an interface of the type", m.ActCollection, m.IWarningCallback,
     warning_callback_read_back, lambda _: warning_callback_read_back()),
    ("interface result, an interface of the type", m.ActCollection, I._IColWrapper,
     lambda: interface_result(I._IColWrapper), lambda _: interface_result(I._IColWrapper)),
]


@contextlib.contextmanager
def collector_held():
    """What earlier tests left to the collector is collected first, and the collector does not run
    until the end: a call's log then holds only the releases of what the call itself let go of."""
    enabled = gc.isenabled()
    gc.collect()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def outcome(call, obj):
    """The call's answer and the calls that reached .NET (objects named by type: a result is new each time)."""
    standin.log_clear()
    answer = call(obj)
    return answer, [re.sub(r"#\d+", "#", e) for e in standin.log()]


@pytest.mark.parametrize("label, cls, interface, make, call", CASES, ids=[c[0] for c in CASES])
def test_editing_the_interface_sets_changes_nothing_a_converter_does(label, cls, interface, make, call):
    if own_dict(cls) is None:
        pytest.skip("no type's dictionary can be reached from Python code here")
    with collector_held():
        obj = make()
        before = outcome(call, obj)
        for edit in EDITS:
            with edited(cls, edit, interface):
                assert outcome(call, obj) == before, edit
        assert outcome(call, obj) == before



# The interface-set functions that take the key, and the implicit set's own reader.
set_any = declare("fn_set_any_ifcs_markattr", ctypes.c_bool, helpers.O, helpers.O, ctypes.c_int,
                  ctypes.POINTER(helpers.O))
contains_any = declare("fn_contains_any_ifc_markattr", ctypes.c_bool, helpers.O, helpers.O, helpers.O)
contains_implicit = declare("fn_contains_implicit_ifc_markattr", ctypes.c_bool, helpers.O, helpers.O)

OWN_KEY = "_interfaces_of_its_own"
A, B = I._IColWrapper, I._IListWrapper


def write_set(cls, key, members):
    return set_any(cls, key, len(members), (helpers.O * len(members))(*members) if members else None)


class ComparingRaises:
    """A member whose hash is that of A, so that looking A up compares with it, and fails."""

    def __hash__(self):
        return hash(A)

    def __eq__(self, other):
        raise ValueError("no comparison")


# Another key: the set the dictionary holds now is the answer. (edit, the interfaces then found)
OWN_KEY_EDITS = [
    ("as written", lambda cls: None, {A}),
    ("a member added", lambda cls: getattr(cls, OWN_KEY).add(B), {A, B}),
    ("a member removed", lambda cls: getattr(cls, OWN_KEY).discard(A), set()),
    ("a set subclass", lambda cls: setattr(cls, OWN_KEY, SetOfItsOwn({B})), {B}),
    ("a frozenset", lambda cls: setattr(cls, OWN_KEY, frozenset({A, B})), set()),
    ("a list", lambda cls: setattr(cls, OWN_KEY, [A, B]), set()),
    ("no entry", lambda cls: delattr(cls, OWN_KEY), set()),
    ("a member whose comparison raises", lambda cls: setattr(cls, OWN_KEY, {ComparingRaises()}), set()),
]


@pytest.mark.parametrize("edit, found", [e[1:] for e in OWN_KEY_EDITS], ids=[e[0] for e in OWN_KEY_EDITS])
def test_a_set_under_another_key_is_read_from_the_dictionary(edit, found):
    cls = type("Fresh", (), {})
    assert write_set(cls, OWN_KEY, [A])
    assert type(cls.__dict__[OWN_KEY]) is set and cls.__dict__[OWN_KEY] == {A}
    edit(cls)
    assert {ifc for ifc in (A, B) if contains_any(cls, OWN_KEY, ifc)} == found
    # The module's own sets are not written by it, nor read from it.
    assert not any(contains_any(cls, key, A) for key in KEYS) and not contains_implicit(cls, A)


def test_an_empty_set_under_another_key():
    cls = type("Fresh", (), {})
    assert write_set(cls, OWN_KEY, [])
    assert type(cls.__dict__[OWN_KEY]) is set and cls.__dict__[OWN_KEY] == set()
    assert not contains_any(cls, OWN_KEY, A)


@pytest.mark.parametrize("key", KEYS)
@pytest.mark.parametrize("interned", [True, False], ids=["interned key", "equal key made at run time"])
def test_an_interface_key_is_answered_from_what_was_written(key, interned):
    spelt = key if interned else "".join([key[:9], key[9:]])
    assert (spelt is sys.intern(spelt)) == interned
    cls = type("Fresh", (), {})
    assert write_set(cls, spelt, [A])
    assert cls.__dict__[key] == {A}
    cls.__dict__[key].clear()
    cls.__dict__[key].add(B)
    for reader_key in (key, spelt):
        assert contains_any(cls, reader_key, A) and not contains_any(cls, reader_key, B)
    assert contains_implicit(cls, A) == (key == "_implicit_interfaces")
