"""Datasets shared by several test modules (plain functions, so that case tables can name them)."""

import numpy as np


def normal_classes(seed, n, d, classes, dtype):
    """Standard normal rows with random labels, every class present."""
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(n, d)).astype(dtype)
    y = rng.integers(0, classes, size=n)
    y[:classes] = np.arange(classes)
    return data, y


def interleaved(n=600, d=2, classes=2, seed=0, dtype=np.float64):
    """Random rows with random labels: many neighbouring pairs of different classes."""
    rng = np.random.default_rng(seed)
    data = rng.uniform(-3.0, 5.0, size=(n, d)).astype(dtype)
    y = rng.integers(0, classes, size=n)
    y[:classes] = np.arange(classes)
    return data, y


def scattered(seed=4, n=40, d=3):
    """Normal rows with three random labels, given as a list."""
    rng = np.random.default_rng(seed)
    return rng.normal(size=(n, d)), list(rng.integers(0, 3, size=n))


def two_rows():
    """Two rows of different classes: exactly one boundary pair."""
    return np.array([[0.0, 0.0], [2.0, 4.0]]), [0, 1]
