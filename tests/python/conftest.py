"""Small datasets and a seeded dense run shared by the binding tests."""

import numpy as np
import pytest

import vantrel


@pytest.fixture
def blobs():
    """Twelve distinct float64 rows in three columns, three classes."""
    rng = np.random.default_rng(20240611)
    data = rng.normal(size=(12, 3))
    labels = [0, 1, 2] * 4
    return data, labels


@pytest.fixture
def dense_run():
    """A seeded dense call: a pure function of the prepared data and its parameters."""

    def run(data, y, **kwargs):
        kwargs.setdefault("n_points", 16)
        kwargs.setdefault("seed", 7)
        kwargs.setdefault("sparse", False)
        return vantrel.ridgewalk(data, y, **kwargs)

    return run
