"""project(): the engine run from start points of the caller's own."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, SupportsFloat, SupportsIndex

import numpy as np
import numpy.typing as npt

from vantrel_explore import _explore
from vantrel_explore._progress import Progress, progress_callback
from vantrel_explore._record import Boundary, make_boundary

__all__ = ["project"]


def movable_flags(movable: Sequence[bool] | npt.NDArray[np.bool_] | None) -> bytes | None:
    """The mask as the extension takes it: one 0/1 byte per column, or None."""
    if movable is None:
        return None
    mask = np.asarray(movable)
    if mask.ndim != 1 or mask.dtype != np.bool_:
        raise TypeError("movable must be a one-dimensional sequence of bool, not "
                        f"{mask.ndim}-dimensional {mask.dtype}")
    return mask.astype(np.uint8).tobytes()


def project(
    data: npt.NDArray[np.float32] | npt.NDArray[np.float64],
    y: Sequence[SupportsIndex] | npt.NDArray[np.integer[Any]] | npt.NDArray[np.bool_],
    starts: npt.NDArray[np.float32] | npt.NDArray[np.float64],
    max_iter: SupportsIndex = 100,
    tol: SupportsFloat | SupportsIndex = 1e-6,
    parallel: bool | np.bool_ = True,
    *,
    movable: Sequence[bool] | npt.NDArray[np.bool_] | None = None,
    progress: Progress = None,
) -> Boundary:
    """Move start points of your own onto the decision boundary.

    Each start point moves, iteration by iteration, onto the perpendicular bisector of its
    nearest row and its nearest row of another class, as the points of ``boundary`` do,
    until its pair stops changing or a move's squared displacement is within ``tol``.
    ``project(data, y, data[i:i + 1])`` gives the counterfactual direction of row i: the
    nearest point where the classifier's answer changes, reached along the bisector.

    Parameters
    ----------
    data : numpy.ndarray, shape (n, d)
        The dataset, float32 or float64, any strides.
    y : sequence of int or numpy.ndarray
        Class labels per row, length n.
    starts : numpy.ndarray, shape (m, d)
        The start points in the data's coordinates, float32 or float64, any strides; finite.
    max_iter : int, default 100
        Maximum number of iterations of each point.
    tol : float, default 1e-6
        Per-point convergence threshold on the squared displacement, in data units.
    parallel : bool, default True
        If True, run the per-point work on the data-parallel thread pool (the same
        result either way).
    movable : sequence of bool or None, default None
        The columns a point may move along; the others keep their start values exactly.
        Each step then lands on the pair's bisector within that subspace,
        ``p <- p - ((w.p - b) / (w_M.w_M)) w_M`` with ``w_M`` the bisector's normal
        restricted to the movable columns. A point whose pair's bisector has no movable
        component cannot cross it and is reported unconverged. None: every column moves.
    progress : bool, callable or None, default None
        As for ``boundary``: True shows a tqdm bar on stderr, a callable is called as
        ``progress(done, total)`` with the converged points of m.

    Returns
    -------
    Boundary
        One entry per start point, in start order, converged or not; ``batches`` is None.

    Raises
    ------
    TypeError
        For arguments of the wrong type: a ``starts`` that is no two-dimensional float32 or
        float64 array, a ``movable`` that is no one-dimensional sequence of bool, a
        ``progress`` that is neither callable nor a bool.
    ValueError
        For invalid data or parameters (ridgewalk's messages), and for ``starts`` with no
        rows, another number of columns than ``data`` or non-finite values, and a ``movable``
        of another length than the columns or without a True.

    Examples
    --------
    >>> import numpy as np
    >>> from vantrel_explore import project
    >>> data = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [1.0, 1.0]])
    >>> y = [0, 1, 0, 1]
    >>> moved = project(data, y, data[:1])
    >>> moved.points.tolist(), moved.pairs.tolist(), moved.converged.tolist()
    ([[0.5, 0.0]], [[0, 1]], [True])
    >>> held = project(data, y, np.array([[0.2, 0.7]]), movable=[True, False])
    >>> held.points.tolist()
    [[0.5, 0.7]]
    """
    mask = movable_flags(movable)
    callback, close = progress_callback(progress, "project")
    try:
        parts = _explore.project(callback, data, y, starts, max_iter, tol, parallel, mask)
    finally:
        close()
    return make_boundary(parts, y)
