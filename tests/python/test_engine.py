"""The search engine seen from Python: exact ties between identical rows, and no change to
the settings of a BLAS library that the caller shares."""

import ctypes
import ctypes.util
import subprocess
import sys
import warnings

import numpy as np
import pytest

import vantrel


@pytest.mark.parametrize("d", [2, 37, 300])
@pytest.mark.parametrize("copies", [30, 200])
@pytest.mark.parametrize("batch_size", [1, 7, 64])
def test_identical_rows_define_one_boundary(d, copies, batch_size):
    # Copies of one row (class 0) and one other row (class 1): one pair, so one point.
    rng = np.random.default_rng(d * 1000 + copies)
    row, other = rng.normal(size=(2, d))
    data = np.vstack([np.tile(row, (copies, 1)), other])
    y = [0] * copies + [1]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        points = vantrel.ridgewalk(data, y, n_points=50, batch_size=batch_size, max_batches=10,
                                   seed=3)
    assert len(points) == 1
    # The point is on the bisector of the two distinct rows.
    p = np.asarray(points[0])
    assert np.linalg.norm(p - row) == pytest.approx(np.linalg.norm(p - other), rel=1e-4)


# Run in a fresh interpreter: a side effect made once per process (on the first search, say)
# would be missed by a test that runs after other calls.
_OBSERVE = """
import ctypes, sys, warnings
import numpy as np
blas = ctypes.CDLL(sys.argv[1])
blas.openblas_get_num_threads.restype = ctypes.c_int
blas.openblas_set_num_threads.argtypes = [ctypes.c_int]
threads = int(sys.argv[2])
blas.openblas_set_num_threads(threads)
if blas.openblas_get_num_threads() != threads:
    print("unsupported")
    sys.exit(0)
import vantrel
rng = np.random.default_rng(4)
data = rng.normal(size=(3000, 40))
y = rng.integers(0, 3, 3000)
with warnings.catch_warnings():
    warnings.simplefilter("ignore", RuntimeWarning)
    vantrel.ridgewalk(data, y, n_points=300, sparse=sys.argv[3] == "sparse", parallel=True, seed=1)
print(blas.openblas_get_num_threads())
"""


@pytest.mark.parametrize("mode", ["dense", "sparse"])
def test_calls_leave_the_blas_thread_count_alone(mode):
    # The system OpenBLAS, which Debian's NumPy runs on: set to 2 threads, it must still say
    # 2 after the calls.
    name = ctypes.util.find_library("openblas")
    if name is None:
        pytest.skip("no shared system OpenBLAS to observe")
    try:
        ctypes.CDLL(name).openblas_get_num_threads
    except (OSError, AttributeError):
        pytest.skip("the OpenBLAS found has no unprefixed thread functions")
    out = subprocess.run([sys.executable, "-c", _OBSERVE, name, "2", mode], check=True,
                         capture_output=True, text=True).stdout.split()
    if out == ["unsupported"]:
        pytest.skip("this OpenBLAS cannot run two threads")
    assert out == ["2"]
