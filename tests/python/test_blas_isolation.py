"""A call leaves the BLAS that NumPy uses as the caller set it.

Built from PyPI's packages, the installed module carries its own OpenBLAS (scipy-openblas32,
whose symbols carry a prefix) in vantrel.libs beside it, and whatever the module does with that
library's threads stays inside it. threadpoolctl reads each loaded BLAS library's own thread
setting.
"""

import pathlib

import numpy as np
import pytest

import vantrel

threadpoolctl = pytest.importorskip("threadpoolctl")

BUNDLED = pathlib.Path(vantrel.__file__).with_name("vantrel.libs")


def numpy_blas() -> dict:
    """NumPy's BLAS library as threadpoolctl describes it."""
    info = threadpoolctl.ThreadpoolController().info()
    candidates = [lib for lib in info if lib["user_api"] == "blas"
                  and not pathlib.Path(lib["filepath"]).is_relative_to(BUNDLED)]
    assert candidates, info
    return candidates[0]


@pytest.mark.parametrize("sparse", [False, True])
@pytest.mark.parametrize("threads", [2, 3])
def test_call_keeps_numpy_blas_threads(threads, sparse):
    rng = np.random.default_rng(5)
    data = rng.normal(size=(3000, 3))
    y = (data[:, 0] > 0).astype(int)
    numpy_only = threadpoolctl.ThreadpoolController().select(filepath=numpy_blas()["filepath"])
    with numpy_only.limit(limits=threads):
        before = numpy_blas()
        assert before["num_threads"] == threads
        points = vantrel.ridgewalk(data, y, n_points=64, sparse=sparse, seed=3)
        assert len(points) > 0
        after = numpy_blas()
    assert after["filepath"] == before["filepath"]
    assert after["num_threads"] == threads


@pytest.mark.skipif(not BUNDLED.is_dir(), reason="built against the system's libraries")
def test_bundled_blas_is_a_library_of_its_own():
    rng = np.random.default_rng(6)
    data = rng.normal(size=(500, 2))
    vantrel.ridgewalk(data, (data[:, 1] > 0).astype(int), n_points=8, seed=1)
    loaded = {pathlib.Path(lib["filepath"]).resolve(): lib
              for lib in threadpoolctl.threadpool_info() if lib["user_api"] == "blas"}
    own = [path for path in loaded if path.is_relative_to(BUNDLED.resolve())]
    assert own, loaded
    assert numpy_blas()["filepath"] not in {str(path) for path in own}
