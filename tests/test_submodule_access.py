"""The sub-modules are attributes of the root module only: neither the import nor any use of them
enters one in sys.modules."""

USE_EVERY_SUBMODULE = """
import json, pickle, sys
import brivex.diagram as m
def entered():
    return sorted(n for n in sys.modules if n.startswith("brivex.diagram."))
out = [entered()]
for name in ("activexcontrols", "autolayout", "digitalsignatures", "lowcode", "manipulation", "printing",
             "properties", "saving", "vba"):
    sub = getattr(m, name)
    for attr, value in sorted(vars(sub).items()):
        if attr.startswith("__"):
            continue
        if "_brivex_clr_host" in vars(value):
            try:
                value()
            except TypeError:  # no constructor, or one that needs arguments
                pass
        else:
            member = list(value)[0]
            assert pickle.loads(pickle.dumps(member)) is member
    exec("from brivex.diagram import %s as again" % name)
    assert again is sub
    out.append(entered())
try:
    import brivex.diagram.saving
    out.append("imported")
except ImportError as e:
    out.append(type(e).__name__)
out.append(entered())
print("@@" + json.dumps(out))
"""


def test_no_submodule_enters_sys_modules(run_py):
    out = run_py(USE_EVERY_SUBMODULE).json()
    assert out == [[]] * 10 + ["ModuleNotFoundError", []]
