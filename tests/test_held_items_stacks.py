"""Items held for .NET while walks are suspended on other C stacks of the same OS thread (greenlet, gevent): kept while their walk may still read them, given back once it is over or abandoned."""
import datetime
import json
import os

import pytest

from conftest import run_python

# Debian's greenlet and gevent are built for the distribution's Python alone.
pytest.importorskip("greenlet", reason="greenlet is built for Python 3.11 only (Debian's python3-greenlet)")
# Debian's greenlet saves a suspended stack by copying it whole, the sanitizer build's guard zones
# around its frames too, and AddressSanitizer reports that copy as a read out of bounds.
if "libasan" in os.environ.get("LD_PRELOAD", ""):
    pytest.skip("greenlet copies stacks that AddressSanitizer guards (a sanitizer build made for 3.11)",
                allow_module_level=True)

# Each row runs in a child under the debug allocator, which fills freed memory: an item let go
# of while a suspended walk still reads it shows as a crash or a wrong item. The child prints what
# it found so far at each point ("@@" JSON), so a crash still shows how far it got.
#
# walk(name, then) hands .NET, on the greenlet that calls it, [[[a date, Gone(name), a Shape,
# name]]] to append to a .NET list of its own. The date's offset, the first value .NET reads, empties
# the middle list (the inner list then lives by its hold alone, and with it the Gone and the Shape)
# and runs `then`, which switches to another greenlet. note(at, names) tells, for those walks: which
# of their Gones are freed, whether each middle list is held (its references beyond its own), and how
# many .NET objects live beside those of the start and the .NET lists (the Shapes still held).
PRELUDE = """
import datetime, gc, json, sys, threading
import greenlet
import brivex.diagram as m
import standin
from busy_values import busy, join_to_the_end
from helpers import handle_of, wrap

I = m._morvik._interop
main = greenlet.getcurrent()
gone, walks, bases, nets, found = [], {}, {}, {}, {}

def net(name):
    if name not in nets:
        nets[name] = wrap(standin.new_list("list", 0), I._IListWrapper)
    return nets[name]

start = standin.live_handles()

class Gone(float):
    def __del__(self):
        gone.append(self.name)

def gone_one(name, value=1.5):
    made = Gone(value)
    made.name = name
    return made

class Switches(datetime.tzinfo):
    def __init__(self, name, then):
        self.name, self.then = name, then

    def utcoffset(self, dt):
        if self.then is not None:
            then, self.then = self.then, None
            del walks[self.name][1][:]
            then()
        return datetime.timedelta(hours=2)

def refs(name):
    return sys.getrefcount(walks[name][1])

def rows_of(name, then):
    # What walk(name, then) hands .NET, made and counted for note() without handing it over.
    mid = [[datetime.datetime(2020, 1, 2, tzinfo=Switches(name, then)), gone_one(name), m.Shape(), name]]
    walks[name] = ([mid], mid)
    del mid
    bases[name] = refs(name)
    return walks[name][0]

def walk(name, then):
    net(name).append(rows_of(name, then))

def note(at, names):
    found[at] = {"gone": [n for n in sorted(gone) if n in names],
                 "held": {n: refs(n) - bases[n] for n in names if n in walks},
                 "live": standin.live_handles() - start - len(nets)}
    print("@@" + json.dumps(found), flush=True)

def texts():
    found["texts"] = {name: standin.list_text(handle_of(w)) for name, w in sorted(nets.items())}
    print("@@" + json.dumps(found), flush=True)
"""

TICKS = (datetime.datetime(2020, 1, 2) - datetime.datetime(1, 1, 1)) // datetime.timedelta(microseconds=1) * 10


def walked(name):
    """The text of the .NET list that walk(name) appended to, read whole."""
    return ("[System.Collections.ArrayList[System.Collections.ArrayList[System.Collections.ArrayList[%d, 1.5, "
            "Brivex.Diagram.Shape, '%s']]]]"
            % (TICKS, name))


def run_row(code, timeout=60):
    """What the child found ({} if it said nothing), and its result."""
    result = run_python(PRELUDE + code, env={"PYTHONMALLOC": "debug", "PYTHONFAULTHANDLER": "1"},
                        timeout=timeout)
    lines = [line for line in result.stdout.splitlines() if line.startswith("@@")]
    return (json.loads(lines[-1][2:]) if lines else {}), result


def check(code, expected, timeout=60):
    found, result = run_row(code, timeout)
    assert found == expected, "child exited with %d:\n%s" % (result.returncode, result.stderr[-3000:])
    assert result.returncode == 0, result.stderr[-3000:]


def test_a_walk_started_in_another_walks_reader_keeps_its_items_while_the_outer_walk_ends():
    # A's reader starts B on a new greenlet; B's reader switches back to A, which finishes first.
    check("""
b = greenlet.greenlet(lambda: (walk("b", main.switch), note("B over", ["a", "b"])))
walk("a", lambda: (b.switch(), note("B suspended", ["a", "b"])))
note("A over", ["a", "b"])
b.switch()
busy()
note("end", ["a", "b"])
texts()
""", {
        "B suspended": {"gone": [], "held": {"a": 1, "b": 1}, "live": 2},
        "A over": {"gone": ["a"], "held": {"a": 0, "b": 1}, "live": 1},
        "B over": {"gone": ["a", "b"], "held": {"a": 0, "b": 0}, "live": 0},
        "end": {"gone": ["a", "b"], "held": {"a": 0, "b": 0}, "live": 0},
        "texts": {"a": walked("a"), "b": walked("b")},
    })


# What the main greenlet runs while B is suspended: each a whole walk on the same OS thread, over a
# list [[Gone("m")]] that lives by the call alone.
MAIN_RUNS = {
    "append": 'net("m").append([[gone_one("m"), "m"]])',
    "count": 'net("m").count([[gone_one("m"), "m"]])',
    "another module's walk": 'standin.release(standin.collection_from_py("list", [[gone_one("m"), "m"]]))',
    "all three": 'net("m").append([[gone_one("m"), "m"]]); net("m").count([[gone_one("m"), "m"]]); '
                 'standin.release(standin.collection_from_py("list", [[gone_one("m"), "m"]]))',
}


@pytest.mark.parametrize("runs", sorted(MAIN_RUNS))
def test_a_suspended_walk_keeps_its_items_while_the_main_greenlet_walks(runs):
    # A module call gives back its items by its end; what another module's walk held goes with the
    # pending release at the latest, so it is asked about only at the end.
    asked = ["b", "m"] if runs in ("append", "count") else ["b"]
    m_text = {"append": "[System.Collections.ArrayList[System.Collections.ArrayList[1.5, 'm']]]",
              "all three": "[System.Collections.ArrayList[System.Collections.ArrayList[1.5, 'm']]]",
              "count": "[]"}
    check("""
b = greenlet.greenlet(lambda: (walk("b", main.switch), note("B over", ["b"])))
b.switch()
note("B suspended", ["b"])
%s
busy()
note("main ran", %r)
b.switch()
busy()
note("end", ["b", "m"])
texts()
""" % (MAIN_RUNS[runs], asked), {
        "B suspended": {"gone": [], "held": {"b": 1}, "live": 1},
        "main ran": {"gone": [n for n in asked if n == "m"], "held": {"b": 1}, "live": 1},
        "B over": {"gone": ["b"], "held": {"b": 0}, "live": 0},
        "end": {"gone": ["b"] + ["m"] * (3 if runs == "all three" else 1), "held": {"b": 0}, "live": 0},
        "texts": dict({"b": walked("b")}, **({"m": m_text[runs]} if runs in m_text else {})),
    })


def test_a_parked_walk_keeps_its_item_through_thousands_of_other_walks():
    # 3,000 walks another module started run on the main greenlet while B is parked, each over a
    # list holding a Shape: B keeps its item, and theirs do not pile up (the pending release gives
    # them back at the latest).
    check("""
b = greenlet.greenlet(lambda: (walk("b", main.switch), note("B over", ["b"])))
b.switch()
for i in range(3000):
    standin.release(standin.collection_from_py("list", [[m.Shape(), i]]))
busy()
note("3,000 walks over", ["b"])
b.switch()
busy()
note("end", ["b"])
texts()
""", {
        "3,000 walks over": {"gone": [], "held": {"b": 1}, "live": 1},
        "B over": {"gone": ["b"], "held": {"b": 0}, "live": 0},
        "end": {"gone": ["b"], "held": {"b": 0}, "live": 0},
        "texts": {"b": walked("b")},
    })


# How a suspended walk is abandoned: before it, the greenlet's OS thread runs a whole module call
# while the walk is suspended (which keeps its items); after it, everything is given back.
ABANDONED = {
    "killed": """
b = greenlet.greenlet(lambda: walk("b", main.switch))
b.switch()
net("m").append([[gone_one("m"), "m"]])
note("main ran", ["b", "m"])
b.throw()                   # GreenletExit, raised in the reader
assert b.dead
""",
    "collected": """
b = greenlet.greenlet(lambda: walk("b", main.switch))
b.switch()
net("m").append([[gone_one("m"), "m"]])
note("main ran", ["b", "m"])
b = None                    # its last reference: greenlet raises GreenletExit in it
gc.collect()
""",
    "its thread ended": """
parked = []

def work():
    here = greenlet.getcurrent()
    parked.append(greenlet.greenlet(lambda: walk("b", here.switch)))
    parked[0].switch()
    net("m").append([[gone_one("m"), "m"]])
    note("main ran", ["b", "m"])

t = threading.Thread(target=work)
t.start()
join_to_the_end(t)          # the greenlet is left suspended in its reader
parked.clear()
gc.collect()
""",
}


@pytest.mark.parametrize("how", sorted(ABANDONED))
def test_an_abandoned_walk_gives_back_what_it_held(how):
    check(ABANDONED[how] + """
busy()
note("end", ["b", "m"])
""", {
        "main ran": {"gone": ["m"], "held": {"b": 1}, "live": 1},
        "end": {"gone": ["b", "m"], "held": {"b": 0}, "live": 0},
    })


# A plain gevent program: greenlet A hands .NET a shared list of rows whose time zones look their
# offsets up with I/O; while A's reader waits, greenlet B puts a newer row in place of the one A is
# reading (which then lives by A's hold alone) and has .NET walk rows of its own. Each of A's rows
# tells, as it goes, whether A was still reading it.
GEVENT_CHILD = """
import gevent

ROWS = 40
reading, over, freed = [None], [], {}

class Row(float):
    def __del__(self):
        freed[self.name] = reading[0]

def value(name, i):
    made = Row(i + 0.5)
    made.name = name
    return made

class LooksUp(datetime.tzinfo):
    def __init__(self, i):
        self.i = i

    def utcoffset(self, dt):
        reading[0] = self.i
        gevent.sleep(0.001)
        reading[0] = None
        return datetime.timedelta(hours=2)

def row(name, i, zone):
    return [datetime.datetime(2020, 1, 2, tzinfo=zone), value(name, i), m.Shape(), name]

shared = [row("a%%d" %% i, i, LooksUp(i)) for i in range(ROWS)]

def a():
    try:
        net("a").append(shared)
    finally:
        over.append(True)

def b():
    for i in range(ROWS):
        while reading[0] != i and not over:
            gevent.sleep(0)
        shared[i] = row("new%%d" %% i, i, datetime.timezone.utc)
        own = [row("b%%d" %% i, i, datetime.timezone.utc)]
        %s

gevent.joinall([gevent.spawn(a), gevent.spawn(b)], raise_error=True)
found["freed while A read them"] = sorted(name for name, when in freed.items()
                                          if name.startswith("a") and when == int(name[1:]))
found["A's rows freed"] = sum(name.startswith("a") for name in freed)
del shared[:]
busy()
found["live"] = standin.live_handles() - start - len(nets)
texts()
"""

B_WALKS = {
    "append": 'net("b").append(own)',
    "count": 'net("b").count(own)',
    "another module's walk": 'standin.release(standin.collection_from_py("list", own))',
}


@pytest.mark.parametrize("walks", sorted(B_WALKS))
def test_a_gevent_walk_reads_its_rows_whole_while_other_greenlets_walk(walks):
    pytest.importorskip("gevent", reason="gevent is built for Python 3.11 only (Debian's python3-gevent)")

    def row(name, i):
        return "System.Collections.ArrayList[%d, %s, Brivex.Diagram.Shape, '%s%d']" % (TICKS, i + 0.5, name, i)

    # A's .NET list holds the shared list as A read it; B's, a list of one row for each append.
    a_text = "[System.Collections.ArrayList[%s]]" % ", ".join(row("a", i) for i in range(40))
    b_text = {"append": "[%s]" % ", ".join("System.Collections.ArrayList[%s]" % row("b", i) for i in range(40)),
              "count": "[]"}
    # Once the newer rows are dropped too, no row's Shape is left.
    expected = {"freed while A read them": [], "A's rows freed": 40, "live": 0, "texts": {"a": a_text}}
    if walks in b_text:
        expected["texts"]["b"] = b_text[walks]
    check(GEVENT_CHILD % B_WALKS[walks], expected)


def test_a_walk_begun_by_a_finalizer_that_a_release_runs_keeps_its_items_while_the_release_goes_on():
    # A release on the main greenlet, where its walk was the only one in progress, runs a finalizer
    # that starts B on a new greenlet, whose reader switches back: the rest of that release must now
    # leave B's items alone, though they lie below it on the same addresses.
    check("""
class SwitchesAsGone(float):
    def __del__(self):
        b.switch()

class Fresh:
    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError(i)
        return [SwitchesAsGone()] if i == 0 else [i]

b = greenlet.greenlet(lambda: (walk("b", main.switch), note("B over", ["b"])))
standin.release(standin.collection_from_py("sequence", Fresh()))
note("the main greenlet's walk over", ["b"])
b.switch()
busy()
note("end", ["b"])
texts()
""", {
        "the main greenlet's walk over": {"gone": [], "held": {"b": 1}, "live": 1},
        "B over": {"gone": ["b"], "held": {"b": 0}, "live": 0},
        "end": {"gone": ["b"], "held": {"b": 0}, "live": 0},
        "texts": {"b": walked("b")},
    })


# Ways to put a walk on a greenlet. All but the first give it no Python frame at all: the greenlet's
# run is a C callable that calls the module's method itself. Each starts the greenlet and returns it
# once it first switches back (or ends).
GREENLET_FORMS = {
    "a Python function": "lambda w, rows: on_greenlet(lambda: w.append(rows))",
    "functools.partial": "lambda w, rows: on_greenlet(functools.partial(w.append, rows))",
    "operator.methodcaller": "lambda w, rows: on_greenlet(functools.partial(operator.methodcaller('append', rows), w))",
    "map": "lambda w, rows: on_greenlet(functools.partial(list, map(w.append, [rows])))",
    "the bound method itself": "lambda w, rows: on_greenlet(w.append, rows)",
}

# What becomes of the second walk while the first stays suspended in its reader.
SECOND_WALK = {
    "run whole": """
b = form(net("b"), rows_of("b", lambda: None))
note("B over", ["a", "b"])
""",
    "killed": """
b = form(net("b"), rows_of("b", main.switch))
note("B suspended", ["a", "b"])
b.throw()
assert b.dead
busy()
note("B over", ["a", "b"])
""",
    "collected": """
b = form(net("b"), rows_of("b", main.switch))
note("B suspended", ["a", "b"])
b = None
gc.collect()
busy()
note("B over", ["a", "b"])
""",
}


@pytest.mark.parametrize("second", sorted(SECOND_WALK))
@pytest.mark.parametrize("form", sorted(GREENLET_FORMS))
def test_walks_begun_with_or_without_a_python_frame_keep_their_items_apart(form, second):
    # A's reader switches back to the main greenlet, which starts B the same way; B's callbacks run
    # over the same addresses as A's. Neither lets go of what the other may still read.
    expected = {
        "A suspended": {"gone": [], "held": {"a": 1}, "live": 1},
        "B over": {"gone": ["b"], "held": {"a": 1, "b": 0}, "live": 1},
        "end": {"gone": ["a", "b"], "held": {"a": 0, "b": 0}, "live": 0},
        "texts": {"a": walked("a"), "b": walked("b") if second == "run whole" else "[]"},
    }
    if second != "run whole":
        expected["B suspended"] = {"gone": [], "held": {"a": 1, "b": 1}, "live": 2}
    check("""
import functools, operator

def on_greenlet(run, *args):
    made = greenlet.greenlet(run)
    made.switch(*args)
    return made

form = %s
net("b")
a = form(net("a"), rows_of("a", main.switch))
note("A suspended", ["a"])
%s
a.switch()
busy()
note("end", ["a", "b"])
texts()
""" % (GREENLET_FORMS[form], SECOND_WALK[second]), expected)


# gevent's own ways to run a callable on a greenlet: its run is compiled, so a bound method run
# there has no Python frame. A and B each hand .NET rows that way.
GEVENT_FORMS = {
    "gevent.spawn": "lambda f, x: gevent.spawn(f, x).join()",
    "Pool.map": "lambda f, x: gevent.pool.Pool(2).map(f, [x])",
    "Pool.imap": "lambda f, x: list(gevent.pool.Pool(2).imap(f, [x]))",
}


@pytest.mark.parametrize("form", sorted(GEVENT_FORMS))
def test_gevent_walks_with_no_python_frame_read_their_rows_whole(form):
    pytest.importorskip("gevent", reason="gevent is built for Python 3.11 only (Debian's python3-gevent)")

    def row(name, i):
        return "System.Collections.ArrayList[%d, %s, Brivex.Diagram.Shape, '%s%d']" % (TICKS, i + 0.5, name, i)

    code = GEVENT_CHILD.replace(
        "        net(\"a\").append(shared)",
        "        run_as(net(\"a\").append, shared)").replace(
        "import gevent\n", "import gevent, gevent.pool\nrun_as = %s\n" % GEVENT_FORMS[form])
    expected = {"freed while A read them": [], "A's rows freed": 40, "live": 0,
                "texts": {"a": "[System.Collections.ArrayList[%s]]" % ", ".join(row("a", i) for i in range(40)),
                          "b": "[%s]" % ", ".join("System.Collections.ArrayList[%s]" % row("b", i)
                                                  for i in range(40))}}
    check(code % 'run_as(net("b").append, own)', expected)


def test_walks_another_module_begins_with_no_python_frame_keep_their_items_while_another_is_in_progress():
    # Another module's walks, begun by a C callable on a greenlet, have no Python frame: they cannot
    # tell their holds from each other's, so none lets go of any while another is in progress.
    check("""
import functools
walk_of = standin.assembly().standin_collection_from_py

a = greenlet.greenlet(functools.partial(walk_of, b"list", rows_of("a", main.switch)))
a.switch()
note("A suspended", ["a"])
standin.release(greenlet.greenlet(functools.partial(walk_of, b"list", rows_of("b", lambda: None))).switch())
note("B over", ["a", "b"])
standin.release(a.switch())
busy()
note("end", ["a", "b"])
""", {
        "A suspended": {"gone": [], "held": {"a": 1}, "live": 1},
        "B over": {"gone": [], "held": {"a": 1, "b": 1}, "live": 2},
        "end": {"gone": ["a", "b"], "held": {"a": 0, "b": 0}, "live": 0},
    })
