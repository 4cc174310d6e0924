"""Fuzz driver: random and hostile Python values against every bound type of brivex.diagram.

It finds the bound types by walking the built module (its sub-modules, their types, and each
type's constructors, methods, properties, slots and type-level operations), so a new binding is
fuzzed without new code here; the descriptions under bindings/, read by the generator's own
reader, add what introspection cannot see (parameter kinds and keywords, the .NET type names).
Besides the Python side it drives the callbacks .NET calls, through the stand-in's controls: .NET
walking Python lists, sequences and iterators, editing Python lists, and reading and writing
Python streams.

A run fails on a crash, a sanitizer report, a SystemError raised by any call (or met in any
exception chain or unraisable report), or .NET handles left alive once everything is dropped. The
calls come from a seeded generator: the same seed replays the same calls. The report counts, by
kind, the described parameters the driver can feed a real value of their kind, and names every
member with a parameter it cannot feed: such a parameter fails the run too, as the fuzz would
never reach past it.

    scripts/python 3.12 tools/fuzz/fuzz.py --calls 3000 --seed 1     # one interpreter
    scripts/fuzz --calls 100000                                       # every interpreter

The run itself happens in a child process, so that a crash is reported with the call that caused it.
"""
import argparse
import enum
import gc
import json
import os
import random
import re
import subprocess
import sys
import types

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TESTS = os.path.join(ROOT, "tests")
BINDINGS = os.path.join(ROOT, "bindings")
sys.path.insert(0, os.path.join(ROOT, "tools", "bindgen"))
from descriptions import load_all, qualified  # noqa: E402
from kinds import KINDS, VALUE_ARRAY_ELEMENTS, WORDS  # noqa: E402

POOL_SIZE = 6       # instances kept per bound type
LARGEST = 256       # a collection grown beyond this is dropped, so that calls stay cheap
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", ": runtime error: ")

# Members every type has from `object`: nothing of the binding behind them.
INHERITED = {"__new__", "__init_subclass__", "__subclasshook__", "__reduce__", "__reduce_ex__", "__getstate__",
             "__dir__", "__format__", "__sizeof__", "__setattr__", "__delattr__", "__getattribute__", "__class__",
             "__doc__", "__module__", "__dict__", "__weakref__", "__del__", "__slots__", "__annotations__"}
# Repetition builds length * count items (a Python list, or the .NET collection itself in place):
# the count comes from a small range, or is one that must be refused.
REPEATS = {"__mul__", "__rmul__", "__imul__"}


# ---------------------------------------------------------------------------------------------
# What the module binds

def described_types(root, model):
    """Qualified name ("Act", "saving.SaveOptions") -> (description, bound type or None), for every
    described class, interface and enumeration."""
    found = {}
    for desc in model.classes + model.enums:
        owner = root
        for part in qualified(desc).split("."):
            owner = getattr(owner, part, None)
        found[qualified(desc)] = (desc, owner if isinstance(owner, type) else None)
    return found


def parameters(desc):
    """(member label, keyword, kind) of every parameter a described class takes from Python:
    constructors, method overloads and the setters of writable properties."""
    out = []
    for i, params in enumerate(desc.get("constructors", [])):
        out += [("constructor %03d" % i, kw, kind) for kw, kind in params]
    for m in desc.get("methods", []):
        for i, (params, _) in enumerate(m["overloads"]):
            out += [("%s overload %03d" % (m["name"], i), kw, kind) for kw, kind in params]
    for group in ("properties", "static_properties"):
        out += [(py, "value", kind) for py, _, kind, access in desc.get(group, []) if access == "rw"]
    return out


def bound_modules(root):
    seen, out = set(), []

    def walk(module):
        if id(module) in seen:
            return
        seen.add(id(module))
        out.append(module)
        for name in sorted(vars(module)):
            value = getattr(module, name)
            if isinstance(value, types.ModuleType) and value.__name__.startswith(root.__name__):
                walk(value)

    walk(root)
    return out


def bound_types(modules):
    """Every type a bound module holds (an enumeration included, whatever its __module__ says)."""
    found = {}
    for module in modules:
        for name in sorted(vars(module)):
            value = getattr(module, name)
            if isinstance(value, type):
                found.setdefault(module.__name__ + "." + name, value)
    return [found[k] for k in sorted(found)]


def members(cls):
    """(name, raw attribute) of the type and of its bound bases, nearest first."""
    out, seen = [], set()
    for klass in cls.__mro__:
        if klass is object or not (klass.__module__ or "").startswith("brivex.diagram"):
            continue
        for name, raw in vars(klass).items():
            if name in seen or name in INHERITED:
                continue
            seen.add(name)
            out.append((name, raw))
    return out


# ---------------------------------------------------------------------------------------------
# Instances of the bound types, kept in small pools

class Bound:
    def __init__(self, rng, standin, wrap, interop, net_names):
        """net_names: the .NET full name of each described bound class, by its type."""
        self.rng, self.standin, self.wrap, self.interop, self.net_names = rng, standin, wrap, interop, net_names
        self.pools = {}
        self.enums = []
        # .NET collection kinds of the stand-in for the interop wrappers, by wrapper name.
        self.kinds = {"_IListWrapper": "list", "_ArrListWrapper": "arraylist", "_ArrayWrapper": "array",
                      "_ColBaseWrapper": "colbase", "_RoColBaseWrapper": "rocolbase", "_IColWrapper": "collection",
                      "_IterableWrapper": "enumerable", "_IDisposableWrapper": "resource",
                      "_IterWrapper": "enumerable"}

    def fresh(self, cls):
        """A new instance of a bound class over a new stand-in object, or None."""
        name = cls.__name__
        try:
            if name == "_StreamWrapper":
                flags = self.rng.choice([0, 0, 0, 1, 2, 4])
                return self.wrap(self.standin.new_stream(self.rng.choice([b"", b"ab\ncd\n", b"x" * 100]), flags), cls)
            if name == "_IterWrapper":
                return iter(self.wrap(self.standin.new_list("enumerable", self.rng.randint(0, 4)),
                                      self.interop._IterableWrapper))
            if name in self.kinds:
                return self.wrap(self.standin.new_list(self.kinds[name], self.rng.randint(0, 5)), cls)
            net = self.net_names.get(cls)
            if net is not None:
                return self.wrap(self.standin.new_object(net), cls)
        except Exception:
            return None
        return None

    def add(self, obj):
        if obj is None or isinstance(obj, (type, enum.Enum)):
            return
        cls = type(obj)
        if not (cls.__module__ or "").startswith("brivex.diagram"):
            return
        pool = self.pools.setdefault(cls, [])
        if len(pool) >= POOL_SIZE:
            pool.pop(self.rng.randrange(len(pool)))
        pool.append(obj)

    def instance(self, cls=None):
        if cls is None:
            if not self.pools:
                return None
            cls = self.rng.choice(list(self.pools))
        pool = self.pools.get(cls) or []
        if not pool or self.rng.random() < 0.15:
            obj = self.fresh(cls)
            if obj is not None:
                self.add(obj)
                return obj
        return self.rng.choice(pool) if pool else None

    def member(self):
        if not self.enums:
            return None
        members = list(self.rng.choice(self.enums))
        return self.rng.choice(members) if members else None

    def net_stream(self):
        return self.instance(self.interop._StreamWrapper)

    def prune(self, obj):
        """Drops a collection that grew too long, so that later calls stay cheap."""
        try:
            too_long = len(obj) > LARGEST
        except Exception:
            return
        if too_long:
            pool = self.pools.get(type(obj), [])
            if obj in pool:
                pool.remove(obj)

    def prune_all(self):
        for pool in list(self.pools.values()):
            for obj in list(pool):
                self.prune(obj)

    def clear(self):
        self.pools.clear()


# ---------------------------------------------------------------------------------------------
# Targets: one callable per thing to call, each drawing its own arguments

class Fuzz:
    def __init__(self, seed):
        sys.path.insert(0, TESTS)
        import brivex.diagram as module
        import standin
        from helpers import wrap

        self.module, self.standin = module, standin
        if HERE not in sys.path:
            sys.path.insert(0, HERE)
        self.rng = random.Random(seed)
        self.model = load_all(BINDINGS)
        self.described = described_types(module, self.model)
        self.desc_of = {cls: desc for desc, cls in self.described.values() if cls is not None}
        net_names = {cls: self.model.net_name(desc) for cls, desc in self.desc_of.items() if desc["kind"] != "enum"}
        self.bound = Bound(self.rng, standin, wrap, module._morvik._interop, net_names)
        from values import Values  # beside this file
        self.values = Values(self.rng, self.bound)
        self.targets = []
        self.tracing = False
        self.traced_calls = []
        self.types = bound_types(bound_modules(module))
        for cls in self.types:
            if issubclass(cls, enum.Enum):
                self.bound.enums.append(cls)
                self.enum_targets(cls)
            else:
                self.class_targets(cls)
        self.callback_targets()
        for module_ in bound_modules(module):
            for name, value in sorted(vars(module_).items()):
                if isinstance(value, types.BuiltinFunctionType):
                    self.targets.append(("%s.%s" % (module_.__name__, name), self.caller(lambda v=value: v)))
        self.real = {}  # bound class -> whether the driver's instances are what .NET takes for it
        self.fed, self.unfed = self.feeding()

    # ----- what the described parameters can be fed

    def bound_type(self, name):
        """The bound type of a qualified type name ("Act", "saving.SaveOptions"), or None."""
        return self.described.get(name, (None, None))[1]

    def makes_real(self, cls):
        """True when the driver makes instances of the class that .NET takes for its type."""
        if cls not in self.real:
            obj = self.bound.fresh(cls) if cls is not None else None
            try:
                self.real[cls] = obj is not None and cls._is_assignable(obj) is True
            except Exception:
                self.real[cls] = False
        return self.real[cls]

    def can_feed(self, kind):
        head, _, name = kind.partition(" ")
        if head == "enum":
            cls = self.bound_type(name)
            return isinstance(cls, type) and issubclass(cls, enum.Enum) and len(cls) > 0
        if head in ("class", "interface"):
            return self.makes_real(self.bound_type(name))
        if head == "array":
            return name in VALUE_ARRAYS or self.makes_real(self.bound_type(name))
        return head in PLAIN_KINDS

    def feeding(self):
        """({kind: [parameters fed a real value, parameters]}, [what cannot be fed]) over every
        described class's parameters; a class whose instances the driver cannot make as .NET
        takes them is named too, as its members would only ever be called on a stranger."""
        fed, unfed = {}, []
        for desc, cls in sorted(self.described.values(), key=lambda dc: qualified(dc[0])):
            if desc["kind"] != "enum" and not self.makes_real(cls):
                unfed.append("instances of %s.%s" % (self.model.python_module(desc), desc["name"]))
            for member, keyword, kind in parameters(desc):
                counts = fed.setdefault(kind.partition(" ")[0], [0, 0])
                counts[1] += 1
                if cls is not None and self.can_feed(kind):
                    counts[0] += 1
                else:
                    unfed.append("%s.%s %s: %s (%s)" % (self.model.python_module(desc), desc["name"], member,
                                                       keyword, kind))
        gc.collect()  # the probes' instances
        return fed, unfed

    # ----- argument lists

    def args(self, overloads=None, keywords=False):
        """Random positional arguments; now and then one of the described overloads, well typed."""
        if overloads and self.rng.random() < 0.5:
            params = self.rng.choice(overloads)
            args = [self.of_kind(kind) for _, kind in params]
            if keywords and params and self.rng.random() < 0.3:
                return args[:1], {k: v for (k, _), v in list(zip(params, args))[1:]}
            return args, {}
        n = self.rng.choice([0, 0, 1, 1, 1, 2, 2, 3])
        kwargs = {"x": self.values()} if keywords and self.rng.random() < 0.05 else {}
        return [self.values() for _ in range(n)], kwargs

    def of_kind(self, kind):
        """A value of a described kind, at its edges, or now and then anything at all."""
        v = self.values
        if self.rng.random() < 0.15:
            return v()
        head, _, name = kind.partition(" ")
        if head == "array" and self.rng.random() < 0.7:
            return self.array_of(name)
        if head == "enum":
            cls = self.bound_type(name)
            if isinstance(cls, type) and issubclass(cls, enum.Enum) and self.rng.random() < 0.8:
                members = list(cls)
                if members and self.rng.random() < 0.8:
                    return self.rng.choice(members)
                return cls(v.integer()) if issubclass(cls, enum.IntFlag) and self.rng.random() < 0.5 else v()
            return v.enum_member()
        if head in ("class", "interface"):
            cls = self.bound_type(name)
            if isinstance(cls, type) and self.rng.random() < 0.8:
                return self.bound.instance(cls)
            return v.net_object()
        make = KINDS[head].fuzz if head in KINDS else None
        return getattr(v, make)() if make else v()

    def array_of(self, element):
        """A Python list of items of a typed array's element, now and then with a null item."""
        v = self.values
        make = {"double": v.floating, "string": v.text, "Int64": v.integer}.get(element)
        if make is None:
            cls = self.bound_type(element)
            make = (lambda: self.bound.instance(cls)) if cls is not None else v.net_object
        items = [make() for _ in range(self.rng.randint(0, 3))]
        if self.rng.random() < 0.2:
            items.insert(self.rng.randint(0, len(items)), None)
        return items

    # ----- building targets

    def caller(self, get_function, overloads=None, count=False, member=None):
        """A target calling what get_function gives. The number of arguments follows the slot's
        arity, or what the callee said it expects the last time it refused a count, most of the
        time, so that most calls get past argument parsing."""
        arity = [SLOT_ARITY.get(member)]

        def call():
            fn = get_function()
            if fn is None:
                return None
            if count:
                return fn(self.values.count())
            args, kwargs = self.args(overloads, keywords=True)
            if arity[0] is not None and not overloads and self.rng.random() < 0.85:
                args = [self.values() for _ in range(arity[0])]
                kwargs = {}
            if self.tracing:
                sys.stderr.write("arguments: %.2000r %.200r\n" % (args, kwargs))
                sys.stderr.flush()
            try:
                return fn(*args, **kwargs)
            except TypeError as e:
                expected = expected_arity(str(e))
                if expected is not None:
                    arity[0] = expected
                raise
        return call

    def class_targets(self, cls):
        desc = self.desc_of.get(cls, {})
        methods = {m["name"]: [params for params, _ in m.get("overloads", [])] for m in desc.get("methods", [])}
        for py, _, kind, access in desc.get("static_properties", []):
            if access == "rw":
                methods.setdefault("set_" + py, [[("value", kind)]])
        ctor = desc.get("constructors")
        name = cls.__module__ + "." + cls.__name__
        self.targets.append((name + "()", self.caller(lambda: cls, ctor)))
        self.targets.append((name + " wrapped", lambda: self.bound.fresh(cls)))
        properties = {p[0]: p[2] for p in desc.get("properties", [])}

        def instance():
            return self.bound.instance(cls)

        for member, raw in members(cls):
            label = "%s.%s" % (name, member)
            if isinstance(raw, (staticmethod, classmethod)) or type(raw).__name__ == "builtin_function_or_method":
                self.targets.append((label, self.caller(lambda m=member: getattr(cls, m), methods.get(member),
                                                        member=member)))
            elif isinstance(raw, types.GetSetDescriptorType) or isinstance(raw, types.MemberDescriptorType):
                kind = properties.get(member)
                self.targets.append((label + " get", self.getter(instance, member)))
                self.targets.append((label + " set", self.setter(instance, member, kind)))
            elif callable(raw):
                self.targets.append((label, self.caller(
                    lambda m=member: bound_method(instance(), m), methods.get(member), count=member in REPEATS,
                    member=member)))
                if member == "__iter__":
                    self.targets.append((label + " walk", self.walker(instance)))
            elif isinstance(raw, property):
                self.targets.append((label + " get", self.getter(instance, member)))

    def getter(self, instance, member):
        def get():
            obj = instance()
            return None if obj is None else getattr(obj, member)
        return get

    def setter(self, instance, member, kind):
        def put():
            obj = instance()
            if obj is None:
                return None
            if self.rng.random() < 0.05:
                return delattr(obj, member)
            return setattr(obj, member, self.of_kind(kind) if kind else self.values())
        return put

    def walker(self, instance):
        def walk():
            obj = instance()
            if obj is None:
                return None
            it = iter(obj)
            return [x for _, x in zip(range(6), it)]
        return walk

    def enum_targets(self, cls):
        name = cls.__module__ + "." + cls.__name__
        members = list(cls)
        rng, v = self.rng, self.values

        def construct():
            return cls(v.integer() if rng.random() < 0.8 else v())

        def combine():
            a = rng.choice(members) if members else v.integer()
            b = v() if rng.random() < 0.3 else (rng.choice(members) if members else 0)
            op = rng.choice([lambda: a | b, lambda: a & b, lambda: a ^ b, lambda: ~a, lambda: int(a), lambda: repr(a),
                             lambda: hash(a), lambda: a == b, lambda: a.name, lambda: cls[str(b)]])
            return op()

        self.targets.append((name + "()", construct))
        self.targets.append((name + " operators", combine))

    def callback_targets(self):
        s, v, rng = self.standin, self.values, self.rng

        def walk_python():
            how = rng.choice(["list", "sequence", "iterator", "iterable"])
            value = v.container() if rng.random() < 0.6 else v.hostile()
            if how == "list" and not isinstance(value, list):
                value = [value]
            elif how == "sequence" and not (hasattr(type(value), "__getitem__") and hasattr(type(value), "__len__")):
                value = (value,)
            elif how == "iterator":
                value = iter(value if hasattr(type(value), "__iter__") and not isinstance(value, type) else [value])
                if not hasattr(type(value), "__next__"):
                    value = iter([value])
            handle = s.collection_from_py(how, value)
            if handle:
                s.release(handle)

        list_edits = ["olist_set_item", "olist_add", "olist_insert", "olist_remove", "olist_contains",
                      "olist_index_of", "olist_get_item", "remove_at", "clear", "list_length", "object_length",
                      "get_enumerator", "get_unicode_bytes", "oseq_get_item", "oseq_contains", "oseq_index_of",
                      "sequence_length", "iter_next"]

        def edit_python():
            name = rng.choice(list_edits)
            if name.startswith("olist") or name in ("list_length", "remove_at", "clear"):
                target = [v.leaf() for _ in range(rng.randint(0, 4))] + ([v.hostile()] if rng.random() < 0.3 else [])
            elif name.startswith("oseq") or name == "sequence_length":
                target = rng.choice([tuple, list])(v.leaf() for _ in range(rng.randint(0, 4)))
            elif name == "iter_next":
                target = iter([v.leaf(), v.hostile()])
            else:
                target = v()
            value = v() if rng.random() < 0.8 else v.hostile()
            i = v.index()
            if not (type(i) is int and -2 ** 31 <= i < 2 ** 31):
                i = rng.randint(-3, 5)
            s.call_callback(name, target, i, value)

        def net_writes_list():
            name = rng.choice(["write_clr_ilist", "write_clr_arrlist", "write_clr_array"])
            handle = s.new_list(rng.choice(["list", "arraylist", "array", "collection"]), rng.randint(0, 3))
            _, _, obj, _ = s.call_callback(name, s.Address(handle))
            self.bound.add(obj)

        rawio_names = ["write", "write_byte", "read", "readbyte", "seek", "truncate", "flush", "close", "readable",
                       "writable", "seekable", "tell", "length"]

        def rawio():
            import ctypes
            stream = v.stream()
            if not hasattr(stream, "read") or type(stream).__module__.startswith("brivex"):
                return None
            name = rng.choice(rawio_names)
            if name in ("read", "write"):
                n = rng.choice([0, 1, 3, 64])
                return s.rawio(name, stream, ctypes.create_string_buffer(b"n" * n, max(n, 1)), n)
            return s.rawio(name, stream, None, rng.choice(SMALL_ARGS), rng.choice([0, 1, 2, 3, -1]))

        def copy_streams():
            stream = v.stream()
            if not hasattr(stream, "read") or type(stream).__module__.startswith("brivex"):
                return None
            handle = s.new_stream(rng.choice([b"", b"abc" * 10]), rng.choice([0, 1, 2]))
            try:
                if rng.random() < 0.5:
                    return s.copy_from_py(stream, handle, rng.choice([1, 3, 4096]))
                return s.copy_to_py(handle, stream, rng.choice([1, 3, 4096]))
            finally:
                s.release(handle)

        self.targets += [(".NET walks a Python value", walk_python), (".NET edits a Python list", edit_python),
                         (".NET hands out a list wrapper", net_writes_list), (".NET uses a Python stream", rawio),
                         (".NET copies a Python stream", copy_streams)]

    # ----- the run

    def trace_next(self, label):
        """Shows the arguments of the next call (and turns the stand-in's call log on for it)."""
        self.tracing = True
        self.standin.log_enable(1)
        self.standin.log_clear()
        sys.stderr.write("call: %s\n" % label)

    def run(self, calls, progress=None, trace=None):
        failures, counts = [], {"ok": 0, "raised": 0}
        unraisable = []
        sys.unraisablehook = lambda u: unraisable.append(u.exc_value)
        standin = self.standin
        standin.log_enable(0)
        gc.collect()
        start = standin.live_handles()
        for i in range(calls):
            label, target = self.targets[self.rng.randrange(len(self.targets))]
            if progress is not None:
                progress.seek(0)
                progress.write(("%d %s\n" % (i, label)).ljust(160))
                progress.flush()
            if i == trace:
                self.trace_next(label)
            try:
                result = target()
                counts["ok"] += 1
                self.bound.add(result)
                self.bound.prune(result)
                result = None
            except Exception as e:
                counts["raised"] += 1
                if i == trace:
                    import traceback
                    traceback.print_exc()
                found = system_error_in(e)
                if found is not None:
                    failures.append({"call": i, "target": label, "error": "%s: %s" % (type(found).__name__, found)})
                del e
            if i == trace:
                self.traced_calls = standin.log()
                self.tracing = False
                standin.log_enable(0)
            while unraisable:
                found = system_error_in(unraisable.pop())
                if found is not None:
                    failures.append({"call": i, "target": label, "error": "unraisable SystemError: %s" % found})
            if len(failures) >= 20:
                break
            if i % 200 == 199:
                self.bound.prune_all()
        self.bound.clear()
        self.values = None
        for _ in range(3):
            gc.collect()
        left = standin.live_handles() - start
        standin.log_enable(1)
        return {"calls": i + 1 if calls else 0, "targets": len(self.targets), "types": len(self.types),
                "counts": counts, "failures": failures, "handles_left": left, "fed": self.fed, "unfed": self.unfed}


SMALL_ARGS = [0, 1, -1, 2, 5, 2 ** 31 - 1, -2 ** 31, 2 ** 62, -2 ** 63]
# Kinds of_kind makes a value of without a bound type, and the value elements of typed arrays.
PLAIN_KINDS = {word for word, record in KINDS.items() if record.fuzz and word not in WORDS}
VALUE_ARRAYS = set(VALUE_ARRAY_ELEMENTS)


def bound_method(obj, name):
    return None if obj is None else getattr(obj, name)


# Positional arguments of the slots a bound type may have.
SLOT_ARITY = dict.fromkeys(["__len__", "__iter__", "__next__", "__hash__", "__repr__", "__str__", "__bool__",
                            "__enter__", "__invert__", "__int__", "__index__"], 0)
SLOT_ARITY.update(dict.fromkeys(["__getitem__", "__delitem__", "__contains__", "__add__", "__radd__", "__iadd__",
                                 "__imul__", "__eq__", "__ne__", "__lt__", "__le__", "__gt__", "__ge__", "__or__",
                                 "__and__", "__xor__"], 1))
SLOT_ARITY.update({"__setitem__": 2, "__exit__": 3})
ARITY_TEXTS = [re.compile(p) for p in (r"expected (\d+) arguments?, got", r"takes exactly (\d+) arguments?",
                                        r"takes at most (\d+) arguments?", r"takes exactly one argument",
                                        r"takes no arguments")]


def expected_arity(text):
    for pattern in ARITY_TEXTS:
        m = pattern.search(text)
        if m:
            return int(m.group(1)) if m.groups() else (1 if "one" in pattern.pattern else 0)
    return None


def system_error_in(exc):
    seen = set()
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        if isinstance(exc, SystemError):
            return exc
        exc = exc.__cause__ or exc.__context__
    return None


# ---------------------------------------------------------------------------------------------
# The parent: runs the child, and judges what it left behind

def child_main(args):
    import warnings
    warnings.simplefilter("ignore")  # hostile values draw warnings by design
    sys.path.insert(0, HERE)
    with open(args.progress, "w+") if args.progress else open(os.devnull, "w") as progress:
        fuzz = Fuzz(args.seed)
        summary = fuzz.run(args.calls, progress if args.progress else None, args.trace)
        if args.trace is not None:
            sys.stderr.write("\n".join(["calls that reached .NET:"] + fuzz.traced_calls) + "\n")
    print("@@" + json.dumps(summary), flush=True)
    return 0


def parent_main(args):
    progress = os.path.join(os.environ.get("TMPDIR", "/tmp"), "brivex-fuzz-%d.progress" % os.getpid())
    command = [sys.executable, os.path.abspath(__file__), "--child", "--seed", str(args.seed), "--calls",
               str(args.calls), "--progress", progress]
    proc = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=args.timeout)
    out = proc.stdout.decode("utf-8", "replace")
    err = proc.stderr.decode("utf-8", "replace")
    last = ""
    if os.path.exists(progress):
        with open(progress) as f:
            last = f.read().strip()
        os.remove(progress)
    version = "%d.%d" % sys.version_info[:2]
    problems = []
    summary = None
    lines = [line for line in out.splitlines() if line.startswith("@@")]
    if lines:
        summary = json.loads(lines[-1][2:])
    if proc.returncode != 0 or summary is None:
        problems.append("the run ended with status %d during call %s" % (proc.returncode, last or "?"))
    marks = [line for line in err.splitlines() if any(mark in line for mark in SANITIZER_MARKS)]
    if marks:
        problems.append("sanitizer report: " + marks[0].strip())
    if summary is not None:
        for failure in summary["failures"]:
            problems.append("call %(call)d, %(target)s: %(error)s" % failure)
        if summary["handles_left"]:
            problems.append("%d .NET handles left alive" % summary["handles_left"])
        problems += ["cannot feed " + what for what in summary["unfed"]]
    if summary is not None:
        print("fuzz python %s: seed %d, %d calls over %d targets of %d types (%d raised), %d problems" % (
            version, args.seed, summary["calls"], summary["targets"], summary["types"], summary["counts"]["raised"],
            len(problems)))
        fed = summary["fed"]
        print("  parameters fed a real value, by kind: %s; %d unfed" % (
            ", ".join("%s %d/%d" % (kind, n, total) for kind, (n, total) in sorted(fed.items())),
            len(summary["unfed"])))
    else:
        print("fuzz python %s: seed %d, %d calls asked, %d problems" % (version, args.seed, args.calls, len(problems)))
    for problem in problems:
        print("  " + problem)
    if problems and (marks or summary is None):
        sys.stdout.write(err[-4000:])
    return 1 if problems else 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--calls", type=int, default=3000)
    parser.add_argument("--timeout", type=float, default=3600)
    parser.add_argument("--trace", type=int, help="show the arguments, error and .NET calls of this call (child only)")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--progress", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    return child_main(args) if args.child else parent_main(args)


if __name__ == "__main__":
    sys.exit(main())
