"""Module start-up: the module tree, import failures with their codes, folders, joining, tracing."""
import os
import shutil
import sys

import pytest

from conftest import ASSEMBLY, ASSEMBLY_ROOT, CORECLR, IMPORT_CHAIN, RUNTIME_DIR, RUNTIME_ROOT, STAGE, WRAPPER

import brivex.diagram as m

EXCHANGE_PREFIX = "Brivex.Morvik.Interop.ExchangeHost."
LOAD_ERROR = "One or more errors occurred while loading the module 'brivex.diagram' (%d)"


def test_module_tree():
    assert m.__package__ == "brivex.diagram"
    assert m.__path__ == []
    assert m.__doc__ is None
    assert hasattr(m._morvik, "_interop") and hasattr(m._morvik, "_generic")
    assert m._morvik._interop.__name__ == "brivex.diagram._morvik._interop"
    assert m._morvik._generic.__name__ == "brivex.diagram._morvik._generic"
    subs = ["activexcontrols", "autolayout", "digitalsignatures", "lowcode", "manipulation", "printing",
            "properties", "saving", "vba"]
    for name in subs:
        sub = getattr(m, name)
        assert sub.__name__ == "brivex.diagram." + name
        assert sub.__package__ == "brivex.diagram"
    assert isinstance(m._FieldDescrType, type) and isinstance(m._MixMethodDescrType, type)
    assert not hasattr(m, "_IterableWrapper")


def test_pyinstaller_hook_dirs():
    folder = os.path.dirname(m.__file__)
    expected = [os.path.join(folder, "__pyinstaller")] + [
        os.path.join(folder, name, "__pyinstaller") for name in ("diagram", "mirvane", "zellom", "tamlin")]
    assert m.get_pyinstaller_hook_dirs() == expected
    with pytest.raises(TypeError):
        m.get_pyinstaller_hook_dirs(1)


def test_version_attributes_print():
    assert str(m.VERSION) == "26.8.0.0"
    assert str(m._BACKWARD_COMPATIBILITY_THRESHOLD) == "22.6.0.0"
    assert type(m.VERSION) is m._ModuleVersionType


def test_callbacks_registered_in_order(run_py):
    # The order of registration is part of the contract with the .NET side.
    code = '''
import json, standin
import brivex.diagram
print("@@" + json.dumps(standin.log()))
'''
    log = run_py(code).json()
    names = ["SetExceptionCallback", "SetCatchAndClearErrorCallback", "SetU16StrBuilderCallback",
             "SetPyStrBuilderCallback", "SetPyUnraisableStrBuilderCallback", "SetPyObjApiCallbacks",
             "SetPyStaticCallbacks", "SetPyGenericCallbacks", "SetPyBytesBuilderCallback", "InitServices"]
    calls = [entry.split("(")[0].rsplit(".", 1)[1] for entry in log if entry.startswith(EXCHANGE_PREFIX)]
    assert calls == names


def _brivex_without(tmp_path, missing):
    """A package folder holding the built modules but one sibling."""
    pkg = tmp_path / "brivex"
    pkg.mkdir()
    src = os.path.dirname(m.__file__)
    for entry in os.listdir(src):
        if not entry.startswith(missing + "."):
            os.symlink(os.path.join(src, entry), str(pkg / entry))
    return str(tmp_path)


def _copy_runtime(folder, with_coreclr=True):
    os.makedirs(folder)
    shutil.copy(WRAPPER, folder)
    if with_coreclr:
        shutil.copy(CORECLR, folder)


def _chain_of(run_py, prologue="", env=None, unset=(), attempts=1):
    code = IMPORT_CHAIN + prologue + "\nprint('@@' + json.dumps([attempt() for _ in range(%d)]))\n" % attempts
    result = run_py(code, env=env, unset=unset)
    return result.json()


SIBLING_ROWS = [
    # (case, env, code, expected texts along the cause chain)
    ("zellom too old", {"BRIVEX_STANDIN_ZELLOM_VERSION": "24.5.2.9"}, -1008,
     ["Unable to import module dependencies. Cannot import the brivex.zellom module. The brivex.zellom module "
      "found has a version ('24.5.2.9') that is lower than the referenced version of that module ('24.5.3.0')."]),
    ("zellom threshold above reference", {"BRIVEX_STANDIN_ZELLOM_THRESHOLD": "24.5.3.1"}, -1008,
     ["Unable to import module dependencies. Cannot import the brivex.zellom module. The installed version of "
      "the module ('24.5.3.0') is not compatible with the referenced vesion of the module ('24.5.3.0'). The "
      "installed version of the module is not compatible with the module versions < '24.5.3.1'. Update dendend "
      "module 'brivex.diagram' to a latest version."]),
    ("zellom without threshold", {"BRIVEX_STANDIN_ZELLOM_OMIT": "_BACKWARD_COMPATIBILITY_THRESHOLD"}, -1008,
     ["Unable to import module dependencies. Cannot import the brivex.zellom module. The brivex.zellom module "
      "found does not have 'BACKWARD_COMPATIBILITY_THRESHOLD' attribute to check version compatibility."]),
    ("mirvane without VERSION", {"BRIVEX_STANDIN_MIRVANE_OMIT": "VERSION"}, -1009,
     ["Unable to import module dependencies. Cannot import the brivex.mirvane module. The brivex.mirvane module "
      "found does not have 'VERSION' attribute to check version compatibility."]),
    ("mirvane VERSION not a version object", {"BRIVEX_STANDIN_MIRVANE_BAD_VERSION": "1"}, -1009,
     ["Unable to import module dependencies. Cannot import the brivex.mirvane module. The brivex.mirvane module "
      "found has a 'VERSION' attribute that is not a version object."]),
    ("mirvane without Type capsule", {"BRIVEX_STANDIN_MIRVANE_OMIT": "_C_APIT_Type"}, -1009,
     ["can't import capsule 'brivex.mirvane._C_APIT_Type'"]),
    ("zellom without capsule", {"BRIVEX_STANDIN_ZELLOM_OMIT": "_C_APIF"}, -1008,
     ["can't import capsule 'brivex.zellom._C_APIF'"]),
    ("newer zellom at the threshold", {"BRIVEX_STANDIN_ZELLOM_VERSION": "25.0.0.0",
                                       "BRIVEX_STANDIN_ZELLOM_THRESHOLD": "24.5.3.0"}, None, None),
    ("numeric part order", {"BRIVEX_STANDIN_MIRVANE_VERSION": "24.10.0.0"}, None, None),
]


@pytest.mark.parametrize("case,env,code,texts", SIBLING_ROWS, ids=[r[0] for r in SIBLING_ROWS])
def test_sibling_contract(run_py, case, env, code, texts):
    chain = _chain_of(run_py, env=env)[0]
    if code is None:
        assert chain is None
        return
    assert chain[0] == ["ImportError", LOAD_ERROR % code]
    assert [c[1] for c in chain[1:1 + len(texts)]] == texts


def test_missing_sibling(run_py, tmp_path):
    path = _brivex_without(tmp_path, "mirvane")
    # The built package folder must leave the path: brivex is a namespace package and would
    # otherwise find mirvane there.
    built = os.path.dirname(os.path.dirname(m.__file__))
    rest = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p and p != built]
    env = {"PYTHONPATH": os.pathsep.join([path] + rest)}
    chain = _chain_of(run_py, env=env)[0]
    assert chain[0] == ["ImportError", LOAD_ERROR % -1009]
    assert chain[1] == ["ImportError", "Unable to import module dependencies. Cannot import the brivex.mirvane "
                        "module. The module not found or errors occurred while initializing it."]
    assert chain[2][0] == "ModuleNotFoundError"


def _host_failure(run_py, tmp_path, row):
    if row == "no wrapper":
        return _chain_of(run_py, env={"NETCORE_WRAPPER_NETCORE_DIR_brivex": str(tmp_path)}, attempts=2)
    if row == "no symbol":
        return _chain_of(run_py, env={"NETCORE_WRAPPER_NETCORE_DIR_brivex": os.path.join(STAGE, "fixtures", "nosym")},
                         attempts=2)
    if row == "no coreclr":
        _copy_runtime(str(tmp_path / "netcore8.0"), with_coreclr=False)
        return _chain_of(run_py, env={"NETCORE_WRAPPER_NETCORE_DIR_brivex": str(tmp_path)}, attempts=2)
    if row == "domain fails":
        prologue = "import standin\nstandin.script_initialize_failure(-1)\n"
        return _chain_of(run_py, prologue=prologue, attempts=2)
    prologue = "import standin\nstandin.hide(%r, %r)\n" % row
    return _chain_of(run_py, prologue=prologue, attempts=2)


def _missing(type_name, method):
    return ("While initializing the host for the '%s (Assembly=WrpInterop.Brivex.Diagram)' type, an error "
            "occurred - Method '%s' not found (error=-2146233069)" % (type_name, method))


EXCHANGE = "Brivex.Morvik.Interop.ExchangeHost"
OBJECT = "Brivex.Morvik.Interop.ObjectHost"
HOST_ROWS = [
    ("no wrapper", "DynamicLibrary::load"),
    ("no symbol", "No such symbol: coreclr_wrap_shutdown"),
    ("no coreclr", "init coreclr wap"),
    ("domain fails", "coreclr_initialize failed (0xffffffff) [<APP_DOMAIN_NAME>='BrivexCLRHostDomain',"),
    ((EXCHANGE, "InitServices"), _missing(EXCHANGE, "InitServices")),
    ((EXCHANGE, "SetPyStrBuilderCallback"), _missing(EXCHANGE, "SetPyStrBuilderCallback")),
    ((OBJECT, "Dispose"), _missing(OBJECT, "Dispose")),
]


@pytest.mark.parametrize("row,text", HOST_ROWS, ids=[str(r[0]) for r in HOST_ROWS])
def test_host_start_failure(run_py, tmp_path, row, text):
    first, second = _host_failure(run_py, tmp_path, row)
    assert first[0] == ["ImportError", LOAD_ERROR % -1007]
    assert first[1][0] == "TypeError"
    assert first[1][1].startswith(text)
    # A second import in the same process fails the same way, cleanly.
    assert second[:2] == first[:2]


def test_domain_failure_text_lists_properties(run_py, tmp_path):
    first, _ = _host_failure(run_py, tmp_path, "domain fails")
    text = first[1][1]
    exe = os.path.realpath(sys.executable)
    assert "<HOST_EXE_PATH>='%s'" % exe in text
    assert ",<TRUSTED_PLATFORM_ASSEMBLIES>=''," in text
    assert ",<AppDomainCompatSwitch>='UseLatestBehaviorWhenTFMNotSpecified']" in text
    keys = ["<APP_PATHS>", "<APP_NI_PATHS>", "<NATIVE_DLL_SEARCH_DIRECTORIES>"]
    assert all(k in text for k in keys)


def test_exchange_failure_registers_nothing(run_py):
    code = IMPORT_CHAIN + """
import standin
standin.hide('Brivex.Morvik.Interop.ExchangeHost', 'InitServices')
attempt()
print('@@' + json.dumps(standin.callback_registered('SetExceptionCallback')))
"""
    assert run_py(code).json() == 0


def test_object_host_failure_keeps_callbacks(run_py):
    code = IMPORT_CHAIN + """
import standin
standin.hide('Brivex.Morvik.Interop.ObjectHost', 'Dispose')
attempt()
print('@@' + json.dumps(standin.callback_registered('SetExceptionCallback')))
"""
    assert run_py(code).json() == 1


def _trace(run_py, env=None, prologue="", unset=()):
    code = IMPORT_CHAIN + prologue + "\nprint('@@' + json.dumps(attempt()))\n"
    full = {"COREHOST_TRACE": "1"}
    full.update(env or {})
    return run_py(code, env=full, unset=unset)


def _trace_value(out, key):
    for line in out.splitlines():
        if line.startswith(key + ": '"):
            return line[len(key) + 3:line.rindex("'")]
    raise AssertionError("no %s line in:\n%s" % (key, out))


def test_runtime_folder_newest_holding_library(run_py, tmp_path):
    for name in ("netcore6.0", "netcore9.0", "netcore10.0", "netcore8.0"):
        os.makedirs(str(tmp_path / name))
    _copy_runtime(str(tmp_path / "holder" / "netcore9.0"))
    os.rmdir(str(tmp_path / "netcore9.0"))
    os.symlink(str(tmp_path / "holder" / "netcore9.0"), str(tmp_path / "netcore9.0"))
    _copy_runtime(str(tmp_path / "x"))
    with open(str(tmp_path / "netcore11.0"), "w") as f:  # a regular file is not a runtime folder
        f.write("")
    # netcore10.0 is tried first (10 > 9 numerically) but lacks the library; the symlink 9.0 has it.
    result = _trace(run_py, env={"NETCORE_WRAPPER_NETCORE_DIR_brivex": str(tmp_path) + "/"})
    assert _trace_value(result.stdout, "NETCORE_DIR") == str(tmp_path) + "/netcore9.0"
    assert result.json() is None


@pytest.mark.parametrize("value", [None, ""])
def test_runtime_folder_falls_back_to_executable(run_py, value):
    env = {} if value is None else {"NETCORE_WRAPPER_NETCORE_DIR_brivex": value}
    unset = ("NETCORE_WRAPPER_NETCORE_DIR_brivex",) if value is None else ()
    result = _trace(run_py, env=env, unset=unset)
    exe_dir = os.path.dirname(os.path.realpath(sys.executable))
    assert _trace_value(result.stdout, "NETCORE_DIR") == exe_dir
    assert result.json()[0] == ["ImportError", LOAD_ERROR % -1007]


def test_assembly_folder_order(run_py, tmp_path):
    root = tmp_path / "asm"
    for name in ("a", "velkan", "b"):
        os.makedirs(str(root / name))
    os.symlink(os.path.dirname(ASSEMBLY), str(root / "diagram"))
    listing = [e for e in os.listdir(str(root))]
    expected = [str(root / e) for e in reversed(listing) if e != "velkan"] + [str(root / "velkan"), RUNTIME_DIR]
    result = _trace(run_py, env={"NETCORE_WRAPPER_ASSEMBLY_DIR_brivex": str(root)})
    assert _trace_value(result.stdout, "PRODUCT_ASSEMBLY_DIR") == ":".join(expected)
    assert result.json() is None


def test_assembly_folder_unset_is_executable_folder(run_py):
    result = _trace(run_py, unset=("NETCORE_WRAPPER_ASSEMBLY_DIR_brivex",))
    exe_dir = os.path.dirname(os.path.realpath(sys.executable))
    assert _trace_value(result.stdout, "PRODUCT_ASSEMBLY_DIR") == exe_dir + ":" + RUNTIME_DIR


@pytest.mark.parametrize("value,enabled", [("0", False), ("-1", False), ("abc", False), ("", False),
                                           ("1", True), ("2", True)])
def test_trace_switch(run_py, value, enabled):
    result = _trace(run_py, env={"COREHOST_TRACE": value})
    assert result.json() is None
    lines = result.stdout.split("\n")
    if enabled:
        assert lines[0] == "CLR host tracing enabled\r"
        assert "Initializing .NET Core host...\r" in lines
        assert "Default AppDomain ready.\r" in lines
        # The module that loaded the library shuts the runtime down at exit.
        assert "Shutdowning .NET Core host...\r" in lines
    else:
        assert result.stdout.startswith("@@")


def test_joined_library_is_reused(run_py):
    prologue = """
import ctypes, os, standin
wrap = ctypes.CDLL(%r, mode=ctypes.RTLD_GLOBAL)
assert wrap.coreclr_wrap_load(%r.encode()) != 0
keys = (ctypes.c_char_p * 1)(b"APP_PATHS")
values = (ctypes.c_char_p * 1)(%r.encode())
assert wrap.coreclr_wrap_initialize(b"/other", b"OtherDomain", 1, keys, values) == 0
""" % (WRAPPER, CORECLR, os.path.dirname(ASSEMBLY))
    code = IMPORT_CHAIN + prologue + """
r = attempt()
print('@@' + json.dumps([r, standin.initialize_count(), standin.domain_name()]))
"""
    result = run_py(code, env={"COREHOST_TRACE": "1"})
    chain, inits, domain = result.json()
    assert chain is None
    assert inits == 1 and domain == "OtherDomain"
    lines = result.stdout.split("\n")
    assert "Using existed module...\r" in lines
    assert "Creating default AppDomain...\r" not in lines
    assert "Shutdowning .NET Core host...\r" not in lines


def test_an_import_of_the_module_during_its_start_up_is_refused(run_py):
    # Python code the start-up runs, here an import hook asked for a sibling module, imports the
    # module again on the same thread: that import fails, and the one start-up goes on, so the
    # module's own enumeration members are what its methods take.
    result = run_py("""
        import json, sys
        inner = []
        class Hook:
            def find_spec(self, name, path=None, target=None):
                if name == "brivex.mirvane" and not inner:
                    inner.append(None)
                    try:
                        import brivex.diagram as early
                        inner[0] = ["module", early.SaveFileFormat.VSDX.name]
                    except ImportError as e:
                        inner[0] = ["ImportError", str(e)]
                return None
        sys.meta_path.insert(0, Hook())
        import brivex.diagram as m
        import standin
        m.Diagram().save("out.vsdx", m.SaveFileFormat.VSDX)
        print("@@" + json.dumps([inner, sys.modules["brivex.diagram"] is m, standin.initialize_count()]))
    """)
    assert result.json() == [[["ImportError", "brivex.diagram cannot be imported during its own start-up"]], True, 1]
