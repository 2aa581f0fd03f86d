"""The search engine seen from Python: exact ties between identical rows. (That a call leaves
the caller's BLAS settings alone is checked in test_blas_isolation.py.)"""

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
