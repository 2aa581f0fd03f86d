"""The record a call returns: the boundary points and what the engine knows of each."""

from __future__ import annotations

import operator
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, SupportsIndex

import numpy as np
import numpy.typing as npt

__all__ = ["Boundary"]


@dataclass(frozen=True, eq=False, repr=False)
class Boundary:
    """Points on the decision boundary of the 1-NN classifier, with their pairs.

    Every array is read-only and has one entry (row) per point, k in all.

    Attributes
    ----------
    points : numpy.ndarray of float64, shape (k, d)
        The points in the data's coordinates, C order.
    pairs : numpy.ndarray of int64, shape (k, 2)
        The two rows of ``data``, of different classes, that each point lies between
        (its nearest row and its nearest row of another class), lower index first;
        ``-1, -1`` for a point that never found a pair.
    labels : numpy.ndarray, shape (k, 2)
        The labels of those two rows, column by column: in ``y``'s own dtype when ``y``
        is a NumPy array, else int64. Rows without a pair hold zeros.
    distances : numpy.ndarray of float64, shape (k,)
        The distance from each point to the nearer row of its pair, in the data's units
        (NaN without a pair). For a converged point it is the distance to its nearest row,
        as it equals the distance to the other row of the pair: exactly so where the
        point converged with its pair unchanged, within 2 sqrt(tol) where its last move was
        within tol.
    converged : numpy.ndarray of bool, shape (k,)
        Whether each point converged within ``max_iter`` iterations.
    iterations : numpy.ndarray of int32, shape (k,)
        The iteration each point converged in, from 1; 0 where it did not.
    batches : int or None
        The batches a sparse call ran; None for dense calls and for ``project``.
    """

    points: npt.NDArray[np.float64]
    pairs: npt.NDArray[np.int64]
    labels: npt.NDArray[Any]
    distances: npt.NDArray[np.float64]
    converged: npt.NDArray[np.bool_]
    iterations: npt.NDArray[np.int32]
    batches: int | None

    def __len__(self) -> int:
        return int(self.points.shape[0])

    def __repr__(self) -> str:
        k, d = self.points.shape
        batches = "" if self.batches is None else f", batches={self.batches}"
        return (f"Boundary({k} points in {d} columns, "
                f"{int(np.count_nonzero(self.converged))} converged{batches})")


Parts = tuple[npt.NDArray[np.float64], npt.NDArray[np.int64], npt.NDArray[np.bool_],
              npt.NDArray[np.int32], npt.NDArray[np.float64], int | None]


def pair_labels(y: Sequence[SupportsIndex] | npt.NDArray[Any],
                pairs: npt.NDArray[np.int64]) -> npt.NDArray[Any]:
    """The labels of each pair's rows; zeros where there is no pair.

    ``y`` has passed the extension's checks: a one-dimensional sequence of integers with one
    label per row. A NumPy array keeps its dtype; other sequences are read only at the rows
    that the pairs name.
    """
    has_pair = pairs[:, 0] >= 0
    if isinstance(y, np.ndarray):
        labels = np.zeros(pairs.shape, dtype=y.dtype)
        labels[has_pair] = y[pairs[has_pair]]
    else:
        rows = np.unique(pairs[has_pair])
        values = np.fromiter((operator.index(y[int(row)]) for row in rows), dtype=np.int64,
                             count=rows.size)
        labels = np.zeros(pairs.shape, dtype=np.int64)
        labels[has_pair] = values[np.searchsorted(rows, pairs[has_pair])]
    labels.flags.writeable = False
    return labels


def make_boundary(parts: Parts, y: Sequence[SupportsIndex] | npt.NDArray[Any]) -> Boundary:
    """The record of the extension's arrays, with the labels of their pairs."""
    points, pairs, converged, iterations, distances, batches = parts
    return Boundary(points=points, pairs=pairs, labels=pair_labels(y, pairs),
                    distances=distances, converged=converged, iterations=iterations,
                    batches=batches)
