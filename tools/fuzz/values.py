"""Random and hostile Python values for the fuzz driver: the ordinary kinds at their edges, and
objects that raise, lie about their size or change what is being read while it is read.

Every value is made fresh by a factory (an iterator or a list the call changes must not leak into
the next call). Sizes stay small: a hostile value tests a path, never the machine's memory.
"""
import datetime
import decimal
import io
import math
import random
import uuid

# --- integers, floats, text ------------------------------------------------------------------------

EDGE_INTS = [0, 1, -1, 2, 7, 255, 256, 65535, 65536, 2 ** 31 - 1, 2 ** 31, -2 ** 31, -2 ** 31 - 1, 2 ** 32,
             2 ** 32 - 1, 2 ** 63 - 1, 2 ** 63, -2 ** 63, -2 ** 63 - 1, 2 ** 64, 10 ** 30, -10 ** 30]
SMALL_INTS = [-3, -2, -1, 0, 1, 2, 3]
EDGE_FLOATS = [0.0, -0.0, 1.5, -2.5, math.nan, math.inf, -math.inf, 1e308, -1e308, 5e-324, 3.4028235e38,
               3.5e38, 1e-50]
EDGE_STRS = ["", "a", "abc", "\0", "a\0b", "\ud800", "\udfff", "\U0001F600", "é" * 3, "x" * 5000, "\n\r\t",
             "%s%n%x"]


class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


class ListSub(list):
    pass


class TupleSub(tuple):
    pass


# --- objects that misbehave ------------------------------------------------------------------------

class Boom(Exception):
    """What the hostile objects raise."""


class RaisesOnIndex:
    def __index__(self):
        raise Boom("__index__")

    def __int__(self):
        raise Boom("__int__")

    def __float__(self):
        raise Boom("__float__")


class LyingSequence:
    """A sequence whose length is not what its items say, or that raises."""

    def __init__(self, length, fail_at):
        self.length, self.fail_at = length, fail_at

    def __len__(self):
        if isinstance(self.length, Exception):
            raise self.length
        return self.length

    def __getitem__(self, i):
        if not isinstance(i, int):
            raise TypeError("index")
        if i >= self.fail_at:
            raise IndexError(i)
        return i * 1.5


class BadEquality:
    def __eq__(self, other):
        raise Boom("__eq__")

    __hash__ = None


class RaisingIterator:
    def __init__(self, after):
        self.left = after

    def __iter__(self):
        return self

    def __next__(self):
        if self.left <= 0:
            raise Boom("__next__")
        self.left -= 1
        return self.left


class NotAnIterator:
    def __iter__(self):
        return 5


class ClassEmptiesHolder(str):
    """A str whose __class__ (asked by isinstance tests) empties the list it sits in."""

    holder = None

    @property
    def __class__(self):
        holder = object.__getattribute__(self, "holder")
        if holder is not None:
            del holder[:]
        return str


class AttributeRaises:
    def __getattribute__(self, name):
        raise Boom(name)


def emptying(depth):
    """A list, nested `depth` deep, whose innermost item empties the outermost list while read."""
    outer = []
    item = ClassEmptiesHolder("hostile")
    item.holder = outer
    inner = [item, "after"]
    for _ in range(depth):
        inner = [inner, 2.5]
    outer.append(inner)
    return outer


def self_containing():
    a = [1.0, "x"]
    a.append(a)
    return a


def deep(depth, container=list):
    value = container([1.0])
    for _ in range(depth):
        value = container([value])
    return value


class BadTzinfo(datetime.tzinfo):
    def utcoffset(self, dt):
        raise Boom("utcoffset")

    def dst(self, dt):
        raise Boom("dst")


class OddTzinfo(datetime.tzinfo):
    def utcoffset(self, dt):
        return datetime.timedelta(hours=23, minutes=59)

    def dst(self, dt):
        return None


def released_memoryview():
    m = memoryview(b"released")
    m.release()
    return m


# --- Python streams, as .NET receives them ------------------------------------------------------------

class HostileRaw(io.RawIOBase):
    """A raw stream whose every answer is chosen by the fuzz: right, wrong in type or range, raising,
    or keeping the buffer it was lent."""

    def __init__(self, rng):
        # A generator of its own: its answers may be asked for at collection time, which must not
        # shift the calls the fuzz makes after it.
        self.rng = random.Random(rng.getrandbits(32))
        self.data = bytearray(rng.choice([b"", b"abc", b"line\nline2\n", bytes(range(256))]))
        self.pos = 0
        self.kept = []

    def _answer(self, right):
        r = self.rng.random()
        if r < 0.7:
            return right
        return self.rng.choice([None, -1, -5, 2 ** 31, 2 ** 40, "x", 1.5, True, IntSub(1), RaisesOnIndex()])

    def _maybe_raise(self):
        if self.rng.random() < 0.1:
            raise Boom("stream")

    def readinto(self, b):
        self._maybe_raise()
        with memoryview(b) as view:
            n = min(len(view), len(self.data) - self.pos)
            if n > 0:
                view[:n] = self.data[self.pos:self.pos + n]
                self.pos += n
            if self.rng.random() < 0.05:
                self.kept.append(memoryview(b))  # kept past the call
        return self._answer(max(n, 0))

    def write(self, b):
        self._maybe_raise()
        with memoryview(b) as view:
            data = bytes(view)
        if self.rng.random() < 0.05:
            self.kept.append(memoryview(b))
        self.data[self.pos:self.pos + len(data)] = data
        self.pos += len(data)
        return self._answer(len(data))

    def seek(self, offset, whence=0):
        self._maybe_raise()
        base = {0: 0, 1: self.pos, 2: len(self.data)}.get(whence, 0)
        self.pos = max(0, min(base + offset, 1 << 20))
        return self._answer(self.pos)

    def tell(self):
        self._maybe_raise()
        return self._answer(self.pos)

    def truncate(self, size=None):
        self._maybe_raise()
        size = self.pos if size is None else max(0, min(size, 1 << 20))
        del self.data[size:]
        return self._answer(size)

    # Python code reading the stream (an iteration, say) gets plain answers: the interpreter's own
    # io code trusts what readinto says, and only the module's callbacks are under test here.
    def read(self, size=-1):
        return bytes(self.data)

    def readall(self):
        return bytes(self.data)

    def readline(self, size=-1):
        return bytes(self.data).partition(b"\n")[0]

    def readlines(self, hint=-1):
        return bytes(self.data).splitlines(True)

    def __iter__(self):
        return iter(bytes(self.data).splitlines(True))

    def __next__(self):
        raise StopIteration

    def readable(self):
        return self._answer(True)

    def writable(self):
        return self._answer(True)

    def seekable(self):
        return self._answer(True)

    def flush(self):
        self._maybe_raise()

    def close(self):
        self._maybe_raise()

    @property
    def closed(self):
        return self._answer(False)


# --- the generator ------------------------------------------------------------------------------------

class Values:
    """Draws values from a seeded random generator. `bound` supplies instances of bound types and
    enumeration members (the fuzz driver's pools)."""

    def __init__(self, rng, bound):
        self.rng = rng
        self.bound = bound
        self.kinds = [
            (6, self.integer), (3, self.floating), (4, self.text), (2, self.binary), (2, lambda: None),
            (1, lambda: self.rng.choice([True, False])), (3, self.container), (3, self.hostile),
            (2, self.temporal), (2, self.number_object), (8, self.net_object), (3, self.enum_member),
            (2, self.stream), (1, self.callable_or_type),
        ]
        self.total = sum(w for w, _ in self.kinds)

    def __call__(self):
        r = self.rng.uniform(0, self.total)
        for weight, make in self.kinds:
            r -= weight
            if r <= 0:
                return make()
        return None

    # The makers of values of a kind are named by the kind's record (tools/bindgen/kinds.py).

    def anything(self):
        return self()

    def truth(self):
        return self.rng.choice([True, False, 1, None])

    def sequence(self):
        return self.container() if self.rng.random() < 0.7 else self.hostile()

    def integer(self):
        r = self.rng.random()
        if r < 0.5:
            return self.rng.choice(EDGE_INTS)
        if r < 0.8:
            return self.rng.randint(-100, 100)
        return IntSub(self.rng.choice(SMALL_INTS))

    def count(self):
        """A repetition count: small, hostile in type or out of range, never one that makes a huge
        list (Python's own repetition takes any count that fits its index size)."""
        return self.rng.choice(SMALL_INTS + [True, 1.0, "2", None, RaisesOnIndex(), IntSub(2), -2 ** 31 - 1, 2 ** 63])

    def index(self):
        return self.rng.choice(SMALL_INTS + [5, 100, 2 ** 31 - 1, 2 ** 31, -2 ** 31 - 1, 2 ** 40, 10 ** 30,
                                             True, 1.0, None, "0", RaisesOnIndex(), IntSub(1)])

    def key(self):
        r = self.rng.random()
        if r < 0.5:
            return self.index()
        starts = SMALL_INTS + [None, 2 ** 31, -2 ** 40, 10 ** 30]
        steps = [None, 1, 2, -1, -2, 3, 2 ** 31, -2 ** 63, 10 ** 30]
        if r < 0.95:
            return slice(self.rng.choice(starts), self.rng.choice(starts), self.rng.choice(steps))
        return self.rng.choice([0, slice(None, None, 0), (1, 2), "a", RaisesOnIndex()])

    def floating(self):
        r = self.rng.random()
        if r < 0.6:
            return self.rng.choice(EDGE_FLOATS)
        if r < 0.9:
            return self.rng.uniform(-1e6, 1e6)
        return FloatSub(self.rng.choice(EDGE_FLOATS))

    def text(self):
        s = self.rng.choice(EDGE_STRS)
        return StrSub(s) if self.rng.random() < 0.1 else s

    def binary(self):
        return self.rng.choice([
            lambda: b"", lambda: b"abc", lambda: bytes(range(256)), lambda: bytearray(b"xyz"),
            lambda: memoryview(b"abcdef"), lambda: memoryview(b"abcdef")[::2], lambda: BytesSub(b"q"),
            released_memoryview, lambda: memoryview(bytearray(b"abcd")).cast("I"),
        ])()

    def temporal(self):
        return self.rng.choice([
            lambda: datetime.datetime.min, lambda: datetime.datetime.max, lambda: datetime.datetime(2024, 2, 29),
            lambda: datetime.datetime(2000, 1, 1, tzinfo=datetime.timezone.utc),
            lambda: datetime.datetime(2000, 1, 1, tzinfo=BadTzinfo()),
            lambda: datetime.datetime(1, 1, 1, tzinfo=OddTzinfo()),
            lambda: datetime.date(1, 1, 1), lambda: datetime.time(23, 59, 59, 999999, tzinfo=BadTzinfo()),
            lambda: datetime.timedelta.max, lambda: datetime.timedelta.min, lambda: datetime.timedelta(0),
        ])()

    def number_object(self):
        return self.rng.choice([
            lambda: decimal.Decimal("1.5"), lambda: decimal.Decimal("NaN"), lambda: decimal.Decimal("-Infinity"),
            lambda: decimal.Decimal("1e100000"), lambda: decimal.Decimal("-0"),
            lambda: decimal.Decimal("79228162514264337593543950336"),
            lambda: decimal.DecimalTuple(0, (1, 2), -1), lambda: decimal.DecimalTuple(1, (1, "x"), 0),
            lambda: decimal.DecimalTuple(0, (), "n"), lambda: decimal.DecimalTuple(2, (10,), 10 ** 30),
            lambda: uuid.UUID(int=0), lambda: uuid.UUID(int=2 ** 128 - 1), lambda: complex(1, 2),
        ])()

    def container(self, depth=0):
        r = self.rng.random()
        if depth > 1 or r < 0.1:
            return self.rng.choice([[], (), {}, set()])
        if r < 0.55:
            return [self.leaf() for _ in range(self.rng.randint(0, 4))]
        if r < 0.75:
            return tuple(self.leaf() for _ in range(self.rng.randint(0, 4)))
        if r < 0.8:
            return ListSub([self.leaf(), self.leaf()])
        if r < 0.83:
            return TupleSub((self.leaf(),))
        if r < 0.9:
            return [self.container(depth + 1), self.leaf()]
        return self.rng.choice([{1: 2}, {"a", "b"}, range(3), iter([1, 2]), (x for x in [1.5, "a"]),
                                frozenset([1])])

    def leaf(self):
        return self.rng.choice([self.integer, self.floating, self.text, lambda: None, self.net_object,
                                self.enum_member, self.binary])()

    def hostile(self):
        return self.rng.choice([
            RaisesOnIndex, BadEquality, AttributeRaises, NotAnIterator, object,
            lambda: LyingSequence(self.rng.choice([0, 3, 2 ** 31, 2 ** 40, -1, Boom("len")]), self.rng.randint(0, 4)),
            lambda: RaisingIterator(self.rng.randint(0, 3)),
            lambda: emptying(self.rng.randint(0, 3)), self_containing,
            lambda: deep(self.rng.choice([50, 3000])), lambda: deep(self.rng.choice([50, 3000]), tuple),
            lambda: iter(deep(3000)), lambda: [BadEquality(), 1], lambda: (RaisesOnIndex(),),
        ])()

    def net_object(self):
        return self.bound.instance()

    def enum_member(self):
        return self.bound.member()

    def stream(self):
        return self.rng.choice([
            lambda: io.BytesIO(b"abc\ndef\n"), lambda: io.BytesIO(), lambda: HostileRaw(self.rng),
            lambda: io.BufferedReader(io.BytesIO(b"xyz")), self.bound.net_stream, io.StringIO,
        ])()

    def callable_or_type(self):
        return self.rng.choice([int, str, type, len, lambda: 1, Boom, Ellipsis, NotImplemented])
