"""Random hostile input: every call returns a well-formed result or raises a documented
exception with a documented message, and no reference to the inputs is leaked."""

import re
import sys
import warnings

import numpy as np
import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import vantrel

PARAMS = "y|n_points|max_iter|tol|sparse|parallel|seed|batch_size|max_batches"
TYPE_ERRORS = [
    r"data must be a two-dimensional NumPy array with dtype float32 or float64",
    rf"argument '({PARAMS})': .+",
]
VALUE_ERRORS = [
    r"n_points must be greater than zero",
    r"batch_size must be greater than zero",
    r"max_batches must be greater than zero",
    r"data must contain at least one row",
    r"data must contain at least one column",
    r"y has length \d+ but data has \d+ rows",
    r"max_iter must be greater than zero",
    r"tol must be finite and non-negative",
    r"data dimensions exceed the supported BLAS integer range",
    r"y must contain at least two different classes",
    r"data must contain only finite values",
    r"data must contain at least two distinct points",
    r"points from different classes are identical after normalization",
    r"batch dimensions are too large",
]


class IndexBoom(Exception):
    """Raised by a label whose __index__ fails."""


class BadIndex:
    def __index__(self):
        raise IndexBoom("no index")


def documented(exc):
    if isinstance(exc, IndexBoom):
        return True  # a label's own failure propagates unchanged
    if isinstance(exc, OverflowError):
        return True  # the interpreter's own message for out-of-range integers
    if isinstance(exc, TypeError):
        patterns = TYPE_ERRORS
    elif isinstance(exc, ValueError):
        patterns = VALUE_ERRORS
    else:
        return False
    return len(exc.args) == 1 and any(re.fullmatch(p, str(exc.args[0])) for p in patterns)


FLOATS = st.sampled_from([0.0, -0.0, 1.0, -1.0, 0.5, 1e-30, 1e30, 3.4e38, -1e308, 1e308,
                          float("nan"), float("inf"), float("-inf"), 5e-324])


# Each call gets at most one hostile part, so that most calls pass the argument checks and
# reach validation and the samplers, and every hostile part is tried on its own.
HOSTILE_PARTS = ["dtype", "ndim", "values", "count", "item", "form", "sparse", "parallel",
                 "n_points", "max_iter", "tol", "seed", "batch_size", "max_batches"]


def pick(draw, bad, part, valid, hostile):
    return draw(hostile if bad == part else valid)


@st.composite
def arrays(draw, bad):
    dtype = pick(draw, bad, "dtype", st.sampled_from([np.float32, np.float64]),
                 st.sampled_from([np.float16, np.int64, np.bool_, np.dtype(">f8"), np.complex64]))
    ndim = pick(draw, bad, "ndim", st.just(2), st.sampled_from([1, 3]))
    shape = tuple(draw(st.integers(0, 12 if ndim == 2 else 4)) for _ in range(ndim))
    size = int(np.prod(shape))
    kind = pick(draw, bad, "values", st.sampled_from(["normal", "normal", "duplicates"]),
                st.just("special"))
    if kind == "special":
        values = draw(st.lists(FLOATS, min_size=size, max_size=size))
    elif kind == "duplicates":
        values = [float(v % 2) for v in range(size)]
    else:
        seed = draw(st.integers(0, 2**32 - 1))
        values = np.random.default_rng(seed).normal(size=size).tolist()
    with np.errstate(all="ignore"):
        array = np.array(values, dtype=np.float64).reshape(shape).astype(dtype)
    layout = draw(st.sampled_from(["c", "fortran", "transposed", "reversed", "strided",
                                   "readonly", "broadcast"]))
    if array.ndim == 2:
        if layout == "fortran":
            array = np.asfortranarray(array)
        elif layout == "transposed":
            array = np.ascontiguousarray(array.T).T
        elif layout == "reversed":
            array = array[::-1]
        elif layout == "strided":
            array = np.repeat(np.repeat(array, 2, axis=0), 3, axis=1)[::2, ::3]
        elif layout == "readonly":
            array.setflags(write=False)
        elif layout == "broadcast" and array.shape[0] > 0:
            array = np.broadcast_to(array[:1], (4, array.shape[1]))
    return array


@st.composite
def labels(draw, rows, bad):
    count = pick(draw, bad, "count", st.just(rows),
                 st.sampled_from([max(rows - 1, 0), rows + 1, 0]))
    items = draw(st.lists(st.integers(-3, 3), min_size=count, max_size=count))
    if bad == "item" and count:
        hostile = draw(st.sampled_from([2**63 - 1, -(2**63), 2**63, -(2**70), True,
                                        np.int32(1), np.float64(1.0), BadIndex()]))
        items[draw(st.integers(0, count - 1))] = hostile
    form = pick(draw, bad, "form", st.sampled_from(["list", "tuple", "array"]),
                st.sampled_from(["str", "none", "range"]))
    if form == "tuple":
        return tuple(items)
    if form == "array":
        return np.array(items, dtype=np.int64) if bad != "item" else np.array(items, dtype=object)
    if form == "str":
        return "ab" * count
    if form == "none":
        return None
    if form == "range":
        return range(count)
    return items


# Legal limits far beyond anything the data can give.
HUGE = [2**40, 2**61, 2**63]
BAD_INTS = st.sampled_from([0, 2**31, 2**63, 2**64 - 1, -1, 2**64, 2.0, None, "3"])
BOOLS = st.sampled_from([True, False, np.bool_(True), np.bool_(False)])


@st.composite
def calls(draw):
    bad = draw(st.sampled_from([None] * 6 + HOSTILE_PARTS))
    data = draw(arrays(bad))
    y = draw(labels(data.shape[0] if data.ndim else 0, bad))
    kwargs = {
        "sparse": pick(draw, bad, "sparse", BOOLS, st.sampled_from([1, None, "yes"])),
        "parallel": pick(draw, bad, "parallel", BOOLS, st.sampled_from([0, None])),
        "n_points": pick(draw, bad, "n_points", st.sampled_from([1, 2, 3, 7, 40, True, *HUGE]),
                         BAD_INTS),
        "max_iter": pick(draw, bad, "max_iter", st.sampled_from([1, 2, 50]),
                         st.sampled_from([0, -1, 2.5, 2**64])),
        "tol": pick(draw, bad, "tol", st.sampled_from([0, 1e-6, -0.0, 1e300]),
                    st.sampled_from([-1e-310, float("nan"), float("inf"), "x", None])),
        "seed": pick(draw, bad, "seed", st.sampled_from([None, 0, 1, 2**64 - 1]),
                     st.sampled_from([-1, 2**64, 1.5])),
        "batch_size": pick(draw, bad, "batch_size", st.sampled_from([1, 4, 256, 2**31 - 1]),
                           st.sampled_from([0, 2**31, 2**62, -1])),
        "max_batches": pick(draw, bad, "max_batches", st.sampled_from([1, 3, *HUGE]),
                            st.sampled_from([0, -1])),
    }
    if kwargs["sparse"] is False and kwargs["n_points"] in (*HUGE, 2**63, 2**64 - 1):
        kwargs["n_points"] = 2**31  # refused by validation rather than allocated
    # A run ends early only when it has found every pair of rows of different classes or
    # n_points pairs; of random rows only two (whose one pair a point reaches in two
    # iterations) are sure to, so only they get a batch limit that would otherwise never end.
    rows = data.shape[0] if data.ndim else 0
    if kwargs["max_batches"] in HUGE and (rows > 2 or kwargs["max_iter"] == 1):
        kwargs["max_batches"] = 3
    return data, y, kwargs


@settings(max_examples=1000, deadline=None, suppress_health_check=list(HealthCheck))
@given(calls())
def test_hostile_calls_fail_cleanly(call):
    data, y, kwargs = call
    # Shared singletons (None, the empty str and tuple) change count with unrelated activity.
    if y is None or (isinstance(y, (str, tuple)) and len(y) == 0):
        y_count = lambda: None  # noqa: E731
    else:
        y_count = lambda: sys.getrefcount(y)  # noqa: E731
    before = (sys.getrefcount(data), y_count())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        try:
            result = vantrel.ridgewalk(data, y, **kwargs)
        except BaseException as exc:  # noqa: BLE001 - the point is to see every kind
            assert documented(exc), f"{type(exc).__name__}: {exc}"
            result = None
    if result is not None:
        limits = [kwargs[name] for name in ("n_points", "batch_size", "max_batches")]
        if any(v in (*HUGE, 2**31 - 1) for v in limits if type(v) is int):
            event("a huge limit reached the sampler")
        assert type(result) is list
        d = data.shape[1]
        for row in result:
            assert type(row) is list and len(row) == d
            assert all(type(v) is float and np.isfinite(v) for v in row)
        if kwargs["sparse"] is False:
            assert len(result) == kwargs["n_points"]
        else:
            assert len(result) <= kwargs["n_points"]
    del result
    assert (sys.getrefcount(data), y_count()) == before
