"""Typed iterators: iterating a collection of a class element or a typed array asks .NET's typed
enumerator step by step; a .NET exception in a step reaches Python and leaves the iterator usable."""
import pytest

import brivex.diagram as m
import helpers
import standin

pytestmark = pytest.mark.usefixtures("fresh_log", "module_handles_balanced")

PAGES_ENUMERATOR = "Brivex.Morvik.Generic.SiApiEnumerator_D86D7C46"


def _pages(count):
    pages = helpers.wrap(standin.new_object("Brivex.Diagram.PageCollection"), m.PageCollection)
    items = [m.Page() for _ in range(count)]
    pages.extend(items)
    return pages, items


def test_net_exception_in_a_step_reaches_python():
    pages, items = _pages(3)
    it = iter(pages)
    assert type(it).__name__ == "_IterWrapper_D86D7C46" and next(it) == items[0]
    standin.script_exception(PAGES_ENUMERATOR, "MoveNext", "System.InvalidOperationException",
                             "Collection was modified")
    with pytest.raises(RuntimeError) as caught:
        next(it)
    assert str(caught.value) == "Proxy error(System.InvalidOperationException): Collection was modified"
    assert caught.value.__cause__ is None
    # The iterator goes on where .NET stands.
    rest = list(it)
    assert rest == items[1:] and [type(p) for p in rest] == [m.Page, m.Page]
    with pytest.raises(StopIteration):
        next(it)


def test_net_exception_without_texts():
    pages, _ = _pages(1)
    standin.script_exception(PAGES_ENUMERATOR, "MoveNext", None, None)
    with pytest.raises(RuntimeError) as caught:
        for _ in pages:
            pass
    assert str(caught.value) == "Proxy error(<unknown>): <unknown>"
