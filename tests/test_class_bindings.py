"""Every described class is bound as its description says: type, markers, registry entry, members."""
import datetime
import os
import sys
import uuid

import pytest

import brivex.diagram as m
import standin
from helpers import P, declare, wrap

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tools", "bindgen"))
from descriptions import load_all, qualified  # noqa: E402

MODEL = load_all(os.path.join(REPO, "bindings"))
CLASSES = MODEL.classes  # the root classes, then the sub-modules' own
type_of_handle = declare("get_py_type_object_by_obj", P, P, P)


def _bound(name):
    """The bound type of a qualified name ("Act", "saving.SaveOptions")."""
    owner = m
    for part in name.split("."):
        owner = getattr(owner, part)
    return owner


IDS = [qualified(d) for d in CLASSES]


@pytest.mark.parametrize("desc", CLASSES, ids=IDS)
def test_class_is_bound_as_described(desc):
    cls = _bound(qualified(desc))
    assert isinstance(cls, type) and cls.__name__ == desc["name"]
    assert cls.__module__ == "brivex.diagram" + ("." + desc["module"] if desc.get("module") else "")
    own = cls.__dict__
    assert own["_brivex_clr_host"] is None and own["_brivex_clr_castable_obj"] is None
    interfaces = set()
    if desc.get("collection_of"):
        interfaces |= {m._morvik._interop._IterableWrapper, m._morvik._interop._IColWrapper}
    if desc.get("iterable"):
        interfaces.add(m._morvik._interop._IterableWrapper)
    if desc.get("list_base"):
        interfaces |= {m._morvik._interop._IListWrapper, m._morvik._interop._IColWrapper,
                       m._morvik._interop._IterableWrapper}
        assert cls.__base__ is getattr(m._morvik._interop, "_" + desc["list_base"])
    if desc.get("disposable"):
        interfaces.add(m._morvik._interop._IDisposableWrapper)
    if interfaces:
        assert own["_additional_interfaces"] == interfaces == own["_implicit_interfaces"]
    else:
        assert "_additional_interfaces" not in own
    for method in desc.get("methods", []):
        assert callable(getattr(cls, method["name"])), method["name"]
    for name, _, _, _ in desc.get("properties", []):
        assert hasattr(own[name], "__get__"), name
    for name, _, _, _ in desc.get("static_properties", []):
        assert type(own[name]) is m._FieldDescrType
    for name in ("get_type", "_type_of", "_cast_to", "_cast_from", "_reinterpret_obj", "_cast_as", "_is_assignable"):
        assert name in own or hasattr(cls, name), name
    if desc.get("base"):
        try:
            base = _bound(desc["base"])
        except AttributeError:
            base = None
        if base is not None:
            assert cls.__base__ is base
    with pytest.raises(TypeError):
        class Derived(cls):  # noqa: F841  (bound types are final)
            pass


def _wrapper_type(desc):
    """The .NET wrapper type whose entry points the class binds."""
    prefix = ".".join("WrpNs_" + part for part in MODEL.namespace(desc).split("."))
    return "%s.WrpCs_%s_%s" % (prefix, desc["name"][:8], desc["net_hash"])


# A value of each kind that its setter takes; class, interface, list and stream kinds take None
# (a null object).
SAMPLES = {"int32": 7, "int64": 7, "uint16": 7, "uint32": 7, "double": 1.5, "float": 1.5, "bool": True,
           "char": "a", "str": "abc", "bytes": b"ab", "DateTime": datetime.datetime(2020, 1, 2),
           "Guid": uuid.UUID(int=1), "list": None, "object": 1, "stream": None}


def _sample(kind):
    if kind.startswith("enum "):
        return list(_bound(kind[len("enum "):]))[0]
    if kind.startswith(("class ", "interface ")):
        return None
    return SAMPLES[kind]


WITH_PROPERTIES = [d for d in CLASSES if d.get("properties")]


@pytest.mark.parametrize("desc", WITH_PROPERTIES, ids=[qualified(d) for d in WITH_PROPERTIES])
def test_properties_are_writable_as_described(desc):
    # A writable property reaches its own set_ entry point once; a read-only one is refused by the
    # interpreter before anything reaches .NET.
    cls = _bound(qualified(desc))
    obj = wrap(standin.new_object(MODEL.net_name(desc)), cls)
    setter = _wrapper_type(desc) + ".set_"
    for name, net, kind, access in desc["properties"]:
        standin.log_clear()
        if access == "rw":
            setattr(obj, name, _sample(kind))
            assert [e.split("(")[0] for e in standin.log() if e.startswith(setter)] == [setter + net], name
        else:
            with pytest.raises(AttributeError) as caught:
                setattr(obj, name, _sample(kind))
            assert str(caught.value) == "attribute '%s' of '%s.%s' objects is not writable" % (
                name, cls.__module__, cls.__name__)
            # Releases of other objects the collector happens to free meanwhile are no call of the setter.
            assert [e for e in standin.log() if ".FreeInstance(" not in e] == [], name


@pytest.mark.parametrize("desc", CLASSES, ids=IDS)
def test_registry_maps_net_name_to_type(desc):
    # An object arriving from .NET with this run-time type is wrapped in the bound class.
    handle = standin.new_object(MODEL.net_name(desc))
    try:
        assert type_of_handle(handle, None) == id(_bound(qualified(desc)))
    finally:
        standin.release(handle)


def test_classes_without_constructor_refuse_creation():
    for desc in CLASSES:
        if desc.get("constructors"):
            continue
        with pytest.raises(TypeError, match="type has no available constructor"):
            _bound(qualified(desc))()
