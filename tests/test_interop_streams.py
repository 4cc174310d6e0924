"""Streams across the boundary: .NET streams as Python file objects, and Python streams read and written by .NET."""
import _abc
import abc
import ctypes
import gc
import io
import re
import sys

import pytest

import brivex.diagram as m
import standin

LIB = ctypes.PyDLL(m.__file__)
STREAM = standin.STREAM
OBJECT = standin.OBJECT_HOST


class VariantArg(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int), ("value", ctypes.c_void_p)]


def _fn(name, restype, *argtypes):
    fn = getattr(LIB, name)
    fn.restype = restype
    fn.argtypes = list(argtypes)
    return fn


wrap = _fn("fn_conv_clr_clsobj_to_py_clsobj", ctypes.py_object, ctypes.c_void_p, ctypes.py_object)
convert = _fn("wrpPye_conv_py_to_clr_stream", ctypes.c_int, ctypes.py_object, ctypes.POINTER(VariantArg))


StreamWrapper = m._morvik._interop._StreamWrapper
ShlBufferView = m._morvik._interop._ShlBufferView


@pytest.fixture(autouse=True)
def handles_balance():
    gc.collect()
    before = standin.live_handles()
    standin.log_clear()
    yield
    gc.collect()
    assert standin.live_handles() == before


def make(data=b"", flags=0, chunk=0):
    """A .NET memory stream holding data, as a _StreamWrapper, and its handle (owned by the wrapper)."""
    handle = standin.new_stream(data, flags)
    if chunk:
        standin.set_read_chunk(handle, chunk)
    return wrap(handle, StreamWrapper), handle


def calls(method):
    """The arguments after the handle of every logged call of the stream entry point."""
    prefix = "%s.%s(" % (STREAM, method)
    return [line[len(prefix):-1].split(", ")[1:] for line in standin.log() if line.startswith(prefix)]


# --- reading ----------------------------------------------------------------------------------

# 5100 bytes without a line end: several growth steps past the first buffer.
BIG = bytes(b for b in range(256) if b != 10) * 20


@pytest.mark.parametrize("data, chunk, op, result, reads", [
    (b"abc", 0, lambda s: s.read(0), b"", [["<ptr>", "0"]]),
    (b"", 0, lambda s: s.read(), b"", [["<ptr>", "1024"]]),
    (b"0123456789", 3, lambda s: s.read(5), b"012", [["<ptr>", "5"]]),
    (b"0123456789", 0, lambda s: s.read(None), b"0123456789", None),
    (BIG, 0, lambda s: s.read(), BIG, None),
    (BIG, 1000, lambda s: s.readall(), BIG, None),
], ids=["read(0)", "read()-empty", "read(5)-short", "read(None)", "read()-grows", "readall-short-reads"])
def test_read(data, chunk, op, result, reads):
    s, _ = make(data, chunk=chunk)
    assert op(s) == result
    if reads is not None:
        assert calls("Read") == reads


def test_readinto_stops_at_a_short_read_or_a_full_buffer():
    s, _ = make(bytes(range(20)), chunk=4)
    buf = bytearray(10)
    assert s.readinto(buf) == 4
    assert buf == bytes(range(4)) + bytes(6)
    assert calls("Read") == [["<ptr>", "10"]]

    s, _ = make(bytes(range(20)))
    view = memoryview(bytearray(10))
    assert s.readinto(view) == 10 and view.tobytes() == bytes(range(10))
    assert s.readinto(bytearray(0)) == 0


@pytest.mark.parametrize("arg, text", [
    (b"abc", "readinto argument must be read-write bytes-like object, not 'bytes'"),
    (None, "readinto argument must be read-write bytes-like object, not 'None'"),
    ("abc", "readinto argument must be read-write bytes-like object, not 'str'"),
])
def test_readinto_refuses_what_it_cannot_write_into(arg, text):
    s, _ = make(b"data")
    with pytest.raises(TypeError) as info:
        s.readinto(arg)
    assert str(info.value) == text
    assert calls("Read") == []


def test_readline_gives_back_what_it_read_past_the_line():
    s, h = make(b"ab\ncd")
    assert s.readline() == b"ab\n"
    assert standin.stream_position(h) == 3
    assert calls("Seek") == [["-2", "1"]]
    assert s.readline() == b"cd"
    assert s.readline() == b""


@pytest.mark.parametrize("data, limit, line, position", [
    (b"abc\n", 2, b"ab", 2),
    (b"abc\n", None, b"abc\n", 4),
    (b"abc\n", -1, b"abc\n", 4),
    (b"abc\n", 0, b"", 0),
    (BIG + b"\nrest", -1, BIG + b"\n", len(BIG) + 1),
    (BIG + b"\nrest", 3000, BIG[:3000], 3000),
], ids=["limit-2", "no-limit", "minus-one", "zero", "long-line", "long-line-limit"])
def test_readline_limits(data, limit, line, position):
    s, h = make(data, chunk=700)  # short reads make the line span several calls and buffer growths
    assert (s.readline() if limit is None else s.readline(limit)) == line
    assert standin.stream_position(h) == position


LINES = [b"one\n", b"two\n", b"three\n", b"four"]


@pytest.mark.parametrize("op, result", [
    (lambda s: s.readlines(1), LINES[:1]),
    (lambda s: s.readlines(5), LINES[:2]),
    (lambda s: s.readlines(8), LINES[:2]),
    (lambda s: s.readlines(0), LINES),
    (lambda s: s.readlines(), LINES),
    (lambda s: s.readlines(None), LINES),
    (list, LINES),
    (lambda s: [line for line in s], LINES),
], ids=["hint-1", "hint-5", "hint-8", "hint-0", "no-hint", "hint-None", "list", "for"])
def test_readlines_and_iteration(op, result):
    s, _ = make(b"".join(LINES))
    assert op(s) == result


@pytest.mark.parametrize("op", [
    lambda s: s.readline(),
    lambda s: s.readlines(),
    lambda s: s.readlines(3),
    iter,
])
def test_line_reading_needs_a_seekable_stream(op):
    s, _ = make(b"a\nb", flags=standin.NOT_SEEKABLE)
    with pytest.raises(TypeError) as info:
        op(s)
    assert str(info.value) == ("the operation supported only for seekable inner streams. "
                               "the inner stream is not seekable")
    assert s.read() == b"a\nb"


def test_line_reading_when_the_seekable_check_raises():
    s, _ = make(b"a\nb")
    standin.script_exception(STREAM, "CanSeek", "System.IO.IOException", "gone")
    with pytest.raises(TypeError) as info:
        s.readline()
    assert str(info.value) == ("the operation supported only for seekable inner streams. "
                               "an exception was thrown during 'CanSeek' check")
    assert isinstance(info.value.__cause__, RuntimeError)
    assert "gone" in str(info.value.__cause__)


def test_net_exception_while_reading_propagates():
    s, _ = make(b"abc")
    standin.script_exception(STREAM, "Read", "System.IO.IOException", "disk on fire")
    with pytest.raises(RuntimeError, match="disk on fire"):
        s.read()
    assert s.read() == b"abc"


# --- seeking, writing, truncating -------------------------------------------------------------

def test_seek_and_tell():
    s, h = make(b"0123456789")
    assert s.seek(4) == 4 and s.tell() == 4
    assert s.seek(-1, 1) == 3
    assert s.seek(-2, 2) == 8
    assert s.read() == b"89"
    assert calls("Seek") == [["4", "0"], ["-1", "1"], ["-2", "2"]]


@pytest.mark.parametrize("args, exc, text", [
    ((-1,), ValueError, "negative seek value -1"),
    ((0, 3), ValueError, "invalid whence (3, should be 0, 1 or 2)"),
    ((0, -1), ValueError, "invalid whence (-1, should be 0, 1 or 2)"),
    ((1.5,), TypeError, "integer argument expected, got 'float'"),
    ((True,), TypeError, "integer argument expected, got 'bool'"),
])
def test_seek_argument_errors_come_before_the_closed_check(args, exc, text):
    s, _ = make(b"abc")
    s.close()
    with pytest.raises(exc) as info:
        s.seek(*args)
    assert str(info.value) == text
    assert calls("Seek") == []


def test_seek_before_the_start_is_the_net_error():
    s, _ = make(b"abc")
    with pytest.raises(RuntimeError, match="before the beginning"):
        s.seek(-1, 1)


def test_write_and_writelines():
    s, h = make(b"0123456789")
    assert s.write(b"ab") == 2
    assert s.write(bytearray(b"cd")) == 2
    assert s.write(memoryview(b"xxefxx")[2:4]) == 2
    assert s.write(b"") == 0
    assert s.writelines([b"g", bytearray(b"h")]) is None
    assert standin.stream_bytes(h) == b"abcdefgh89"
    assert [c[1] for c in calls("Write")] == ["2", "2", "2", "0", "1", "1"]


@pytest.mark.parametrize("arg, text", [
    (None, "write argument must be bytes-like object, not 'None'"),
    (5, "write argument must be bytes-like object, not 'int'"),
    ("text", "write argument must be bytes-like object, not 'str'"),
])
def test_write_refuses_what_is_no_bytes(arg, text):
    s, h = make()
    with pytest.raises(TypeError) as info:
        s.write(arg)
    assert str(info.value) == text
    assert info.value.__context__ is None  # the buffer protocol's own error is dropped
    with pytest.raises(TypeError):
        s.writelines([b"ok", arg, b"never"])
    assert standin.stream_bytes(h) == b"ok"


def test_write_to_a_read_only_stream_is_the_net_error():
    s, _ = make(b"abc", flags=standin.NOT_WRITABLE)
    assert s.writable() is False and s.readable() is True and s.seekable() is True
    with pytest.raises(RuntimeError, match="does not support writing"):
        s.write(b"x")


@pytest.mark.parametrize("args, sent, size", [
    ((), ["1", "0"], 4),
    ((None,), ["1", "0"], 4),
    ((10,), ["0", "10"], 10),
    ((2,), ["0", "2"], 2),
])
def test_truncate(args, sent, size):
    s, h = make(b"0123456789")
    s.seek(4)
    assert s.truncate(*args) == size
    assert calls("SetLength") == [sent]
    assert standin.stream_bytes(h) == b"0123456789"[:size]


def test_truncate_argument_errors():
    s, _ = make(b"abc")
    with pytest.raises(TypeError, match=r"truncate\(\) takes at most 1 argument \(2 given\)"):
        s.truncate(1, 2)
    with pytest.raises(TypeError, match="integer argument expected, got 'str'"):
        s.truncate("1")


# --- closing ----------------------------------------------------------------------------------

CLOSED_REFUSES = [
    lambda s: s.read(), lambda s: s.read(1), lambda s: s.readall(), lambda s: s.readline(),
    lambda s: s.readlines(), lambda s: s.readinto(bytearray(1)), lambda s: s.write(b"x"),
    lambda s: s.writelines([]), lambda s: s.flush(), lambda s: s.tell(), lambda s: s.seek(0),
    lambda s: s.truncate(), lambda s: s.readable(), lambda s: s.writable(), lambda s: s.seekable(),
    lambda s: s.isatty(), iter,
]


def test_closed_stream_refuses_io_without_calling_net():
    s, h = make(b"abc")
    assert s.closed is False and s.isatty() is False
    assert s.close() is None
    assert s.closed is True and standin.stream_closed(h) == (True, False)
    standin.log_clear()
    for op in CLOSED_REFUSES:
        with pytest.raises(ValueError) as info:
            op(s)
        assert str(info.value) == "I/O operation on closed stream"
    assert s.close() is None
    with pytest.raises(ValueError) as info:
        s.fileno()
    assert str(info.value) == "fileno method is not supported"
    assert calls("Close") == [] and [l for l in standin.log() if l.startswith(STREAM)] == []


def test_close_marks_closed_even_when_net_raises():
    s, _ = make(b"abc")
    standin.script_exception(STREAM, "Close", "System.IO.IOException", "cannot close")
    with pytest.raises(RuntimeError, match="cannot close"):
        s.close()
    assert s.closed is True


def test_with_statement_disposes():
    s, h = make(b"abc")
    with s as target:
        assert target is s
        assert s.read() == b"abc"
    assert s.closed is True and standin.stream_closed(h) == (False, True)

    s, _ = make(b"abc")
    with pytest.raises(KeyError):
        with s:
            raise KeyError("inside")
    assert s.closed is True


def test_with_statement_when_dispose_raises():
    s, h = make(b"abc")
    s.close()
    standin.script_exception(OBJECT, "Dispose", "System.IO.IOException", "dispose failed")
    with pytest.raises(RuntimeError, match="dispose failed"):
        with s:
            pass
    assert s.closed is True


# --- type object, conversion and type-level operations ----------------------------------------

def test_type_refuses_construction():
    with pytest.raises(TypeError, match="type has no available constructor"):
        StreamWrapper()
    with pytest.raises(TypeError):
        ShlBufferView()


def test_converter_takes_net_streams_as_handles():
    s, h = make(b"abc")
    arg = VariantArg(9, None)
    assert convert(s, ctypes.byref(arg)) == 1
    assert (arg.kind, arg.value) == (0, h)
    assert convert(None, ctypes.byref(arg)) == 1
    assert (arg.kind, arg.value) == (0, None)


def test_converter_asks_net_about_other_net_objects():
    from test_clr_object import handle_of, probe  # a bound type of another family, host-marked

    stream = probe("System.IO.MemoryStream")
    arg = VariantArg(9, None)
    assert convert(stream, ctypes.byref(arg)) == 1
    assert (arg.kind, arg.value) == (0, handle_of(stream))
    shape = probe("Test.Clr.Shape")
    with pytest.raises(TypeError) as info:
        convert(shape, ctypes.byref(arg))
    assert str(info.value) == "can't build Stream from 'test_clr.Probe'"
    assert len(calls("btp_IsAssignable")) == 2
    assert StreamWrapper._is_assignable(shape) is False
    assert StreamWrapper._cast_to(shape).status == 0
    assert (StreamWrapper._cast_as(shape).status, StreamWrapper._cast_as(shape).value) == (1, None)


class _RawSource(io.RawIOBase):
    pass


@pytest.mark.parametrize("make_stream", [
    io.BytesIO,
    _RawSource,
    lambda: io.BufferedReader(io.BytesIO(b"abc")),
    lambda: __import__("brivex.tamlin", fromlist=["BytesAsStream"]).BytesAsStream(b"abc"),
])
def test_converter_hands_python_streams_over_unchanged(make_stream):
    stream = make_stream()
    arg = VariantArg(9, None)
    assert convert(stream, ctypes.byref(arg)) == 1
    assert arg.kind == 2
    assert ctypes.cast(arg.value, ctypes.py_object).value is stream


@pytest.mark.parametrize("value, name", [(5, "int"), (io.StringIO(), "_io.StringIO"), (b"abc", "bytes")])
def test_converter_refuses_what_is_no_byte_stream(value, name):
    with pytest.raises(TypeError) as info:
        convert(value, ctypes.byref(VariantArg()))
    assert str(info.value) == "can't build Stream from '%s'" % name


def _module_answer(obj):
    try:
        return convert(obj, ctypes.byref(VariantArg())) == 1
    except TypeError:
        return False


def _lies_about_its_class(self, name):
    return io.BytesIO if name == "__class__" else object.__getattribute__(self, name)


class _Liar:
    __getattribute__ = _lies_about_its_class


class _Chameleon:
    """Its objects name io.BytesIO as their class or not, each as it was made."""
    def __init__(self, stream):
        self.stream = stream

    @property
    def __class__(self):
        return io.BytesIO if self.stream else _Chameleon


# Each scenario yields objects to ask about, changing types in between; abc's token moves only on a
# registration.
def _registered_after_a_first_answer(register):
    class Plain:
        pass
    yield Plain()
    register(Plain)
    yield Plain()


def _getattribute_put_in_after_a_first_answer():
    class Plain:
        pass
    yield Plain()
    Plain.__getattribute__ = _lies_about_its_class
    yield Plain()


def _bases_changed_to_a_liar_after_a_first_answer():
    class Base:
        pass

    class Plain(Base):
        pass
    yield Plain()
    Plain.__bases__ = (_Liar,)
    yield Plain()


def _bases_changed_away_from_a_registered_base():
    # abc keeps its answer about a class until its caches are reset; then it answers anew.
    import _abc

    class Registered:
        pass

    class Other:
        pass
    io.RawIOBase.register(Registered)

    class Plain(Registered):
        pass
    yield Plain()
    Plain.__bases__ = (Other,)
    _abc._reset_caches(io.RawIOBase)
    yield Plain()


def _each_object_its_own_class():
    yield _Chameleon(True)
    yield _Chameleon(False)
    yield _Chameleon(True)


def _class_of_an_object_assigned():
    class Plain:
        pass

    class Registered:
        pass
    io.BufferedIOBase.register(Registered)
    obj = Plain()
    yield obj
    obj.__class__ = Registered
    yield obj


def _new_types_where_dead_ones_were():
    for i in range(12):
        yield type("Made", (io.BytesIO,) if i % 2 else (), {})()


class _Proxy:
    """Forwards every attribute, __class__ too, to the object it wraps."""
    def __init__(self, wrapped):
        object.__setattr__(self, "wrapped", wrapped)

    def __getattribute__(self, name):
        return getattr(object.__getattribute__(self, "wrapped"), name)


def _proxies_of_a_stream_and_of_an_int():
    yield _Proxy(io.BytesIO())
    yield _Proxy(5)


# The checks isinstance asks about io's bases, each put in after a first answer about a class: the
# metaclass's own two, a base's metaclass, a base's own subclass check (which abc asks only about a
# class its caches do not hold). Each says no about the class, then yes; about any other class it
# answers as abc does. The change is undone at the end.
def _a_check_that_changes_its_answer(put_in, take_out, kind=None):
    class Plain:
        pass
    kind = kind or Plain
    says = []
    yield kind()
    put_in(lambda cls: bool(says) if cls is kind else None)
    try:
        yield kind()
        says.append(True)
        yield kind()
    finally:
        take_out()


def _abcmeta_instance_check_replaced(kind=None):
    own = abc.ABCMeta.__dict__["__instancecheck__"]

    def put_in(says):
        abc.ABCMeta.__instancecheck__ = lambda cls, obj: own(cls, obj) if says(type(obj)) is None else says(type(obj))
    return _a_check_that_changes_its_answer(put_in, lambda: setattr(abc.ABCMeta, "__instancecheck__", own), kind)


def _abcmeta_subclass_check_replaced():
    own = abc.ABCMeta.__dict__["__subclasscheck__"]

    def put_in(says):
        abc.ABCMeta.__subclasscheck__ = lambda cls, sub: own(cls, sub) if says(sub) is None else says(sub)
        for base in (io.RawIOBase, io.BufferedIOBase):
            _abc._reset_caches(base)
    return _a_check_that_changes_its_answer(put_in, lambda: setattr(abc.ABCMeta, "__subclasscheck__", own))


def _subclass_check_of_its_own(base):
    def put_in(says):
        base.__subclasscheck__ = lambda sub: abc.ABCMeta.__subclasscheck__(base, sub) if says(sub) is None else says(sub)
        _abc._reset_caches(base)
    return _a_check_that_changes_its_answer(put_in, lambda: delattr(base, "__subclasscheck__"))


def _metaclass_of_their_own(*bases):
    # One new metaclass for each base given, put in through object's own descriptor, which moves
    # no tag of the base's (an assignment to base.__class__ does, before 3.13).
    set_class = object.__dict__["__class__"].__set__

    def put_in(says):
        class Meta(abc.ABCMeta):
            def __instancecheck__(cls, obj):
                answer = says(type(obj))
                return super().__instancecheck__(obj) if answer is None else answer
        for base in bases:
            set_class(base, Meta)

    def take_out():
        for base in bases:
            set_class(base, abc.ABCMeta)
    return _a_check_that_changes_its_answer(put_in, take_out)


def _another_class_asked_under_changed_bases():
    # What was remembered under io's bases as they were is gone once they change, also when the
    # first class asked about under the changed bases is another: a hook put on RawIOBase (which
    # moves its tag) says yes about Plain, which was answered no stream before.
    class Plain:
        pass

    class Other:
        pass
    yield Plain()
    io.RawIOBase.__subclasshook__ = classmethod(lambda cls, sub: True if sub is Plain else NotImplemented)
    _abc._reset_caches(io.RawIOBase)
    try:
        yield Other()
        yield Plain()
    finally:
        del io.RawIOBase.__subclasshook__
        _abc._reset_caches(io.RawIOBase)


def _subclass_hook_put_in(base):
    # abc keeps what it answered about a class: only with its caches emptied does it ask the hook.
    class Plain:
        pass
    yield Plain()
    base.__subclasshook__ = classmethod(lambda cls, sub: True if sub is Plain else NotImplemented)
    _abc._reset_caches(base)
    try:
        yield Plain()
    finally:
        del base.__subclasshook__
        _abc._reset_caches(base)


@pytest.mark.parametrize("scenario, answers", [
    (lambda: _registered_after_a_first_answer(io.RawIOBase.register), [False, True]),
    (lambda: _registered_after_a_first_answer(io.BufferedIOBase.register), [False, True]),
    (lambda: _registered_after_a_first_answer(lambda cls: __import__("_abc")._abc_register(io.RawIOBase, cls)),
     [False, True]),
    (_getattribute_put_in_after_a_first_answer, [False, True]),
    (_bases_changed_to_a_liar_after_a_first_answer, [False, True]),
    (_bases_changed_away_from_a_registered_base, [True, False]),
    (_each_object_its_own_class, [True, False, True]),
    (_class_of_an_object_assigned, [False, True]),
    (_new_types_where_dead_ones_were, [False, True] * 6),
    (_proxies_of_a_stream_and_of_an_int, [True, False]),
    (_abcmeta_instance_check_replaced, [False, False, True]),
    (lambda: _abcmeta_instance_check_replaced(int), [False, False, True]),
    # Up to 3.11 a BytesIO's type is static, remembered as a stream without a tag of its own.
    (lambda: _abcmeta_instance_check_replaced(io.BytesIO), [True, False, True]),
    (_abcmeta_subclass_check_replaced, [False, False, True]),
    (lambda: _subclass_check_of_its_own(io.RawIOBase), [False, False, True]),
    (lambda: _subclass_check_of_its_own(io.BufferedIOBase), [False, False, True]),
    (lambda: _metaclass_of_their_own(io.RawIOBase), [False, False, True]),
    (lambda: _metaclass_of_their_own(io.BufferedIOBase), [False, False, True]),
    (lambda: _metaclass_of_their_own(io.RawIOBase, io.BufferedIOBase), [False, False, True]),
    (lambda: _subclass_hook_put_in(io.RawIOBase), [False, True]),
    (lambda: _subclass_hook_put_in(io.BufferedIOBase), [False, True]),
    (_another_class_asked_under_changed_bases, [False, False, True]),
], ids=["registered with RawIOBase", "registered with BufferedIOBase", "registered through _abc",
        "__getattribute__ put in", "bases changed to a liar", "bases changed away from a registered base",
        "each object its own class", "class of an object assigned", "new types where dead ones were",
        "proxies forwarding __class__", "ABCMeta.__instancecheck__ replaced",
        "ABCMeta.__instancecheck__ replaced, about an int",
        "ABCMeta.__instancecheck__ replaced, about a BytesIO", "ABCMeta.__subclasscheck__ replaced",
        "RawIOBase's own __subclasscheck__", "BufferedIOBase's own __subclasscheck__",
        "RawIOBase's own metaclass", "BufferedIOBase's own metaclass", "one new metaclass for both bases",
        "__subclasshook__ put on RawIOBase", "__subclasshook__ put on BufferedIOBase",
        "another class asked about under changed bases"])
def test_stream_test_answers_as_isinstance_does(scenario, answers):
    # The module is asked twice (the second answer may be a remembered one), then isinstance.
    streams = (io.RawIOBase, io.BufferedIOBase, __import__("brivex.tamlin", fromlist=["_"]).BytesAsStream)
    seen = []
    for obj in scenario():
        first, second = _module_answer(obj), _module_answer(obj)
        seen.append((first, second, isinstance(obj, streams)))
        del obj
        gc.collect()
    assert seen == [(a, a, a) for a in answers]


# The lines of a child that asks the stream converter about an object: the handle it made, or 0
# for "no stream" (indented as the children's own lines, which run_py dedents together).
ASK_STREAM = """
        import brivex.diagram as m
        class VariantArg(ctypes.Structure):
            _fields_ = [("kind", ctypes.c_int), ("value", ctypes.c_void_p)]
        convert = ctypes.PyDLL(m.__file__).wrpPye_conv_py_to_clr_stream
        convert.argtypes = [ctypes.py_object, ctypes.POINTER(VariantArg)]
        def ask(obj):
            try:
                return convert(obj, ctypes.byref(VariantArg()))
            except TypeError:
                return 0
"""


def test_remembered_classes_die_when_the_program_drops_them(run_py):
    # Nine classes answered "no stream": one more than the memo holds, so the ninth puts one out.
    # Once abc's token has moved, the memo's next use lets go of the rest; from then on each class
    # dies as the program drops it, not before and not later. In a child under the debug
    # allocator, so that a reference given back twice shows as a crash.
    result = run_py("""
        import abc, ctypes, gc, io, json, sys, weakref
""" + ASK_STREAM + """        classes = [type("Plain%d" % i, (), {}) for i in range(9)]
        refs = [weakref.ref(cls) for cls in classes]
        before = [sys.getrefcount(cls) for cls in classes]
        answers = [ask(cls()) for cls in classes]
        held = sorted(count - was for count, was in zip([sys.getrefcount(cls) for cls in classes], before))
        class Mark(abc.ABC):
            pass
        token = abc.get_cache_token()
        Mark.register(float)
        moved = abc.get_cache_token() != token
        answers.append(ask(5))
        alive = [[ref() is not None for ref in refs]]
        for k in range(len(classes)):
            classes[k] = None
            gc.collect()
            alive.append([ref() is not None for ref in refs])
        print("@@" + json.dumps([answers, held, moved, alive]))
    """, env={"PYTHONMALLOC": "debug"})
    assert result.returncode == 0, result.stderr
    assert result.json() == [[0] * 10, [0] + [1] * 8, True, [[k >= dropped for k in range(9)] for dropped in range(10)]]


def test_a_class_remembered_again_is_held_once(run_py):
    # A heap class whose tag moved is remembered again in place of itself, with the same answer or
    # (its bases changed) with the other one: the memo holds it by one reference still, and once
    # abc's token has moved and the memo's next use let go of the rest, the class dies as the
    # program drops it. Under the debug allocator, so that a reference given back twice crashes.
    result = run_py("""
        import _abc, abc, ctypes, gc, io, json, sys, weakref
""" + ASK_STREAM + """        class Registered:
            pass
        class Other:
            pass
        io.RawIOBase.register(Registered)
        class Same:
            pass
        class Flipped(Registered):
            pass
        classes = [Same, Flipped]
        refs = [weakref.ref(cls) for cls in classes]
        before = [sys.getrefcount(cls) for cls in classes]
        answers = [ask(Same()), ask(Flipped())]
        Same.attribute = 1
        Flipped.__bases__ = (Other,)
        _abc._reset_caches(io.RawIOBase)
        answers += [ask(Same()), ask(Flipped())]
        held = [sys.getrefcount(cls) for cls in classes]
        held = [count - was for count, was in zip(held, before)]
        class Mark(abc.ABC):
            pass
        Mark.register(float)
        answers.append(ask(5))
        del Same, Flipped, classes
        gc.collect()
        print("@@" + json.dumps([answers, held, [ref() is not None for ref in refs]]))
    """, env={"PYTHONMALLOC": "debug"})
    assert result.returncode == 0, result.stderr
    assert result.json() == [[0, 1, 0, 0, 0], [1, 1], [False, False]]


def test_converter_imports_the_sibling_only_for_what_is_no_io_stream(run_py):
    result = run_py("""
        import ctypes, io, json, sys
        import brivex.diagram as m
        class VariantArg(ctypes.Structure):
            _fields_ = [("kind", ctypes.c_int), ("value", ctypes.c_void_p)]
        convert = ctypes.PyDLL(m.__file__).wrpPye_conv_py_to_clr_stream
        convert.argtypes = [ctypes.py_object, ctypes.POINTER(VariantArg)]
        arg = VariantArg()
        out = [convert(io.BytesIO(), ctypes.byref(arg)), arg.kind, "brivex.tamlin" in sys.modules]
        try:
            convert(5, ctypes.byref(arg))
        except TypeError as e:
            out.append(str(e))
        out.append("brivex.tamlin" in sys.modules)
        print("@@" + json.dumps(out))
    """)
    assert result.json() == [1, 2, False, "can't build Stream from 'int'", True], result.stderr


def test_type_level_operations():
    s, _ = make(b"abc")
    result = StreamWrapper._cast_to(s)
    assert result.status == 1
    assert type(result.value) is StreamWrapper and result.value == s and result.value is not s
    result = StreamWrapper._cast_as(s)
    assert result.status == 1 and result.value == s
    del result
    standin.log_clear()
    result = StreamWrapper._cast_to(5)
    assert (result.status, result.value) == (0, None) and standin.log() == []
    assert s._cast_from(s).status == 0
    assert StreamWrapper._is_assignable(s) is True
    assert StreamWrapper._is_assignable(None) is False
    assert StreamWrapper._type_of() is not None
    with pytest.raises(TypeError) as info:
        StreamWrapper._reinterpret_obj(5)
    assert str(info.value) == "_reinterpret_obj() expects a .Net Object argument, got a int object"


def test_missing_entry_point_makes_the_type_unusable(run_py):
    result = run_py("""
        import json
        import standin
        from test_interop_streams import StreamWrapper, wrap
        standin.hide(standin.STREAM, "Seek")
        before = standin.live_handles()
        out = []
        for _ in range(2):
            try:
                wrap(standin.new_stream(b"abc"), StreamWrapper)
            except TypeError as e:
                out.append(str(e))
        out.append(standin.live_handles() - before)
        print("@@" + json.dumps(out))
    """)
    texts = result.json()
    assert len(texts) == 3, result.stderr
    assert texts[0] == texts[1] and "'Seek' not found" in texts[0] and STREAM in texts[0]
    assert texts[2] == 0  # the handles that could not be wrapped were released


# --- .NET over Python streams: the raw I/O callbacks --------------------------------------------

def tamlin_stream(data=b""):
    import brivex.tamlin
    return brivex.tamlin.BytesAsStream(data)


@pytest.mark.parametrize("make_stream", [io.BytesIO, tamlin_stream])
def test_net_copies_a_python_stream_both_ways(make_stream):
    source = make_stream(BIG)
    source.seek(100)
    target, h = make(b"")
    assert standin.copy_from_py(source, h, chunk=1000) == len(BIG) - 100
    assert standin.stream_bytes(h) == BIG[100:] and standin.rawio_error() == ""

    out = make_stream()
    target.seek(10)
    assert standin.copy_to_py(h, out, chunk=333) == len(BIG) - 110
    assert out.getvalue() == BIG[110:] and standin.rawio_error() == ""


class _Failing(io.RawIOBase):
    def readable(self):
        return True

    def readinto(self, b):
        raise ValueError("boom while reading")

    def write(self, b):
        raise ValueError("boom while writing")


def test_python_stream_errors_reach_net_as_text_and_are_cleared():
    _, h = make(b"abc")
    assert standin.copy_from_py(_Failing(), h) == -1
    text = standin.rawio_error()
    assert text.startswith("Traceback") and text.endswith("ValueError: boom while reading\n")
    assert standin.copy_to_py(h, _Failing()) == -1
    assert standin.rawio_error().endswith("ValueError: boom while writing\n")


class _Raw(io.RawIOBase):
    """A raw stream whose answers a test sets."""

    def __init__(self, **answers):
        self.answers = answers
        self.kept = []
        self.asked = []

    def _answer(self, name, default=None):
        self.asked.append(name)
        value = self.answers.get(name, default)
        if isinstance(value, BaseException):
            raise value
        return value(self) if callable(value) else value

    def write(self, b):
        return self._answer("write")

    def readinto(self, b):
        return self._answer("readinto")

    def readable(self):
        return self._answer("readable", True)

    def seekable(self):
        return self._answer("seekable", True)

    def tell(self):
        return self._answer("tell", 0)

    @property
    def closed(self):
        return self.answers.get("closed", False)


def _bytes_io(data, position):
    stream = io.BytesIO(data)
    stream.seek(position)
    return stream


@pytest.mark.parametrize("name, stream, a, b, result, after", [
    ("write", io.BytesIO(), 3, 0, 3, lambda s: s.getvalue() == b"xyz"),
    ("write", _Raw(write=None), 3, 0, 0, None),
    ("write_byte", io.BytesIO(), 0x1FF, 0, 1, lambda s: s.getvalue() == b"\xff"),
    ("read", io.BytesIO(b"abc"), 2, 0, 2, lambda s: s.tell() == 2),
    ("read", _bytes_io(b"abc", 3), 2, 0, 0, None),
    ("read", _Raw(readinto=None), 2, 0, 0, None),
    ("readbyte", io.BytesIO(b"\xff"), 0, 0, 255, None),
    ("readbyte", io.BytesIO(b""), 0, 0, -1, None),
    ("seek", io.BytesIO(b"abcdef"), -2, 2, 4, None),
    ("tell", _bytes_io(b"abcdef", 5), 0, 0, 5, None),
    ("truncate", _bytes_io(bytes(20), 10), 5, 0, 0, lambda s: (s.tell(), len(s.getvalue())) == (5, 5)),
    ("truncate", _bytes_io(bytes(20), 3), 5, 0, 0, lambda s: (s.tell(), len(s.getvalue())) == (3, 5)),
    ("flush", io.BytesIO(), 0, 0, 0, None),
    ("readable", io.BytesIO(), 0, 0, 1, None),
    ("writable", io.BufferedReader(io.BytesIO()), 0, 0, 0, None),
    ("seekable", io.BytesIO(), 0, 0, 1, None),
    ("readable", _Raw(closed=True), 0, 0, 0, lambda s: s.asked == []),
    ("length", _bytes_io(bytes(10), 4), 0, 0, 10, lambda s: s.tell() == 4),
    ("length", _Raw(closed=True), 0, 0, -3, lambda s: s.asked == []),
    ("length", _Raw(seekable=False), 0, 0, -2, None),
])
def test_rawio_callback_results(name, stream, a, b, result, after):
    buffer = ctypes.create_string_buffer(b"xyz", 3) if name in ("write", "read") else None
    assert standin.rawio(name, stream, buffer, a, b) == result
    assert standin.rawio_error() == ""
    if after is not None:
        assert after(stream)


def _direct_error(name, stream):
    """The exception chain, innermost first, that a callback taking only the stream leaves pending."""
    fn = getattr(LIB, "fn_clbk_rawio_" + name)
    fn.restype = ctypes.c_int64 if name in ("tell", "length") else ctypes.c_int32
    fn.argtypes = [ctypes.py_object]
    with pytest.raises(Exception) as info:
        fn(stream)
    chain, e = [], info.value
    while e is not None:
        chain.insert(0, (type(e).__name__, str(e)))
        e = e.__cause__
    return chain


NO_CLOSED = "An error occurred while checking if the stream is closed"
NO_LENGTH = "While calculating the length of the stream, an error occurred."
NO_BOOL = "can't build bool from 'int'"


@pytest.mark.parametrize("name, stream, result, chain", [
    ("readbyte", _Raw(readinto=None), -2, [("OSError", "no bytes are available for reading")]),
    ("readbyte", _Raw(readinto=KeyError("k")), -2, [("KeyError", "'k'")]),
    ("read", _Raw(readinto="x"), -1, [("TypeError", "integer argument expected, got 'str'")]),
    ("write", _Raw(write=2 ** 31), -1, [("OverflowError", "value '2147483648' is out of the INT32 range")]),
    ("seek", object(), -1, [("AttributeError", "'object' object has no attribute 'seek'")]),
    ("flush", object(), -1, [("AttributeError", "'object' object has no attribute 'flush'")]),
    ("tell", _Raw(tell=1.0), -1, [("TypeError", "integer argument expected, got 'float'")]),
    ("readable", _Raw(readable=1), -1, [("TypeError", NO_BOOL)]),
    ("readable", _Raw(closed=0), -1, [("TypeError", NO_BOOL), ("TypeError", NO_CLOSED)]),
    ("seekable", object(), -1, [("AttributeError", "'object' object has no attribute 'closed'"),
                                ("TypeError", NO_CLOSED)]),
    ("length", object(), -1, [("AttributeError", "'object' object has no attribute 'closed'"),
                              ("TypeError", NO_CLOSED)]),
    ("length", _Raw(seekable=1), -1, [("TypeError", NO_BOOL), ("TypeError", NO_LENGTH)]),
    ("length", _Raw(seekable=OSError("no")), -1, [("OSError", "no"), ("TypeError", NO_LENGTH)]),
    ("length", _Raw(), -1, [("UnsupportedOperation", "seek"), ("TypeError", NO_LENGTH)]),
], ids=lambda v: v if isinstance(v, str) else None)
def test_rawio_callback_errors_reach_net(name, stream, result, chain):
    assert standin.rawio(name, stream, ctypes.create_string_buffer(4), 4, 0) == result
    # .NET receives the outermost error as text; the pending error is gone afterwards.
    assert standin.rawio_error().endswith("%s: %s\n" % chain[-1])
    if name in ("readable", "seekable", "length", "tell", "flush"):
        assert _direct_error(name, stream) == chain


class _Truncating(_Raw):
    def truncate(self, size=None):
        return self._answer("truncate", size)


def test_truncate_ignores_a_failing_position_adjustment():
    stream = _Truncating(tell=OSError("no position"))
    assert standin.rawio("truncate", stream, None, 5) == 0
    assert stream.asked == ["truncate", "tell"] and standin.rawio_error() == ""
    stream = _Truncating(truncate=OSError("cannot truncate"))
    assert standin.rawio("truncate", stream, None, 5) == -1
    assert standin.rawio_error().endswith("OSError: cannot truncate\n")


class _FailingClose(io.RawIOBase):
    def close(self):
        if not self.closed:
            super().close()
            raise OSError("cannot close")


def test_close_reports_its_failure_as_unraisable_and_keeps_a_pending_error():
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append((u.exc_type, u.object))
    try:
        stream = _FailingClose()
        assert standin.rawio("close", stream) == 0
        assert standin.rawio_error() == "" and stream.closed
        assert seen == [(OSError, stream)]
        with pytest.raises(RuntimeError, match="raised before the stream was closed"):
            standin.rawio_close_while_raising(_FailingClose())
        assert [t for t, _ in seen] == [OSError, OSError]
    finally:
        sys.unraisablehook = old


# --- the buffer view --------------------------------------------------------------------------

class _Keeper(io.RawIOBase):
    """Keeps every view it is given; copies what it is asked to write, fills what it reads into."""

    def __init__(self, keep_buffer=False):
        self.views = []
        self.written = []
        self.keep_buffer = keep_buffer

    def write(self, b):
        self.views.append(b)
        mv = memoryview(b)
        self.written.append((mv.tobytes(), mv.readonly))
        if self.keep_buffer:
            self.views.append(mv)  # a buffer of the view that outlives the call
        else:
            mv.release()
        return len(self.written[-1][0])

    def readinto(self, b):
        self.views.append(b)
        with memoryview(b) as mv:
            mv[:2] = b"OK"
        return 2


def test_view_lends_memory_for_one_call_only():
    stream = _Keeper()
    assert standin.rawio("write", stream, ctypes.create_string_buffer(b"abc", 3), 3) == 3
    assert stream.written == [(b"abc", True)]
    into = ctypes.create_string_buffer(4)
    assert standin.rawio("read", stream, into, 4) == 2
    assert into.raw == b"OK\0\0"

    # Views kept past their call no longer reach the memory.
    assert [type(v) for v in stream.views] == [ShlBufferView, ShlBufferView]
    for view in stream.views:
        with pytest.raises(ValueError) as info:
            memoryview(view)
        assert str(info.value) == "operation forbidden on a released buffer view"


def test_view_of_write_is_read_only():
    def write(b):
        with memoryview(b) as mv:
            mv[0] = 0

    stream = _Raw()
    stream.write = write
    assert standin.rawio("write", stream, ctypes.create_string_buffer(b"a", 1), 1) == -1
    assert "TypeError: cannot modify read-only memory" in standin.rawio_error()


def test_stream_keeping_a_buffer_of_the_view_fails_the_call():
    stream = _Keeper(keep_buffer=True)
    assert standin.rawio("write", stream, ctypes.create_string_buffer(b"abc", 3), 3) == -1
    assert standin.rawio_error().endswith(
        "BufferError: the stream kept 1 buffer of a view lent to it for one call\n")
    stream.views[1].release()
