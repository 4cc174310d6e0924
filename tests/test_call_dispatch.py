"""Calls by vectorcall and by tp_init: every parse error reads as the interpreter's own argument
parser words it, keywords match however their names were made, an enumeration parameter takes
what its converter takes, and the answer "no stream" for a plain value follows the registrations
of the io abstract classes."""
import ctypes
import gc
import os
import io
import sys
import textwrap
import threading

import pytest

import brivex.diagram as m
import standin
from conftest import STAGE


# The module's own converters, called by the interpreter's parser in the tests' reference.
PRODUCT = ctypes.CDLL(m.__file__)
STR = "fn_conv_py_string_to_clr_string"
STREAM = "wrpPye_conv_py_to_clr_stream"
INT32 = "fn_conv_py_long_to_clr_int32"


def parser_error(params, args, kwargs):
    """The TypeError text PyArg_ParseTupleAndKeywords gives for the overload `params` ((keyword,
    converter name) per parameter, one "O&" each, as the module always parsed them), or None
    when the arguments parse."""
    kwlist = (ctypes.c_char_p * (len(params) + 1))(*[k.encode() for k, _ in params], None)
    buffers = [ctypes.create_string_buffer(64) for _ in params]
    pairs = []
    for (_, converter), buffer in zip(params, buffers):
        pairs += [ctypes.cast(getattr(PRODUCT, converter), ctypes.c_void_p), buffer]
    parse = ctypes.pythonapi.PyArg_ParseTupleAndKeywords
    parse.restype = ctypes.c_int
    try:
        parse(ctypes.py_object(tuple(args)), ctypes.py_object(kwargs) if kwargs else None, b"O&" * len(params),
              kwlist, *pairs)
    except (TypeError, OverflowError) as error:
        return str(error)
    return None


# Each callable's overloads, in order.
REFERENCE = [[("name", STR), ("libid", STR)]]
ADD_MASTER = [[("src_diagram", "wrpPy_conv_py_to_clr_E6EB9258_Diagram"), ("master_name", STR)],
              [("template_stream", STREAM), ("master_name", STR)],
              [("template_stream", STREAM), ("master_id", INT32)],
              [("template_file_path", STR), ("master_name", STR)],
              [("template_file_path", STR), ("master_id", INT32)]]
FORMAT = ("format", "wrpPy_conv_py_to_clr_E0A58F39_LoadFileFormat")
OPTIONS = ("options", "wrpPy_conv_py_to_clr_25AD7EAC_LoadOptions")
DIAGRAM = [[], [("filename", STR)], [("stream", STREAM)], [("filename", STR), FORMAT], [("stream", STREAM), FORMAT],
           [("filename", STR), OPTIONS], [("stream", STREAM), OPTIONS]]
COLOR_VALUE = [[("value", STR), ("unit", "wrpPy_conv_py_to_clr_BE009947_MeasureConst")]]
SAVE_FORMAT = ("format", "wrpPy_conv_py_to_clr_9F654400_SaveFileFormat")
SAVE_OPTIONS = ("options", "wrpPy_conv_py_to_clr_68810621_SaveOptions")
SAVE = [[("filename", STR), SAVE_FORMAT], [("stream", STREAM), SAVE_FORMAT], [("filename", STR), SAVE_OPTIONS],
        [("stream", STREAM), SAVE_OPTIONS]]


def init_of_new_diagram(d):
    """tp_init itself, as every construction reaches it on 3.8 and an explicit __init__ on all."""
    return m.Diagram.__new__(m.Diagram).__init__


CALLABLES = {
    "one overload": (lambda d: d.vba_project.references.add_registered_reference, REFERENCE),
    "overload group": (lambda d: d.add_master, ADD_MASTER),
    "enumeration overloads": (lambda d: d.save, SAVE),
    "constructors": (lambda d: m.Diagram, DIAGRAM),
    "constructors by __init__": (init_of_new_diagram, DIAGRAM),
    "one constructor": (lambda d: m.ColorValue, COLOR_VALUE),
}

# (case, positional arguments, keyword arguments); keywords a callable does not have are left out
# where the case names several callables' keywords.
CASES = [
    ("missing", ("a",), {}),
    ("missing by keyword", (), {"libid": "a", "master_name": "a", "format": 1, "unit": 1}),
    ("surplus", ("a", "b", "c"), {}),
    ("surplus keyword", ("a", "b"), {"name": "a"}),
    ("unknown keyword", ("a",), {"bogus": 1}),
    ("name and position", ("a",), {"name": "a", "template_stream": "a", "filename": "a", "value": "a"}),
    ("duplicate keyword", ("a", "b"), {"libid": "a", "master_name": "a", "format": "a", "unit": "a"}),
    ("wrong kind", (1.5,), {}),
    ("wrong kinds", (1.5, 2.5), {}),
    ("wrong kind by keyword", (), {"name": 1.5, "libid": 1.5, "template_file_path": 1.5, "master_id": 1.5,
                                   "filename": 1.5, "value": 1.5, "unit": 1.5}),
    ("second argument refused", (io.BytesIO(), 2.5), {}),
    ("another enumeration's member", ("a", m.manipulation.ConnectionPointPlace.TOP), {}),
]
FILTERED = ("missing by", "name and", "duplicate", "wrong kind by")


@pytest.mark.parametrize("target", list(CALLABLES))
@pytest.mark.parametrize("case,args,kwargs", CASES, ids=[c[0] for c in CASES])
def test_parse_errors_read_as_the_interpreters_parser(target, case, args, kwargs):
    diagram = m.Diagram()
    make, overloads = CALLABLES[target]
    if case.startswith(FILTERED):
        names = {k for params in overloads for k, _ in params}
        kwargs = {k: v for k, v in kwargs.items() if k in names}
    texts = [parser_error(params, args, kwargs) for params in overloads]
    if None in texts:
        pytest.skip("an overload takes these arguments")  # Diagram("a"), a valid call
    with pytest.raises(TypeError) as info:
        make(diagram)(*args, **kwargs)
    assert info.value.args[0] == (texts[0] if len(texts) == 1 else texts)


class Name(str):
    pass


@pytest.mark.parametrize("kwargs", [
    {"".join(["na", "me"]): "a", "libid": "b"},  # equal names made at run time
    {Name("name"): "a", Name("libid"): "b"},  # str subclasses, left to the parser
], ids=["runtime names", "str subclass names"])
def test_keywords_match_by_value(kwargs):
    diagram = m.Diagram()
    refs = diagram.vba_project.references
    assert refs.add_registered_reference(**kwargs) == refs.add_registered_reference("a", "b")
    assert diagram.add_master(**{"".join(["template_file_path"]): "t", "master_id": 1}) == 0


def test_overload_chosen_by_keywords_and_kinds():
    diagram = m.Diagram()
    assert diagram.add_master(template_file_path="t", master_id=3) == 0
    assert diagram.add_master(master_id=3, template_stream=io.BytesIO()) == 0
    assert diagram.add_master(m.Diagram(), master_name="m") == 0
    # A plain int is no stream, no Diagram and no str: only the (str, int) overload is left out
    # too, and the list names every overload.
    with pytest.raises(TypeError) as info:
        diagram.add_master(1, 1)
    assert len(info.value.args[0]) == 5


# What an enumeration parameter is given: (name, value made of the enumeration and the options the
# group's other overloads take).
ENUMERATION_VALUES = [
    ("member", lambda e, o: list(e)[-1]),
    ("value without a member", lambda e, o: int.__new__(e, 99)),
    ("beyond int32", lambda e, o: int.__new__(e, 2 ** 40)),
    ("beyond int64", lambda e, o: int.__new__(e, -2 ** 70)),
    ("another enumeration's member", lambda e, o: m.manipulation.ConnectionPointPlace.TOP),
    ("int", lambda e, o: 15),
    ("bool", lambda e, o: True),
    ("None", lambda e, o: None),
    ("options", lambda e, o: o()),
]
ENUMERATION_GROUPS = {
    "method": (lambda d: d.save, SAVE, lambda: m.SaveFileFormat, lambda: m.saving.DiagramSaveOptions, "call_%03d_Save("),
    "constructors": (lambda d: m.Diagram, DIAGRAM, lambda: m.LoadFileFormat, lambda: m.LoadOptions,
                     "ctor_%03d_Diagram("),
    "constructors by __init__": (init_of_new_diagram, DIAGRAM, lambda: m.LoadFileFormat, lambda: m.LoadOptions,
                                 "ctor_%03d_Diagram("),
}


@pytest.mark.parametrize("group", list(ENUMERATION_GROUPS))
@pytest.mark.parametrize("case,value", ENUMERATION_VALUES, ids=[c[0] for c in ENUMERATION_VALUES])
def test_an_enumeration_parameter_takes_what_its_converter_takes(group, case, value):
    # Overloads are tried quietly, an enumeration's first: the overload taken, or the error when
    # none is, is the one the converters' single pass in order gives.
    make, overloads, enumeration, options, entry = ENUMERATION_GROUPS[group]
    diagram = m.Diagram()
    args = ("a", value(enumeration(), options()))
    texts = [parser_error(params, args, {}) for params in overloads]
    standin.log_clear()
    if None in texts:
        make(diagram)(*args)
        assert [e for e in standin.log() if entry % texts.index(None) in e]
    else:
        with pytest.raises(TypeError) as info:
            make(diagram)(*args)
        assert info.value.args[0] == texts


def counted_stream():
    """A stream whose __class__, which the stream test reads, counts its reads; a new class every
    time, so that no answer is remembered for it."""
    class Counted(io.BytesIO):
        reads = 0

        @property
        def __class__(self):
            Counted.reads += 1
            return Counted
    return Counted()


# What the enumeration of a (stream, enumeration) overload is given, whose quiet attempt takes it
# or passes it over: the members of value 0 and of the largest value, values of the type without
# a member (negative, the ends of int32), and an options object.
STREAM_GROUP_VALUES = [
    ("member of value 0", lambda e, o: e(0)),
    ("largest member", lambda e, o: max(e)),
    ("-1", lambda e, o: int.__new__(e, -1)),
    ("int32 min", lambda e, o: int.__new__(e, -2 ** 31)),
    ("int32 max", lambda e, o: int.__new__(e, 2 ** 31 - 1)),
    ("options", lambda e, o: o()),
]


@pytest.mark.parametrize("group", list(ENUMERATION_GROUPS))
@pytest.mark.parametrize("case,value", STREAM_GROUP_VALUES, ids=[c[0] for c in STREAM_GROUP_VALUES])
def test_a_stream_is_tested_once_whatever_the_enumeration_is_given(group, case, value):
    # A value of the enumeration fits the (stream, enumeration) overload's quiet attempt, which
    # tests the stream and takes the call. An options object is refused by that attempt before
    # its stream test runs any Python code, and the (stream, options) overload's tests it. Had the
    # quiet fit refused a value it takes, the call would end in the same overload, but by the
    # converters' pass after every quiet attempt: the stream tested twice.
    make, _, enumeration, options, _ = ENUMERATION_GROUPS[group]
    diagram = m.Diagram()
    alone, given = counted_stream(), counted_stream()
    m.Diagram(alone)  # the one overload that takes a lone stream tests it once
    make(diagram)(given, value(enumeration(), options()))
    assert type(given).reads == type(alone).reads > 0


def test_constructor_keywords_by_init_choose_the_overload():
    # tp_init's quiet attempts take the keywords as given: by name in any order, made at run time;
    # a str subclass for a name is left to the parses, which take the call, and a name no overload
    # has to the parses, which word the error.
    diagram = m.Diagram.__new__(m.Diagram)
    options = m.LoadOptions()
    for kwargs, ctor in [({"filename": "a", "options": options}, 5), ({"options": options, "filename": "a"}, 5),
                         ({"".join(["file", "name"]): "a", "format": list(m.LoadFileFormat)[0]}, 3),
                         ({"stream": io.BytesIO()}, 2), ({Name("filename"): "a", Name("options"): options}, 5)]:
        standin.log_clear()
        diagram.__init__(**kwargs)
        assert [e for e in standin.log() if "ctor_%03d_Diagram(" % ctor in e]
    with pytest.raises(TypeError) as info:
        diagram.__init__("a", options=options, bogus=1)
    assert info.value.args[0] == [parser_error(params, ("a",), {"options": options, "bogus": 1})
                                  for params in DIAGRAM]


@pytest.mark.parametrize("construct", [
    lambda **kwargs: m.Diagram(**kwargs),  # by tp_init on 3.8, by vectorcall on the others
    lambda **kwargs: m.Diagram.__new__(m.Diagram).__init__(**kwargs),
], ids=["by calling the type", "by __init__"])
def test_constructor_keywords_are_tried_quietly(construct):
    # Given by keyword, the (stream, options) overload is taken by its quiet attempt, which tests
    # the stream once. Were keywords left to the parses, the (stream, format) overload's parse
    # would test the stream before it finds no format, and the stream be tested twice.
    alone, given = counted_stream(), counted_stream()
    m.Diagram(alone)  # the one overload that takes a lone stream tests it once
    standin.log_clear()
    construct(stream=given, options=m.LoadOptions())
    assert [e for e in standin.log() if "ctor_006_Diagram(" in e]
    assert type(given).reads == type(alone).reads > 0


@pytest.mark.parametrize("construct", [
    lambda *args, **kwargs: m.Diagram(*args, **kwargs),
    lambda *args, **kwargs: m.Diagram.__new__(m.Diagram).__init__(*args, **kwargs),
], ids=["by calling the type", "by __init__"])
@pytest.mark.parametrize("positional, keywords", [(0, 16), (0, 17), (0, 40), (0, 200), (30, 16)],
                         ids=["16 keywords", "17 keywords", "40 keywords", "200 keywords", "30 arguments, 16 keywords"])
def test_constructions_with_many_arguments_by_keyword(construct, positional, keywords):
    # tp_init's quiet attempts lay the arguments out as a vectorcall gives them, on the stack when
    # they fit its 16 places, else in memory of their own.
    args = tuple(range(positional))
    kwargs = {"k%d" % i: i for i in range(keywords)}
    with pytest.raises(TypeError) as info:
        construct(*args, **kwargs)
    assert info.value.args[0] == [parser_error(params, args, kwargs) for params in DIAGRAM]


@pytest.mark.parametrize("positional, keywords", [(0, 17), (30, 16)], ids=["17 keywords", "30 arguments, 16 keywords"])
def test_constructions_with_many_arguments_give_back_their_memory(positional, keywords):
    # The memory of their own that tp_init's quiet attempts lay more than 16 arguments out in is
    # given back: construction after construction leaves the allocator's block count as it was.
    args = tuple(range(positional))
    kwargs = {"k%d" % i: i for i in range(keywords)}
    diagram = m.Diagram.__new__(m.Diagram)

    def construct(times):
        for _ in range(times):
            try:
                diagram.__init__(*args, **kwargs)
            except TypeError:
                pass
        gc.collect()

    construct(100)
    before = sys.getallocatedblocks()
    construct(2000)
    assert sys.getallocatedblocks() - before < 200


def test_keywords_that_could_not_be_interned_match_by_text(run_py):
    # Interning a parameter list's names can fail (out of memory) the first time the list is
    # used: the list then matches keywords by their text, with the same outcomes and errors.
    code = '''
        import json, os
        import brivex.diagram as m
        import standin
        d = m.Diagram()
        out = []
        for kwargs in ({"template_file_path": "t", "master_name": "n"},
                       {"master_name": "n", "template_file_path": "t"},
                       {"".join(["master_", "name"]): "n", "template_file_path": "t"},
                       {"template_file_path": "t", "master_id": 2},
                       {"template_file_path": "t", "name": "n"}):
            standin.log_enable(True)
            standin.log_clear()
            try:
                d.add_master(**kwargs)
                out.append([e for e in standin.log() if "AddMaster" in e])
            except TypeError as e:
                out.append(str(e))
        print("@@" + json.dumps(out))
    '''
    shim = os.path.join(STAGE, "fixtures", "fail_shim", "libbrivex_fail_shim.so")
    preload = ":".join(p for p in (os.environ.get("LD_PRELOAD", ""), shim) if p)
    interned = run_py(code).json()
    by_text = run_py(code, env={"LD_PRELOAD": preload,
                                "BRIVEX_FAIL_CALL": "PyUnicode_InternFromString:master_name"}).json()
    assert by_text == interned
    assert all(calls for calls in interned[:4]) and "'master_name' (pos 2)" in interned[4]


# builtin_of(module, name, like): a builtin function of `module` named `name` that runs the C
# function of `like`, a builtin of no arguments.
BUILTIN_OF = '''
import ctypes
class MethodDef(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("meth", ctypes.c_void_p), ("flags", ctypes.c_int), ("doc", ctypes.c_char_p)]
new_builtin = ctypes.pythonapi.PyCFunction_NewEx
new_builtin.restype, new_builtin.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.py_object, ctypes.c_void_p]
kept_defs = []
def builtin_of(module, name, like):
    like_def = MethodDef.from_address(ctypes.c_void_p.from_address(id(like) + object.__basicsize__).value)
    kept_defs.append(MethodDef(name.encode(), like_def.meth, like_def.flags, None))
    return new_builtin(ctypes.byref(kept_defs[-1]), module, None)
'''


@pytest.mark.parametrize("token_function", [
    None,
    # A builtin without arguments put in place of abc's own token function, which registrations
    # then do not move: nothing may be remembered under it.
    "abc.get_cache_token = (7).bit_length",
    "abc.get_cache_token = _abc.get_cache_token = (7).bit_length",
    # Another module's builtin, with that module put in place of _abc.
    "import gc, sys; gc.get_cache_token = abc.get_cache_token = gc.isenabled; sys.modules['_abc'] = gc",
    # The same with a builtin named get_cache_token: only the module's definition tells it from _abc's.
    "import gc, sys; gc.get_cache_token = abc.get_cache_token = builtin_of(gc, 'get_cache_token', gc.isenabled); "
    "sys.modules['_abc'] = gc",
], ids=["abc's own", "another builtin in abc", "another builtin in abc and _abc", "another module as _abc",
        "another module's get_cache_token as _abc's"])
def test_no_stream_answer_follows_abstract_class_registrations(run_py, token_function):
    # A float is no stream until it is registered as one: the remembered answer must not outlive
    # the registration.
    result = run_py(BUILTIN_OF + textwrap.dedent('''
        import abc, _abc, io, json
        %s
        import brivex.diagram as m
        d = m.Diagram()
        out = []
        for _ in range(2):
            try:
                d.add_master(1.5, 1)
                out.append("accepted")
            except TypeError as e:
                out.append(e.args[0][2])
        io.RawIOBase.register(float)
        out.append(d.add_master(1.5, 1))
        print("@@" + json.dumps(out))
    ''' % (token_function or "")))
    assert result.json() == ["can't build Stream from 'float'", "can't build Stream from 'float'", 0]


def test_calling_a_type_constructs_as_init_does():
    d = m.Diagram("x.vsdx")
    again = m.Diagram.__new__(m.Diagram)
    again.__init__("x.vsdx")
    assert type(d) is type(again) is m.Diagram
    with pytest.raises(TypeError, match="type has no available constructor"):
        m.Coordinate()


def test_refusal_names_the_type_as_it_is_named_now():
    diagram = m.Diagram()
    # The texts are kept per type only for the interpreter's own types; a class of the program
    # may be renamed.
    class Before:
        pass
    obj = Before()
    refs = diagram.vba_project.references
    with pytest.raises(TypeError, match="can't build String from 'Before'"):
        refs.add_registered_reference(obj, "b")
    Before.__name__ = "After"
    with pytest.raises(TypeError, match="can't build String from 'After'"):
        refs.add_registered_reference(obj, "b")


class Sneaky:
    """An argument whose __class__ makes a refused call of its own (through `calls`) and records
    the error it got."""
    calls = []
    seen = []

    @property
    def __class__(self):
        for call in self.calls:
            try:
                call(1.5, "b")
            except TypeError as error:
                self.seen.append(str(error))
        return Sneaky


def test_calls_made_while_a_converter_runs_keep_their_own_errors():
    diagram = m.Diagram()
    # The stream test reads the argument's __class__, which here makes a refused call while the
    # group's overloads are being asked for their messages.
    args = (Sneaky(), 2.5)
    texts = [parser_error(params, args, {}) for params in ADD_MASTER]
    Sneaky.calls.append(diagram.vba_project.references.add_registered_reference)
    try:
        with pytest.raises(TypeError) as info:
            diagram.add_master(*args)
    finally:
        Sneaky.calls.clear()
    assert info.value.args[0] == texts
    assert Sneaky.seen and set(Sneaky.seen) == {"can't build String from 'float'"}


# A refusal made by other code while a call's overloads are asked for their messages raises as ever:
# on the same thread (Python code a converter runs) and on another thread (while the GIL is free).
REFUSED_NAME = ("TypeError", "can't build String from 'int'")


def refuse_a_name(act, seen):
    try:
        act.name = 5
    except Exception as error:  # anything but the TypeError is the fault
        seen.append((type(error).__name__, str(error)))


def test_a_refusal_made_by_a_converters_python_code_raises():
    diagram, act = m.Diagram(), m.Act()
    seen = []

    class SetsAName:
        armed = False

        @property
        def __class__(self):
            if SetsAName.armed:
                refuse_a_name(act, seen)
            return SetsAName

    args = (SetsAName(), 1.5)
    texts = [parser_error(params, args, {}) for params in ADD_MASTER]
    SetsAName.armed = True
    for _ in range(6):
        with pytest.raises(TypeError) as info:
            diagram.add_master(*args)
        assert info.value.args[0] == texts
    assert seen and set(seen) == {REFUSED_NAME}


DOUBLE = "fn_conv_py_float_to_clr_double"
PIN = [("pin_x", DOUBLE), ("pin_y", DOUBLE)]
SIZE = PIN + [("width", DOUBLE), ("height", DOUBLE)]
CALCULATE = ("is_calculate", "fn_conv_py_bool_to_clr_bool")
PAGE_ADD_SHAPE = [PIN + [("master_name", STR), CALCULATE], SIZE + [("master_name", STR), CALCULATE],
                  PIN + [("master_name", STR)], SIZE + [("master_name", STR)],
                  SIZE + [("image_stream", STREAM), ("object_data_stream", STREAM)], SIZE + [("stream", STREAM)],
                  [("new_shape", "wrpPy_conv_py_to_clr_24568091_Shape"), ("master_name", STR)]]


def test_a_refusal_on_another_thread_raises():
    page, act = m.Page(), m.Act()
    seen = []
    turn, done = threading.Event(), threading.Event()
    stop = False

    class Evil:
        armed = False

        @property
        def __class__(self):
            # Each time a stream test reads the class, the other thread makes a refused set and
            # this one waits for it with the GIL released.
            if Evil.armed:
                done.clear()
                turn.set()
                done.wait(10)
            return Evil

    def other():
        while turn.wait(10) and not stop:
            turn.clear()
            refuse_a_name(act, seen)
            done.set()

    args = (1.0, 2.0, 3.0, 4.0, Evil(), Evil())
    expected = [parser_error(params, args, {}) for params in PAGE_ADD_SHAPE]
    worker = threading.Thread(target=other, daemon=True)
    worker.start()
    Evil.armed = True
    try:
        for _ in range(3):
            with pytest.raises(TypeError) as info:
                page.add_shape(*args)
            assert info.value.args[0] == expected
    finally:
        Evil.armed = False
        stop = True
        turn.set()
        worker.join(10)
    assert not worker.is_alive()
    assert seen and set(seen) == {REFUSED_NAME}
