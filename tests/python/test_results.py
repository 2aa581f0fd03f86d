"""The returned points, and the warning of a sparse call that falls short."""

import gc
import warnings
import weakref

import numpy as np
import pytest

import vantrel
from datagen import scattered, two_rows

ridgewalk = vantrel.ridgewalk

# Two classes split by the line x = 1; the data spans [0, 2] in both columns.
SQUARE = np.array([[0.0, 0.0], [0.0, 2.0], [2.0, 0.0], [2.0, 2.0]])
SQUARE_Y = [0, 0, 1, 1]


def shortfall_message(n_points, found, max_batches):
    return (f"requested {n_points} distinct boundary points, but found {found} "
            f"before reaching max_batches={max_batches}")


@pytest.mark.parametrize("sparse", [False, True])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_result_is_a_list_of_lists_of_floats(sparse, dtype):
    data, y = scattered()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        points = ridgewalk(data.astype(dtype), y, n_points=25, seed=9, sparse=sparse)
    assert type(points) is list and points
    for point in points:
        assert type(point) is list and len(point) == 3
        assert all(type(value) is float for value in point)


def test_result_lists_are_collected_like_any_other():
    # The rows are built out of the collector's sight; they must be back in it, or a cycle
    # made through one later would never be freed.
    data, y = scattered()
    points = ridgewalk(data, y, n_points=3000, seed=9, sparse=False)
    assert gc.is_tracked(points) and all(gc.is_tracked(point) for point in points)

    class Holder:
        pass

    holder = Holder()
    row = points[1234]
    holder.row = row
    row.append(holder)
    gone = weakref.ref(holder)
    del holder, row, points
    gc.collect()
    assert gone() is None


@pytest.mark.parametrize("sparse", [False, True])
def test_single_and_double_copies_give_the_same_points(sparse):
    # Data that single precision holds exactly: the dtype must not change a point.
    data, y = scattered()
    data = data.astype(np.float32)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        single = ridgewalk(data, y, n_points=25, seed=9, sparse=sparse)
        double = ridgewalk(data.astype(np.float64), y, n_points=25, seed=9, sparse=sparse)
    assert single == double


@pytest.mark.parametrize("parallel", [False, True])
def test_points_are_mapped_back_to_input_coordinates(parallel):
    points = ridgewalk(SQUARE, SQUARE_Y, n_points=20, sparse=False, seed=2, parallel=parallel)
    assert len(points) == 20
    for x, y in points:
        assert x == pytest.approx(1.0, abs=1e-6)
        assert 0.0 <= y <= 2.0
    # Normalised coordinates would put the boundary at 0 and the points within [-0.5, 0.5].
    assert max(y for _, y in points) > 0.5


@pytest.mark.parametrize("factor", [4.0, 0.5, 2.0**-20])
def test_mapping_back_scales_exactly(dense_run, factor):
    # A power-of-two factor normalises to the same points and maps back exactly scaled.
    data, y = scattered()
    base = dense_run(data, y, tol=0.0)
    scaled = dense_run(data * factor, y, tol=0.0)
    assert np.array(scaled).tolist() == (np.array(base) * factor).tolist()


@pytest.mark.parametrize("n_points", [1, 7, 64])
def test_dense_returns_exactly_n_points_without_warning(n_points):
    data, y = scattered()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        points = ridgewalk(data, y, n_points=n_points, sparse=False, max_iter=2, seed=1)
    assert len(points) == n_points


def test_sparse_that_finds_enough_does_not_warn():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        points = ridgewalk(SQUARE, SQUARE_Y, n_points=1, seed=3)
    assert len(points) == 1


@pytest.mark.parametrize(
    "make_data, kwargs, found",
    [
        pytest.param(scattered, {"n_points": 500, "batch_size": 8, "max_batches": 2, "seed": 5},
                     None, id="batch-limit"),
        # No start point converges in one iteration with a zero tolerance.
        pytest.param(scattered, {"n_points": 5, "batch_size": 4, "max_batches": 1, "max_iter": 1,
                                 "tol": 0.0, "seed": 5}, 0, id="nothing-found"),
        # Two rows have one pair, whatever the number of batches.
        pytest.param(two_rows, {"n_points": 5, "batch_size": 4, "max_batches": 3, "seed": 1},
                     1, id="one-pair"),
    ],
)
def test_shortfall_warning(make_data, kwargs, found):
    data, y = make_data()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        points = ridgewalk(data, y, **kwargs)
    assert type(points) is list
    assert len(points) < kwargs["n_points"]
    if found is not None:
        assert len(points) == found
    assert [w.category for w in caught] == [RuntimeWarning]
    assert str(caught[0].message) == shortfall_message(
        kwargs["n_points"], len(points), kwargs["max_batches"])
    # Attributed to the line that called ridgewalk.
    assert caught[0].filename == __file__


def test_sparse_sampler_error_is_a_value_error():
    # n_points x d does not fit in 64 bits: the sparse sampler refuses its configuration.
    data, y = scattered()
    with pytest.raises(ValueError, match="^batch dimensions are too large$"):
        ridgewalk(data, y, n_points=2**64 - 1, batch_size=8, max_batches=1)


def test_shortfall_warning_as_error_discards_the_points():
    data, y = scattered()
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        found = len(ridgewalk(data, y, n_points=500, batch_size=8, max_batches=2, seed=6))
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning) as info:
            ridgewalk(data, y, n_points=500, batch_size=8, max_batches=2, seed=6)
    assert str(info.value) == shortfall_message(500, found, 2)
