"""vantrel_explore.neighbours and complexity: each row's leave-one-out nearest row of its class
and of another class against a brute-force float64 search, the measures against values worked
out by hand, and the call's input handling, errors, progress, lock and Ctrl-C."""

import json
import os
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import vantrel
from datagen import normal_classes
from helpers import ProgressRecorder, full_match, interrupt_when_ready
from vantrel_explore import Complexity, Neighbours, complexity, neighbours


def brute_force(data, y):
    """(same, other, same_distance, other_distance, wrong) by every pair in float64, ties to
    the lower index; wrong: the nearest other row of all is of another class."""
    x = np.asarray(data, dtype=np.float64)
    y = np.asarray(y)
    squared = ((x[:, None, :] - x[None, :, :]) ** 2).sum(axis=2)
    np.fill_diagonal(squared, np.inf)
    alike = y[:, None] == y[None, :]
    same_sq = np.where(alike, squared, np.inf)
    other_sq = np.where(alike, np.inf, squared)
    same = np.argmin(same_sq, axis=1)  # argmin takes the first of equal values
    other = np.argmin(other_sq, axis=1)
    at = np.arange(len(x))
    same_distance = np.sqrt(same_sq[at, same])
    lone = np.isinf(same_distance)
    same[lone] = -1
    same_distance[lone] = np.nan
    overall = np.argmin(squared, axis=1)
    return same, other, same_distance, np.sqrt(other_sq[at, other]), ~alike[at, overall]


def exact_grid(seed, n, d, classes, repeat_every=5, lone=0):
    """Rows on a coarse grid whose normalised single-precision copy is exact (a range of 4,
    a midrange of 0): many exact ties and equal rows, every repeat_every-th row repeating the
    one before, a cell's rows all of one class (a function of the cell), and `lone` classes
    of one row each, apart from every grid point."""
    rng = np.random.default_rng(seed)
    cells = rng.integers(-4, 5, size=(n, d))
    cells[0, :], cells[1, :] = -4, 4
    for i in range(repeat_every, n, repeat_every):
        cells[i] = cells[i - 1]
    y = (cells @ (np.arange(d) * 2 + 3) + seed) % classes
    data = cells.astype(np.float64) * 0.5
    if lone:
        extra = 0.125 + 0.5 * np.arange(lone)[:, None] + np.zeros((lone, d))
        data = np.vstack([data, extra % 2.0 - 1.0])
        y = np.concatenate([y, classes + np.arange(lone)])
    return data, y


def near_ties(seed, n, d):
    """A cluster far from the data's centre (two corner rows set the range to 1) whose rows
    differ by multiples of 2^-22: stored exactly, their distances differ far below what
    single-precision scores of norm near 0.5 resolve, so only the exact keys rank them."""
    rng = np.random.default_rng(seed)
    data = 0.75 + rng.integers(0, 64, size=(n, d)) * 2.0 ** -22
    data[0, :], data[1, :] = 0.0, 1.0
    y = rng.integers(0, 2, size=n)
    y[:2] = 0, 1
    # Cluster rows equal across classes would be refused: keep one of each.
    _, first = np.unique(data, axis=0, return_index=True)
    keep = np.sort(first)
    return data[keep], y[keep]


EXACT_TABLES = {
    "grid 2-D, 3 classes": exact_grid(1, 300, 2, 3),
    "grid 1-D, 2 classes": exact_grid(2, 120, 1, 2),
    "grid 5-D with one-row classes": exact_grid(3, 400, 5, 2, lone=3),
    "grid 3-D, 4 classes, many duplicates": exact_grid(4, 500, 3, 4, repeat_every=2),
    "near ties 3-D": near_ties(5, 300, 3),
    "near ties 1-D": near_ties(6, 200, 1),
    "near ties 8-D": near_ties(7, 150, 8),
    # More classes than the measures mask one by one: they sort the rows by class instead.
    "grid 3-D, 90 classes": exact_grid(8, 900, 3, 90),
}


def unique_across_classes(data, y):
    """Whether no two rows of different classes are equal."""
    _, inverse = np.unique(data, axis=0, return_inverse=True)
    labels = {}
    return all(labels.setdefault(r, c) == c for r, c in zip(inverse.ravel().tolist(), y.tolist()))


@pytest.mark.parametrize("name", EXACT_TABLES)
@pytest.mark.parametrize("parallel", [True, False])
def test_neighbours_equal_the_brute_force_search_on_exact_tables(name, parallel):
    data, y = EXACT_TABLES[name]
    assert unique_across_classes(data, y)
    same, other, same_distance, other_distance, _ = brute_force(data, y)
    found = neighbours(data, y, parallel=parallel)
    np.testing.assert_array_equal(found.same, same)
    np.testing.assert_array_equal(found.other, other)
    np.testing.assert_allclose(found.same_distance, same_distance, rtol=1e-12, atol=0)
    np.testing.assert_allclose(found.other_distance, other_distance, rtol=1e-12, atol=0)
    assert len(found) == len(data) and repr(found) == f"Neighbours({len(data)} rows)"


def test_duplicates_within_a_class_are_each_others_neighbours_at_zero():
    data = np.array([[0.0, 0.0], [3.0, 0.0], [0.0, 0.0], [0.0, 0.0], [1.0, 1.0], [5.0, 5.0]])
    y = [0, 0, 0, 0, 1, 2]
    found = neighbours(data, y)
    assert found.same.tolist() == [2, 0, 0, 0, -1, -1]
    assert found.same_distance[[0, 2, 3]].tolist() == [0.0, 0.0, 0.0]
    assert np.isnan(found.same_distance[[4, 5]]).all()
    assert found.other.tolist() == [4, 4, 4, 4, 0, 1]  # (5, 5) is nearer (3, 0) than (1, 1)


@pytest.mark.parametrize("seed, n, d, classes", [(11, 400, 4, 3), (12, 300, 16, 2), (13, 250, 1, 5)])
def test_random_tables_find_rows_as_near_as_the_nearest(seed, n, d, classes):
    # Rounded to single precision, rows within about 1e-7 of the range may swap: the rows
    # found are then as near as the brute force's, to that tolerance.
    data, y = normal_classes(seed, n, d, classes, np.float64)
    _, _, same_distance, other_distance, _ = brute_force(data, y)
    found = neighbours(data, y)
    x = data.astype(np.float64)
    tol = 1e-6 * float(np.ptp(x, axis=0).max())
    at = np.arange(n)
    assert np.all(found.same != at) and np.all(y[found.same] == y)
    assert np.all(y[found.other] != y)
    np.testing.assert_allclose(np.linalg.norm(x - x[found.same], axis=1), same_distance, atol=tol, rtol=0)
    np.testing.assert_allclose(np.linalg.norm(x - x[found.other], axis=1), other_distance, atol=tol, rtol=0)
    np.testing.assert_allclose(found.same_distance, same_distance, atol=tol, rtol=0)
    np.testing.assert_allclose(found.other_distance, other_distance, atol=tol, rtol=0)


def test_any_strides_dtypes_and_labels_give_the_same_rows():
    data, y = exact_grid(21, 200, 3, 3)
    want = neighbours(data, y)
    wide = np.zeros((200, 7))
    wide[:, 1::2] = data
    fortran = np.asfortranarray(data)
    reversed_rows = data[::-1][::-1]
    for rows in (data.astype(np.float32), wide[:, 1::2], fortran, reversed_rows):
        for labels in (y, y.tolist(), y.astype(np.uint8), (y + 7).astype(np.int16)):
            found = neighbours(rows, labels)
            np.testing.assert_array_equal(found.same, want.same)
            np.testing.assert_array_equal(found.other, want.other)
            np.testing.assert_array_equal(found.same_distance, want.same_distance)
            np.testing.assert_array_equal(found.other_distance, want.other_distance)
    flags = neighbours(data.astype(np.float32), (y % 2).astype(np.int8))
    assert flags.other.dtype == np.int64 and flags.same_distance.dtype == np.float64
    for column in (want.same, want.other, want.same_distance, want.other_distance):
        assert not column.flags.writeable


def ridgewalk_error(data, y):
    with pytest.raises((TypeError, ValueError)) as caught:
        vantrel.ridgewalk(data, y, n_points=4, sparse=False, seed=1)
    return caught.type, str(caught.value)


@pytest.mark.parametrize("data, y", [
    (np.array([[0.0, 1.0], [2.0, 2.0], [0.0, 1.0]]), [0, 1, 1]),  # equal rows across classes
    (np.array([[0.0, 1.0], [2.0, 2.0]]), [3, 3]),                  # one class
    (np.array([[0.0, np.nan], [2.0, 2.0]]), [0, 1]),               # not finite
    (np.zeros((0, 2)), []),                                        # no rows
    (np.array([[0.0], [1.0]]), [0, 1, 1]),                         # labels of another length
    (np.array([[0.0], [1.0]]), [0.5, 1]),                          # labels not integers
    (np.array([0.0, 1.0]), [0, 1]),                                # one-dimensional data
    (np.array([[0, 1], [1, 0]]), [0, 1]),                          # integer data
])
def test_errors_are_ridgewalks_own(data, y):
    kind, message = ridgewalk_error(data, y)
    for call in (neighbours, complexity):
        with pytest.raises(kind, match=full_match(message)):
            call(data, y)


def test_parallel_and_progress_must_be_of_their_types():
    data, y = exact_grid(22, 20, 2, 2)
    with pytest.raises(TypeError) as caught:
        vantrel.ridgewalk(data, y, parallel="yes")
    with pytest.raises(TypeError, match=full_match(str(caught.value))):
        neighbours(data, y, parallel="yes")
    with pytest.raises(TypeError, match=full_match(
            "argument 'progress': 'int' object is neither callable nor a bool")):
        complexity(data, y, progress=3)


# Tiny tables with their measures worked out by hand (values whose normalised copy is
# exact): data, y, then n2, n3, labels, n2 per class, n3 per class.
MEASURES = {
    # same 1, 1, 5, 5; other 3, 2, 2, 7. Row 2 is nearer row 1 than row 3.
    "line": ([[0.0], [1.0], [3.0], [8.0]], [0, 0, 1, 1],
             12 / 14, 1 / 4, [0, 1], [2 / 5, 10 / 9], [0.0, 1 / 2]),
    # Labels 9, -2 and 4 out of order; the lone row of label 4 is left out of n2 and is an
    # error. same 1, 1, 4, 4, -; other 2, 1 (a tie, which row 0 wins), 2, 6, 1.
    "lone row": ([[0.0], [1.0], [4.0], [8.0], [2.0]], [9, 9, -2, -2, 4],
                 10 / 11, 2 / 5, [-2, 4, 9], [1.0, np.nan, 2 / 3], [1 / 2, 1.0, 0.0]),
    # Equal rows of a class at distance 0; row 2 ties rows 0 and 3, and row 0 wins.
    "duplicates": ([[0.0, 0.0], [0.0, 0.0], [2.0, 0.0], [4.0, 0.0]], [1, 1, 1, 0],
                   2 / 10, 1 / 4, [0, 1], [np.nan, 2 / 10], [1.0, 0.0]),
}


@pytest.mark.parametrize("name", MEASURES)
def test_measures_equal_their_values_by_hand(name):
    data, y, n2, n3, labels, n2_class, n3_class = MEASURES[name]
    got = complexity(np.array(data), y)
    assert isinstance(got, Complexity)
    assert got.n2 == pytest.approx(n2, rel=1e-15) and got.n3 == n3
    assert got.n2_ratio == pytest.approx(n2 / (1 + n2), rel=1e-15)
    assert got.labels.tolist() == labels
    np.testing.assert_allclose(got.n2_per_class, n2_class, rtol=1e-15)
    ratio = np.array(n2_class) / (1 + np.array(n2_class))
    np.testing.assert_allclose(got.n2_ratio_per_class, ratio, rtol=1e-15)
    np.testing.assert_array_equal(got.n3_per_class, n3_class)
    for column in (got.labels, got.n2_per_class, got.n2_ratio_per_class, got.n3_per_class):
        assert not column.flags.writeable


@pytest.mark.parametrize("name", EXACT_TABLES)
def test_measures_equal_the_brute_force_ones(name):
    data, y = EXACT_TABLES[name]
    same, _, same_distance, other_distance, wrong = brute_force(data, y)
    got = complexity(data, y)
    kept = same >= 0
    assert got.n2 == pytest.approx(same_distance[kept].sum() / other_distance[kept].sum(), rel=1e-12)
    assert got.n3 == np.count_nonzero(wrong) / len(y)
    for c, label in enumerate(got.labels):
        rows = y == label
        assert got.n3_per_class[c] == np.count_nonzero(wrong[rows]) / rows.sum()
        if (rows & kept).any():
            assert got.n2_per_class[c] == pytest.approx(
                same_distance[rows & kept].sum() / other_distance[rows & kept].sum(), rel=1e-12)
        else:
            assert np.isnan(got.n2_per_class[c])


@pytest.mark.parametrize("name", ["grid 2-D, 3 classes", "grid 5-D with one-row classes",
                                  "grid 3-D, 90 classes"])
def test_measures_are_the_same_in_pieces_and_by_either_class_split(name, monkeypatch):
    # The measures go over the neighbours a piece at a time, each class by a mask or, for
    # many classes, through the rows sorted by class: pieces of a few rows and both ways
    # must give the very same values.
    from vantrel_explore import _complexity

    data, y = EXACT_TABLES[name]
    want = complexity(data, y)
    for masked in (0, 1000):
        monkeypatch.setattr(_complexity, "_PIECE", 7)
        monkeypatch.setattr(_complexity, "_MASKED_CLASSES", masked)
        got = complexity(data, y)
        assert (got.n2, got.n3) == (want.n2, want.n3)
        for column in ("n2_per_class", "n3_per_class"):
            np.testing.assert_array_equal(getattr(got, column), getattr(want, column))


def test_measures_do_not_change_with_a_shift_and_a_common_scale():
    data, y = normal_classes(31, 500, 3, 3, np.float64)
    base = complexity(data, y)
    moved = complexity(data * 1000.0 + 5.0, y)
    assert moved.n3 == base.n3
    assert moved.n2 == pytest.approx(base.n2, rel=1e-6)
    stretched = data.copy()
    stretched[:, 0] *= 50.0  # one column alone: other distances, other measures
    assert complexity(stretched, y).n2 != pytest.approx(base.n2, rel=1e-3)



@pytest.mark.parametrize("call", [neighbours, complexity])
def test_progress_counts_rows_on_the_calling_thread(call):
    # The rows double until a call lasts several polls, on a fast machine as on a slow one.
    for n in (4_000, 8_000, 16_000, 32_000, 64_000, 128_000, 256_000):
        data, y = normal_classes(41, n, 32, 2, np.float32)
        recorder = ProgressRecorder()
        call(data, y, progress=recorder)
        if len(recorder.calls) >= 3:
            break
    else:
        pytest.fail("no call was long enough for three progress reports")
    done = [d for d, _ in recorder.calls]
    assert done == sorted(done) and done[-1] == n
    assert {t for _, t in recorder.calls} == {n}
    assert recorder.threads == {threading.get_ident()}


def test_a_callback_that_raises_stops_the_call():
    data, y = normal_classes(42, 64_000, 32, 2, np.float32)
    seen = []

    def stop(done, total):
        seen.append(done)
        raise KeyError("enough")

    before = sys.getrefcount(data)
    with pytest.raises(KeyError, match="enough"):
        neighbours(data, y, progress=stop)
    assert len(seen) == 1 and seen[0] < len(y)
    assert sys.getrefcount(data) == before


def test_the_lock_is_released_during_the_search():
    # The rows double until the call lasts 0.1 s, on a fast machine as on a slow one.
    for n in (30_000, 60_000, 120_000, 240_000):
        data, y = normal_classes(43, n, 32, 2, np.float32)
        ticks = []
        running = threading.Event()

        def search():
            running.set()
            neighbours(data, y)

        worker = threading.Thread(target=search)
        worker.start()
        running.wait()
        while worker.is_alive():
            ticks.append(time.monotonic())
            time.sleep(0.001)
        worker.join()
        if ticks and ticks[-1] - ticks[0] >= 0.1:
            break
    # With the lock held for the whole search the loop would have run once or twice.
    assert len(ticks) > 20


@pytest.mark.skipif(os.environ.get("VANTREL_EMULATED") == "1",
                    reason="a block in flight takes a second to finish under emulation")
def test_ctrl_c_stops_a_long_call():
    source = textwrap.dedent("""
    import json, signal, time
    import numpy as np
    from vantrel_explore import neighbours, complexity
    signal.signal(signal.SIGINT, signal.default_int_handler)
    rng = np.random.default_rng(5)
    data = rng.random((400_000, 32), dtype=np.float32)
    y = rng.integers(0, 2, len(data))
    small = neighbours(data[:300], y[:300])
    print("ready", flush=True)
    try:
        neighbours(data, y)
        print(json.dumps({"finished": True}))
    except KeyboardInterrupt:
        stopped = time.monotonic()
        again = neighbours(data[:300], y[:300])
        print(json.dumps({"stopped": stopped,
                          "same": again.same.tolist() == small.same.tolist()}))
    """)
    out, sent = interrupt_when_ready(source)
    outcome = json.loads(out.splitlines()[-1])
    assert "stopped" in outcome, outcome
    assert outcome["stopped"] - sent < 1.0 and outcome["same"]


def test_records_print_briefly():
    got = complexity(np.array([[0.0], [1.0], [3.0], [8.0]]), [0, 0, 1, 1])
    assert repr(got) == ("Complexity(n2=0.8571428571428571, n2_ratio=0.4615384615384615, "
                         "n3=0.25, 2 classes)")
    assert isinstance(neighbours(np.array([[0.0], [1.0]]), [0, 1]), Neighbours)
