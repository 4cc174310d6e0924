"""Test access to the stand-in platform: its runtime and interop assembly, driven through their C controls."""

import ctypes
import os

_RUNTIME_ENV = "NETCORE_WRAPPER_NETCORE_DIR_brivex"
_ASSEMBLY_ENV = "NETCORE_WRAPPER_ASSEMBLY_DIR_brivex"

RUNTIME_FOLDER = "netcore8.0"
WRAPPER_FILE = "libbrivex.embed.coreclrwrap.so"
CLR_FILE = "libcoreclr.so"
ASSEMBLY_FILE = os.path.join("diagram", "WrpInterop.Brivex.Diagram.so")

EXCHANGE_HOST = "Brivex.Morvik.Interop.ExchangeHost"
OBJECT_HOST = "Brivex.Morvik.Interop.ObjectHost"


def _root(variable):
    value = os.environ.get(variable)
    if not value:
        raise RuntimeError("%s is not set: point it at the stand-in's build output" % variable)
    return value


def runtime_dir():
    return os.path.join(_root(_RUNTIME_ENV), RUNTIME_FOLDER)


def wrapper_path():
    return os.path.join(runtime_dir(), WRAPPER_FILE)


def clr_path():
    return os.path.join(runtime_dir(), CLR_FILE)


def assembly_path():
    return os.path.join(_root(_ASSEMBLY_ENV), ASSEMBLY_FILE)


_c = ctypes
_CONTROLS = {
    # The assembly: called with the interpreter lock held, so a Python error it raises surfaces.
    "assembly": [
        ("standin_hide_entry", None, [_c.c_char_p, _c.c_char_p]),
        ("standin_unhide_all", None, []),
        ("standin_live_handles", _c.c_long, []),
        ("standin_log_size", _c.c_int, []),
        ("standin_log_entry", _c.c_char_p, [_c.c_int]),
        ("standin_log_clear", None, []),
        ("standin_log_enable", None, [_c.c_int]),
        ("standin_script_exception", None, [_c.c_char_p, _c.c_char_p, _c.c_char_p, _c.c_char_p]),
        ("standin_raise", None, [_c.c_char_p, _c.c_char_p]),
        ("standin_new_object", _c.c_void_p, [_c.c_char_p]),
        ("standin_release", None, [_c.c_void_p]),
        ("standin_object_text", _c.c_char_p, [_c.c_void_p]),
        ("standin_call_py", _c.c_int, [_c.c_void_p, _c.py_object, _c.c_void_p]),
        ("standin_last_caught_error", _c.c_char_p, []),
        ("standin_callback_registered", _c.c_int, [_c.c_char_p]),
        ("standin_collection_append", _c.c_int, [_c.c_void_p, _c.c_void_p]),
    ],
    "clr": [
        ("standin_clr_script_initialize_failure", None, [_c.c_int]),
        ("standin_clr_initialize_count", _c.c_int, []),
        ("standin_clr_shutdown_count", _c.c_int, []),
        ("standin_clr_domain_name", _c.c_char_p, []),
        ("standin_clr_domain_property", _c.c_char_p, [_c.c_char_p]),
    ],
}

_libraries = {}


def _declare(library, kind):
    for name, restype, argtypes in _CONTROLS[kind]:
        fn = getattr(library, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return library


def assembly():
    """The interop assembly, the same instance the runtime loads (same file)."""
    if "assembly" not in _libraries:
        _libraries["assembly"] = _declare(ctypes.PyDLL(assembly_path()), "assembly")
    return _libraries["assembly"]


def clr():
    """The runtime stand-in, the same instance the wrapper loads (same file)."""
    if "clr" not in _libraries:
        _libraries["clr"] = _declare(ctypes.CDLL(clr_path()), "clr")
    return _libraries["clr"]


def _bytes(text):
    return None if text is None else text.encode("utf-8")


def _text(raw):
    return None if raw is None else raw.decode("utf-8")


# ---- interop assembly ---------------------------------------------------------------------------

def hide(type_name, method):
    """Makes (type, method) unknown to the runtime: binding it fails as a missing method."""
    assembly().standin_hide_entry(_bytes(type_name), _bytes(method))


def unhide_all():
    assembly().standin_unhide_all()


def live_handles():
    return assembly().standin_live_handles()


def log():
    lib = assembly()
    return [_text(lib.standin_log_entry(i)) for i in range(lib.standin_log_size())]


def log_clear():
    assembly().standin_log_clear()


def log_enable(on):
    assembly().standin_log_enable(1 if on else 0)


def script_exception(type_name, method, exc_type, message):
    """The next call of (type, method) raises this .NET exception; None leaves a text null."""
    assembly().standin_script_exception(_bytes(type_name), _bytes(method), _bytes(exc_type), _bytes(message))


def raise_(first, second):
    """Raises through the product's exception callback now (ctypes then raises it here)."""
    assembly().standin_raise(_bytes(first), _bytes(second))


def new_object(type_name):
    return assembly().standin_new_object(_bytes(type_name))


def collection_append(collection, item):
    """Appends the object behind the handle `item` (None: a null item) to any collection's items."""
    assert assembly().standin_collection_append(collection, item) == 1


def release(handle):
    assembly().standin_release(handle)


def object_text(handle):
    """The ToString text of a live handle, None for a handle that is not live."""
    return _text(assembly().standin_object_text(handle))


def call_py(callable_):
    """Calls callable_() as .NET calls into Python; the catch-and-clear code (0 or -1), 0 on success."""
    call_object = ctypes.cast(ctypes.pythonapi.PyObject_CallObject, ctypes.c_void_p).value
    return assembly().standin_call_py(call_object, callable_, None)


def last_caught_error():
    return _text(assembly().standin_last_caught_error())


def callback_registered(method):
    return bool(assembly().standin_callback_registered(_bytes(method)))


# ---- runtime ------------------------------------------------------------------------------------

def script_initialize_failure(code):
    clr().standin_clr_script_initialize_failure(code)


def initialize_count():
    return clr().standin_clr_initialize_count()


def shutdown_count():
    return clr().standin_clr_shutdown_count()


def domain_name():
    return _text(clr().standin_clr_domain_name())


def domain_property(key):
    return _text(clr().standin_clr_domain_property(_bytes(key)))


# ---- streams ------------------------------------------------------------------------------------
# .NET streams over real bytes, and .NET reading and writing Python streams through the raw I/O
# callbacks the product registered.

STREAM = "Brivex.Morvik.Interop.SiApiStream"

NOT_SEEKABLE = 1
NOT_WRITABLE = 2
NOT_READABLE = 4

# Raw I/O callbacks by their place in the table.
RAWIO = dict(write=1, write_byte=2, read=3, readbyte=4, seek=5, truncate=6, flush=7, close=8,
             readable=9, writable=10, seekable=11, tell=12, length=13)

_CONTROLS["assembly"].extend([
    ("standin_stream_new", _c.c_void_p, [_c.c_char_p, _c.c_long, _c.c_int]),
    ("standin_stream_set_read_chunk", None, [_c.c_void_p, _c.c_int]),
    ("standin_stream_bytes", _c.c_long, [_c.c_void_p, _c.c_void_p, _c.c_long]),
    ("standin_stream_position", _c.c_longlong, [_c.c_void_p]),
    ("standin_stream_state", _c.c_int, [_c.c_void_p]),
    ("standin_rawio_call", _c.c_longlong, [_c.c_int, _c.py_object, _c.c_void_p, _c.c_longlong, _c.c_longlong]),
    ("standin_rawio_last_error", _c.c_char_p, []),
    ("standin_rawio_close_while_raising", None, [_c.py_object]),
    ("standin_stream_copy_from_py", _c.c_longlong, [_c.py_object, _c.c_void_p, _c.c_int]),
    ("standin_stream_copy_to_py", _c.c_longlong, [_c.c_void_p, _c.py_object, _c.c_int]),
])


def new_stream(data=b"", flags=0):
    """A new .NET memory stream handle holding `data`; flags: NOT_SEEKABLE | NOT_WRITABLE | NOT_READABLE."""
    return assembly().standin_stream_new(bytes(data), len(data), flags)


def set_read_chunk(handle, most):
    """Each later Read of the stream delivers at most `most` bytes (0: no limit)."""
    assembly().standin_stream_set_read_chunk(handle, most)


def stream_bytes(handle):
    """Everything the .NET stream holds, whatever its position."""
    lib = assembly()
    size = lib.standin_stream_bytes(handle, None, 0)
    buffer = ctypes.create_string_buffer(max(size, 1))
    lib.standin_stream_bytes(handle, buffer, size)
    return buffer.raw[:size]


def stream_position(handle):
    return assembly().standin_stream_position(handle)


def stream_closed(handle):
    """(closed by Close, disposed) of the .NET stream."""
    state = assembly().standin_stream_state(handle)
    return bool(state & 1), bool(state & 2)


def rawio(name, stream, buffer=None, a=0, b=0):
    """Calls the named raw I/O callback on a Python stream as .NET does; its result. A Python
    error left pending is collected through catch-and-clear: see rawio_error()."""
    return assembly().standin_rawio_call(RAWIO[name], stream, buffer, a, b)


def rawio_error():
    """Text of the Python error .NET collected after the last raw I/O control; '' when none."""
    return _text(assembly().standin_rawio_last_error())


def rawio_close_while_raising(stream):
    """Calls the close callback while a .NET exception is pending; ctypes then raises that exception."""
    assembly().standin_rawio_close_while_raising(stream)


def copy_from_py(stream, handle, chunk=4096):
    """.NET copies the Python stream into the .NET stream; bytes copied, or -1 (see rawio_error())."""
    return assembly().standin_stream_copy_from_py(stream, handle, chunk)


def copy_to_py(handle, stream, chunk=4096):
    """.NET copies the .NET stream into the Python stream and flushes it; bytes copied, or -1."""
    return assembly().standin_stream_copy_to_py(handle, stream, chunk)


# ---- collections --------------------------------------------------------------------------------
# .NET collections, lists and arrays over real items, and .NET walking Python lists, sequences
# and iterators through the collection callbacks the product registered.

DISPOSABLE = "Brivex.Morvik.Interop.SiApiDisposable"
ENUMERATOR = "Brivex.Morvik.Interop.SiApiEnumerator"
ENUMERABLE = "Brivex.Morvik.Interop.SiApiEnumerable"
COLLECTION = "Brivex.Morvik.Interop.SiApiCntCollection"
LIST = "Brivex.Morvik.Interop.SiApiCntList"
COLLECTION_BASE = "Brivex.Morvik.Interop.SiApiCollectionBase"
READ_ONLY_COLLECTION_BASE = "Brivex.Morvik.Interop.SiApiReadOnlyCollectionBase"
ARRAY = "Brivex.Morvik.Interop.SiApiArray"
ARRAY_LIST = "Brivex.Morvik.Interop.SiApiArrayList"

# Collection callbacks by (sub-table, place), as .NET reaches them; with the argument shape of
# standin_collection_callback.
CALLBACKS = dict(
    iter_next=(4, 0, "ov>i"),
    list_length=(5, 0, "o>i"), list_longlength=(5, 1, "o>n"), remove_at=(5, 2, "oi>i"), clear=(5, 3, "o>i"),
    sequence_length=(5, 4, "o>i"), sequence_longlength=(5, 5, "o>n"), get_enumerator=(5, 6, "o>o"),
    object_length=(5, 7, "o>i"), create_fast_list=(5, 8, "i>p"), create_fast_longlist=(5, 9, "n>p"),
    get_unicode_bytes=(5, 10, "u"),
    olist_get_item=(6, 0, "oiv>i"), olist_set_item=(6, 1, "oio>i"), olist_add=(6, 2, "oo>i"),
    olist_insert=(6, 3, "oio>i"), olist_remove=(6, 4, "oo>i"), olist_contains=(6, 5, "oo>i"),
    olist_index_of=(6, 6, "oo>i"), olist_set_fast_item=(6, 7, "pio"), write_clr_ilist=(6, 8, "h>o"),
    write_clr_arrlist=(6, 9, "h>o"), write_clr_array=(6, 10, "h>o"),
    oseq_get_item=(7, 0, "oiv>i"), oseq_contains=(7, 1, "oo>i"), oseq_index_of=(7, 2, "oo>i"),
)


class VariantArg(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int), ("value", ctypes.c_void_p)]


_CONTROLS["assembly"].extend([
    ("standin_new_list", _c.c_void_p, [_c.c_char_p, _c.POINTER(_c.c_longlong), _c.c_int]),
    ("standin_list_text", _c.c_char_p, [_c.c_void_p]),
    ("standin_list_items", _c.py_object, [_c.c_void_p]),
    ("standin_list_set_enumeration_skew", None, [_c.c_void_p, _c.c_int]),
    ("standin_list_decline_bulk", None, [_c.c_void_p, _c.c_int]),
    ("standin_list_capacity", _c.c_longlong, [_c.c_void_p]),
    ("standin_object_disposed", _c.c_int, [_c.c_void_p]),
    ("standin_collection_from_py", _c.c_void_p, [_c.c_char_p, _c.py_object]),
    ("standin_collection_from_py_between", _c.c_void_p, [_c.c_char_p, _c.py_object, _c.c_int, _c.c_int, _c.c_char_p,
                                                         _c.c_void_p, _c.c_longlong, _c.c_void_p]),
    ("standin_collection_callback", _c.c_longlong, [_c.c_int, _c.c_int, _c.c_char_p, _c.c_void_p, _c.c_longlong,
                                                     _c.c_void_p, _c.POINTER(VariantArg), _c.POINTER(_c.c_void_p)]),
    ("standin_collection_callback_error", _c.c_char_p, []),
    ("standin_callback_at", _c.c_longlong, [_c.c_int, _c.c_int]),
    ("standin_callback_table_size", _c.c_int, [_c.c_int]),
    ("standin_python_calls_between", _c.c_longlong, []),
    ("standin_generic_last_array", _c.c_char_p, []),
])


def generic_last_array():
    """The items the last bound method read out of a typed array argument, as Python-like text."""
    return _text(assembly().standin_generic_last_array())


def new_list(kind, items=None):
    """A new .NET collection handle: kind "list" (IList), "arraylist", "array" (object[]), "colbase"
    (a CollectionBase), "rocolbase" (a ReadOnlyCollectionBase), "collection" (an ICollection only),
    "enumerable" (an IEnumerable only) or "resource" (an IDisposable). items: the integers it holds,
    or a count for 0 .. count - 1."""
    if isinstance(items, int):
        return assembly().standin_new_list(_bytes(kind), None, items)
    values = list(items or ())
    return assembly().standin_new_list(_bytes(kind), (ctypes.c_longlong * max(len(values), 1))(*values), len(values))


def list_text(handle):
    """The .NET items as Python-like text, e.g. "[0, 'a', None, System.Collections.ArrayList[1, 2]]"."""
    return _text(assembly().standin_list_text(handle))


def list_items(handle):
    """The .NET items as a Python list that .NET builds through the fast-list callbacks."""
    return assembly().standin_list_items(handle)


def set_enumeration_skew(handle, delta):
    """Enumerating the collection yields `delta` items more than it holds (fewer when negative)."""
    assembly().standin_list_set_enumeration_skew(handle, delta)


def decline_bulk(handle, on=True):
    """The collection answers 0 to whole-sequence offers ("MpSetItems", "SqInplaceConcat")."""
    assembly().standin_list_decline_bulk(handle, 1 if on else 0)


def list_capacity(handle):
    return assembly().standin_list_capacity(handle)


def disposed(handle):
    """True once .NET Dispose ran on the object."""
    return assembly().standin_object_disposed(handle) == 1


def collection_from_py(how, obj):
    """A new .NET ArrayList handle holding what .NET read from the Python object, walked as `how`
    ("list", "sequence", "iterator", "iterable"). A Python error met while reading is raised here."""
    return assembly().standin_collection_from_py(_bytes(how), obj)


def _address(o):
    return None if o is None else int(o) if isinstance(o, Address) else id(o)


def collection_from_py_between(how, obj, name, a=None, i=0, b=None):
    """collection_from_py, with .NET calling the named collection callback (as call_callback does,
    its answer and error ignored) after handing out each item and before reading its value. `name`
    may also be a (table, slot, shape) of any callback the product handed over (see callback_at)."""
    table, slot, shape = CALLBACKS[name] if isinstance(name, str) else name
    return assembly().standin_collection_from_py_between(_bytes(how), obj, table, slot, _bytes(shape),
                                                         _address(a), i, _address(b))


def callback_table_size(table):
    """The places .NET knows in the table numbered `table` (as interop/callback_tables.h numbers
    them), 0 past the last table."""
    return assembly().standin_callback_table_size(table)


def callback_at(table, slot):
    """The address of the callback at (table, slot) of what the product handed over: 0 where it
    left the place empty, -1 past the end of the table."""
    return assembly().standin_callback_at(table, slot)


def count_python_calls(on):
    """While on, a profile function of the stand-in's own (no Python code) counts on this thread
    the Python functions that start while a callback of collection_from_py_between runs."""
    set_profile = ctypes.pythonapi.PyEval_SetProfile
    set_profile.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    set_profile.restype = None
    set_profile(ctypes.cast(assembly().standin_count_python_calls, ctypes.c_void_p) if on else None, None)


def python_calls_between():
    """What count_python_calls counted since the last time this was asked."""
    return assembly().standin_python_calls_between()


def _take(address):
    """The Python object at `address`, taking over the new reference a callback handed out."""
    if not address:
        return None
    obj = ctypes.cast(address, ctypes.py_object).value
    ctypes.pythonapi.Py_DecRef(ctypes.py_object(obj))
    return obj


class Address(int):
    """A native address (a handle, an item array) passed to a callback as it is, not as an object."""


def call_callback(name, a=None, i=0, b=None):
    """Calls the named collection callback as .NET does: (answer, variant, object, error text).
    Python objects passed in are handed over as new references (an Address as the bare pointer);
    `object` is the new reference the callback handed out, taken over here; `error` the text of
    the Python error .NET collected through catch-and-clear ('' when none)."""
    table, slot, shape = CALLBACKS[name]
    variant = VariantArg(-1, None)
    out = ctypes.c_void_p()

    def address(o):
        return int(o) if isinstance(o, Address) else id(o)

    answer = assembly().standin_collection_callback(table, slot, _bytes(shape), address(a), i, address(b),
                                                     ctypes.byref(variant), ctypes.byref(out))
    obj = _take(out.value)
    error = _text(assembly().standin_collection_callback_error())
    return answer, variant, obj, error


# ---- bound classes ------------------------------------------------------------------------------
# The emulated classes keep a property bag per object: a setter stores, a getter answers what was
# stored or its kind's neutral value, and the result of the next call of any entry point can be
# scripted. Values are written as texts:
#     "null", "int 5", "double 1.5", "bool 1", "str abc" ("str" alone: the empty string),
#     "bytes 00ff", "guid <32 hex digits>", "datetime <ticks> <kind> [<offset>]",
#     "object Brivex.Diagram.Shape" (a new object), "handle <address>" (the object of a live handle).
# A stored property reads back in the same words: a DateTime as "int <ticks | kind << 62>", a Guid
# as "bytes ...", an object as "object <type>#<id>".

_CONTROLS["assembly"].extend([
    ("standin_script_result", _c.c_int, [_c.c_char_p, _c.c_char_p, _c.c_char_p]),
    ("standin_script_results_clear", None, []),
    ("standin_property_text", _c.c_char_p, [_c.c_void_p, _c.c_char_p]),
    ("standin_static_property_text", _c.c_char_p, [_c.c_char_p, _c.c_char_p]),
    ("standin_set_property", _c.c_int, [_c.c_void_p, _c.c_char_p, _c.c_char_p]),
    ("standin_record_type", _c.c_char_p, [_c.c_void_p]),
])


def script_result(type_name, method, value):
    """The next call of (wrapper type, entry point) answers `value`, a value text."""
    if not assembly().standin_script_result(_bytes(type_name), _bytes(method), _bytes(value)):
        raise ValueError("not a value text: %r" % (value,))


def clear_scripted_results():
    assembly().standin_script_results_clear()


def property_text(handle, name):
    """What the object's property (by its .NET name) holds, as a value text; None when nothing is stored."""
    return _text(assembly().standin_property_text(handle, _bytes(name)))


def static_property_text(type_name, name):
    """The same for a static property of the class with that .NET full name."""
    return _text(assembly().standin_static_property_text(_bytes(type_name), _bytes(name)))


def set_property(handle, name, value):
    """Stores a value text in the object's property bag, as a setter would."""
    if not assembly().standin_set_property(handle, _bytes(name), _bytes(value)):
        raise ValueError("cannot store %r in %r" % (value, name))


def record_type(handle):
    """The .NET full type name of the object a live handle designates, None for a handle that is not live."""
    return _text(assembly().standin_record_type(handle))


def datetime_word(ticks, kind=0):
    """The DateTime word .NET keeps, a signed 64-bit integer: ticks with the kind (0 unspecified,
    1 UTC, 2 local) in the two high bits."""
    word = ticks | (kind << 62)
    return word - (1 << 64) if word >= 1 << 63 else word


_CONTROLS["assembly"].extend([
    ("standin_script_answer", None, [_c.c_char_p, _c.c_char_p, _c.c_longlong]),
    ("standin_script_answers_clear", None, []),
])


def script_answer(type_name, method, value):
    """The next call of (type, entry point) answers the integer `value` at once, doing nothing and
    raising nothing: a .NET side that fails without saying why, or answers outside the expected range."""
    assembly().standin_script_answer(_bytes(type_name), _bytes(method), value)


def clear_scripted_answers():
    assembly().standin_script_answers_clear()
