"""Test access to the stand-in assembly's marshaling controls: .NET's end of the static callback table."""

import ctypes

import standin

_c = ctypes
_CONTROLS = [
    ("standin_marshal_read", _c.c_char_p, [_c.py_object, _c.c_char_p]),
    ("standin_marshal_write", _c.py_object, [_c.c_char_p]),
    ("standin_marshal_str", _c.py_object, [_c.c_char_p]),
    ("standin_marshal_bytes", _c.py_object, [_c.c_char_p]),
    ("standin_marshal_read_buffer", _c.c_char_p, [_c.py_object, _c.c_int]),
    ("standin_marshal_release_buffers", _c.c_int, []),
]

_library = []


def _lib():
    # The same file the runtime loaded, so the callbacks the product registered are visible here.
    if not _library:
        lib = ctypes.PyDLL(standin.assembly_path())
        for name, restype, argtypes in _CONTROLS:
            fn = getattr(lib, name)
            fn.restype = restype
            fn.argtypes = argtypes
        _library.append(lib)
    return _library[0]


def read(obj, kind):
    """What .NET receives reading obj as kind ("string", "long", "datetime", ...), as text."""
    return _lib().standin_marshal_read(obj, kind.encode("ascii")).decode("ascii")


def write(text):
    """The object the product builds for a native value, e.g. write("ulonglong 18446744073709551615")."""
    return _lib().standin_marshal_write(text.encode("ascii"))


def str_from_units(units):
    """A str from .NET text given as UTF-16 code units."""
    return _lib().standin_marshal_str(" ".join("%04x" % u for u in units).encode("ascii"))


def bytes_from(data):
    """A .NET byte[] handed back to Python."""
    return _lib().standin_marshal_bytes(bytes(data).hex().encode("ascii"))


def read_buffer(obj, keep=False):
    """A buffer view of obj opened by .NET through the buffer callbacks, described as text."""
    return _lib().standin_marshal_read_buffer(obj, 1 if keep else 0).decode("ascii")


def release_buffers():
    """Releases the views read_buffer kept; the number released."""
    return _lib().standin_marshal_release_buffers()
