"""neighbours(): every row's leave-one-out nearest row of its own class and of another."""

from __future__ import annotations

import operator
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, SupportsIndex

import numpy as np
import numpy.typing as npt

from vantrel_explore import _explore
from vantrel_explore._progress import Progress, progress_callback

__all__ = ["Neighbours", "neighbours"]

Labels = Sequence[SupportsIndex] | npt.NDArray[np.integer[Any]] | npt.NDArray[np.bool_]

# (same, other, same_distance, other_distance, other_first) as the extension returns them.
Parts = tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.float64],
              npt.NDArray[np.float64], npt.NDArray[np.bool_]]


@dataclass(frozen=True, eq=False, repr=False)
class Neighbours:
    """Each row's nearest other row of its own class and nearest row of another class.

    Every array is read-only and has one entry per row of ``data``, n in all, in row order.

    Attributes
    ----------
    same : numpy.ndarray of int64, shape (n,)
        The nearest row of the row's own class other than the row itself; -1 where the
        class has this one row.
    other : numpy.ndarray of int64, shape (n,)
        The nearest row of any other class.
    same_distance : numpy.ndarray of float64, shape (n,)
        The distance to ``same`` in the data's units; NaN where ``same`` is -1.
    other_distance : numpy.ndarray of float64, shape (n,)
        The distance to ``other`` in the data's units.

    The distances are those of the stored rows (the data centred, divided by its largest
    column range and rounded once to single precision), worked out in double precision and
    mapped back to the data's units: they differ from the float64 distances of the input
    by that rounding, about 1e-7 of the data's range.
    """

    same: npt.NDArray[np.int64]
    other: npt.NDArray[np.int64]
    same_distance: npt.NDArray[np.float64]
    other_distance: npt.NDArray[np.float64]

    def __len__(self) -> int:
        return int(self.same.shape[0])

    def __repr__(self) -> str:
        return f"Neighbours({len(self)} rows)"


def neighbour_parts(data: Any, y: Any, parallel: Any, progress: Progress,
                    description: str) -> Parts:
    """The extension's arrays for the call, with its progress shown as asked."""
    callback, close = progress_callback(progress, description)
    try:
        return _explore.neighbours(callback, data, y, parallel)
    finally:
        close()


def label_array(y: Labels) -> npt.NDArray[Any]:
    """The labels of ``y`` (which has passed the extension's checks) as a NumPy array: its own
    dtype for an array, else int64."""
    if isinstance(y, np.ndarray):
        return y
    return np.fromiter((operator.index(label) for label in y), dtype=np.int64, count=len(y))


def neighbours(
    data: npt.NDArray[np.float32] | npt.NDArray[np.float64],
    y: Labels,
    parallel: bool | np.bool_ = True,
    *,
    progress: Progress = None,
) -> Neighbours:
    """Find each row's nearest other row of its class and nearest row of another class.

    Leave-one-out: a row is never its own neighbour. Rows are ranked as ``ridgewalk``'s
    search ranks them, exactly: single-precision scores only rule rows out, rows within
    their proven rounding margin of the nearest are ranked by the exact distance of the
    stored (normalised single-precision) rows, and of rows at the same distance the lower
    index is taken. Equal rows of one class are each other's neighbours at distance 0.
    These are the inputs of the neighbourhood measures of ``complexity``.

    Parameters
    ----------
    data : numpy.ndarray, shape (n, d)
        The dataset, float32 or float64, any strides.
    y : sequence of int or numpy.ndarray
        Class labels per row, length n, at least two classes.
    parallel : bool, default True
        If True, run on the data-parallel thread pool (the same result either way).
    progress : bool, callable or None, default None
        True shows a tqdm bar on stderr, a callable is called as ``progress(done, total)``
        with the rows done of n; None or False shows nothing.

    Returns
    -------
    Neighbours
        One entry per row, in row order.

    Raises
    ------
    TypeError
        For arguments of the wrong type (ridgewalk's messages), and a ``progress`` that is
        neither callable nor a bool.
    ValueError
        For invalid data (ridgewalk's messages), among them rows that are equal but of
        different classes, which have no distance between their classes.

    Examples
    --------
    >>> import numpy as np
    >>> from vantrel_explore import neighbours
    >>> data = np.array([[0.0], [1.0], [3.0], [8.0]])
    >>> found = neighbours(data, [0, 0, 1, 1])
    >>> found.same.tolist(), found.other.tolist()
    ([1, 0, 3, 2], [2, 2, 1, 1])
    >>> found.same_distance.tolist(), found.other_distance.tolist()
    ([1.0, 1.0, 5.0, 5.0], [3.0, 2.0, 2.0, 7.0])
    """
    same, other, same_distance, other_distance, _ = neighbour_parts(
        data, y, parallel, progress, "neighbours")
    return Neighbours(same=same, other=other, same_distance=same_distance,
                      other_distance=other_distance)
