"""Every collection class of the library is a Python list over its element type: walked from the
descriptions, so a collection described later is covered without a new test."""
import ast
import glob
import os

import pytest

import brivex.diagram as m
import helpers
import standin

BINDINGS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bindings")


def _descriptions():
    out = {}
    for path in sorted(glob.glob(os.path.join(BINDINGS, "*", "*.desc"))):
        with open(path) as f:
            d = ast.literal_eval(f.read())
        if d.get("kind") in ("class", "interface", "generic"):
            out[(d["kind"], d.get("element") or d["name"])] = d
    return out


DESCS = _descriptions()
COLLECTIONS = sorted(d["name"] for (kind, _), d in DESCS.items() if kind == "class" and d.get("collection_of"))
VALUE_ITEMS = {"double": 0.5}


@pytest.mark.parametrize("name", COLLECTIONS)
def test_collection_is_a_list_of_its_element(name):
    desc = DESCS[("class", name)]
    element = desc["collection_of"]
    cls = getattr(m, name)
    G = DESCS[("generic", element)]["hash"]
    c = helpers.wrap(standin.new_object("Brivex.Diagram." + name), cls)
    item = VALUE_ITEMS.get(element)
    c.append(item)  # None: a null item of a class element
    c += [item]
    assert len(c) == c.length == 2 and c[-1] == item and c[0:1] == [item] and item in c
    it = iter(c)
    assert type(it) is getattr(m._morvik._generic, "_IterWrapper_" + G)
    assert list(it) == [item, item] and c.count(item) == 2
    del c[0]
    assert c.pop() == item and len(c) == 0
    if element not in VALUE_ITEMS:
        with pytest.raises(TypeError, match="can't build %s value from 'int'" % element):
            c.append(1)
