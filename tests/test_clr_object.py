"""Python objects owning .NET handles: shared slots, handle conversions, the variant kinds and the type registry."""
import collections
import contextlib
import ctypes
import datetime
import decimal
import enum
import gc
import re
import sys
import uuid

import pytest

import brivex.diagram as m
import standin
from helpers import LIB, O, P, VariantArg, declare, handle_of, mark_as_binding, wrap

API = ctypes.pythonapi

EXCHANGE = standin.EXCHANGE_HOST
OBJECT = standin.OBJECT_HOST


class PyObjectOutArg(ctypes.Structure):
    _fields_ = [("handle", ctypes.c_void_p), ("type_id", ctypes.c_int64)]


class PyCollectionArg(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int32), ("value", PyObjectOutArg)]


generic_new = declare("fn_py_clr_type_generic_new", O, P, O)
wrap_vlarr = declare("fn_conv_clr_vlarr_to_py_vlarr", O, ctypes.POINTER(VariantArg), O, O)
wrap_ifcimpl = declare("fn_conv_clr_ifcimpl_to_py_ifcimpl", O, ctypes.POINTER(PyObjectOutArg), O)
wrap_ifcimpl_wps = declare("fn_conv_clr_ifcimpl_to_py_ifcimpl_wps", O, ctypes.POINTER(PyCollectionArg), O)
wrap_btpobj = declare("fn_conv_clr_btpobj_to_py_btpobj", O, ctypes.POINTER(PyCollectionArg), O)
wrap_absobj = declare("fn_conv_clr_absobj_to_py_absobj", O, ctypes.POINTER(PyCollectionArg), O)
write_tpo = declare("fn_write_py_tpo", O, P, ctypes.c_long)
try_write_tpo = declare("fn_try_write_py_tpo", ctypes.c_int, P, ctypes.c_long, ctypes.POINTER(P))
refobj_handle = declare("fn_conv_py_obj_to_clr_refobj_not_null_handle", ctypes.c_int, O, ctypes.POINTER(P))
gen_not_null_handle = declare("fn_conv_py_obj_to_clr_gen_not_null_handle", ctypes.c_int, O, ctypes.POINTER(VariantArg))
gen_handle = declare("fn_conv_py_obj_to_clr_gen_handle", ctypes.c_int, O, ctypes.POINTER(VariantArg))
variant = declare("fn_conv_py_variant_to_clr_variant", ctypes.c_int, O, ctypes.POINTER(VariantArg))
clr_instance = declare("fn_is_this_module_clr_instance", ctypes.c_int, O, ctypes.POINTER(ctypes.c_int))
clr_object = declare("fn_is_this_module_clr_object", ctypes.c_int, O)
has_iter = declare("PyShlObject_HasIter", ctypes.c_int, O)
has_length = declare("PyShlObject_HasLength", ctypes.c_int, O)


# --- test types -------------------------------------------------------------------------------
# No class binding exists to test with, so types using the shared slots are made here at run
# time. A bound class is a static type; these are heap types of the same layout.

class _Slot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("pfunc", ctypes.c_void_p)]


class _TypeTemplate(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("basicsize", ctypes.c_int), ("itemsize", ctypes.c_int),
                ("flags", ctypes.c_uint), ("slots", ctypes.POINTER(_Slot))]


class _MethodDef(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("meth", ctypes.c_void_p), ("flags", ctypes.c_int),
                ("doc", ctypes.c_char_p)]


def _address(fn):
    return ctypes.cast(fn, ctypes.c_void_p).value


Py_tp_dealloc, Py_tp_hash, Py_tp_init, Py_tp_methods, Py_tp_new, Py_tp_repr, Py_tp_richcompare = 52, 59, 60, 64, 65, 66, 67
METH_NOARGS = 4
CLR_OBJECT_SIZE = object.__basicsize__ + ctypes.sizeof(ctypes.c_void_p)
_keep_alive = []  # the interpreter keeps pointers into the type name and the method table


def _make_type(name, family, new=API.PyType_GenericNew):
    name = name.encode()
    methods = (_MethodDef * 2)((b"get_type", _address(LIB.wrapClrObject_get_type), METH_NOARGS, None))
    slots = (_Slot * 8)(
        (Py_tp_dealloc, _address(getattr(LIB, family + "_tp_dealloc"))),
        (Py_tp_repr, _address(getattr(LIB, family + "_str"))),
        (Py_tp_hash, _address(getattr(LIB, family + "_hash"))),
        (Py_tp_richcompare, _address(getattr(LIB, family + "_tp_richcompare"))),
        (Py_tp_init, _address(LIB.wrapClrObject_tp_init_fault)),
        (Py_tp_new, _address(new)),
        (Py_tp_methods, ctypes.addressof(methods)),
    )
    template = _TypeTemplate(name, CLR_OBJECT_SIZE, 0, 1 << 18, slots)
    make = API.PyType_FromSpec
    make.restype = ctypes.py_object
    make.argtypes = [ctypes.POINTER(_TypeTemplate)]
    _keep_alive.extend([name, methods, slots, template])
    return make(ctypes.byref(template))


# Marked like the module's own bindings: None for a reference type, Ellipsis for a value type.
Probe = mark_as_binding(_make_type("test_clr.Probe", "wrapClrObject"))
StructProbe = mark_as_binding(_make_type("test_clr.StructProbe", "wrapClrStruct"), value_type=True)
Unmarked = _make_type("test_clr.Unmarked", "wrapClrObject")
# A tp_new failing the way an allocation does (the extra arguments are ignored by the call).
Failing = mark_as_binding(_make_type("test_clr.Failing", "wrapClrObject", new=API.PyErr_NoMemory))


class SmallMarked:
    """Carries the marker but has no room for a handle."""
    __slots__ = ()
    _brivex_clr_host = None


def probe(type_name="Test.Clr.Shape", cls=None):
    return wrap(standin.new_object(type_name), cls or Probe)


_type_ids = iter(range(0x7E570000, 0x7E57FFFF))


def fresh_type_id():
    """A .NET type identifier not seen before in this process (the registry caches are process-wide)."""
    return next(_type_ids)


def calls(method):
    return [line for line in standin.log() if ".%s(" % method in line]


@pytest.fixture(autouse=True)
def no_leaks():
    """Every test ends with exactly the handles it started with: each one released once."""
    gc.collect()
    start = standin.live_handles()
    standin.log_clear()
    yield
    gc.collect()
    assert standin.live_handles() == start


@contextlib.contextmanager
def unraisable_seen():
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append((u.exc_type, str(u.exc_value), u.object))
    try:
        yield seen
    finally:
        sys.unraisablehook = old


# --- lifetime -----------------------------------------------------------------------------------

def test_wrapping_stores_the_handle_and_dealloc_releases_it_once():
    start, type_refs = standin.live_handles(), sys.getrefcount(Probe)
    h = standin.new_object("Test.Clr.Lifetime")
    x = wrap(h, Probe)
    assert type(x) is Probe and handle_of(x) == h
    assert standin.live_handles() == start + 1
    del x
    assert standin.live_handles() == start
    assert sys.getrefcount(Probe) == type_refs  # an instance of a heap type holds one on its type
    [line] = calls("FreeInstance")
    assert re.fullmatch(r".*\.FreeInstance\(Test\.Clr\.Lifetime#\d+\)", line)


def test_value_type_binding_releases_through_the_same_entry_point():
    x = probe("Test.Clr.Point", StructProbe)
    del x
    assert len(calls("FreeInstance")) == 1


def test_null_handle_gives_none_and_calls_nothing():
    assert wrap(None, Probe) is None
    assert wrap_vlarr(ctypes.byref(VariantArg(1, None)), Probe, StructProbe) is None
    assert standin.log() == []


def test_failed_creation_releases_the_handle_and_keeps_the_error():
    h = standin.new_object("Test.Clr.Failing")
    with pytest.raises(MemoryError):
        wrap(h, Failing)
    assert len(calls("FreeInstance")) == 1


def test_generic_new_uses_the_given_type_without_a_registry_lookup():
    x = generic_new(standin.new_object("Test.Clr.Derived"), Unmarked)
    assert type(x) is Unmarked
    assert calls("GetTypeName") == []


def test_calling_a_class_without_constructor_is_refused_and_releases_nothing():
    with pytest.raises(TypeError, match=r"^type has no available constructor$"):
        Probe()
    gc.collect()
    assert calls("FreeInstance") == []


def test_failed_release_in_dealloc_goes_to_the_unraisable_hook():
    h = standin.new_object("Test.Clr.Stuck")
    x = wrap(h, Probe)
    standin.script_exception(EXCHANGE, "FreeInstance", "System.InvalidOperationException", "stuck")
    with unraisable_seen() as seen:
        del x
    assert [(t, s) for t, s, _ in seen] == [(RuntimeError, "Proxy error(System.InvalidOperationException): stuck")]
    assert seen[0][2] is Probe
    standin.release(h)  # the scripted failure left the handle alive on the .NET side


# --- text form, hash, equality, get_type ----------------------------------------------------------

def test_str_and_repr_give_the_net_text():
    x = probe("Test.Clr.Text")
    assert str(x) == repr(x) == "Test.Clr.Text"


@pytest.mark.parametrize("method, op", [
    ("ToStringOfObj", str), ("ToStringOfObj", repr), ("GetHashOfObj", hash),
    ("IsEqualsOfObj", lambda x: x == None), ("IsEqualsOfObj", lambda x: x != None),  # noqa: E711
    ("GetObjType", lambda x: x.get_type()),
])
def test_net_exception_in_a_slot_surfaces_as_runtime_error(method, op):
    x = probe()
    standin.script_exception(OBJECT, method, "System.FormatException", "bad slot")
    with pytest.raises(RuntimeError, match=r"^Proxy error\(System\.FormatException\): bad slot$"):
        op(x)


def test_hash_is_the_net_hash_and_stable():
    x = probe()
    assert hash(x) == hash(x)
    assert len(calls("GetHashOfObj")) == 2


def test_equality_with_itself_asks_no_one():
    x = probe()
    assert (x == x) is True and (x != x) is False
    assert calls("IsEqualsOfObj") == []


def test_equality_with_other_objects():
    x, y = probe("Test.Clr.A"), probe("Test.Clr.B")
    assert (x == y) is False and (x != y) is True
    assert len(calls("IsEqualsOfObj")) == 2
    standin.log_clear()
    # Not .NET-bound: NotImplemented both ways, the interpreter falls back to identity.
    assert (x == 5) is False and (x != 5) is True and (5 == x) is False
    assert calls("IsEqualsOfObj") == []
    # None reaches .NET as a null value.
    assert (x == None) is False  # noqa: E711
    [line] = calls("IsEqualsOfObj")
    assert re.fullmatch(r".*\.IsEqualsOfObj\(Test\.Clr\.A#\d+, \{0:null\}\)", line)
    with pytest.raises(TypeError):
        x < y


def take_handle(owner):
    """Moves the handle out of another module's wrapper object, which then owns nothing."""
    word = ctypes.c_void_p.from_address(id(owner) + object.__basicsize__)
    handle, word.value = word.value, None
    return handle


def test_two_handles_on_one_net_object_compare_equal_through_net():
    # Asking twice for a .NET type gives two handles on one System.Type object.
    x = probe("Test.Clr.Twice")
    first, second = (wrap(take_handle(x.get_type()), Probe) for _ in range(2))
    assert first is not second
    assert (first == second) is True and (first != second) is False
    assert hash(first) == hash(second)


def test_get_type_returns_the_net_type_object():
    x = probe("Test.Clr.Typed")
    t = x.get_type()
    assert type(t).__name__ == "NetType"
    assert standin.object_text(t.handle) == "Test.Clr.Typed"


# --- run-time type choice and the record-based wrappers --------------------------------------------

def test_write_tpo_of_an_unregistered_type_raises_and_releases():
    with pytest.raises(TypeError, match=r"^unknown wrapper type$"):
        write_tpo(standin.new_object("Test.Clr.Internal"), fresh_type_id())
    assert len(calls("FreeInstance")) == 1


def test_try_write_tpo_of_an_unregistered_type_answers_zero_without_error():
    out = ctypes.c_void_p(0x1234)
    assert try_write_tpo(standin.new_object("Test.Clr.Internal"), fresh_type_id(), ctypes.byref(out)) == 0
    assert out.value == 0x1234  # untouched
    assert len(calls("FreeInstance")) == 1


def test_failure_to_name_the_type_is_reported_and_the_handle_released():
    standin.script_exception(EXCHANGE, "GetTypeName", "System.ObjectDisposedException", "gone")
    with pytest.raises(RuntimeError, match=r"Proxy error\(System\.ObjectDisposedException\): gone"):
        write_tpo(standin.new_object("Test.Clr.Gone"), fresh_type_id())
    standin.script_exception(EXCHANGE, "GetTypeName", "System.ObjectDisposedException", "gone")
    out = ctypes.c_void_p(0x1234)
    with pytest.raises(RuntimeError):
        try_write_tpo(standin.new_object("Test.Clr.Gone"), fresh_type_id(), ctypes.byref(out))
    assert len(calls("FreeInstance")) == 2


def test_unregistered_run_time_type_falls_back_and_the_miss_is_remembered():
    type_id = fresh_type_id()
    for _ in range(2):
        arg = PyCollectionArg(1, PyObjectOutArg(standin.new_object("Test.Clr.Hidden"), type_id))
        assert type(wrap_btpobj(ctypes.byref(arg), Probe)) is Probe
    assert len(calls("GetTypeName")) == 1


def test_registry_lookup_failure_is_not_remembered_as_a_miss():
    type_id = fresh_type_id()
    standin.script_exception(EXCHANGE, "GetTypeName", "System.Exception", "once")
    arg = PyCollectionArg(1, PyObjectOutArg(standin.new_object("Test.Clr.Flaky"), type_id))
    with pytest.raises(RuntimeError):
        wrap_btpobj(ctypes.byref(arg), Probe)
    arg = PyCollectionArg(1, PyObjectOutArg(standin.new_object("Test.Clr.Flaky"), type_id))
    assert type(wrap_btpobj(ctypes.byref(arg), Probe)) is Probe
    assert len(calls("GetTypeName")) == 2


@pytest.mark.parametrize("kind", [0, 2, 5])
def test_btpobj_other_kinds_take_the_declared_type_without_asking(kind):
    arg = PyCollectionArg(kind, PyObjectOutArg(standin.new_object("Test.Clr.Plain"), fresh_type_id()))
    assert type(wrap_btpobj(ctypes.byref(arg), Probe)) is Probe
    assert calls("GetTypeName") == []


def test_absobj_kind_2_hands_back_the_python_object():
    stream = object()
    refs = sys.getrefcount(stream)
    arg = PyCollectionArg(2, PyObjectOutArg(id(stream), 0))
    assert wrap_absobj(ctypes.byref(arg), Probe) is stream
    assert wrap_ifcimpl_wps(ctypes.byref(arg), Probe) is stream
    assert sys.getrefcount(stream) == refs


@pytest.mark.parametrize("fn, record", [
    (wrap_absobj, lambda h: PyCollectionArg(0, PyObjectOutArg(h, fresh_type_id()))),
    (wrap_ifcimpl, lambda h: PyObjectOutArg(h, fresh_type_id())),
    (wrap_ifcimpl_wps, lambda h: PyCollectionArg(0, PyObjectOutArg(h, fresh_type_id()))),
])
def test_record_wrappers_fall_back_to_the_declared_type(fn, record):
    x = fn(ctypes.byref(record(standin.new_object("Test.Clr.Impl"))), Probe)
    assert type(x) is Probe
    assert len(calls("GetTypeName")) == 1


@pytest.mark.parametrize("fn", [wrap_absobj, wrap_btpobj, wrap_ifcimpl_wps])
def test_record_wrappers_give_none_for_a_null_handle(fn):
    assert fn(ctypes.byref(PyCollectionArg(2, PyObjectOutArg(None, 1))), Probe) is None
    assert wrap_ifcimpl(ctypes.byref(PyObjectOutArg(None, 1)), Probe) is None


def test_interface_result_of_a_value_type_is_boxed():
    h = standin.new_object("Test.Clr.Value")
    arg = PyCollectionArg(1, PyObjectOutArg(h, fresh_type_id()))
    x = wrap_ifcimpl_wps(ctypes.byref(arg), Probe)
    assert type(x) is Probe
    assert len(calls("BoxStcTarget")) == 1
    assert handle_of(x) not in (None, h)
    assert standin.object_text(h) is None  # the value handle was released, the boxed one kept
    assert standin.object_text(handle_of(x)) == "Test.Clr.Value"


def test_failed_creation_in_a_record_wrapper_releases_the_handle():
    arg = PyCollectionArg(1, PyObjectOutArg(standin.new_object("Test.Clr.Failing"), fresh_type_id()))
    with pytest.raises(MemoryError):
        wrap_btpobj(ctypes.byref(arg), Failing)
    assert len(calls("FreeInstance")) == 1


def test_vlarr_picks_the_type_by_kind():
    assert type(wrap_vlarr(ctypes.byref(VariantArg(0, standin.new_object("T"))), Probe, StructProbe)) is Probe
    assert type(wrap_vlarr(ctypes.byref(VariantArg(1, standin.new_object("T"))), Probe, StructProbe)) is StructProbe


# --- Python object to handle -------------------------------------------------------------------

def test_handle_conversions_by_marker():
    x, s = probe(), probe("Test.Clr.Point", StructProbe)
    out = ctypes.c_void_p()
    assert refobj_handle(x, ctypes.byref(out)) == 1 and out.value == handle_of(x)
    for other in (s, None, 5, SmallMarked(), Unmarked.__new__(Unmarked)):
        assert refobj_handle(other, ctypes.byref(out)) == 0

    for obj, kind in ((x, 0), (s, 1)):
        arg = VariantArg(7, None)
        assert gen_not_null_handle(obj, ctypes.byref(arg)) == 1
        assert (arg.kind, arg.value) == (kind, handle_of(obj))
    for other in (None, "x", SmallMarked()):
        assert gen_not_null_handle(other, ctypes.byref(VariantArg())) == 0

    arg = VariantArg(7, 0x10)
    assert gen_handle(None, ctypes.byref(arg)) == 1
    assert (arg.kind, arg.value) == (7, None)  # kind left as preset


def test_a_type_refused_as_unmarked_counts_once_the_module_marks_it():
    # The module remembers the last type it found unmarked; marking that very type must count at once.
    cls = _make_type("test_clr.MarkedLater", "wrapClrObject")
    x = wrap(standin.new_object("Test.Clr.Shape"), cls)
    arg = VariantArg(7, None)
    assert gen_not_null_handle(x, ctypes.byref(arg)) == 0
    mark_as_binding(cls)
    assert gen_not_null_handle(x, ctypes.byref(arg)) == 1
    assert (arg.kind, arg.value) == (0, handle_of(x))


def test_recognition_by_deallocator():
    kind = ctypes.c_int(9)
    assert clr_instance(probe(), ctypes.byref(kind)) == 1 and kind.value == 0
    assert clr_instance(probe("P", StructProbe), ctypes.byref(kind)) == 1 and kind.value == 1
    kind.value = 9
    assert clr_instance(SmallMarked(), ctypes.byref(kind)) == 0 and kind.value == 9
    assert [clr_object(o) for o in (probe(), probe("P", StructProbe), Unmarked.__new__(Unmarked), 1)] == [1, 0, 1, 0]


class _NoLen:
    def __iter__(self):
        return iter(())


@pytest.mark.parametrize("obj, iterable, sized", [
    ([], 1, 1), ({}, 1, 1), ("", 1, 1), (_NoLen(), 1, 0), (5, 0, 0), (collections.UserList(), 1, 1),
])
def test_iter_and_length_tests(obj, iterable, sized):
    assert (has_iter(obj), has_length(obj)) == (iterable, sized)


# --- variant conversion --------------------------------------------------------------------------

class Colour(enum.IntEnum):
    RED = 1


class Perm(enum.IntFlag):
    R = 4


class MyInt(int):
    pass


class MyFloat(float):
    pass


class MyStr(str):
    pass


class MyList(list):
    pass


class MyTuple(tuple):
    pass


class MyDate(datetime.date):
    pass


VARIANT_KINDS = [
    (None, 0), (True, 5), (False, 5), (5, 6), (2 ** 80, 6), (Colour.RED, 6), (Perm.R, 6),
    (1.5, 7), (MyFloat(2.0), 7),
    (decimal.Decimal("1.5"), 8), (decimal.Decimal("1.5").as_tuple(), 9), (uuid.UUID(int=7), 14),
    (datetime.timedelta(1), 13), (datetime.datetime(2020, 1, 2), 10), (datetime.date(2020, 1, 2), 11),
    (MyDate(2020, 1, 2), 11), (datetime.time(1, 2), 12),
    ("s", 3), (MyStr("s"), 3), (b"b", 4), (bytearray(b"b"), 4), (memoryview(b"b"), 4),
    ([1], 15), ((1,), 16),
]


@pytest.mark.parametrize("obj, kind", VARIANT_KINDS)
def test_variant_kind_of_python_values(obj, kind):
    arg = VariantArg(-1, None)
    assert variant(obj, ctypes.byref(arg)) == 1
    assert (arg.kind, arg.value) == (kind, id(obj))


@pytest.mark.parametrize("cls, kind", [(Probe, 1), (Unmarked, 1), (StructProbe, 2)])
def test_variant_of_net_objects_carries_the_handle(cls, kind):
    x = probe("Test.Clr.V", cls)
    arg = VariantArg(-1, None)
    assert variant(x, ctypes.byref(arg)) == 1
    assert (arg.kind, arg.value) == (kind, handle_of(x))


@pytest.mark.parametrize("obj", [
    MyInt(3), MyList(), MyTuple(), {}, set(), object(), SmallMarked(), Probe.__new__(Probe),
], ids=["int-subclass", "list-subclass", "tuple-subclass", "dict", "set", "object", "marker-without-room",
        "null-handle"])
def test_variant_refuses_other_values(obj):
    with pytest.raises(TypeError, match=r"^unknown variant type$"):
        variant(obj, ctypes.byref(VariantArg()))


@contextlib.contextmanager
def module_blocked(name):
    saved = sys.modules.get(name)
    sys.modules[name] = None
    try:
        yield
    finally:
        if saved is None:
            del sys.modules[name]
        else:
            sys.modules[name] = saved


def test_variant_of_exact_kinds_looks_up_no_decimal_or_uuid_type(run_py):
    # In a process that has not imported them yet: the cheap and the exact kinds convert with
    # decimal blocked and leave uuid unimported; the first object that must be asked fails with
    # the import's error, and imports both once decimal can be had.
    result = run_py("""
        import ctypes, datetime, json, sys
        import brivex.diagram as m
        from helpers import O, VariantArg, declare
        variant = declare("fn_conv_py_variant_to_clr_variant", ctypes.c_int, O, ctypes.POINTER(VariantArg))
        class S(str):
            pass
        sys.modules["decimal"] = None
        kinds = []
        for obj in (None, True, 5, 1.5, "s", b"b", bytearray(b"b"), memoryview(b"b"), [1], (1,),
                    datetime.datetime(2020, 1, 2), datetime.date(2020, 1, 2), datetime.time(1),
                    datetime.timedelta(1), m.Act()):
            arg = VariantArg(-1, None)
            assert variant(obj, ctypes.byref(arg)) == 1
            kinds.append(arg.kind)
        try:
            variant(S("s"), ctypes.byref(VariantArg()))
            failure = None
        except ImportError as e:
            failure = type(e).__name__
        before = "uuid" in sys.modules
        del sys.modules["decimal"]
        arg = VariantArg(-1, None)
        assert variant(S("s"), ctypes.byref(arg)) == 1
        print("@@" + json.dumps([kinds, failure, before, ["decimal" in sys.modules, "uuid" in sys.modules], arg.kind]))
    """).json()
    assert result == [[0, 5, 6, 7, 3, 4, 4, 4, 15, 16, 10, 11, 12, 13, 1], "ImportError", False, [True, True], 3]


class _Claims:
    """An object whose __class__ property names another class."""

    def __init__(self, claimed):
        self._claimed = claimed

    @property
    def __class__(self):
        return self._claimed


def _claiming(base, claimed):
    cls = type("Claims" + claimed.__name__, (base,), {"__class__": property(lambda self: claimed)})
    return cls


class MyDecimal(decimal.Decimal):
    pass


class MyUUID(uuid.UUID):
    pass


class MyDecimalTuple(decimal.DecimalTuple):
    pass


class MyBytes(bytes):
    pass


class MyDateTime(datetime.datetime):
    pass


def part_order_kind(obj):
    """The kind the tests give one after the other, asked in Python: None for no kind."""
    t = type(obj)
    if obj is None:
        return 0
    if t is bool:
        return 5
    if t is int or (issubclass(t, int) and isinstance(obj, enum.Enum)):
        return 6
    if issubclass(t, int):
        return None
    if issubclass(t, float):
        return 7
    for cls, kind in ((decimal.DecimalTuple, 9), (decimal.Decimal, 8), (uuid.UUID, 14)):
        if isinstance(obj, cls):
            return kind
    for cls, kind in ((datetime.timedelta, 13), (datetime.datetime, 10), (datetime.date, 11), (datetime.time, 12),
                      (str, 3)):
        if issubclass(t, cls):
            return kind
    if issubclass(t, (bytes, bytearray)) or t is memoryview:
        return 4
    return {list: 15, tuple: 16, Probe: 1, StructProbe: 2}.get(t)


def _variant_table():
    d = decimal.Decimal("1.5")
    values = [
        None, True, 5, Colour.RED, 1.5, MyFloat(2.0), d, d.as_tuple(), uuid.UUID(int=7),
        datetime.timedelta(1), datetime.datetime(2020, 1, 2), datetime.date(2020, 1, 2), datetime.time(1, 2),
        "s", b"b", bytearray(b"b"), memoryview(b"b"), [1], (1,),
        MyDecimal("2.5"), MyUUID(int=8), MyDecimalTuple(0, (1,), 0), decimal.DecimalTuple._make((0, (2,), -1)),
        MyStr("s"), MyBytes(b"b"), MyList(), MyTuple(), MyDate(2020, 1, 2), MyDateTime(2020, 1, 2),
        {}, object(),
    ]
    for base in (str, list, tuple, bytes, object, datetime.datetime):
        for claimed in (decimal.DecimalTuple, decimal.Decimal, uuid.UUID, str, list):
            cls = _claiming(base, claimed)
            if base is datetime.datetime:
                values.append(cls(2020, 1, 2))
            elif base is object:
                values.append(cls())
            else:
                values.append(cls())
    values += [_Claims(decimal.Decimal), _Claims(uuid.UUID), _Claims(str)]
    return values


def test_variant_kind_is_that_of_the_tests_in_order():
    table = _variant_table() + [probe(), probe("Test.Clr.V", StructProbe)]
    for obj in table:
        expected = part_order_kind(obj)
        arg = VariantArg(-1, None)
        if expected is None:
            with pytest.raises(TypeError, match=r"^unknown variant type$"):
                variant(obj, ctypes.byref(arg))
        else:
            assert variant(obj, ctypes.byref(arg)) == 1, obj
            assert arg.kind == expected, (type(obj), arg.kind, expected)


def test_variant_reports_an_isinstance_test_that_raises():
    class Odd:
        @property
        def __class__(self):
            raise ValueError("no class")

    # Passed by address: ctypes itself would trip over the failing __class__.
    raw_variant = ctypes.PyDLL(m.__file__).fn_conv_py_variant_to_clr_variant
    raw_variant.argtypes = [ctypes.c_void_p, ctypes.POINTER(VariantArg)]
    raw_variant.restype = ctypes.c_int
    odd = Odd()
    with pytest.raises(ValueError, match="no class"):
        raw_variant(id(odd), ctypes.byref(VariantArg()))
