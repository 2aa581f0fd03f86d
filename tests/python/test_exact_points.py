"""Returned points lie on the bisector of their true pair: near-ties ranked by distance,
coordinates mapped back in double precision, whatever the data's offset or magnitude."""

import warnings

import numpy as np
import pytest

import vantrel

GAP = 1e-6  # of the data's range


def stored_rows(data):
    """The rows as the module keeps them, in float64: single-precision normalised values
    mapped back, and the centre and range that map them."""
    x = np.asarray(data, dtype=np.float64)
    lo, hi = x.min(axis=0), x.max(axis=0)
    center = 0.5 * lo + 0.5 * hi
    span = (hi - lo).max()
    normalised = ((x - center) / span).astype(np.float32).astype(np.float64)
    return normalised, center, span


def gaps(data, y, points):
    """Each point's distance to its nearest other-class row minus that to its nearest row,
    relative to the range, by brute force in float64 on the stored rows."""
    rows, center, span = stored_rows(data)
    y = np.asarray(y)
    p = (np.asarray(points, dtype=np.float64) - center) / span
    result = []
    for start in range(0, len(p), 32):
        block = p[start:start + 32]
        dist = np.sqrt(((block[:, None, :] - rows[None, :, :]) ** 2).sum(axis=2))
        best = dist.argmin(axis=1)
        other = np.where(y[None, :] != y[best][:, None], dist, np.inf).min(axis=1)
        result.append(other - dist[np.arange(len(block)), best])
    return np.concatenate(result)


def cluster_line():
    return np.array([[-0.5], [0.4], [0.40009996], [0.4002], [0.5]], np.float32), [1, 0, 0, 1, 0]


def many_classes_line():
    rng = np.random.default_rng(3)
    return rng.uniform(-0.5, 0.5, (5000, 1)).astype(np.float32), rng.integers(0, 9, 5000)


def dense_plane():
    rng = np.random.default_rng(4)
    return rng.uniform(-0.5, 0.5, (200_000, 2)), rng.integers(0, 2, 200_000)


def plane(offset=0.0, factor=1.0):
    rng = np.random.default_rng(5)
    return rng.uniform(0.0, 1.0, (60, 2)) * factor + offset, rng.integers(0, 2, 60)


CASES = [
    pytest.param(cluster_line, {"n_points": 200, "sparse": False}, id="1e-4-cluster-dense"),
    pytest.param(cluster_line, {"n_points": 3, "sparse": True}, id="1e-4-cluster-sparse"),
    pytest.param(many_classes_line, {"n_points": 2000, "sparse": False}, id="5000-rows-9-classes"),
    pytest.param(dense_plane, {"n_points": 500, "sparse": False}, id="200000-rows-plane"),
    pytest.param(lambda: plane(offset=1e6), {"n_points": 300, "sparse": False}, id="shifted-1e6"),
    pytest.param(lambda: plane(factor=1e-300), {"n_points": 300, "sparse": False}, id="tiny-1e-300"),
    pytest.param(lambda: plane(factor=1e-42), {"n_points": 300, "sparse": False}, id="tiny-1e-42"),
]


@pytest.mark.parametrize("make, kwargs", CASES)
def test_points_lie_on_the_bisector_of_their_nearest_pair(make, kwargs):
    data, y = make()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        points = vantrel.ridgewalk(data, y, tol=0.0, max_iter=100, seed=1, **kwargs)
    assert points
    gap = gaps(data, y, points)
    assert np.all(gap <= GAP), (np.sum(gap > GAP), gap.max())


def test_sparse_finds_the_boundary_inside_a_tight_cluster():
    # The class-0 row at 0.40009996 and the class-1 row at 0.4002 meet at 0.40015.
    data, y = cluster_line()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        points = vantrel.ridgewalk(data, y, n_points=3, tol=0.0, sparse=True, seed=1)
    middle = (np.float64(np.float32(0.40009996)) + np.float64(np.float32(0.4002))) / 2
    assert any(abs(p[0] - middle) <= GAP for p in points), points
