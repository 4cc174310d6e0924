"""Every callback .NET may call in the middle of a walk runs its Python code inside the walk's guard: each slot of every table handed to .NET is either on the product's list of slots that run no Python code, and runs none, or runs its Python code in the middle of a walk without letting go of what the walk holds. The cases are in walk_guard_child.py."""
import collections
import json

import standin
import walk_guard_child as cases
from conftest import run_python


def handed_over():
    """{"table slot": address} of every callback of the product's tables that .NET was handed."""
    found = {}
    for number, (name, size) in enumerate(cases.TABLES):
        for slot in range(size):
            address = standin.callback_at(number, slot)
            if address:
                found["%s %d" % (name, slot)] = address
    return found


PRODUCT_SIZES = "kPyHostTables in interop/callback_tables.h"
STANDIN_SIZES = "kTableSizes in standin/assembly/siapi_collections.cpp"


def standin_sizes():
    """[places] of the tables the stand-in's .NET side knows, by their number (none has no place)."""
    sizes = []
    while standin.callback_table_size(len(sizes)) > 0:
        sizes.append(standin.callback_table_size(len(sizes)))
    return sizes


def test_net_knows_as_many_places_in_each_table_as_the_product_fills():
    # The product's size is held to the table it fills by the build; the stand-in's is the places
    # .NET knows. Each difference names the table and says which number is whose.
    net = standin_sizes()
    named = list(dict.fromkeys(case.table for case in cases.CASES))  # the cases go in table order
    differences = []
    for number in range(max(len(cases.TABLES), len(net))):
        if number >= len(cases.TABLES):
            left_out = named[number] if number < len(named) else "a table without cases"
            differences.append(
                "table %d (%s): the product's exported list of tables (pyhost_callback_tables, from %s) ends "
                "before it, while the stand-in's .NET side knows %d places in it (%s)"
                % (number, left_out, PRODUCT_SIZES, net[number], STANDIN_SIZES))
            continue
        name, size = cases.TABLES[number]
        if number >= len(net):
            differences.append("table %d '%s': the product fills %d places (%s), the stand-in's .NET side knows no "
                               "such table (%s)" % (number, name, size, PRODUCT_SIZES, STANDIN_SIZES))
        elif size != net[number]:
            differences.append(
                "table %d '%s': the product fills %d places (%s), the stand-in's .NET side knows %d (%s): edit the "
                "stand-in's when the product's table is what .NET knows, else the product's table with its size"
                % (number, name, size, PRODUCT_SIZES, net[number], STANDIN_SIZES))
    assert not differences, "\n".join(differences)


def test_every_slot_handed_to_net_has_a_case_or_is_passed_over():
    slots = handed_over()
    # The list names slots that exist, each with its reason.
    assert {key: reason for key, reason in cases.unguarded_slots().items() if key not in slots or not reason} == {}
    rows = collections.Counter("%s %d" % (case.table, case.slot) for case in cases.CASES)
    assert [key for key, count in rows.items() if count > 1] == []
    assert [key for key in cases.BY_KEY if key not in slots or cases.passed_over(key)] == []
    assert [key for key in slots if key not in cases.BY_KEY and not cases.passed_over(key)] == []
    readers = [key for key in slots if key.startswith("generic ")]
    assert len(readers) == 2 * len(cases.generic_elements())


def run_in_turn(keys, listed):
    """{key: (what .NET read, "fresh" for the items made; Python functions started in the slot)} of
    the cases, run in turn in a child; after a crash, a new child goes on from the next case."""
    done = {}
    rest = list(keys)
    while rest:
        result = run_python("import walk_guard_child\nwalk_guard_child.main(%r, %r)" % (rest, listed),
                            env={"PYTHONMALLOC": "debug", "PYTHONFAULTHANDLER": "1"})
        lines = result.stdout.splitlines()
        for key, text, calls in (json.loads(line[2:]) for line in lines if line.startswith("@@")):
            done[key] = ("fresh" if text == cases.FRESH else text, calls)
        started = [line.split(" ", 1)[1] for line in lines if line.startswith("start ")]
        if result.returncode == 0 and all(key in done for key in rest):
            break
        crashed = started[-1] if started and started[-1] not in done else rest[0]
        done[crashed] = ("crashed (%d): %s" % (result.returncode, result.stderr[-2000:]), None)
        rest = rest[rest.index(crashed) + 1:]
    return done


def run_cases(keys, listed):
    """run_in_turn's answers by "table slot (what)"; each case that needs the first need of a module
    runs first in a child of its own."""
    done = run_in_turn([key for key in keys if cases.BY_KEY[key].arms != "import"], listed)
    for key in keys:
        if cases.BY_KEY[key].arms == "import":
            done.update(run_in_turn([key], listed))
    return {"%s (%s)" % (key, cases.BY_KEY[key].what): done[key] for key in keys}


def test_python_code_a_guarded_slot_runs_in_the_middle_of_a_walk_frees_nothing_in_use():
    listed = cases.unguarded_slots()
    keys = [key for key in cases.BY_KEY if key not in listed]
    done = run_cases(keys, False)
    # Each case's Python code ran in its slot, where this interpreter runs it.
    expected = {name: ("fresh", cases.runs_python_code(cases.BY_KEY[key])) for name, key in zip(done, keys)}
    seen = {name: (text, bool(calls)) for name, (text, calls) in done.items()}
    assert {name: seen[name] for name in done if seen[name] != expected[name]} == {}


def test_a_listed_slot_runs_no_python_code_in_the_middle_of_a_walk():
    keys = [key for key in cases.BY_KEY if key in cases.unguarded_slots()]
    done = run_cases(keys, True)
    assert {name: result for name, result in done.items() if result != ("fresh", 0)} == {}
