"""Loading NumPy's C API: a failure prints nothing, never reaches sys.excepthook, lets
KeyboardInterrupt and SystemExit through unchanged, and is otherwise the fault exception
with the real cause attached. Each run is a fresh interpreter, since the table is loaded
once per process."""

import subprocess
import sys
import textwrap

import pytest

# A stand-in for NumPy's core module whose every attribute raises RAISED.
SCRIPT = """
import sys, types
import numpy as np
import vantrel

hooked = []
sys.excepthook = lambda *args: hooked.append(args)
real = sys.modules["numpy._core._multiarray_umath"]
RAISED = {raised}

class Broken(types.ModuleType):
    def __getattr__(self, name):
        raise RAISED

sys.modules["numpy._core._multiarray_umath"] = Broken("numpy._core._multiarray_umath")
try:
    vantrel.ridgewalk(None, [0, 1])
except BaseException as caught:
    print(type(caught).__name__)
    print(caught is RAISED)
    print(caught.__cause__ is RAISED)
    print(str(caught))
print(len(hooked), hasattr(sys, "last_value"))

# The failed load is not kept: with the real module back, the next call loads the table.
sys.modules["numpy._core._multiarray_umath"] = real
try:
    vantrel.ridgewalk(None, [0, 1])
except TypeError as error:
    print(error)
"""

ARRAY_MESSAGE = "data must be a two-dimensional NumPy array with dtype float32 or float64"


@pytest.mark.parametrize(
    "raised, kind, same, cause, text",
    [
        ("SystemExit(42)", "SystemExit", True, False, "42"),
        ("KeyboardInterrupt()", "KeyboardInterrupt", True, False, ""),
        ("ValueError('no table here')", "InternalFault", False, True,
         "Failed to access NumPy array API capsule: ValueError: no table here"),
        ("AttributeError('_ARRAY_API')", "InternalFault", False, True,
         "Failed to access NumPy array API capsule: AttributeError: _ARRAY_API"),
    ],
)
def test_failed_load(raised, kind, same, cause, text):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(SCRIPT.format(raised=raised))],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    assert proc.stdout.splitlines() == [kind, str(same), str(cause), text, "0 False",
                                        ARRAY_MESSAGE]


def test_array_api_that_is_no_capsule():
    source = """
    import sys, types
    import numpy
    import vantrel
    fake = types.ModuleType("numpy._core._multiarray_umath")
    fake._ARRAY_API = 42
    sys.modules["numpy._core._multiarray_umath"] = fake
    try:
        vantrel.ridgewalk(None, [0, 1])
    except BaseException as caught:
        print(type(caught).__name__, type(caught.__cause__).__name__)
        print(caught)
    """
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(source)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "InternalFault RuntimeError",
        "Failed to access NumPy array API capsule: RuntimeError: _ARRAY_API is not a capsule",
    ]
