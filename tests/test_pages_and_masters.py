"""Pages, masters and their collections at work: disposal by `with`, the page collection as a
disposable list of pages, Page's overload dispatch by argument kinds, and geometry rows crossing
into their collection through the base relation."""
import io

import pytest

import brivex.diagram as m
import helpers
import standin

PAGE = "WrpNs_Brivex.WrpNs_Diagram.WrpCs_Page_D86D7C46"
PAGES = "WrpNs_Brivex.WrpNs_Diagram.WrpCs_PageColl_26DDC3A8"


def received(cls):
    """A collection as .NET hands it out: the bound types have no public constructor."""
    return helpers.wrap(standin.new_object("Brivex.Diagram." + cls.__name__), cls)


def entries(type_name):
    """The entry points of the given .NET wrapper type called since the log was last cleared."""
    prefix = type_name + "."
    return [line[len(prefix):].split("(", 1)[0] for line in standin.log() if line.startswith(prefix)]


def disposals():
    return [line for line in standin.log() if line.startswith(standin.OBJECT_HOST + ".Dispose(")]


@pytest.mark.parametrize("make", [m.Page, m.Master, lambda: received(m.PageCollection)],
                         ids=["Page", "Master", "PageCollection"])
def test_with_disposes_through_dotnet_and_lets_errors_through(make):
    obj = make()
    standin.log_clear()
    with obj as bound:
        assert bound is obj
        assert disposals() == [] and not standin.disposed(helpers.handle_of(obj))
    assert len(disposals()) == 1 and standin.disposed(helpers.handle_of(obj))
    assert disposals()[0].startswith(standin.OBJECT_HOST + ".Dispose(Brivex.Diagram.%s#" % type(obj).__name__)

    other = make()
    error = KeyError("inside")
    with pytest.raises(KeyError) as caught:
        with other:
            raise error
    assert caught.value is error
    assert standin.disposed(helpers.handle_of(other))
    # The Python object outlives the disposal and still holds its handle.
    assert helpers.handle_of(other)


def test_page_collection_is_a_list_of_pages():
    pages = received(m.PageCollection)
    ps = [m.Page() for _ in range(4)]
    pages.extend(ps[:2])
    assert pages.append(ps[2]) is None
    assert len(pages) == pages.length == 3
    assert pages[-1] == ps[2] and type(pages[-1]) is m.Page
    head = pages[:2]
    assert type(head) is list and [type(p) for p in head] == [m.Page, m.Page] and head == ps[:2]
    assert [type(p) for p in pages] == [m.Page] * 3 and list(pages) == ps[:3]
    assert ps[1] in pages and ps[3] not in pages
    pages[0] = ps[3]
    del pages[1]
    assert list(pages) == [ps[3], ps[2]]
    with pytest.raises(TypeError, match="can't build Page value from 'int'"):
        pages.append(5)
    with pytest.raises(AttributeError):
        pages.length = 1
    assert len(pages) == 2


def test_page_collection_own_members_beside_the_list_ones():
    pages = received(m.PageCollection)
    page = m.Page()
    standin.log_clear()
    assert isinstance(pages.add(page), int)
    pages.get_page(3)
    pages.get_page(name="front")
    pages.index_of(page, 0)
    pages.capacity = 8
    assert entries(PAGES) == ["call_000_Add", "call_000_GetPage", "call_001_GetPage", "call_000_IndexOf",
                              "set_Capacity"]
    with pytest.raises(TypeError) as caught:
        pages.get_page(1.5)
    assert caught.value.args[0] == ["integer argument expected, got 'float'", "can't build String from 'float'"]
    with pytest.raises(TypeError) as caught:
        pages.index_of(page)  # no one-argument overload: the list's index() is that search
    assert isinstance(caught.value.args[0], list) and len(caught.value.args[0]) == 2
    with pytest.raises(TypeError):
        del pages.capacity
    assert len(entries(PAGES)) == 5


# add_shape: each overload reached by the kinds of its own arguments.
ADD_SHAPE = [
    ((1.0, 2.0, "master", True), {}, "call_000_AddShape"),
    ((1.0, 2.0, 3.0, 4.0, "master", False), {}, "call_001_AddShape"),
    ((1.0, 2.0, "master"), {}, "call_002_AddShape"),
    ((), dict(pin_x=1.0, pin_y=2.0, width=3.0, height=4.0, master_name=None), "call_003_AddShape"),
    ((1.0, 2.0, 3.0, 4.0, io.BytesIO(b"png"), None), {}, "call_004_AddShape"),
    ((1.0, 2.0, 3.0, 4.0), dict(stream=io.BytesIO()), "call_005_AddShape"),
    ((None, "master"), {}, "call_006_AddShape"),  # None is a null Shape
]


@pytest.mark.parametrize("args,kwargs,entry", ADD_SHAPE, ids=[e[2][5:8] for e in ADD_SHAPE])
def test_add_shape_overload_chosen_by_argument_kinds(args, kwargs, entry):
    page = m.Page()
    standin.log_clear()
    shape_id = page.add_shape(*args, **kwargs)
    assert entries(PAGE) == [entry]
    assert type(shape_id) is int


@pytest.mark.parametrize("args,where,text", [
    ((1, 2, "master"), 2, "numeric argument expected, got 'int'"),  # ints are no doubles
    ((1.0, 2.0, 3.0, 4.0, 5), 3, "can't build String from 'int'"),
    ((1.0, 2.0, 3.0, 4.0, 5), 5, "can't build Stream from 'int'"),
    ((1.0, 2.0, True), 2, "can't build String from 'bool'"),
])
def test_add_shape_lists_every_overloads_error_when_none_parses(args, where, text):
    page = m.Page()
    standin.log_clear()
    with pytest.raises(TypeError) as caught:
        page.add_shape(*args)
    errors = caught.value.args[0]
    assert type(errors) is list and len(errors) == 7 and all(type(e) is str for e in errors)
    assert errors[where] == text
    assert entries(PAGE) == []


def test_rows_enter_their_collection_through_the_row_converter():
    rows = received(m.MoveToCollection)
    rows.append(m.MoveTo())
    # A row that .NET holds as a MoveTo but Python sees as its base is taken after .NET agrees.
    as_base = helpers.wrap(standin.new_object("Brivex.Diagram.MoveTo"), m.Coordinate)
    assert not isinstance(as_base, m.MoveTo)
    rows.append(as_base)
    assert len(rows) == 2 and type(rows[1]) is m.MoveTo and rows[1] == as_base
    # Another row kind is refused once .NET declines it, and the list stays as it was.
    with pytest.raises(TypeError, match=r"can't build MoveTo value from 'brivex\.diagram\.RelMoveTo'"):
        rows.append(m.RelMoveTo())
    assert len(rows) == 2
    assert isinstance(rows[0], m.Coordinate) and m.MoveTo.__mro__ == (m.MoveTo, m.Coordinate, object)
