"""What the dense and sparse modes return, checked against independent NumPy geometry."""

import warnings

import numpy as np
import pytest

import vantrel
from datagen import interleaved, scattered, two_rows


def pairs_and_gap(data, y, points):
    """Each point's (nearest row, nearest other-class row) and the difference of their
    squared distances relative to the squared data span, in float64 on input coordinates."""
    x = data.astype(np.float64)
    p = np.asarray(points, dtype=np.float64)
    dist = ((p[:, None, :] - x[None, :, :]) ** 2).sum(axis=2)
    best = dist.argmin(axis=1)
    other = np.where(y[None, :] != y[best][:, None], dist, np.inf)
    second = other.argmin(axis=1)
    rows = np.arange(len(p))
    span = np.ptp(x, axis=0).max()
    gap = np.abs(dist[rows, best] - dist[rows, second]) / span**2
    pairs = [tuple(sorted(t)) for t in zip(best.tolist(), second.tolist())]
    return pairs, gap


def candidate_pairs(data, y, points, rel=1e-6):
    """For each point, every pair (nearest row, nearest other-class row) that is nearest up
    to single-precision rounding: exact ties at Voronoi vertices make the pair ambiguous."""
    x = data.astype(np.float64)
    p = np.asarray(points, dtype=np.float64)
    dist = ((p[:, None, :] - x[None, :, :]) ** 2).sum(axis=2)
    eps = rel * np.ptp(x, axis=0).max() ** 2
    result = []
    for row in dist:
        near = np.flatnonzero(row <= row.min() + eps)
        pairs = set()
        for a in near:
            other = np.where(y != y[a], row, np.inf)
            for b in np.flatnonzero(other <= other.min() + eps):
                pairs.add((min(a, b), max(a, b)))
        result.append(pairs)
    return result


def has_distinct_representatives(candidates):
    """Whether every point can be given its own pair out of its candidates (a matching)."""
    owner = {}

    def assign(i, seen):
        for pair in candidates[i]:
            if pair in seen:
                continue
            seen.add(pair)
            if pair not in owner or assign(owner[pair], seen):
                owner[pair] = i
                return True
        return False

    return all(assign(i, set()) for i in range(len(candidates)))


def sparse(data, y, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return vantrel.ridgewalk(data, y, **kwargs)


# -- seeds, both modes -------------------------------------------------------------------

# A seed fixes the result, whether the per-point work runs on the thread pool or not.
@pytest.mark.parametrize(
    "make_data, kwargs",
    [
        pytest.param(interleaved, dict(n_points=500, sparse=False, seed=3), id="dense"),
        pytest.param(lambda: interleaved(n=1000, d=3, classes=4, seed=15),
                     dict(n_points=400, batch_size=50, max_batches=30, seed=21), id="sparse"),
        pytest.param(scattered, dict(n_points=30, sparse=False, seed=12), id="dense-small"),
        # Falls short of n_points: the points found by then repeat too.
        pytest.param(scattered, dict(n_points=30, batch_size=16, max_batches=3, seed=12),
                     id="sparse-short"),
    ],
)
def test_seeded_calls_repeat_with_or_without_threads(make_data, kwargs):
    data, y = make_data()
    first = sparse(data, y, **kwargs)
    assert first
    assert sparse(data, y, **kwargs) == first
    assert sparse(data, y, parallel=False, **kwargs) == first
    assert sparse(data, y, **{**kwargs, "seed": kwargs["seed"] + 1}) != first


@pytest.mark.parametrize("mode", [dict(sparse=False), dict(sparse=True)])
def test_unseeded_calls_differ(mode):
    data, y = interleaved()
    a = sparse(data, y, n_points=50, **mode)
    b = sparse(data, y, n_points=50, **mode)
    assert a != b


# -- dense mode --------------------------------------------------------------------------

def test_dense_converged_points_are_equidistant_from_their_pair():
    # With tol = 0 a point converges only when its pair repeats, so it sits on the bisector
    # of the pair that its own position has.
    data, y = interleaved(n=400, d=3, classes=3, seed=5)
    points = vantrel.ridgewalk(data, y, n_points=300, sparse=False, seed=9, tol=0.0,
                               max_iter=300)
    _, gap = pairs_and_gap(data, y, points)
    assert np.all(gap < 1e-5), np.sort(gap)[-5:]


def test_dense_in_one_dimension():
    data = np.array([[0.0], [1.0], [2.0], [3.0]])
    y = [0, 0, 1, 1]
    points = vantrel.ridgewalk(data, y, n_points=20, sparse=False, seed=1)
    assert len(points) == 20 and all(len(p) == 1 for p in points)
    # The only boundary of this line is the midpoint of rows 1 and 2.
    assert all(p[0] == 1.5 for p in points)


def test_constant_column_keeps_its_value():
    data, y = interleaved(n=200, d=3, seed=2)
    data[:, 1] = 3.25
    for mode in (dict(sparse=False), dict(sparse=True)):
        points = sparse(data, y, n_points=100, seed=4, **mode)
        assert points and all(p[1] == 3.25 for p in points)


def test_every_coordinate_is_a_held_value_mapped_back_in_double():
    # Each value is p * range + centre in double precision, for the single-precision value p
    # the engine holds: never rounded to single precision afterwards.
    data, y = interleaved(n=300, d=4, seed=6)
    data *= np.pi * 1e3
    lo, hi = data.min(axis=0), data.max(axis=0)
    center, span = 0.5 * lo + 0.5 * hi, (hi - lo).max()
    for mode in (dict(sparse=False), dict(sparse=True)):
        values = np.asarray(sparse(data, y, n_points=100, seed=2, **mode))
        held = ((values - center) / span).astype(np.float32).astype(np.float64)
        assert values.size and np.array_equal(held * span + center, values)


# -- sparse mode -------------------------------------------------------------------------

# With tol > 0 a point may stop a tolerated distance short of its pair's bisector, where a
# third row can already be nearer; tol = 0 keeps every accepted point on its pair's bisector.

def test_sparse_points_are_on_the_bisectors_of_distinct_pairs():
    data, y = interleaved(n=800, d=2, classes=3, seed=11)
    points = sparse(data, y, n_points=300, seed=1, batch_size=64, tol=0.0)
    _, gap = pairs_and_gap(data, y, points)
    assert len(points) == 300
    assert np.all(gap < 1e-5), np.sort(gap)[-5:]
    assert has_distinct_representatives(candidate_pairs(data, y, points))


def test_sparse_stops_at_exactly_n_points_with_a_partial_last_batch():
    data, y = interleaved(n=2000, seed=12)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        points = vantrel.ridgewalk(data, y, n_points=300, batch_size=256, seed=5, tol=0.0)
    assert len(points) == 300
    assert has_distinct_representatives(candidate_pairs(data, y, points))


@pytest.mark.parametrize("batch_size, n_points", [(64, 1000), (500, 40)])
def test_one_batch_gives_at_most_one_batch_of_distinct_pairs(batch_size, n_points):
    data, y = interleaved(n=1500, seed=13)
    points = sparse(data, y, n_points=n_points, batch_size=batch_size, max_batches=1, seed=3,
                    tol=0.0)
    assert 0 < len(points) <= min(batch_size, n_points)
    assert has_distinct_representatives(candidate_pairs(data, y, points))


def test_two_rows_give_one_point_on_their_bisector():
    # The shortfall warning of this call is checked with the other shortfalls.
    data, y = two_rows()
    points = sparse(data, y, n_points=5, batch_size=4, max_batches=3, seed=1)
    assert len(points) == 1
    _, gap = pairs_and_gap(data, np.array(y), points)
    assert gap[0] < 1e-6


def test_unconverged_points_never_appear():
    # One iteration with tol = 0: a point converges only if its first move is exactly zero,
    # which random starts essentially never manage; whatever is returned must be on a bisector.
    data, y = interleaved(n=500, d=3, seed=14)
    points = sparse(data, y, n_points=200, max_iter=1, tol=0.0, seed=2, max_batches=2)
    _, gap = pairs_and_gap(data, y, points) if points else ([], np.zeros(0))
    assert np.all(gap < 1e-5)
    assert len(points) < 200


def test_first_sparse_batch_starts_from_the_dense_stream():
    data, y = interleaved(n=1000, seed=16)
    dense = vantrel.ridgewalk(data, y, n_points=128, sparse=False, seed=77)
    first_batch = sparse(data, y, n_points=128, batch_size=128, max_batches=1, seed=77)
    assert first_batch
    # The accepted points are those dense points whose pair is new, in the same order.
    it = iter(dense)
    assert all(any(p == q for q in it) for p in first_batch)


def test_huge_n_points_overflows_the_batch_dimensions():
    data, y = interleaved(n=50)
    with pytest.raises(ValueError) as info:
        vantrel.ridgewalk(data, y, n_points=2**63)
    assert str(info.value) == "batch dimensions are too large"
