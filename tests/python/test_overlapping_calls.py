"""Calls made at the same moment from many threads return, raise and warn exactly as the same
calls made alone, and a label list that another thread changes is read as one of its states.

With the interpreter lock, concurrent calls mostly take turns; on a free-threaded build they
really overlap (the test command runs this file there too). The threads start behind one
barrier and work through their own shuffled order of a mixed table of calls until a short
deadline. They pass the very same arrays and label lists.

`warnings.catch_warnings` is process-wide, so a warning is told apart by the thread that
showed it: a thread's own warnings during one call belong to that call.
"""

import random
import threading
import time
import warnings

import numpy as np
import pytest

import vantrel
from datagen import normal_classes

THREADS = 8
SECONDS = 2.0
JOIN_SECONDS = 120  # far beyond any honest run: a thread still alive then is hung


DATA32, Y32 = normal_classes(11, 400, 2, 2, np.float32)
LIST32 = Y32.tolist()
DATA64, Y64 = normal_classes(12, 250, 6, 3, np.float64)
WIDE, WIDE_Y = normal_classes(13, 300, 3, 4, np.float64)
STRIDED, STRIDED_Y = WIDE[::2], tuple(WIDE_Y[::2].tolist())  # a view that skips rows
# Four corners of a square in two classes: no more than four neighbouring pairs to find.
SQUARE = np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]])
SQUARE_Y = [0, 1, 0, 1]
SHORT = dict(n_points=50, batch_size=8, max_batches=2, seed=7)
WARNS = "warns of a shortfall"

# name, data, y, keyword arguments, and what the call does besides returning points: the
# (type, message) it raises, WARNS, or None
CALLS = [
    ("dense32", DATA32, LIST32, dict(n_points=300, sparse=False, seed=1), None),
    ("dense32 serial", DATA32, LIST32, dict(n_points=300, sparse=False, parallel=False, seed=1),
     None),
    ("sparse32", DATA32, Y32, dict(n_points=120, seed=2), None),
    ("sparse32 serial", DATA32, Y32, dict(n_points=120, parallel=False, seed=2), None),
    ("dense64", DATA64, Y64, dict(n_points=200, sparse=False, max_iter=20, seed=3), None),
    ("sparse64", DATA64, Y64, dict(n_points=100, batch_size=32, max_batches=5, seed=4), None),
    ("strided dense", STRIDED, STRIDED_Y, dict(n_points=150, sparse=False, tol=0.0, seed=5),
     None),
    ("strided sparse", STRIDED, STRIDED_Y, dict(n_points=60, parallel=False, seed=6), None),
    ("shortfall", SQUARE, SQUARE_Y, SHORT, WARNS),
    ("shortfall serial", SQUARE, SQUARE_Y, dict(SHORT, parallel=False), WARNS),
    ("no points", DATA32, LIST32, dict(n_points=0),
     (ValueError, "n_points must be greater than zero")),
    ("int flag", DATA64, Y64, dict(sparse=1),
     (TypeError, "argument 'sparse': 'int' object is not an instance of 'bool'")),
    ("not an array", LIST32, LIST32, {},
     (TypeError, "data must be a two-dimensional NumPy array with dtype float32 or float64")),
    ("string labels", DATA32, "01", {},
     (TypeError, "argument 'y': a string cannot be used as a sequence of labels")),
    ("short labels", DATA32, LIST32[:-1], {},
     (ValueError, "y has length 399 but data has 400 rows")),
    ("one class", SQUARE, [1, 1, 1, 1], {},
     (ValueError, "y must contain at least two different classes")),
    ("negative tol", DATA64, Y64, dict(tol=-1.0),
     (ValueError, "tol must be finite and non-negative")),
]


class WarningLog:
    """Every warning shown, filed under the thread that showed it."""

    def __init__(self):
        self._lock = threading.Lock()
        self._by_thread = {}

    def show(self, message, category, filename, lineno, file=None, line=None):
        with self._lock:
            self._by_thread.setdefault(threading.get_ident(), []).append(
                (category, str(message)))

    def count(self):
        with self._lock:
            return len(self._by_thread.get(threading.get_ident(), []))

    def since(self, start):
        with self._lock:
            return self._by_thread.get(threading.get_ident(), [])[start:]


@pytest.fixture
def warning_log():
    log = WarningLog()
    with warnings.catch_warnings():
        warnings.simplefilter("always")  # no once-per-place registry: every call warns
        warnings.showwarning = log.show
        yield log


def outcome(log, data, y, kwargs):
    """What one call did: its points or its error, and the warnings it showed."""
    start = log.count()
    try:
        result = ("points", vantrel.ridgewalk(data, y, **kwargs))
    except (TypeError, ValueError) as error:
        result = ("error", type(error), str(error))
    return result, log.since(start)


def shortfall_warning(points):
    return (RuntimeWarning,
            f"requested {SHORT['n_points']} distinct boundary points, but found {len(points)} "
            f"before reaching max_batches={SHORT['max_batches']}")


def run_threads(target, count):
    """Starts `count` threads running target(index) and fails if one has not ended in time."""
    threads = [threading.Thread(target=target, args=(i,), daemon=True) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(JOIN_SECONDS)
    assert not any(thread.is_alive() for thread in threads), "a thread hung"


def check_alone(alone):
    """The table's own claims about each call made alone."""
    for name, _, _, _, effect in CALLS:
        (kind, *rest), shown = alone[name]
        if isinstance(effect, tuple):
            assert (kind, *rest) == ("error", *effect) and shown == [], name
        elif effect == WARNS:
            assert kind == "points", name
            (points,) = rest
            assert 0 < len(points) < SHORT["n_points"], name
            assert shown == [shortfall_warning(points)], name
        else:
            assert kind == "points", name
            (points,) = rest
            assert len(points) > 0 and shown == [], name


def test_overlapping_calls_match_calls_made_alone(warning_log):
    alone = {name: outcome(warning_log, data, y, kwargs) for name, data, y, kwargs, _ in CALLS}
    check_alone(alone)

    barrier = threading.Barrier(THREADS)
    differences, failures = [], []

    def work(index):
        order = list(CALLS)
        shuffler = random.Random(index)
        try:
            barrier.wait()
            deadline = time.monotonic() + SECONDS
            while True:
                shuffler.shuffle(order)
                for name, data, y, kwargs, _ in order:
                    got = outcome(warning_log, data, y, kwargs)
                    if got != alone[name]:
                        result, shown = got
                        what = result if result[0] == "error" else "other points"
                        differences.append((index, name, what, shown))
                if time.monotonic() >= deadline:
                    return
        except BaseException as error:  # an InternalFault or a broken test: report, not hang
            failures.append((index, repr(error)))
            barrier.abort()

    run_threads(work, THREADS)
    assert failures == []
    assert differences == []


def test_a_label_list_changed_by_another_thread_is_read_in_one_state():
    # The mutator moves every label one place and back (insert at the front, pop it), and
    # grows and shrinks the list at the end. A call reads either the list as it was, and
    # samples what the same labels give alone, or a list one longer, which the length check
    # refuses. Labels read partly before and partly after a change are a third outcome.
    # Many rows and a short run, so that a call spends much of its time reading the list.
    rng = np.random.default_rng(21)
    data = rng.normal(size=(4000, 2))
    labels = rng.integers(0, 3, size=4000).tolist()
    labels[:3] = [0, 1, 2]
    kwargs = dict(n_points=16, sparse=False, max_iter=4, seed=9)
    expected = vantrel.ridgewalk(data, list(labels), **kwargs)
    longer = "y has length 4001 but data has 4000 rows"

    shared = list(labels)
    stop = threading.Event()
    readers = 4
    barrier = threading.Barrier(readers + 1)
    seen, unexpected = [], []

    def mutate():
        barrier.wait()
        while not stop.is_set():
            shared.insert(0, 3)
            shared.pop(0)
            shared.append(3)
            shared.pop()

    def read(index):
        try:
            barrier.wait()
            deadline = time.monotonic() + SECONDS / 2
            while time.monotonic() < deadline:
                try:
                    points = vantrel.ridgewalk(data, shared, **kwargs)
                except ValueError as error:
                    if str(error) != longer:
                        unexpected.append((index, "ValueError", str(error)))
                    continue
                if points == expected:
                    seen.append(index)
                else:
                    unexpected.append((index, "points differ from the call alone"))
        except BaseException as error:
            unexpected.append((index, repr(error)))
            barrier.abort()

    mutator = threading.Thread(target=mutate, daemon=True)
    mutator.start()
    try:
        run_threads(read, readers)
    finally:
        stop.set()
        mutator.join(JOIN_SECONDS)
    assert not mutator.is_alive()
    assert unexpected == []
    assert seen, "no call read the list in its original state"
    assert shared == labels
