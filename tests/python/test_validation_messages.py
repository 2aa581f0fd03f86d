"""Every check of the data preparation reaches Python as a ValueError with its exact text,
and the checks fire in their fixed order."""

import math

import numpy as np
import pytest

import vantrel
from helpers import full_match

ridgewalk = vantrel.ridgewalk

GOOD = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [1.0, 1.0]])
GOOD_Y = [0, 1, 0, 1]
NAN_DATA = np.array([[0.0, np.nan], [1.0, 0.0], [0.0, 1.0], [1.0, 1.0]])
BLAS_LIMIT = 2**31

ROW = "data must contain at least one row"
COLUMN = "data must contain at least one column"
MAX_ITER = "max_iter must be greater than zero"
TOL = "tol must be finite and non-negative"
BLAS = "data dimensions exceed the supported BLAS integer range"
CLASSES = "y must contain at least two different classes"
FINITE = "data must contain only finite values"
DISTINCT = "data must contain at least two distinct points"
IDENTICAL = "points from different classes are identical after normalization"


def raises_value_error(message):
    return pytest.raises(ValueError, match=full_match(message))


def with_value(value, dtype=np.float64):
    data = GOOD.astype(dtype)
    data[2, 1] = value
    return data


@pytest.mark.parametrize(
    "data, y, kwargs, message",
    [
        # 1: no rows, whatever y holds
        (np.zeros((0, 3)), [], {}, ROW),
        (np.zeros((0, 3)), [0, 1], {}, ROW),
        (np.zeros((0, 3), dtype=np.float32), [0, 1, 2], {"sparse": False}, ROW),
        # 2: no columns
        (np.zeros((2, 0)), [0, 1], {}, COLUMN),
        (np.zeros((1, 0)), [], {}, COLUMN),
        # 3: label count
        (GOOD, [0, 1, 0], {}, "y has length 3 but data has 4 rows"),
        (GOOD, [0, 1, 0, 1, 0], {}, "y has length 5 but data has 4 rows"),
        # 5: max_iter
        (GOOD, GOOD_Y, {"max_iter": 0}, MAX_ITER),
        # 6: tol
        (GOOD, GOOD_Y, {"tol": math.nan}, TOL),
        (GOOD, GOOD_Y, {"tol": math.inf}, TOL),
        (GOOD, GOOD_Y, {"tol": -math.inf}, TOL),
        (GOOD, GOOD_Y, {"tol": -1.0}, TOL),
        (GOOD, GOOD_Y, {"tol": -1e-310}, TOL),
        (GOOD, GOOD_Y, {"tol": -1}, TOL),
        # 7: query count is n_points in dense mode, batch_size in sparse mode
        (GOOD, GOOD_Y, {"sparse": False, "n_points": BLAS_LIMIT}, BLAS),
        (GOOD, GOOD_Y, {"sparse": False, "n_points": 2**64 - 1}, BLAS),
        (GOOD, GOOD_Y, {"batch_size": BLAS_LIMIT}, BLAS),
        # 8: classes
        (GOOD, [3, 3, 3, 3], {}, CLASSES),
        (GOOD[:2], [-1, -1], {}, CLASSES),
        (GOOD[:1], [0], {}, CLASSES),
        # 9: finite values, in either element type
        (with_value(math.nan), GOOD_Y, {}, FINITE),
        (with_value(math.inf), GOOD_Y, {}, FINITE),
        (with_value(-math.inf, np.float32), GOOD_Y, {}, FINITE),
        (with_value(math.inf, np.float32), GOOD_Y, {}, FINITE),
        # 10: scale zero (a range past the double range is accepted)
        (np.array([[1.0, 2.0], [1.0, 2.0]]), [0, 1], {}, DISTINCT),
        # 13: equal after conversion to single precision, though not in double precision
        (np.array([[0.0, 0.0], [0.0, 0.0], [1.0, 1.0]]), [0, 1, 1], {}, IDENTICAL),
        (np.array([[1.0, 0.0], [1.0 + 1e-12, 0.0], [0.0, 1.0]]), [0, 1, 0], {}, IDENTICAL),
    ],
)
def test_preparation_messages(data, y, kwargs, message):
    with raises_value_error(message):
        ridgewalk(data, y, **kwargs)


@pytest.mark.parametrize(
    "data, y, kwargs, message",
    [
        # A short y is reported before bad values and parameters.
        (NAN_DATA, [0, 1, 0], {"max_iter": 0, "tol": -1.0}, "y has length 3 but data has 4 rows"),
        (np.zeros((0, 0)), [0], {"max_iter": 0}, ROW),
        (np.zeros((3, 0)), [0], {"max_iter": 0}, COLUMN),
        (NAN_DATA, [0, 0, 0, 0], {"max_iter": 0}, MAX_ITER),
        (NAN_DATA, [0, 0, 0, 0], {"tol": math.nan}, TOL),
        (NAN_DATA, [0, 0, 0, 0], {"sparse": False, "n_points": BLAS_LIMIT}, BLAS),
        # The label check comes before the data scan.
        (NAN_DATA, [0, 0, 0, 0], {}, CLASSES),
        (with_value(math.inf), [1, 1, 1, 1], {}, CLASSES),
        (np.array([[1.0, np.nan], [1.0, 2.0]]), [0, 1], {}, FINITE),
    ],
)
def test_checks_fire_in_order(data, y, kwargs, message):
    with raises_value_error(message):
        ridgewalk(data, y, **kwargs)


@pytest.mark.parametrize(
    "kwargs",
    [
        {"sparse": False, "n_points": BLAS_LIMIT - 1},
        {"batch_size": BLAS_LIMIT - 1},
        # In sparse mode n_points is not the query count.
        {"n_points": BLAS_LIMIT},
        {"n_points": 2**64 - 1, "max_batches": 2**64 - 1},
    ],
)
def test_query_count_limit_is_inclusive(kwargs):
    # The call passes the BLAS check and stops at the class check that follows it.
    with raises_value_error(CLASSES):
        ridgewalk(GOOD, [4, 4, 4, 4], **kwargs)


@pytest.mark.parametrize("tol", [0.0, -0.0, 0, 5e-324, 1e300])
def test_tolerances_accepted(tol):
    assert len(ridgewalk(GOOD, GOOD_Y, n_points=3, tol=tol, sparse=False, seed=1)) == 3


@pytest.mark.parametrize("y", [[5, 5, 7, 5], [-(2**63), 2**63 - 1, 0, 0]])
def test_two_classes_suffice(y):
    assert len(ridgewalk(GOOD, y, n_points=3, sparse=False, seed=1)) == 3


def grid_rows(n):
    """n distinct rows on a grid, three classes in turn."""
    i = np.arange(n)
    return np.column_stack([(i % 251) * 0.25, (i // 251) * 0.5, np.zeros(n)]), i % 3


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("repeat, of, same_class, message", [
    (59_999, 0, True, None),
    (59_999, 0, False, IDENTICAL),      # the first and the last of many rows
    (2_048, 2_047, False, IDENTICAL),   # neighbours on either side of a chunk edge
    (40_000, 251, False, IDENTICAL),    # equal but for the sign of a zero
])
def test_identity_over_many_rows(dtype, repeat, of, same_class, message):
    # Enough rows for the identity check to split its table and fill it on the pool.
    data, y = grid_rows(60_000)
    data[repeat] = data[of]
    if of == 251:
        data[repeat, 2] = -0.0  # a column of zeros stays zero after centring, sign and all
    y[repeat] = y[of] if same_class else (y[of] + 1) % 3
    data = data.astype(dtype)
    if message is None:
        assert len(ridgewalk(data, y, n_points=2, max_iter=1, sparse=False, seed=1)) == 2
    else:
        with raises_value_error(message):
            ridgewalk(data, y, n_points=2, max_iter=1, sparse=False, seed=1)
