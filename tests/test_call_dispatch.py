"""Calls by vectorcall: every parse error reads as the interpreter's own argument parser words it,
keywords match however their names were made, and the answer "no stream" for a plain value
follows the registrations of the io abstract classes."""
import ctypes
import os
import io
import textwrap
import threading

import pytest

import brivex.diagram as m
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
    except TypeError as error:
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

CALLABLES = {
    "one overload": (lambda d: d.vba_project.references.add_registered_reference, REFERENCE),
    "overload group": (lambda d: d.add_master, ADD_MASTER),
    "constructors": (lambda d: m.Diagram, DIAGRAM),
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
