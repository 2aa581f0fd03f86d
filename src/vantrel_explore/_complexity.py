"""complexity(): the neighbourhood measures N2 and N3 of a labelled dataset."""

from __future__ import annotations

import math
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from vantrel_explore._neighbours import Labels, label_array, neighbour_parts
from vantrel_explore._progress import Progress

__all__ = ["Complexity", "complexity"]


@dataclass(frozen=True, eq=False, repr=False)
class Complexity:
    """The neighbourhood measures of a labelled dataset, overall and per class.

    The per-class arrays have one entry per label of ``labels``, in the same order.

    Attributes
    ----------
    n2 : float
        Sum of each row's distance to its nearest row of its class over the sum of its
        distance to its nearest row of another class (rows alone in their class left out
        of both sums; NaN when every row is).
    n2_ratio : float
        ``n2 / (1 + n2)``, in [0, 1).
    n3 : float
        The share of rows whose nearest other row is of another class.
    labels : numpy.ndarray, shape (k,)
        The classes' labels, ascending, in ``y``'s own dtype when ``y`` is a NumPy array,
        else int64.
    n2_per_class, n2_ratio_per_class, n3_per_class : numpy.ndarray of float64, shape (k,)
        The same measures over each class's rows alone (n2 NaN for a class of one row).
    """

    n2: float
    n2_ratio: float
    n3: float
    labels: npt.NDArray[Any]
    n2_per_class: npt.NDArray[np.float64]
    n2_ratio_per_class: npt.NDArray[np.float64]
    n3_per_class: npt.NDArray[np.float64]

    def __repr__(self) -> str:
        return (f"Complexity(n2={self.n2!r}, n2_ratio={self.n2_ratio!r}, n3={self.n3!r}, "
                f"{self.labels.size} classes)")


# Rows per piece: the measures go over the neighbours a piece at a time, so that no column
# is copied whole.
_PIECE = 1 << 16

# Classes up to which each class's measures take a pass over all rows (a mask per piece);
# beyond, the rows are sorted by class once.
_MASKED_CLASSES = 64

# A source of pieces: each call yields the (same, other, other_first) values of the rows
# measured, a piece at a time, in row order.
Pieces = Callable[[], Iterator[tuple[npt.NDArray[np.float64], npt.NDArray[np.float64],
                                     npt.NDArray[np.bool_]]]]


def _measures(pieces: Pieces) -> tuple[float, float]:
    """N2 and N3 of the rows the pieces give: N2 over the rows with a same-class neighbour
    (NaN when none has one), each sum correctly rounded (the same for any order of the
    terms)."""
    kept = 0

    def terms(column: int) -> Iterator[float]:
        nonlocal kept
        for piece in pieces():
            keep = ~np.isnan(piece[0])
            if column == 0:
                kept += int(np.count_nonzero(keep))
            yield from piece[column][keep].tolist()

    same = math.fsum(terms(0))
    other = math.fsum(terms(1))
    errors = rows = 0
    for piece in pieces():
        errors += int(np.count_nonzero(piece[2]))
        rows += piece[2].size
    return (same / other if kept else math.nan), errors / rows


def _class_codes(y: npt.NDArray[Any], labels: npt.NDArray[Any]) -> npt.NDArray[np.unsignedinteger[Any]]:
    """Each row's class as its label's place in labels, in the narrowest type that holds it."""
    dtype = np.uint8 if labels.size <= 1 << 8 else np.uint16 if labels.size <= 1 << 16 else np.uint32
    codes = np.empty(y.size, dtype=dtype)
    for at in range(0, y.size, _PIECE):
        codes[at:at + _PIECE] = np.searchsorted(labels, y[at:at + _PIECE])
    return codes


def _ratio(n2: float) -> float:
    return n2 / (1.0 + n2)


def _read_only(values: list[float]) -> npt.NDArray[np.float64]:
    array = np.array(values, dtype=np.float64)
    array.flags.writeable = False
    return array


def complexity(
    data: npt.NDArray[np.float32] | npt.NDArray[np.float64],
    y: Labels,
    parallel: bool | np.bool_ = True,
    *,
    progress: Progress = None,
) -> Complexity:
    r"""Measure how entangled the classes are: the neighbourhood measures N2 and N3.

    Both come from each row's leave-one-out nearest row of its class, :math:`s(i)`, and
    nearest row of another class, :math:`o(i)`, found exactly as ``neighbours`` finds them,
    in the data's own units, on all cores, in memory little above the data's
    single-precision copy (no n x n distance matrix).

    - **N2** (Ho & Basu 2002; Lorena et al. 2019, as ECoL and pymfe give it): the ratio of
      intra- to extra-class nearest-neighbour distances,
      :math:`N2 = \sum_i \lVert x_i - x_{s(i)} \rVert / \sum_i \lVert x_i - x_{o(i)} \rVert`,
      over the rows whose class has another row. Low for well separated classes.
    - **n2_ratio**: :math:`N2 / (1 + N2)`, the bounded form problexity returns.
    - **N3** (Ho & Basu 2002): the leave-one-out error of the 1-NN classifier, the share of
      rows whose nearest other row is of another class. Ties in distance go to the lower
      row index, as the search breaks them; a row alone in its class counts as an error.

    Each is given over all rows and over each class's rows alone. Sums are correctly
    rounded (``math.fsum``), so the measures do not depend on the order of the rows' terms.

    Both measures are unchanged by translating the data and by scaling all columns by one
    factor; scaling columns differently changes the distances and so N2 and N3. Some
    libraries scale each column to [0, 1] first: do so before the call to compare with
    them.

    Parameters
    ----------
    data : numpy.ndarray, shape (n, d)
        The dataset, float32 or float64, any strides.
    y : sequence of int or numpy.ndarray
        Class labels per row, length n, at least two classes.
    parallel : bool, default True
        If True, run on the data-parallel thread pool (the same result either way).
    progress : bool, callable or None, default None
        As for ``neighbours``: the rows done of n.

    Returns
    -------
    Complexity

    Raises
    ------
    TypeError, ValueError
        As ``neighbours`` raises them.

    References
    ----------
    T. K. Ho and M. Basu, "Complexity measures of supervised classification problems",
    IEEE Trans. Pattern Analysis and Machine Intelligence 24(3), 289-300, 2002.
    A. C. Lorena, L. P. F. Garcia, J. Lehmann, M. C. P. Souto and T. K. Ho, "How complex is
    your classification problem? A survey on measuring classification complexity",
    ACM Computing Surveys 52(5), 2019.

    Examples
    --------
    >>> import numpy as np
    >>> from vantrel_explore import complexity
    >>> data = np.array([[0.0], [1.0], [3.0], [8.0]])
    >>> measures = complexity(data, [0, 0, 1, 1])     # same 1, 1, 5, 5; other 3, 2, 2, 7
    >>> measures.n2, measures.n2_ratio, measures.n3   # 12 / 14; row 2 is nearer row 1
    (0.8571428571428571, 0.4615384615384615, 0.25)
    >>> measures.n2_per_class.tolist(), measures.n3_per_class.tolist()
    ([0.4, 1.1111111111111112], [0.0, 0.5])
    """
    _, _, same, other, other_first = neighbour_parts(data, y, parallel, progress, "complexity")
    n = same.size
    columns = (same, other, other_first)

    def every_row() -> Iterator[Any]:
        for at in range(0, n, _PIECE):
            yield tuple(column[at:at + _PIECE] for column in columns)

    def masked(codes: npt.NDArray[Any], c: int) -> Pieces:
        def pieces() -> Iterator[Any]:
            for at in range(0, n, _PIECE):
                mine = codes[at:at + _PIECE] == c
                yield tuple(column[at:at + _PIECE][mine] for column in columns)
        return pieces

    def listed(rows: npt.NDArray[np.intp]) -> Pieces:
        def pieces() -> Iterator[Any]:
            for at in range(0, rows.size, _PIECE):
                yield tuple(column[rows[at:at + _PIECE]] for column in columns)
        return pieces

    y_array = label_array(y).reshape(-1)
    labels = np.unique(y_array)
    codes = _class_codes(y_array, labels)
    if labels.size <= _MASKED_CLASSES:
        per_class = [_measures(masked(codes, c)) for c in range(labels.size)]
    else:
        order = np.argsort(codes, kind="stable")
        starts = np.searchsorted(codes[order], np.arange(labels.size + 1))
        per_class = [_measures(listed(order[starts[c]:starts[c + 1]])) for c in range(labels.size)]
        del order
    n2_per_class = [m[0] for m in per_class]
    n3_per_class = [m[1] for m in per_class]
    n2, n3 = _measures(every_row)
    labels.flags.writeable = False
    return Complexity(n2=n2, n2_ratio=_ratio(n2),
                      n3=n3,
                      labels=labels, n2_per_class=_read_only(n2_per_class),
                      n2_ratio_per_class=_read_only([_ratio(v) for v in n2_per_class]),
                      n3_per_class=_read_only(n3_per_class))
