"""The module declares that it runs without the global interpreter lock.

The declaration is the Py_mod_gil slot of the module definition, set to Py_MOD_GIL_NOT_USED.
The definition is read back from the imported module with ctypes, so the test checks what the
compiled module really carries, on every interpreter that knows the slot (CPython 3.13+).
"""

import ctypes
import os
import subprocess
import sys
import sysconfig

import pytest

pytestmark = [
    pytest.mark.skipif(sys.version_info < (3, 13), reason="the Py_mod_gil slot exists from CPython 3.13 on"),
    pytest.mark.skipif(sys.implementation.name != "cpython", reason="reads CPython's module definition"),
]

PY_MOD_GIL = 4
PY_MOD_GIL_NOT_USED = 1
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


class PyObjectHead(ctypes.Structure):
    _fields_ = [("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p)]


class PyObjectHeadFreeThreaded(ctypes.Structure):
    _fields_ = [
        ("ob_tid", ctypes.c_size_t),
        ("ob_flags", ctypes.c_uint16),
        ("ob_mutex", ctypes.c_uint8),
        ("ob_gc_bits", ctypes.c_uint8),
        ("ob_ref_local", ctypes.c_uint32),
        ("ob_ref_shared", ctypes.c_ssize_t),
        ("ob_type", ctypes.c_void_p),
    ]


class PyModuleDefBase(ctypes.Structure):
    _fields_ = [
        ("ob_base", PyObjectHeadFreeThreaded if FREE_THREADED else PyObjectHead),
        ("m_init", ctypes.c_void_p),
        ("m_index", ctypes.c_ssize_t),
        ("m_copy", ctypes.c_void_p),
    ]


class PyModuleDefSlot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("value", ctypes.c_void_p)]


class PyModuleDef(ctypes.Structure):
    _fields_ = [
        ("m_base", PyModuleDefBase),
        ("m_name", ctypes.c_char_p),
        ("m_doc", ctypes.c_char_p),
        ("m_size", ctypes.c_ssize_t),
        ("m_methods", ctypes.c_void_p),
        ("m_slots", ctypes.POINTER(PyModuleDefSlot)),
        ("m_traverse", ctypes.c_void_p),
        ("m_clear", ctypes.c_void_p),
        ("m_free", ctypes.c_void_p),
    ]


def module_slots(module):
    """The (slot, value) pairs of a module's definition, up to the terminating zero slot."""
    get_def = ctypes.pythonapi.PyModule_GetDef
    get_def.argtypes = [ctypes.py_object]
    get_def.restype = ctypes.POINTER(PyModuleDef)
    definition = get_def(module)
    assert definition, f"{module.__name__} has no module definition"
    # The name read through the structure shows that its layout matches this interpreter.
    assert definition.contents.m_name == module.__name__.encode()
    slots = definition.contents.m_slots
    assert slots, f"{module.__name__} has no slots: it does not use multi-phase initialisation"
    pairs = []
    for index in range(64):
        if slots[index].slot == 0:
            return pairs
        pairs.append((slots[index].slot, slots[index].value or 0))
    raise AssertionError("the slot array has no terminating zero slot within 64 entries")


@pytest.mark.parametrize("name", ["vantrel", "vantrel_explore._explore"])
def test_definition_declares_gil_not_used(name):
    import importlib

    module = importlib.import_module(name)
    gil_values = [value for slot, value in module_slots(module) if slot == PY_MOD_GIL]
    assert gil_values == [PY_MOD_GIL_NOT_USED], f"Py_mod_gil slot values: {gil_values}"


def test_slot_reader_sees_the_gil_slot_of_a_stdlib_module():
    # math declares Py_mod_gil too: the reader must find it there, so that a failure
    # above points at the module rather than at the layout used to read it.
    import math

    assert (PY_MOD_GIL, PY_MOD_GIL_NOT_USED) in module_slots(math)


NOT_FREE_THREADED = pytest.mark.skipif(
    not FREE_THREADED, reason="only a free-threaded build (3.13t or later) can run without the GIL")


@NOT_FREE_THREADED
def test_import_and_calls_keep_the_gil_disabled():
    # A free-threaded interpreter turns the GIL back on, with a RuntimeWarning, when it
    # imports a module that does not declare itself safe without it. A fresh process without
    # PYTHON_GIL or -X gil shows the imports' own effect, with every warning an error. The
    # state is read at start, after each import and after a call in each mode.
    env = {key: value for key, value in os.environ.items() if key != "PYTHON_GIL"}
    code = (
        "import sys\n"
        "print('start', sys._is_gil_enabled())\n"
        "import numpy\n"
        "print('numpy', sys._is_gil_enabled())\n"
        "import vantrel\n"
        "print('vantrel', sys._is_gil_enabled())\n"
        "data = numpy.array([[0.0, 0.0], [1.0, 1.0], [0.0, 1.0], [1.0, 0.0]])\n"
        "vantrel.ridgewalk(data, [0, 1, 0, 1], n_points=4, sparse=False, seed=1)\n"
        "print('dense', sys._is_gil_enabled())\n"
        "vantrel.ridgewalk(data, [0, 1, 0, 1], n_points=2, seed=1)\n"
        "print('sparse', sys._is_gil_enabled())\n"
        "import vantrel_explore\n"
        "vantrel_explore.project(data, [0, 1, 0, 1], data)\n"
        "print('explore', sys._is_gil_enabled())\n"
    )
    result = subprocess.run([sys.executable, "-W", "error", "-c", code], env=env,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        f"{step} False" for step in ("start", "numpy", "vantrel", "dense", "sparse", "explore")], result.stderr


@NOT_FREE_THREADED
def test_this_test_run_has_the_gil_disabled():
    # The concurrency tests prove something only when this process really runs without the
    # GIL: a test package that turned it back on would make them take turns unnoticed.
    assert not sys._is_gil_enabled()
