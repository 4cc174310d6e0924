"""Arguments refused before anything reaches .NET, with the texts the bindings give: a buffer that
is not contiguous, and a Python object that merely looks like the .NET interface expected."""
import pytest

import brivex.diagram as m
import standin

pytestmark = pytest.mark.usefixtures("fresh_log", "module_handles_balanced")


def test_memory_font_source_refuses_a_strided_buffer():
    # A view with a step gives no buffer to the simple request the converter makes, so the refusal
    # is that of the request, in place of the interpreter's own text.
    with pytest.raises(BufferError) as caught:
        m.MemoryFontSource(memoryview(b"abcdef")[::2])
    assert caught.value.args == ("can't get internal buffer",)
    assert not [e for e in standin.log() if "MemoryFontSource" in e]


def test_python_object_with_a_warning_method_is_no_warning_callback():
    class Listener:
        def warning(self, warning_info):
            pass

    options = m.saving.PdfSaveOptions()
    standin.log_clear()
    with pytest.raises(TypeError) as caught:
        options.warning_callback = Listener()
    assert caught.value.args == ("can't build IWarningCallback value from 'Listener'",)
    assert standin.log() == []  # neither set nor asked whether it is assignable
