"""Shape and the shape-sheet collections: overloads chosen by argument kinds and keywords, the list of
parse errors when none fits, class-valued properties, and each collection's own `add` keyword."""
import io
import pathlib
import re

import pytest

import brivex.diagram as m
import helpers
import standin

WRAPPERS = {
    "shape": "WrpNs_Brivex.WrpNs_Diagram.WrpCs_Shape_242040B0",
    "shapes": "WrpNs_Brivex.WrpNs_Diagram.WrpCs_ShapeCol_AA2CEC7C",
}


def _collection(name):
    return helpers.wrap(standin.new_object("Brivex.Diagram." + name), getattr(m, name))


@pytest.fixture
def target(fresh_log):
    """(object, its calls) for "shape" or "shapes"; calls() lists (entry point, arguments after the instance)."""
    made = {"shape": m.Shape, "shapes": lambda: _collection("ShapeCollection")}

    def make(which):
        obj = made[which]()
        wrapper = WRAPPERS[which] + "."
        standin.log_clear()

        def calls():
            out = []
            for line in standin.log():
                if line.startswith(wrapper):
                    entry, _, rest = line[len(wrapper):].partition("(")
                    parts = rest[:-1].split(", ", 1)
                    out.append((entry, parts[1] if len(parts) > 1 else ""))
            return out
        return obj, calls
    return make


JUMP = (m.ConLineJumpCodeValue.ALWAYS, m.ConLineJumpStyleValue.ARC)

DISPATCH = [
    # (target, method, args, keywords, entry point called, arguments it received after the instance)
    ("shape", "to_pdf", ("a.pdf",), {}, "call_000_ToPdf", "'a.pdf'"),
    ("shape", "to_pdf", (None,), {}, "call_000_ToPdf", "None"),
    ("shape", "to_pdf", (), {"file_name": "a.pdf"}, "call_000_ToPdf", "'a.pdf'"),
    ("shape", "to_pdf", (io.BytesIO(),), {}, "call_001_ToPdf", "{2:<ptr>}"),
    ("shape", "to_pdf", (), {"stream": None}, "call_001_ToPdf", "{0:null}"),
    ("shape", "to_image", ("a.png", None), {}, "call_000_ToImage", "'a.png', null"),
    ("shape", "to_image", (), {"options": None, "image_file": "a.png"}, "call_000_ToImage", "'a.png', null"),
    ("shape", "to_image", (io.BytesIO(), None), {}, "call_001_ToImage", "{2:<ptr>}, null"),
    ("shape", "to_html", (), {"stream": io.BytesIO(), "options": None}, "call_001_ToHTML", "{2:<ptr>}, null"),
    ("shape", "refresh_data", (), {}, "call_000_RefreshData", ""),
    ("shape", "refresh_data", (None,), {}, "call_001_RefreshData", "null"),
    ("shape", "refresh_data", (), {"options": None}, "call_001_RefreshData", "null"),
    # Keywords given in another order still reach .NET in parameter order.
    ("shape", "set_connector_jump_value", (), {"style": JUMP[1], "code": JUMP[0]},
     "call_000_SetConnectorJumpValue", "2, 1"),
    ("shapes", "get_shape", ("s",), {}, "call_000_GetShape", "'s'"),
    ("shapes", "get_shape", (None,), {}, "call_000_GetShape", "None"),
    ("shapes", "get_shape", (2 ** 40,), {}, "call_001_GetShape", "1099511627776"),
    ("shapes", "get_shape_including_child", (), {"id": 7}, "call_001_GetShapeIncludingChild", "7"),
]


@pytest.mark.parametrize("which,method,args,kwargs,entry,received", DISPATCH,
                         ids=["%s-%d" % (row[1], i) for i, row in enumerate(DISPATCH)])
def test_overload_chosen_by_argument_kinds_and_keywords(target, which, method, args, kwargs, entry, received):
    obj, calls = target(which)
    getattr(obj, method)(*args, **kwargs)
    assert calls() == [(entry, received)]


PATH = pathlib.Path("a.pdf")

NO_OVERLOAD = [
    # (target, method, args, keywords, one pattern per overload's parse error, in overload order)
    ("shape", "to_pdf", (1,), {}, ["^can't build String from 'int'$", "^can't build Stream from 'int'$"]),
    ("shape", "to_pdf", (PATH,), {}, ["^can't build String from '%s'$" % type(PATH).__name__,
                                      "^can't build Stream from '%s'$" % type(PATH).__name__]),
    ("shape", "to_image", ("a.png",), {}, ["missing required argument 'options'", "^can't build Stream from 'str'$"]),
    ("shape", "to_image", (), {"file_name": "a.png", "options": None},
     ["missing required argument 'image_file'", "missing required argument 'stream'"]),
    ("shape", "refresh_data", (1,), {}, ["at most 0 arguments", "^can't build CalculateOptions value from 'int'$"]),
    ("shapes", "get_shape", (True,), {}, ["^can't build String from 'bool'$",
                                          "^integer argument expected, got 'bool'$"]),
    ("shapes", "get_shape_including_child", (2 ** 40,), {},
     ["^can't build String from 'int'$", r"^value '1099511627776' is out of the INT32 range$"]),
]


@pytest.mark.parametrize("which,method,args,kwargs,patterns", NO_OVERLOAD,
                         ids=["%s-%d" % (row[1], i) for i, row in enumerate(NO_OVERLOAD)])
def test_no_overload_parses_gives_the_list_of_errors(target, which, method, args, kwargs, patterns):
    obj, calls = target(which)
    with pytest.raises(TypeError) as info:
        getattr(obj, method)(*args, **kwargs)
    texts = info.value.args[0]
    assert isinstance(texts, list) and len(texts) == len(patterns)
    assert all(isinstance(t, str) and re.search(p, t) for t, p in zip(texts, patterns)), texts
    assert calls() == []


@pytest.mark.parametrize("which,method,args,error", [
    ("shape", "to_svg", ("a.svg",), "missing required argument 'options'"),
    ("shape", "set_width", (1,), "^numeric argument expected, got 'int'$"),
    ("shape", "set_connectors_type", (1,), "^can't build ConnectorsTypeValue value from 'int'$"),
    ("shapes", "group", (5,), "^can't build Array value from 'int'$"),
])
def test_single_method_raises_its_own_parse_error(target, which, method, args, error):
    obj, calls = target(which)
    with pytest.raises(TypeError) as info:
        getattr(obj, method)(*args)
    assert isinstance(info.value.args[0], str) and re.search(error, info.value.args[0])
    assert calls() == []


def test_dotnet_error_in_first_overload_is_final(target):
    shape, calls = target("shape")
    standin.script_exception(WRAPPERS["shape"], "call_000_ToPdf", "System.IO.IOException", "disk full")
    with pytest.raises(RuntimeError, match=r"^Proxy error\(System.IO.IOException\): disk full$"):
        shape.to_pdf("a.pdf")
    assert calls() == [("call_000_ToPdf", "'a.pdf'")]


def test_group_hands_over_a_list_or_null(target):
    shapes, calls = target("shapes")
    a, b = m.Shape(), m.Shape()
    assert type(shapes.group([a, b])) is m.Shape
    assert standin.generic_last_array() == "[Brivex.Diagram.Shape, Brivex.Diagram.Shape]"
    shapes.group(group_items=None)
    assert [c[1] for c in calls()] == ["{2:<ptr>}", "{0:null}"]


@pytest.mark.parametrize("name,cls", [
    ("shapes", m.ShapeCollection), ("root_shape", m.Shape), ("tabs_collection", m.TabsCollection),
    ("inherit_acts", m.ActCollection),
])
def test_read_only_class_property(name, cls):
    shape = m.Shape()
    first, second = getattr(shape, name), getattr(shape, name)
    assert type(first) is cls and type(second) is cls
    assert first == second and first is not second
    with pytest.raises(AttributeError):
        setattr(shape, name, None)


# The keyword of each collection's own `add`; None where the collection has no `add`.
ADD_KEYWORDS = {
    "RuleSetCollection": "rule_set", "ScratchCollection": "item", "ShapeCollection": "item",
    "SmartTagDefCollection": "item", "SolutionXMLCollection": "solution_xml", "SplineKnotCollection": None,
    "SplineStartCollection": None, "StyleSheetCollection": "item", "TabCollection": "item",
    "TabsCollection": "item", "TextCollection": "item", "UserCollection": "item", "WindowCollection": "window",
}


@pytest.mark.parametrize("name", sorted(ADD_KEYWORDS))
def test_add_keyword_of_each_collection(name):
    c = _collection(name)
    keyword = ADD_KEYWORDS[name]
    if keyword is None:
        assert not hasattr(c, "add")
        return
    assert c.add(None) == 0 and c.add(**{keyword: None}) == 0
    if keyword != "item":
        with pytest.raises(TypeError, match="missing required argument '%s'" % keyword):
            c.add(item=None)
