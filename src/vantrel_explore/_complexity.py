"""complexity(): the neighbourhood measures N2 and N3 of a labelled dataset."""

from __future__ import annotations

import itertools
import math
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


# Values per piece of a sum: a piece at a time becomes Python floats.
_PIECE = 1 << 16


def _fsum(values: npt.NDArray[np.float64]) -> float:
    """The correctly rounded sum (the same for any order of the values)."""
    return math.fsum(itertools.chain.from_iterable(
        values[at:at + _PIECE].tolist() for at in range(0, values.size, _PIECE)))


def _n2(same: npt.NDArray[np.float64], other: npt.NDArray[np.float64]) -> float:
    """Sum over sum of the rows that have a same-class neighbour."""
    kept = ~np.isnan(same)
    if not kept.any():
        return math.nan
    if kept.all():
        return _fsum(same) / _fsum(other)
    return _fsum(same[kept]) / _fsum(other[kept])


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
    labels, codes = np.unique(label_array(y), return_inverse=True)
    codes = codes.reshape(-1)
    order = np.argsort(codes, kind="stable")
    starts = np.searchsorted(codes[order], np.arange(labels.size + 1))
    n2_per_class, n3_per_class = [], []
    for c in range(labels.size):
        rows = order[starts[c]:starts[c + 1]]
        n2_per_class.append(_n2(same[rows], other[rows]))
        n3_per_class.append(float(np.count_nonzero(other_first[rows])) / rows.size)
    n2 = _n2(same, other)
    labels.flags.writeable = False
    return Complexity(n2=n2, n2_ratio=_ratio(n2),
                      n3=float(np.count_nonzero(other_first)) / other_first.size,
                      labels=labels, n2_per_class=_read_only(n2_per_class),
                      n2_ratio_per_class=_read_only([_ratio(v) for v in n2_per_class]),
                      n3_per_class=_read_only(n3_per_class))
