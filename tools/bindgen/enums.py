"""Enumeration bindings: the description format, its checks, and the emitters of the product's and the stand-in's side.

A description `bindings/enums/<Name>.desc` (a sub-module's enumerations lie in the sub-module's
folder) holds one dict:

    {
        'kind': 'enum',
        'name': 'AlignNameValue',        # .NET name = Python type name = file name
        'module': 'saving',              # only for a sub-module's enumeration; root ones leave it out
        'hash': '92FFA233',              # module-side hash (in the generated C++ names)
        'net_hash': '9259BBCC',          # hash ending the .NET wrapper type name
        'flag': True,                    # an IntFlag; leave out for an IntEnum
        'converters': 'both',            # the converters bound members use: 'both', 'py_to_clr',
                                         # 'clr_to_py' or 'none'
        'departures': ['no_undefined'],  # how the members depart from ending with UNDEFINED = -2147483648
        'count': 4,                      # optional self-check: the number of members
        'members': [                     # (UPPER_SNAKE name, int32 value) in definition order
            ('ALIGN_TEXT_LEFT', 1),
            ('UNDEFINED', -2147483648),
        ],
    }

Departures, each checked against the members; an enumeration that declares none must end with
UNDEFINED = -2147483648, so a member lost in copying is caught:
    'no_undefined'     it has no UNDEFINED member
    'undefined_value'  its UNDEFINED has another value or another place (BOOL: UNDEFINED = 0, first)

Both converters are emitted for every enumeration, whatever 'converters' says: the class bindings
name them uniformly and an unused one costs nothing. 'converters' records which ones bound
members use, for the reader checking a description against its table.

The .NET wrapper type is "WrpNs_Brivex.WrpNs_Diagram" (".WrpNs_<Sub>" added for a sub-module, from
its namespace), then ".WrpCs_", the first eight characters of the name, "_" and `net_hash`.

The type names the module pickle imports to find it in `__module__` ("brivex.diagram") and its path
from there in `__qualname__` ("<Name>", or "<module>.<Name>" for a sub-module's enumeration, since
sub-modules are attributes of the root module and not entries of sys.modules). The member checks here are also
what lets the runtime build the type without the enum module's own (families/enum_types.cpp).
"""
import os
import re

import descriptions
from descriptions import HASH_RE, IDENT_RE, DescriptionError, qualified
from emit import UnitNamespace, render

INT32_MIN, INT32_MAX = -2 ** 31, 2 ** 31 - 1
MEMBER_RE = re.compile(r"^[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)*$")
CONVERTERS = ("both", "py_to_clr", "clr_to_py", "none")
DEPARTURES = ("no_undefined", "undefined_value")
KEYS = {"kind", "name", "module", "hash", "net_hash", "flag", "converters", "departures", "count", "members"}


def _fail(desc, text, *args):
    raise DescriptionError("%s: %s" % (desc["_path"], text % args))


def _check_members(desc):
    members = desc["members"]
    if not isinstance(members, list) or not members:
        _fail(desc, "'members' must be a non-empty list of (NAME, value) pairs")
    names, values = set(), set()
    for item in members:
        if not (isinstance(item, tuple) and len(item) == 2):
            _fail(desc, "member %r is not a (NAME, value) pair", item)
        name, value = item
        if not isinstance(name, str) or not MEMBER_RE.match(name):
            _fail(desc, "member name %r is not UPPER_SNAKE_CASE", name)
        if type(value) is not int or not INT32_MIN <= value <= INT32_MAX:
            _fail(desc, "member %s: value %r is not a 32-bit signed integer", name, value)
        if name in names:
            _fail(desc, "member %s is listed twice", name)
        if value in values:
            # An alias would make the value's member ambiguous on the way back from .NET.
            _fail(desc, "member %s repeats the value %d of an earlier member", name, value)
        names.add(name)
        values.add(value)
    count = desc.get("count")
    if count is not None and count != len(members):
        _fail(desc, "'count' says %r members, 'members' lists %d", count, len(members))


def _check_departures(desc):
    departures = desc.get("departures", [])
    if not isinstance(departures, list) or any(d not in DEPARTURES for d in departures):
        _fail(desc, "'departures' must be a list of %s (got %r)", ", ".join(DEPARTURES), departures)
    members = desc["members"]
    undefined = [m for m in members if m[0] == "UNDEFINED"]
    usual = members[-1] == ("UNDEFINED", INT32_MIN)
    if "no_undefined" in departures and undefined:
        _fail(desc, "declares 'no_undefined' but has an UNDEFINED member")
    if "undefined_value" in departures and (not undefined or usual):
        _fail(desc, "declares 'undefined_value' but UNDEFINED = -2147483648 ends the members (or is missing)")
    if not departures and not usual:
        _fail(desc, "the members do not end with UNDEFINED = -2147483648; declare the departure "
                    "('no_undefined' or 'undefined_value')")


def check(desc):
    unknown = sorted(set(k for k in desc if not k.startswith("_")) - KEYS)
    if unknown:
        _fail(desc, "unknown keys %s", ", ".join(unknown))
    descriptions.require(desc, "name", check=IDENT_RE.match, what="must be an identifier")
    for key in ("hash", "net_hash"):
        descriptions.require(desc, key, check=HASH_RE.match, what="must be 8 upper-case hexadecimal digits")
    if "module" in desc:
        descriptions.require(desc, "module", check=IDENT_RE.match, what="must be a sub-module name")
    if not isinstance(desc.get("flag", False), bool):
        _fail(desc, "'flag' must be True or False")
    descriptions.require(desc, "converters", check=lambda v: v in CONVERTERS,
                         what="must be one of %s" % ", ".join(CONVERTERS))
    if "count" in desc and type(desc["count"]) is not int:
        _fail(desc, "'count' must be an int")
    descriptions.require(desc, "members", kind=list)
    _check_members(desc)
    _check_departures(desc)


def check_model(model):
    """A root enumeration must be in the root module's list; a sub-module's must name a described sub-module."""
    submodules = {s["name"] for s in model.submodules}
    listed = set(model.root_types.get("enums", []))
    for desc in model.enums:
        module = desc.get("module")
        if module is None and listed and desc["name"] not in listed:
            _fail(desc, "%s is not among the root enumerations of bindings/root_types.desc", desc["name"])
        if module is not None and module not in submodules:
            _fail(desc, "no sub-module '%s' is described", module)


# ---------------------------------------------------------------------------------------------
# Emitters

def _namespace(desc, model):
    """The .NET namespace of the enumeration: Brivex.Diagram, or its sub-module's."""
    return model.namespace(desc)


def wrapper_type(desc, model):
    spaces = ".".join("WrpNs_" + part for part in _namespace(desc, model).split("."))
    return "%s.WrpCs_%s_%s" % (spaces, desc["name"][:8], desc["net_hash"])


def _source(desc):
    path = desc["_path"].replace(os.sep, "/")
    return path[path.rfind("bindings/"):]


def _output(desc, side):
    module = desc.get("module")
    folder = "%s/enums/%s" % (side, module) if module else "%s/enums" % side
    return "%s/%s.cpp" % (folder, desc["name"])


def _common(desc, model):
    unit = UnitNamespace("%s_%s" % (desc["hash"], desc["name"]))
    return dict(source=_source(desc), E=desc["name"], H=desc["hash"], wrapper=wrapper_type(desc, model),
                unit=unit.name, unit_open=unit.open, unit_close=unit.close)


def emit_enums(model, out):
    for desc in model.enums:
        members = "\n".join('    {"%s", %d},' % member for member in desc["members"])
        out[_output(desc, "product")] = render(
            "enum.cpp.tmpl", full_name="brivex.diagram." + qualified(desc), members=members,
            qualname=qualified(desc),
            count=len(desc["members"]), flag="true" if desc.get("flag") else "false", **_common(desc, model))


def emit_standin_enums(model, out):
    for desc in model.enums:
        out[_output(desc, "standin")] = render(
            "enum_standin.cpp.tmpl", net_type="%s.%s" % (_namespace(desc, model), desc["name"]),
            **_common(desc, model))
