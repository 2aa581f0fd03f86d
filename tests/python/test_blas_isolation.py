"""The module uses no BLAS: a call leaves the BLAS that NumPy uses as the caller set it, and
importing and running the module loads no BLAS library into the process.

threadpoolctl reads each loaded BLAS library's own thread setting.
"""

import subprocess
import sys

import pytest

pytest.importorskip("threadpoolctl")


# Run in a fresh interpreter: a side effect made once per process (on the first search, say)
# would be missed by a test that runs after other calls. Prints NumPy's BLAS file and thread
# count before and after the call.
_KEEP_THREADS = """
import sys
import numpy as np
import threadpoolctl
import vantrel

def numpy_blas():
    info = threadpoolctl.ThreadpoolController().info()
    blas = [lib for lib in info if lib["user_api"] == "blas"]
    assert blas, info
    return blas[0]

threads, sparse = int(sys.argv[1]), sys.argv[2] == "sparse"
rng = np.random.default_rng(5)
data = rng.normal(size=(3000, 3))
y = (data[:, 0] > 0).astype(int)
numpy_only = threadpoolctl.ThreadpoolController().select(filepath=numpy_blas()["filepath"])
with numpy_only.limit(limits=threads):
    before = numpy_blas()
    points = vantrel.ridgewalk(data, y, n_points=64, sparse=sparse, seed=3)
    assert len(points) > 0
    after = numpy_blas()
print(before["filepath"], before["num_threads"], after["filepath"], after["num_threads"])
"""


@pytest.mark.parametrize("sparse", [False, True])
@pytest.mark.parametrize("threads", [2, 3])
def test_call_keeps_numpy_blas_threads(threads, sparse):
    out = subprocess.run([sys.executable, "-c", _KEEP_THREADS, str(threads),
                          "sparse" if sparse else "dense"],
                         check=True, capture_output=True, text=True).stdout.split()
    before_file, before_threads, after_file, after_threads = out
    assert int(before_threads) == threads
    assert after_file == before_file
    assert int(after_threads) == threads


# In a fresh interpreter, so that the libraries mapped before the module's import are NumPy's
# alone; prints each file the import and the calls mapped.
_NEW_FILES = """
import sys, warnings
import numpy as np

def mapped():
    return {line.split()[-1] for line in open("/proc/self/maps") if line.split()[-1].startswith("/")}

np.dot(np.ones((4, 4)), np.ones((4, 4)))
before = mapped()
import vantrel
rng = np.random.default_rng(6)
data = rng.normal(size=(2000, 8))
y = (data[:, 1] > 0).astype(int)
with warnings.catch_warnings():
    warnings.simplefilter("ignore", RuntimeWarning)
    vantrel.ridgewalk(data, y, n_points=64, seed=1, parallel=True)
    vantrel.ridgewalk(data.astype(np.float32), y, n_points=64, sparse=False, seed=1)
print("\\n".join(sorted(mapped() - before)))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/maps")
def test_module_loads_no_blas_library():
    out = subprocess.run([sys.executable, "-c", _NEW_FILES], check=True, capture_output=True,
                         text=True).stdout.split()
    # The import maps the module itself, so an empty list would mean the check saw nothing.
    assert any("vantrel" in path.rsplit("/", 1)[-1] for path in out), out
    blas = [path for path in out
            if any(word in path.rsplit("/", 1)[-1].lower() for word in ("blas", "lapack", "mkl"))]
    assert not blas, out
