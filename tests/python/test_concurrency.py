"""Concurrent calls from several Python threads are independent, and really overlap."""

import threading
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import vantrel
from datagen import normal_classes


DATASETS = {
    "blobs32": normal_classes(1, 300, 2, 2, np.float32),
    "wide64": normal_classes(2, 200, 9, 3, np.float64),
    "line": normal_classes(3, 50, 1, 2, np.float64),
    "transposed": (normal_classes(4, 120, 3, 4, np.float64)[0].T.copy().T,
                   normal_classes(4, 120, 3, 4, np.float64)[1]),
}

CALLS = [
    ("blobs32", dict(n_points=300, seed=1)),
    ("blobs32", dict(n_points=200, seed=2, sparse=False, parallel=False)),
    ("wide64", dict(n_points=150, seed=3, batch_size=32, max_batches=4)),
    ("wide64", dict(n_points=64, seed=4, sparse=False, max_iter=3)),
    ("line", dict(n_points=20, seed=5, parallel=False)),
    ("transposed", dict(n_points=100, seed=6, sparse=False)),
    ("transposed", dict(n_points=100, seed=6, tol=0.0)),
    # Calls that fail validation at different stages.
    ("blobs32", dict(n_points=0)),
    ("wide64", dict(max_iter=0, seed=1)),
    ("line", dict(tol=-1.0, seed=1)),
    ("blobs32", dict(sparse=1)),
]


def run(call):
    name, kwargs = call
    data, y = DATASETS[name]
    try:
        return ("ok", vantrel.ridgewalk(data, y, **kwargs))
    except (TypeError, ValueError) as exc:
        return ("error", type(exc), str(exc))


def test_concurrent_calls_match_calls_made_alone():
    # Warning filters are process-wide state: set them once here, never inside the threads.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        alone = [run(call) for call in CALLS]
        work = CALLS * 6
        with ThreadPoolExecutor(max_workers=8) as pool:
            together = list(pool.map(run, work))
    assert any(r[0] == "ok" for r in alone) and any(r[0] == "error" for r in alone)
    for call, got in zip(work, together):
        assert got == alone[CALLS.index(call)], call


def test_a_call_completes_while_another_long_call_runs():
    rng = np.random.default_rng(0)
    big = rng.normal(size=(20000, 16)).astype(np.float32)
    big_y = rng.integers(0, 2, size=20000)
    small, small_y = DATASETS["line"]
    started, done = threading.Event(), threading.Event()

    def long_call():
        started.set()
        try:
            vantrel.ridgewalk(big, big_y, n_points=8192, sparse=False, max_iter=60, tol=0.0,
                              seed=1)
        finally:
            done.set()

    worker = threading.Thread(target=long_call)
    worker.start()
    started.wait()
    overlapped = 0
    while not done.is_set():
        vantrel.ridgewalk(small, small_y, n_points=4, sparse=False, seed=2)
        # A short call that returns before the long one has finished ran beside it; with
        # the interpreter lock held throughout the long call it could not even start.
        if not done.is_set():
            overlapped += 1
    worker.join()
    assert overlapped > 0
