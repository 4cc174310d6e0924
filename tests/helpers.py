"""Reaching the module's C functions through ctypes, and the .NET handle inside a wrapper, for the tests that need them."""
import ctypes

import brivex.diagram as m

LIB = ctypes.PyDLL(m.__file__)
P = ctypes.c_void_p
O = ctypes.py_object


class VariantArg(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int), ("value", ctypes.c_void_p)]


def declare(name, restype, *argtypes):
    """The exported function `name` of the module, callable with the given C signature."""
    fn = getattr(LIB, name)
    fn.restype = restype
    fn.argtypes = list(argtypes)
    return fn


# A new instance of the given wrapper type holding the handle (the instance owns it).
wrap = declare("fn_conv_clr_clsobj_to_py_clsobj", O, P, O)


def mark_as_binding(cls, value_type=False):
    """Marks a type made at run time the way the module marks its own bindings as it makes them
    (the host marker None, or Ellipsis for a value type), through the module's own function."""
    name = "fn_set_stc_type_host_markattr" if value_type else "fn_set_obj_type_host_markattr"
    assert declare(name, ctypes.c_bool, O)(cls)
    return cls


def handle_of(obj):
    """The handle a wrapper holds: its first field after the object header."""
    return P.from_address(id(obj) + object.__basicsize__).value
