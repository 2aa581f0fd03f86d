"""vantrel_explore.project: the engine from start points of the caller's own, optionally
moving along some columns only."""

import numpy as np
import pytest

from datagen import normal_classes
from explore_checks import brute_force, check_pairs
from helpers import full_match
from vantrel_explore import boundary, project

DATA, Y = normal_classes(41, 300, 3, 3, np.float64)


def on_bisector(data, found, rel=1e-5):
    """Each converged point is as far from one row of its pair as from the other."""
    ok = found.converged
    rows = np.asarray(data, dtype=np.float64)
    lo, hi = rows[found.pairs[ok, 0]], rows[found.pairs[ok, 1]]
    gap = np.linalg.norm(found.points[ok] - lo, axis=1) - np.linalg.norm(found.points[ok] - hi, axis=1)
    span = float(np.ptp(rows, axis=0).max())
    return np.abs(gap).max(initial=0.0) <= rel * span


def test_from_rows_one_result_per_start_in_order():
    starts = DATA[:40]
    found = project(DATA, Y, starts, tol=0.0)
    assert len(found) == 40 and found.batches is None
    assert found.converged.all()
    assert check_pairs(DATA, Y, found) == 40
    # Each start on its own gives its own entry of the whole run.
    for i in (0, 17, 39):
        alone = project(DATA, Y, starts[i:i + 1], tol=0.0)
        assert alone.points.tobytes() == found.points[i:i + 1].tobytes()
        assert alone.pairs.tolist() == found.pairs[i:i + 1].tolist()


def test_counterfactual_of_a_row_moves_it_to_another_class_row():
    # A row's own first pair is the row itself and its nearest row of another class.
    found = project(DATA, Y, DATA[5:6], max_iter=1)
    others = np.flatnonzero(Y != Y[5])
    nearest_other = others[np.argmin(brute_force(DATA, DATA[5:6])[0, others])]
    assert found.pairs[0].tolist() == sorted([5, int(nearest_other)])
    assert not found.converged[0] and found.iterations[0] == 0


def test_points_on_the_boundary_stay_within_tol():
    tol = 1e-6
    on = boundary(DATA, Y, n_points=100, sparse=False, tol=tol, seed=3)
    again = project(DATA, Y, on.points[on.converged], tol=tol)
    assert again.converged.all()
    moved = ((again.points - on.points[on.converged]) ** 2).sum(axis=1)
    assert moved.max() <= tol
    assert np.all(again.iterations <= 2)


def test_points_far_outside_the_data():
    # Far from the data a single-precision point has few digits left: each lands on a
    # bisector within the precision of its own distance.
    far = np.array([[1e6, -1e6, 3e5], [-2e7, 0.0, 0.0], [0.0, 0.0, 5e6]])
    found = project(DATA, Y, far)
    assert np.isfinite(found.points).all() and np.isfinite(found.distances).all()
    assert found.converged.any()
    ok = found.converged
    assert np.all(Y[found.pairs[ok, 0]] != Y[found.pairs[ok, 1]])
    lo, hi = DATA[found.pairs[ok, 0]], DATA[found.pairs[ok, 1]]
    to_lo = np.linalg.norm(found.points[ok] - lo, axis=1)
    to_hi = np.linalg.norm(found.points[ok] - hi, axis=1)
    assert np.all(np.abs(to_lo - to_hi) <= 1e-6 * to_lo)
    np.testing.assert_allclose(found.distances[ok], np.minimum(to_lo, to_hi), rtol=1e-6)


@pytest.mark.parametrize("layout", ["float32", "fortran", "reversed", "every second row",
                                    "every second column"])
def test_any_strides_and_either_float_type(layout):
    base = np.ascontiguousarray(DATA[::7])
    if layout == "float32":
        base = base.astype(np.float32)
        starts = base
    elif layout == "fortran":
        starts = np.asfortranarray(base)
    elif layout == "reversed":
        base = base[::-1].copy()
        starts = base[::-1][::-1]
    elif layout == "every second row":
        wide = np.repeat(base, 2, axis=0)
        starts = wide[::2]
    else:
        wide = np.repeat(base, 2, axis=1)
        starts = wide[:, ::2]
    found = project(DATA, Y, starts)
    expected = project(DATA, Y, np.ascontiguousarray(base, dtype=np.float64))
    assert found.points.tobytes() == expected.points.tobytes()
    assert found.pairs.tobytes() == expected.pairs.tobytes()


def test_a_mask_of_every_column_is_the_engines_own_step():
    starts = DATA[::4] + 0.01
    free = project(DATA, Y, starts)
    masked = project(DATA, Y, starts, movable=[True, True, True])
    for field in ("points", "pairs", "converged", "iterations", "distances"):
        assert getattr(free, field).tobytes() == getattr(masked, field).tobytes(), field


@pytest.mark.parametrize("movable", [[True, False, False], [False, True, True],
                                     np.array([True, False, True])])
def test_fixed_columns_keep_their_start_values(movable):
    starts = DATA[::3] * 0.9 + 0.05
    found = project(DATA, Y, starts, movable=movable, tol=0.0, max_iter=200)
    fixed = ~np.asarray(movable)
    assert found.points[:, fixed].tobytes() == np.ascontiguousarray(starts[:, fixed]).tobytes()
    assert found.converged.sum() > len(found) // 2
    assert on_bisector(DATA, found)
    # A converged point is where its pair's rows are its nearest ones, within the subspace
    # it was allowed to move in as much as anywhere.
    assert check_pairs(DATA, Y, found) == found.converged.sum()


def test_a_pair_without_a_movable_component_cannot_be_crossed():
    # The two rows differ only in the second column, which may not move.
    data = np.array([[0.0, 0.0], [0.0, 1.0], [5.0, 0.0], [5.0, 1.0]])
    y = [0, 1, 0, 1]
    start = np.array([[0.5, 0.2]])
    found = project(data, y, start, movable=[True, False])
    assert not found.converged[0] and found.iterations[0] == 0
    assert found.pairs[0].tolist() == [0, 1]
    assert found.points[0, 1] == 0.2
    np.testing.assert_allclose(found.points[0], start[0], rtol=0, atol=1e-6)


STARTS = DATA[:4]
BAD = [
    (dict(starts=STARTS.tolist()), TypeError,
     "starts must be a two-dimensional NumPy array with dtype float32 or float64"),
    (dict(starts=STARTS[0]), TypeError,
     "starts must be a two-dimensional NumPy array with dtype float32 or float64"),
    (dict(starts=STARTS.astype(np.int32)), TypeError,
     "starts must be a two-dimensional NumPy array with dtype float32 or float64"),
    (dict(starts=np.zeros((0, 3))), ValueError, "starts must contain at least one row"),
    (dict(starts=np.zeros((2, 4))), ValueError, "starts has 4 columns but data has 3"),
    (dict(starts=np.array([[0.0, np.nan, 0.0]])), ValueError,
     "starts must contain only finite values"),
    (dict(starts=np.array([[0.0, 0.0, -np.inf]], dtype=np.float32)), ValueError,
     "starts must contain only finite values"),
    (dict(starts=np.array([[1e300, 0.0, 0.0]])), ValueError, "starts lie too far from the data"),
    (dict(movable=[1, 0, 1]), TypeError,
     "movable must be a one-dimensional sequence of bool, not 1-dimensional int64"),
    (dict(movable=[[True, False, True]]), TypeError,
     "movable must be a one-dimensional sequence of bool, not 2-dimensional bool"),
    (dict(movable=[True, False]), ValueError, "movable has length 2 but data has 3 columns"),
    (dict(movable=[False, False, False]), ValueError, "movable must contain at least one True"),
    (dict(progress=5), TypeError,
     "argument 'progress': 'int' object is neither callable nor a bool"),
    (dict(y="abc"), TypeError, "argument 'y': a string cannot be used as a sequence of labels"),
    (dict(y=Y[:-1]), ValueError, "y has length 299 but data has 300 rows"),
    (dict(max_iter=0), ValueError, "max_iter must be greater than zero"),
    (dict(max_iter=-1), OverflowError, "can't convert negative int to unsigned"),
    (dict(tol=float("nan")), ValueError, "tol must be finite and non-negative"),
    (dict(parallel=1), TypeError,
     "argument 'parallel': 'int' object is not an instance of 'bool'"),
    (dict(data=DATA.tolist()), TypeError,
     "data must be a two-dimensional NumPy array with dtype float32 or float64"),
    (dict(data=np.where(DATA > 2, np.inf, DATA)), ValueError,
     "data must contain only finite values"),
]


@pytest.mark.parametrize("change, error, message", BAD, ids=[m for _, _, m in BAD])
def test_bad_arguments(change, error, message):
    kwargs = dict(data=DATA, y=Y, starts=STARTS)
    kwargs.update(change)
    with pytest.raises(error, match=full_match(message)):
        project(**kwargs)


def test_checks_come_in_order():
    # The data's type first, then the starts' type, their shape, the mask, the data's values,
    # the starts' values.
    cases = [
        (dict(data=[[0.0]], starts=[[0.0]]), "data must be a two-dimensional"),
        (dict(starts=[[0.0]], movable=[True]), "starts must be a two-dimensional"),
        (dict(starts=np.zeros((1, 2)), movable=[True]), "starts has 2 columns"),
        (dict(movable=[True], max_iter=0), "movable has length 1"),
        (dict(max_iter=0, starts=np.full((1, 3), np.nan)), "max_iter must be"),
    ]
    for change, start in cases:
        kwargs = dict(data=DATA, y=Y, starts=STARTS)
        kwargs.update(change)
        with pytest.raises((TypeError, ValueError), match="^" + start):
            project(**kwargs)
