"""Checks shared by the vantrel_explore test modules: a brute-force float64 search over the rows."""

import numpy as np


def brute_force(data, points):
    """Per point: the distance to every row (float64), as a k x n array."""
    rows = np.asarray(data, dtype=np.float64)
    return np.sqrt(((points[:, None, :] - rows[None, :, :]) ** 2).sum(axis=2))


def check_pairs(data, y, found, tol=0.0, rel=1e-5):
    """Every converged point's pair: two rows of different classes, lower index first, both
    as near as its nearest row (the point is on their bisector), that distance reported, and
    the labels those of the rows. Returns the number of points checked.

    A point that converged by a last move within tol (squared, data units) may have moved up
    to sqrt(tol) past the pair it was moved between: its rows may then be 2 sqrt(tol) further
    than its nearest row. With tol 0 a point converges only when its pair stays the same."""
    y = np.asarray(y)
    ok = found.converged
    pairs, points = found.pairs[ok], found.points[ok]
    assert np.all(pairs[:, 0] < pairs[:, 1])
    assert np.all(y[pairs[:, 0]] != y[pairs[:, 1]])
    np.testing.assert_array_equal(found.labels[ok], y[pairs])
    distances = brute_force(data, points)
    nearest = distances.min(axis=1)
    span = float(np.ptp(np.asarray(data, dtype=np.float64), axis=0).max())
    tolerance = rel * span
    slack = tolerance + 2.0 * np.sqrt(tol)
    at = np.arange(len(points))
    np.testing.assert_allclose(distances[at, pairs[:, 0]], nearest, rtol=0, atol=slack)
    np.testing.assert_allclose(distances[at, pairs[:, 1]], nearest, rtol=0, atol=slack)
    np.testing.assert_allclose(found.distances[ok], nearest, rtol=0, atol=slack)
    # Every point's distance is to the nearer row of its pair, where the point is.
    has = found.pairs[:, 0] >= 0
    everyone = brute_force(data, found.points[has])
    at = np.arange(int(has.sum()))
    to_pair = np.minimum(everyone[at, found.pairs[has, 0]], everyone[at, found.pairs[has, 1]])
    np.testing.assert_allclose(found.distances[has], to_pair, rtol=0, atol=tolerance)
    assert np.isnan(found.distances[~has]).all()
    return int(ok.sum())
