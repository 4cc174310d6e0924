"""Descriptor and method-object types of static members, driven through ctypes on a plain Python owner class."""
import ctypes
import gc
import sys
import weakref

import pytest

import brivex.diagram as m

LIB = ctypes.PyDLL(m.__file__)

METH_NOARGS, METH_O, METH_STATIC = 0x04, 0x08, 0x20
TPFLAGS_BASETYPE, TPFLAGS_READY, TPFLAGS_HAVE_GC = 1 << 10, 1 << 12, 1 << 14


class PyMethodDef(ctypes.Structure):
    _fields_ = [("ml_name", ctypes.c_char_p), ("ml_meth", ctypes.c_void_p), ("ml_flags", ctypes.c_int),
                ("ml_doc", ctypes.c_char_p)]


class PyGetSetDef(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("get", ctypes.c_void_p), ("set", ctypes.c_void_p),
                ("doc", ctypes.c_char_p), ("closure", ctypes.c_void_p)]


def _obj(address):
    return None if address is None else ctypes.cast(address, ctypes.py_object).value


# Both a method's C function (self, arg) and a getter (self, closure) answer what they received.
@ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_void_p, ctypes.c_void_p)
def _echo(self, arg):
    return (_obj(self), _obj(arg))


_ECHO = ctypes.cast(_echo, ctypes.c_void_p).value
FIELD = PyGetSetDef(b"answer", _ECHO, None, b"The answer.", None)
GET_TYPE = PyMethodDef(b"get_type", _ECHO, METH_NOARGS, b"The type.")
CAST_FROM = PyMethodDef(b"_cast_from", _ECHO, METH_O, b"")
TYPE_OF = PyMethodDef(b"_type_of", _ECHO, METH_NOARGS | METH_STATIC, None)
CAST_TO = PyMethodDef(b"_cast_to", _ECHO, METH_O | METH_STATIC, None)


def _new(constructor, owner, *defs):
    fn = getattr(LIB, constructor)
    fn.restype = ctypes.py_object
    fn.argtypes = [ctypes.py_object] + [ctypes.c_void_p] * len(defs)
    return fn(owner, *[ctypes.addressof(d) for d in defs])


def _make_owner():
    class Owner:
        pass
    Owner.answer = _new("PyShDescr_NewStaticField", Owner, FIELD)
    Owner.get_type = _new("PyShDescr_NewInstanceMethod", Owner, GET_TYPE)
    Owner._cast_from = _new("PyShDescr_NewInstanceMethod", Owner, CAST_FROM)
    Owner._type_of = _new("PyShDescr_NewStaticMethod", Owner, TYPE_OF)
    Owner._cast_to = _new("PyShDescr_NewStaticMethod", Owner, CAST_TO)
    Owner.mixed = _new("PyShDescr_NewMixedMethod", Owner, TYPE_OF, GET_TYPE)
    return Owner


@pytest.fixture
def owner():
    return _make_owner()


def _private_type(name):
    return ctypes.cast(ctypes.addressof(ctypes.c_char.in_dll(LIB, name)), ctypes.py_object).value


def _type_error(func, *args, **kwargs):
    with pytest.raises(TypeError) as info:
        func(*args, **kwargs)
    return str(info.value)


def test_the_five_types():
    public = [m._FieldDescrType, m._MixMethodDescrType]
    private = [_private_type(n) for n in ("_InstanceMethodDescrType", "_StaticMethodDescrType", "_MethodObjectType")]
    for t in public + private:
        assert t.__module__ == "brivex.diagram"
        # Readied at start-up (the public ones by the root module), collected, and final.
        assert t.__flags__ & TPFLAGS_READY and t.__flags__ & TPFLAGS_HAVE_GC
        assert not t.__flags__ & TPFLAGS_BASETYPE
        with pytest.raises(TypeError):
            type("Sub", (t,), {})
        with pytest.raises(TypeError):
            t()
    assert [t.__name__ for t in private] == ["_InstanceMethodDescrType", "_StaticMethodDescrType", "_MethodObjectType"]
    assert private[2].__weakrefoffset__ > 0


def test_static_field(owner):
    descr = owner.__dict__["answer"]
    assert owner.answer == owner().answer == (None, None)  # the getter runs without an instance
    assert descr.__get__(owner()) == (None, None)  # an instance without a type
    assert repr(descr) == "<attribute 'answer' of 'Owner' objects>"
    assert descr.__doc__ == "The answer."
    assert _type_error(descr.__get__, None, 5) == "descriptor 'answer' needs a type, not 'int', as arg 2"
    with pytest.raises(AttributeError):
        descr.__set__(owner, 1)


def test_static_method(owner):
    obj = owner()
    assert owner._type_of is obj._type_of  # one prebuilt method object
    assert owner._type_of() == (None, None)
    assert owner._cast_to(5) == (None, 5)
    assert repr(owner._cast_to) == "<extension method _cast_to of Owner objects>"
    assert repr(owner.__dict__["_cast_to"]) == "<method '_cast_to' of 'Owner' objects>"
    assert owner._type_of.__doc__ is None
    assert _type_error(owner._type_of, 1) == "_type_of() takes no arguments (1 given)"
    assert _type_error(owner._type_of, x=1) == "_type_of() takes no keyword arguments"
    assert _type_error(owner._cast_to) == "_cast_to() takes exactly one argument (0 given)"
    assert _type_error(owner._cast_to, 1, x=1) == "_cast_to() takes no keyword arguments"
    assert _type_error(owner.__dict__["_cast_to"].__get__, None, 5) == \
        "descriptor '_cast_to' needs a type, not 'int', as arg 2"


def test_instance_method(owner):
    obj, other = owner(), owner()
    assert obj.get_type() == owner.get_type(obj) == (obj, None)
    assert obj._cast_from(7) == owner._cast_from(obj, 7) == (obj, 7)

    class Derived(owner):
        pass
    derived = Derived()
    assert derived.get_type() == owner.get_type(derived) == (derived, None)

    doesnt_apply = "descriptor 'get_type' for 'Owner' objects doesn't apply to a 'int' object"
    assert _type_error(owner.get_type) == "unbound method get_type() needs a 'self' argument"
    assert _type_error(owner.get_type, 5) == doesnt_apply
    assert _type_error(owner.__dict__["get_type"].__get__, 5) == doesnt_apply
    assert _type_error(obj.get_type, 1) == "get_type() takes no arguments (1 given)"
    assert _type_error(owner.get_type, obj, 1) == "get_type() takes no arguments (1 given)"
    assert _type_error(obj.get_type, x=1) == "get_type() takes no keyword arguments"
    assert _type_error(owner._cast_from, obj) == "_cast_from() takes exactly one argument (0 given)"
    assert _type_error(owner._cast_from, obj, 1, 2) == "_cast_from() takes exactly one argument (2 given)"

    assert obj.get_type.__doc__ == "The type." and obj._cast_from.__doc__ is None
    assert repr(obj.get_type) == "<extension method get_type of Owner object at 0x%x>" % id(obj)
    assert repr(owner.get_type) == "<extension method get_type of Owner objects>"
    assert repr(owner.__dict__["get_type"]) == "<method 'get_type' of 'Owner' objects>"

    # Calls keep no reference behind.
    before = sys.getrefcount(obj)
    for _ in range(100):
        obj.get_type()
        owner.get_type(obj)
        obj._cast_from(obj)
    assert sys.getrefcount(obj) == before


def test_method_object_equality_hash_and_weak_references(owner):
    obj, other = owner(), owner()
    first, second = obj.get_type, obj.get_type
    assert first is not second
    assert first == second and not first != second and hash(first) == hash(second)
    assert first != other.get_type and first != owner.get_type
    assert first.__eq__(5) is NotImplemented
    with pytest.raises(TypeError):
        first < second
    ref = weakref.ref(first)
    del first
    assert ref() is None


def test_mixed_method(owner):
    obj = owner()
    assert owner.mixed() == (None, None)  # the class-level definition
    assert obj.mixed() == (obj, None)  # the instance definition, bound
    assert repr(owner.__dict__["mixed"]) == "<method 'get_type' of 'Owner' objects>"
    assert owner.__dict__["mixed"].__doc__ == "The type."


def test_owner_and_descriptors_are_collected():
    owner = _make_owner()
    bound = owner().get_type
    ref = weakref.ref(owner)
    del owner, bound
    gc.collect()
    assert ref() is None
