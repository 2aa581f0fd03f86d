"""vantrel_explore.boundary: ridgewalk's call with every point's record.

Its points equal ridgewalk's bit for bit, its checks and messages are ridgewalk's, and the
record's pairs, labels and distances agree with a brute-force search over the rows.
"""

import doctest
import threading
import warnings

import numpy as np
import pytest

import vantrel
import vantrel_explore
from datagen import interleaved, normal_classes
from explore_checks import check_pairs
from helpers import full_match
from vantrel_explore import Boundary, boundary

DATASETS = {
    "normal 3 classes d=3": normal_classes(31, 400, 3, 3, np.float64),
    "interleaved float32 d=2": interleaved(n=500, d=2, classes=2, seed=3, dtype=np.float32),
    "normal 2 classes d=12": normal_classes(32, 300, 12, 2, np.float64),
    "strided rows": (normal_classes(33, 600, 4, 4, np.float64)[0][::2],
                     normal_classes(33, 600, 4, 4, np.float64)[1][::2]),
}
MODES = {
    "dense": dict(n_points=150, sparse=False),
    "sparse": dict(n_points=120, batch_size=32, max_batches=8),
}
SQUARE = np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]])
SQUARE_Y = [0, 1, 0, 1]


def quiet(call, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return call(*args, **kwargs)


@pytest.mark.parametrize("parallel", [True, False])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("name", DATASETS)
def test_points_are_ridgewalks_bit_for_bit(name, mode, parallel):
    data, y = DATASETS[name]
    for seed in (0, 7, 2**64 - 1):
        kwargs = dict(MODES[mode], parallel=parallel, seed=seed)
        found = quiet(boundary, data, y, **kwargs)
        expected = np.array(quiet(vantrel.ridgewalk, data, y, **kwargs), dtype=np.float64)
        expected = expected.reshape(-1, data.shape[1])
        assert found.points.tobytes() == expected.tobytes(), seed


@pytest.mark.parametrize("tol", [0.0, 1e-6])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("name", DATASETS)
def test_pairs_labels_and_distances_match_a_brute_force_search(name, mode, tol):
    data, y = DATASETS[name]
    found = quiet(boundary, data, y, **MODES[mode], tol=tol, seed=11)
    assert check_pairs(data, y, found, tol=tol) > len(found) // 2


def test_the_records_arrays():
    data, y = DATASETS["normal 3 classes d=3"]
    for mode, kwargs in MODES.items():
        found = boundary(data, y, **kwargs, seed=5)
        k = len(found)
        expected = {"points": ((k, 3), np.float64), "pairs": ((k, 2), np.int64),
                    "labels": ((k, 2), y.dtype), "distances": ((k,), np.float64),
                    "converged": ((k,), np.bool_), "iterations": ((k,), np.int32)}
        for field, (shape, dtype) in expected.items():
            array = getattr(found, field)
            assert (array.shape, array.dtype) == (shape, dtype), (mode, field)
            assert array.flags.c_contiguous and not array.flags.writeable, (mode, field)
        with pytest.raises(AttributeError):
            found.points = found.points  # a frozen record
        assert np.all((found.iterations > 0) == found.converged)
        assert np.all(found.iterations <= 100)
        if mode == "sparse":
            assert found.batches is not None and 1 <= found.batches <= 8
            assert found.converged.all()
            assert len({tuple(pair) for pair in found.pairs}) == k  # one point per pair
        else:
            assert found.batches is None and k == 150


def test_unconverged_points_keep_their_last_pair():
    data, y = DATASETS["normal 2 classes d=12"]
    found = boundary(data, y, n_points=200, max_iter=1, sparse=False, seed=3)
    assert not found.converged.any()
    assert np.all(found.iterations == 0)
    assert np.all(found.pairs >= 0)  # a pair from the one step each point took


@pytest.mark.parametrize("y, dtype", [
    (np.array([0, 1, 0, 1], dtype=np.int8), np.int8),
    (np.array([7, 9, 7, 9], dtype=np.uint16), np.uint16),
    ([False, True, False, True], np.int64),
    ([10, -3, 10, -3], np.int64),
    ((0, 1, 0, 1), np.int64),
    (range(4), np.int64),
    (b"\x00\x05\x00\x05", np.int64),
])
def test_labels_come_in_the_labels_own_type(y, dtype):
    found = boundary(SQUARE, y, n_points=4, seed=1)
    assert found.labels.dtype == dtype
    y_values = np.array(list(y)) if not isinstance(y, np.ndarray) else y
    np.testing.assert_array_equal(found.labels, y_values[found.pairs])


def test_a_shortfall_warns_as_ridgewalk_does():
    kwargs = dict(n_points=50, batch_size=8, max_batches=2, seed=7)
    with pytest.warns(RuntimeWarning) as ours:
        found = boundary(SQUARE, SQUARE_Y, **kwargs)
    with pytest.warns(RuntimeWarning) as theirs:
        vantrel.ridgewalk(SQUARE, SQUARE_Y, **kwargs)
    assert [str(w.message) for w in ours] == [str(w.message) for w in theirs]
    # Four neighbouring pairs of classes at most, whatever was asked.
    assert len(found) <= 4 and found.batches == 2
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning):
            boundary(SQUARE, SQUARE_Y, **kwargs)


DATA, Y = normal_classes(34, 30, 3, 2, np.float64)
BAD_CALLS = [
    ((DATA, Y), dict(n_points=0)),
    ((DATA, Y), dict(batch_size=0)),
    ((DATA, Y), dict(max_batches=0)),
    ((DATA, "0101"), {}),
    ((DATA, None), {}),
    ((DATA, Y), dict(sparse=1)),
    ((DATA, Y), dict(seed=-1)),
    ((DATA, Y), dict(n_points=5.0)),
    ((DATA, Y), dict(tol="small")),
    ((DATA.tolist(), Y), {}),
    ((DATA.astype(np.int64), Y), {}),
    ((DATA, Y[:-1]), {}),
    ((DATA, Y), dict(max_iter=0)),
    ((DATA, Y), dict(tol=-1.0)),
    ((DATA, np.zeros(30, dtype=np.int64)), {}),
    ((np.where(DATA > 1, np.nan, DATA), Y), {}),
    ((np.zeros((30, 3)), Y), {}),
    ((np.zeros((0, 3)), []), dict(n_points=0)),
    ((DATA,), {}),
    ((), dict(y=Y)),
    ((DATA, Y, 1, 2, 3.0, True, True, None, 4), {}),
    ((DATA, Y), dict(batchsize=4)),
    ((DATA, Y), dict(n_points=10, data=DATA)),
]


@pytest.mark.parametrize("args, kwargs", BAD_CALLS)
def test_bad_calls_fail_as_ridgewalks_do(args, kwargs):
    with pytest.raises(Exception) as theirs:
        vantrel.ridgewalk(*args, **kwargs)
    expected = str(theirs.value).replace("ridgewalk()", "boundary()")
    # The interpreter binds boundary's arguments itself, and from 3.13 on adds a suggestion
    # to an unknown keyword's message.
    suggestion = r"(\. Did you mean '\w+'\?)?" if "unexpected keyword" in expected else ""
    with pytest.raises(theirs.type, match=full_match(expected)[:-1] + suggestion + "$"):
        boundary(*args, **kwargs)


def test_concurrent_calls_match_calls_made_alone():
    from vantrel_explore import project

    data, y = DATASETS["normal 3 classes d=3"]
    calls = [
        lambda: boundary(data, y, n_points=300, sparse=False, seed=1),
        lambda: boundary(data, y, n_points=100, batch_size=16, max_batches=20, seed=2),
        lambda: project(data, y, data[::3]),
        lambda: project(data, y, data[::5], movable=[True, False, True], parallel=False),
    ]

    def fields(found):
        return [found.points.tobytes(), found.pairs.tobytes(), found.labels.tobytes(),
                found.distances.tobytes(), found.converged.tobytes(),
                found.iterations.tobytes(), found.batches]

    alone = [fields(call()) for call in calls]
    barrier = threading.Barrier(8)
    mismatches = []

    def worker(offset):
        barrier.wait()
        for round_ in range(6):
            index = (offset + round_) % len(calls)
            if fields(calls[index]()) != alone[index]:
                mismatches.append(index)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert not any(thread.is_alive() for thread in threads)
    assert mismatches == []


def test_the_record_reads_well():
    found = boundary(SQUARE, SQUARE_Y, n_points=2, seed=1)
    assert isinstance(found, Boundary)
    assert repr(found) == "Boundary(2 points in 2 columns, 2 converged, batches=1)"


@pytest.mark.parametrize("module", ["_boundary", "_project", "_record", "_neighbours", "_complexity"])
def test_the_examples_run(module):
    import importlib

    result = doctest.testmod(importlib.import_module(f"vantrel_explore.{module}"))
    assert result.failed == 0
    if module != "_record":
        assert result.attempted > 0


def test_the_package_exports():
    assert vantrel_explore.__all__ == ["Boundary", "Complexity", "Neighbours", "boundary",
                                       "complexity", "neighbours", "project"]
    assert vantrel.__all__ == ["ridgewalk"]
