"""Every collection class of the library is a Python list over its element type: walked from the
descriptions, so a collection described later is covered without a new test."""
import os
import sys

import pytest

import brivex.diagram as m
import helpers
import standin

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tools", "bindgen"))
from descriptions import load_all, qualified  # noqa: E402

MODEL = load_all(os.path.join(REPO, "bindings"))
CLASSES = MODEL.types()
GENERIC = {g["element"]: g for g in MODEL.generic}
COLLECTIONS = sorted(qualified(d) for d in MODEL.classes if d.get("collection_of"))
VALUE_ITEMS = {"double": 0.5}


@pytest.mark.parametrize("name", COLLECTIONS)
def test_collection_is_a_list_of_its_element(name):
    desc = CLASSES[name]
    element = desc["collection_of"]
    cls = m
    for part in name.split("."):
        cls = getattr(cls, part)
    G = GENERIC[element]["hash"]
    c = helpers.wrap(standin.new_object(MODEL.net_name(desc)), cls)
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
