"""Extreme but legal input: values near the ends of the double range come back finite, and
sparse limits far beyond what the data can give neither fault nor reserve memory for them."""

import warnings

import numpy as np
import pytest

import vantrel

ridgewalk = vantrel.ridgewalk
TWO_ROWS = np.array([[0.0, 0.0], [1.0, 2.0]])


@pytest.mark.parametrize("sparse", [False, True])
def test_float64_beyond_single_precision_comes_back_finite(sparse):
    data = np.array([[-1e300, 0.0], [1e300, 1e300], [0.0, -1e300]])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        points = ridgewalk(data, [0, 1, 0], n_points=2, sparse=sparse, seed=1)
    assert points
    assert np.isfinite(points).all()
    # Well past the single-precision range, so these are the double values themselves.
    assert np.abs(points).max() > 1e38


def test_range_past_the_double_range_is_accepted():
    data = np.array([[-1e308, 0.0], [1e308, 1.0], [0.0, 0.5]])
    points = np.array(ridgewalk(data, [0, 1, 0], n_points=8, sparse=False, seed=3))
    assert points.shape == (8, 2)
    assert np.isfinite(points).all()
    assert (np.abs(points[:, 0]) <= 1e308).all()


def test_values_map_back_in_double_precision():
    # Range 2 and centre (1, 1): a returned value is exactly 2 p + 1 for the single-precision
    # value p the engine holds, which single precision itself would round.
    data = np.array([[0.0, 0.0], [2.0, 1.0], [1.0, 2.0]])
    points = np.array(ridgewalk(data, [0, 1, 0], n_points=8, sparse=False, seed=5))
    held = (points - 1.0) / 2.0
    assert (held.astype(np.float32).astype(np.float64) == held).all()
    assert (points.astype(np.float32).astype(np.float64) != points).any()


@pytest.mark.parametrize(
    "n_points, max_batches, batch_size",
    [(2**61, 2**40, 2**31 - 1), (2**40, 2**30, 256), (2**63 - 1, 2**63, 1)],
)
def test_huge_sparse_limits_on_two_rows(n_points, max_batches, batch_size):
    # One pair exists: one point and the shortfall warning, at once and without a fault.
    with pytest.warns(RuntimeWarning, match=rf"requested {n_points} distinct boundary points, "
                      rf"but found 1 before reaching max_batches={max_batches}"):
        points = ridgewalk(TWO_ROWS, [0, 1], n_points=n_points, max_batches=max_batches,
                           batch_size=batch_size, seed=2)
    assert len(points) == 1
