"""Every described class is bound as its description says: type, markers, registry entry, members."""
import ast
import glob
import os

import pytest

import brivex.diagram as m
import standin
from helpers import P, declare

BINDINGS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bindings")


def _descriptions():
    out = []
    for path in sorted(glob.glob(os.path.join(BINDINGS, "classes", "*.desc"))):
        with open(path) as f:
            out.append(ast.literal_eval(f.read()))
    return out


CLASSES = _descriptions()
type_of_handle = declare("get_py_type_object_by_obj", P, P, P)


@pytest.mark.parametrize("desc", CLASSES, ids=[d["name"] for d in CLASSES])
def test_class_is_bound_as_described(desc):
    cls = getattr(m, desc["name"])
    assert isinstance(cls, type) and cls.__name__ == desc["name"]
    assert cls.__module__ == "brivex.diagram"
    own = cls.__dict__
    assert own["_brivex_clr_host"] is None and own["_brivex_clr_castable_obj"] is None
    interfaces = set()
    if desc.get("collection_of"):
        interfaces |= {m._morvik._interop._IterableWrapper, m._morvik._interop._IColWrapper}
    if desc.get("disposable"):
        interfaces.add(m._morvik._interop._IDisposableWrapper)
    if interfaces:
        assert own["_additional_interfaces"] == interfaces == own["_implicit_interfaces"]
    else:
        assert "_additional_interfaces" not in own
    for method in desc.get("methods", []):
        assert callable(getattr(cls, method["name"])), method["name"]
    for name, _, _, access in desc.get("properties", []):
        descriptor = own[name]
        assert hasattr(descriptor, "__get__")
        assert (descriptor.__set__ is not None) if access == "rw" else True
    for name, _, _, _ in desc.get("static_properties", []):
        assert type(own[name]) is m._FieldDescrType
    for name in ("get_type", "_type_of", "_cast_to", "_cast_from", "_reinterpret_obj", "_cast_as", "_is_assignable"):
        assert name in own or hasattr(cls, name), name
    if desc.get("base"):
        base = getattr(m, desc["base"], None)
        if base is not None:
            assert cls.__base__ is base
    with pytest.raises(TypeError):
        class Derived(cls):  # noqa: F841  (bound types are final)
            pass


@pytest.mark.parametrize("desc", CLASSES, ids=[d["name"] for d in CLASSES])
def test_registry_maps_net_name_to_type(desc):
    # An object arriving from .NET with this run-time type is wrapped in the bound class.
    handle = standin.new_object("Brivex.Diagram." + desc["name"])
    try:
        assert type_of_handle(handle, None) == id(getattr(m, desc["name"]))
    finally:
        standin.release(handle)


def test_classes_without_constructor_refuse_creation():
    for desc in CLASSES:
        if desc.get("constructors"):
            continue
        with pytest.raises(TypeError, match="type has no available constructor"):
            getattr(m, desc["name"])()
