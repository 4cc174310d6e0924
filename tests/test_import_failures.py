"""Import failures of the module builders: when one CPython call of a builder fails, the import
raises the step's ImportError with its code and names, chained onto the builder's error and that
onto the failed call's own error. A shim preloaded into a fresh interpreter fails the one call."""
import os

import pytest

from conftest import STAGE

SHIM = os.path.join(STAGE, "fixtures", "fail_shim", "libbrivex_fail_shim.so")

# Imports the module once and reports the exception chain by __cause__, each link with whether its
# cause is also its context.
CHILD = """
import json
try:
    import brivex.diagram
    out = None
except BaseException as e:
    out = []
    while e is not None:
        out.append([type(e).__name__, str(e), e.__cause__ is e.__context__])
        e = e.__cause__
print("@@" + json.dumps(out))
"""

LOAD = "One or more errors occurred while loading the module 'brivex.diagram' (%d)"

# (call to fail, the builder's error below the import's, the import's code)
CASES = [
    # The private tree: adding _morvik to the root, readying a typed iterator of _generic.
    ("PyModule_AddObject:_morvik",
     "Module initialization internal error (-1002) <brivex.diagram,brivex.diagram._morvik>", -1005),
    ("PyType_Ready:brivex.diagram._morvik._generic._IterWrapper_D86D7C46",
     "Type initialization internal error (-1015) <brivex.diagram._morvik._generic._IterWrapper_D86D7C46>", -1005),
    # The sub-module builders' steps.
    ("PyType_Ready:brivex.diagram.saving.XPSSaveOptions",
     "Type initialization internal error (-1015) <brivex.diagram.saving.XPSSaveOptions>", -1006),
    ("PyModule_AddObject:PdfPermissions",
     "Type initialization internal error (-1014) <brivex.diagram.saving,brivex.diagram.saving.PdfPermissions>",
     -1006),
    ("PyModule_AddObject:LayoutOptions",
     "Type initialization internal error (-1014) <brivex.diagram.autolayout,brivex.diagram.autolayout.LayoutOptions>",
     -1006),
    # The first sub-module built is activexcontrols.
    ("PyModule_AddObject:__package__",
     "Module initialization internal error (-1022) <brivex.diagram.activexcontrols>", -1006),
    # The root builder adding a built sub-module.
    ("PyModule_AddObject:vba", "Module initialization internal error (-1002) <brivex.diagram,brivex.diagram.vba>",
     -1006),
]


@pytest.mark.parametrize("call,builder,code", CASES, ids=[c[0] for c in CASES])
def test_failed_builder_call_fails_the_import_with_its_code(run_py, call, builder, code):
    preload = [p for p in (os.environ.get("LD_PRELOAD", ""), SHIM) if p]
    result = run_py(CHILD, env={"LD_PRELOAD": ":".join(preload), "BRIVEX_FAIL_CALL": call})
    function, name = call.split(":")
    assert result.json() == [
        ["ImportError", LOAD % code, True],
        ["ImportError", builder, True],
        ["RuntimeError", "injected failure of %s(%s)" % (function, name), True],
    ]
