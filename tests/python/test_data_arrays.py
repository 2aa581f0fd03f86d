"""Conversion of data: two-dimensional float32 or float64 NumPy arrays of any layout."""

import sys
import warnings

import numpy as np
import pytest

import vantrel
from datagen import interleaved
from helpers import full_match

ridgewalk = vantrel.ridgewalk

MESSAGE = "data must be a two-dimensional NumPy array with dtype float32 or float64"


def base_values(dtype=np.float64):
    # Values exact in float32, so both element types can hold the same numbers.
    rng = np.random.default_rng(99)
    return rng.normal(size=(10, 4)).astype(np.float32).astype(dtype)


LABELS = [0, 1, 2, 0, 1, 2, 0, 1, 2, 0]


class ArraySubclass(np.ndarray):
    pass


def fortran(values):
    return np.asfortranarray(values)


def transposed(values):
    return values.T.copy().T


def reversed_rows(values):
    return values[::-1].copy()[::-1]


def reversed_both(values):
    return values[::-1, ::-1].copy()[::-1, ::-1]


def strided_slice(values):
    big = np.full((values.shape[0] * 2, values.shape[1] * 3), np.nan, dtype=values.dtype)
    big[::2, ::3] = values
    return big[::2, ::3]


def read_only(values):
    view = values.copy()
    view.flags.writeable = False
    return view


def subclass(values):
    return values.copy().view(ArraySubclass)


def unaligned(values):
    # Element strides exist, but the first element sits one byte off its alignment.
    size = values.dtype.itemsize
    buffer = np.zeros(values.size * size + 1, dtype=np.uint8)
    view = np.ndarray(values.shape, dtype=values.dtype, buffer=buffer, offset=1)
    view[...] = values
    return view


def odd_byte_strides(values):
    # Byte strides that are not multiples of the element size.
    size = values.dtype.itemsize
    rows, cols = values.shape
    row_bytes = cols * (size + 1) + 3
    buffer = np.zeros(rows * row_bytes, dtype=np.uint8)
    view = np.ndarray(values.shape, dtype=values.dtype, buffer=buffer,
                      strides=(row_bytes, size + 1))
    view[...] = values
    return view


LAYOUTS = [fortran, transposed, reversed_rows, reversed_both, strided_slice, read_only,
           subclass, unaligned, odd_byte_strides]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("layout", LAYOUTS, ids=lambda f: f.__name__)
def test_every_layout_reads_the_same_values(dense_run, layout, dtype):
    values = base_values(dtype)
    view = layout(values)
    np.testing.assert_array_equal(view, values)
    assert dense_run(view, LABELS) == dense_run(np.ascontiguousarray(values), LABELS)


def test_layouts_are_what_they_claim():
    values = base_values()
    assert fortran(values).flags.f_contiguous and not fortran(values).flags.c_contiguous
    assert reversed_rows(values).strides[0] < 0
    assert reversed_both(values).strides[1] < 0
    assert not strided_slice(values).flags.c_contiguous
    assert not read_only(values).flags.writeable
    assert not unaligned(values).flags.aligned
    assert odd_byte_strides(values).strides[1] % values.dtype.itemsize != 0


def test_zero_strides_from_broadcasting(dense_run):
    # Every column repeats one column of distinct values; rows stay distinct.
    column = np.linspace(-2.0, 3.0, 10)
    view = np.broadcast_to(column[:, None], (10, 3))
    assert view.strides[1] == 0
    assert dense_run(view, LABELS) == dense_run(np.ascontiguousarray(view), LABELS)
    rows = np.broadcast_to(np.array([1.0, 2.0, 3.0]), (10, 3))
    assert rows.strides[0] == 0
    with pytest.raises(ValueError, match="^data must contain at least two distinct points$"):
        ridgewalk(rows, LABELS)


@pytest.mark.parametrize(
    "make_data, kwargs",
    [
        pytest.param(lambda: (base_values(np.float32), LABELS),
                     dict(n_points=16, seed=7, sparse=False), id="dense-small"),
        pytest.param(lambda: interleaved(dtype=np.float32), dict(n_points=200, seed=8, sparse=False),
                     id="dense"),
        pytest.param(lambda: interleaved(dtype=np.float32), dict(n_points=200, seed=8), id="sparse"),
    ],
)
def test_float32_and_float64_with_the_same_numbers_agree(make_data, kwargs):
    as32, y = make_data()
    assert as32.dtype == np.float32
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        from32 = ridgewalk(as32, y, **kwargs)
        from64 = ridgewalk(as32.astype(np.float64), y, **kwargs)
    assert from32 and from32 == from64


def test_different_values_give_different_results(dense_run):
    # Makes the comparisons above meaningful.
    values = base_values()
    moved = values.copy()
    moved[3, 1] += 0.25
    assert dense_run(values, LABELS) != dense_run(moved, LABELS)


@pytest.mark.parametrize(
    "data",
    [
        np.zeros(4),
        np.zeros((2, 2, 2)),
        np.zeros((4, 2), dtype=np.int64),
        np.zeros((4, 2), dtype=np.int32),
        np.zeros((4, 2), dtype=np.float16),
        np.zeros((4, 2), dtype=np.longdouble),
        np.zeros((4, 2), dtype=np.complex128),
        np.zeros((4, 2), dtype=">f8"),
        np.zeros((4, 2), dtype=">f4"),
        np.zeros((4, 2), dtype=object),
        np.zeros((4, 2), dtype=np.bool_),
        np.float64(1.0),
        [[0.0, 1.0], [1.0, 0.0], [0.5, 0.5], [1.0, 1.0]],
        None,
        memoryview(np.zeros((4, 2))),
    ],
    ids=lambda d: f"{type(d).__name__}-{getattr(d, 'dtype', '')}-{getattr(d, 'ndim', '')}",
)
def test_refused_data(data):
    with pytest.raises(TypeError, match=full_match(MESSAGE)):
        ridgewalk(data, [0, 1, 0, 1])


@pytest.mark.parametrize("shape", [(0, 3), (0, 0)])
def test_empty_rows_pass_conversion(shape):
    with pytest.raises(ValueError, match="^data must contain at least one row$"):
        ridgewalk(np.zeros(shape, dtype=np.float32), [0, 1])


def test_no_references_are_kept():
    data = base_values()
    odd = odd_byte_strides(base_values())
    labels = list(LABELS)
    calls = [
        lambda: ridgewalk(data, labels, n_points=3, sparse=False, seed=1),
        lambda: ridgewalk(odd, labels, n_points=3, sparse=False, seed=1),
        lambda: ridgewalk(data, labels[:5]),
        lambda: ridgewalk(data.astype(np.int64), labels),
        lambda: ridgewalk(data, labels, sparse=1),
    ]
    before = sys.getrefcount(data), sys.getrefcount(odd), sys.getrefcount(labels)
    for call in calls:
        for _ in range(20):
            try:
                call()
            except (TypeError, ValueError):
                pass
    assert (sys.getrefcount(data), sys.getrefcount(odd), sys.getrefcount(labels)) == before
