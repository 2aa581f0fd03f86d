"""The fault exception: what reaches Python when an internal step fails.

NumPy's C API is loaded on the first array conversion; blocking NumPy's core module in a
fresh interpreter makes that load fail, which is a fault and not a user error.
"""

import subprocess
import sys
import textwrap

import pytest

BLOCK_NUMPY = """
import sys
sys.modules["numpy._core._multiarray_umath"] = None
sys.modules["numpy.core._multiarray_umath"] = None
"""


def run_python(source, timeout=120):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(source)],
                          capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


def test_fault_is_not_an_exception():
    lines = run_python(BLOCK_NUMPY + """
import vantrel
try:
    try:
        vantrel.ridgewalk([[0.0, 1.0]], [0, 1])
    except Exception:
        print("caught by except Exception")
except BaseException as fault:
    kind = type(fault)
    print(kind.__module__, kind.__name__, kind.__bases__ == (BaseException,))
    print(len(fault.args), fault.args[0])
    try:
        vantrel.ridgewalk([[0.0, 1.0]], [0, 1])
    except BaseException as again:
        print("same type", type(again) is kind)
""")
    assert lines[0] == "vantrel InternalFault True"
    count, message = lines[1].split(" ", 1)
    assert count == "1"
    assert message.startswith("Failed to access NumPy array API capsule: ")
    assert len(message) > len("Failed to access NumPy array API capsule: ")
    assert lines[2] == "same type True"
    assert len(lines) == 3


def test_entry_errors_do_not_need_numpy():
    # The checks before the array conversion work even when NumPy cannot be loaded.
    lines = run_python(BLOCK_NUMPY + """
import vantrel
for kwargs in ({"n_points": 0}, {"batch_size": 0}, {"sparse": 1}):
    try:
        vantrel.ridgewalk(None, [0, 1], **kwargs)
    except Exception as error:
        print(type(error).__name__, error)
""")
    assert lines == [
        "ValueError n_points must be greater than zero",
        "ValueError batch_size must be greater than zero",
        "TypeError argument 'sparse': 'int' object is not an instance of 'bool'",
    ]


@pytest.mark.parametrize("block", [False, True], ids=["loads", "fails"])
def test_first_numpy_load_from_many_threads(block):
    # All threads reach the first load together while NumPy is still unimported; a thread
    # that waited for the load while holding the interpreter lock would hang this run.
    lines = run_python((BLOCK_NUMPY if block else "") + """
import sys
import threading
import vantrel

assert "numpy" not in sys.modules
sys.setswitchinterval(1e-6)
barrier = threading.Barrier(8)
outcomes = []

def call():
    barrier.wait()
    try:
        vantrel.ridgewalk(None, [0, 1])
    except BaseException as error:
        outcomes.append((type(error), str(error)))

threads = [threading.Thread(target=call) for _ in range(8)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(len(outcomes), len({kind for kind, _ in outcomes}))
kind, message = outcomes[0]
print(kind.__name__, message.split(":")[0])
""", timeout=60)
    assert lines[0] == "8 1"
    if block:
        assert lines[1] == "InternalFault Failed to access NumPy array API capsule"
    else:
        assert lines[1] == ("TypeError data must be a two-dimensional NumPy array with dtype "
                            "float32 or float64")
